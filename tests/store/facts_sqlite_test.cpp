#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/nanoid.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace facts_sqlite_test {
using facet_sqlite::Database;
using facet_sqlite::Statement;
using facts_sqlite::FactWrite;
using facts_sqlite::writeFact;
using facts_sqlite::writeFactWithOptions;

namespace {

using test_support::errorOf;
using test_support::scalar;
using test_support::schemaDb;

FactWrite baseFact() {
    FactWrite f;
    f.workspace_id = "ws-a";
    f.schema_id = "note";
    f.content = "the sky is blue";
    f.facets_json = R"({"colour":"blue"})";
    return f;
}

struct StoredFact {
    std::string schema_id, content, facets, facets_json;
    std::optional<std::string> embedding, created_by;
    std::optional<std::int64_t> valid_from, valid_until;
    std::int64_t version = 0, doc_id = 0;
};

StoredFact stored(const Database& db, const std::string& id) {
    Statement s(db, "SELECT schema_id, content, facets, facets_json, embedding_blob, created_by, "
                    "valid_from_unix, valid_until_unix, version, doc_id FROM agent_facts "
                    "WHERE id = ?1");
    s.bindText(1, id);
    EXPECT_TRUE(s.step()) << id;
    StoredFact f;
    f.schema_id = s.columnText(0);
    f.content = s.columnText(1);
    f.facets = s.columnText(2);
    f.facets_json = s.columnText(3);
    if (!s.columnIsNull(4)) {
        f.embedding = std::string(s.columnBlob(4));
    }
    f.created_by = s.columnOptionalText(5);
    f.valid_from = s.columnOptionalInt64(6);
    f.valid_until = s.columnOptionalInt64(7);
    f.version = s.columnInt64(8);
    f.doc_id = s.columnInt64(9);
    return f;
}

} // namespace

TEST(FactsSqlite, SourceRefUpsertKeepsIdAndDocIdAndCountsVersion) {
    Database db = schemaDb();
    // An older fact already holds doc_id 41: the next one continues the table's sequence.
    db.exec("INSERT INTO agent_facts(id, schema_id, content, workspace_id, doc_id) "
            "VALUES ('old', 'note', 'x', 'ws-z', 41)");

    FactWrite first = baseFact();
    first.source_ref = "crm:42";
    first.created_by = "agent-1";
    first.embedding_blob = std::string_view("\x00\x00\x80\x3f", 4);
    first.valid_from_unix = 100;
    first.valid_until_unix = 200;
    const auto created = writeFact(db, first);
    EXPECT_TRUE(created.created);
    EXPECT_FALSE(created.updated);
    EXPECT_EQ(created.doc_id, 42u);
    ASSERT_EQ(created.id.size(), nanoid::kDefaultSize);
    EXPECT_EQ(created.id.find_first_not_of(nanoid::kDefaultAlphabet), std::string::npos);
    EXPECT_EQ(stored(db, created.id).version, 1);

    // Same workspace and source: updated in place whatever id the second write carries.
    FactWrite second = baseFact();
    second.id = "caller-id";
    second.source_ref = "crm:42";
    second.schema_id = "note.v2";
    second.content = "the sky is grey";
    second.facets_json = R"({"colour":"grey"})";
    const auto updated = writeFact(db, second);
    EXPECT_FALSE(updated.created);
    EXPECT_TRUE(updated.updated);
    EXPECT_EQ(updated.id, created.id);
    EXPECT_EQ(updated.doc_id, 42u);

    const StoredFact row = stored(db, created.id);
    EXPECT_EQ(row.version, 2);
    EXPECT_EQ(row.doc_id, 42);
    EXPECT_EQ(row.schema_id, "note.v2");
    EXPECT_EQ(row.content, "the sky is grey");
    EXPECT_EQ(row.facets, R"({"colour":"grey"})");
    EXPECT_EQ(row.facets_json, row.facets);
    // An absent embedding and absent bounds erase the stored ones; an absent author keeps it.
    EXPECT_FALSE(row.embedding.has_value());
    EXPECT_FALSE(row.valid_from.has_value());
    EXPECT_FALSE(row.valid_until.has_value());
    EXPECT_EQ(row.created_by, "agent-1");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts WHERE id = 'caller-id'"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), 2);
    EXPECT_TRUE(db.inAutocommit());
}

TEST(FactsSqlite, WorkspacesShareOneDocIdSequenceButNotSourceRefs) {
    Database db = schemaDb();
    FactWrite a = baseFact();
    a.source_ref = "file:1";
    FactWrite b = a;
    b.workspace_id = "ws-b";
    FactWrite plain = baseFact();
    plain.id = "fact-exact-id";

    const auto ra = writeFact(db, a);
    const auto rb = writeFact(db, b);
    const auto rp = writeFact(db, plain);
    EXPECT_TRUE(ra.created && rb.created && rp.created);
    EXPECT_NE(ra.id, rb.id);
    EXPECT_EQ(ra.doc_id, 1u);
    EXPECT_EQ(rb.doc_id, 2u);
    EXPECT_EQ(rp.doc_id, 3u);
    EXPECT_EQ(rp.id, "fact-exact-id");
    EXPECT_EQ(stored(db, rb.id).embedding, std::nullopt);

    // Without a source reference every write inserts; an id that exists fails and writes nothing.
    EXPECT_EQ(errorOf([&] { writeFact(db, plain); }), Error::StepFailed);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), 3);
    EXPECT_TRUE(db.inAutocommit());

    // A freed number below the maximum stays unused; a freed maximum is handed out again.
    db.exec("DELETE FROM agent_facts WHERE doc_id IN (1, 3)");
    EXPECT_EQ(writeFact(db, baseFact()).doc_id, 3u);
    EXPECT_EQ(writeFact(db, baseFact()).doc_id, 4u);
}

TEST(FactsSqlite, DocIdThatIsNoIntegerIsRefusedAndNothingIsWritten) {
    // Past the largest integer the next number is computed as a float (stored as REAL, read back
    // as the largest integer again: another fact's number); a REAL or text number stored by SQL
    // or a bundle is no document number either. Each write fails and leaves the table as it was.
    struct Case {
        const char* what;
        const char* stored_doc_id;
        std::optional<std::string_view> source_ref;
    };
    const Case cases[] = {
        {"insert after the largest number", "9223372036854775807", std::nullopt},
        {"update of a fact with a REAL number", "1.5", "crm:1"},
        {"update of a fact with a text number", "'seven'", "crm:1"},
    };
    for (const bool cached : {false, true}) {
        for (const auto& c : cases) {
            Database db = schemaDb();
            db.exec(
                std::string("INSERT INTO agent_facts(id, schema_id, content, workspace_id, "
                            "source_ref, doc_id) VALUES ('old', 'note', 'x', 'ws-a', 'crm:1', ") +
                c.stored_doc_id + ")");
            facts_sqlite::FactWriteCache cache(db);
            FactWrite f = baseFact();
            f.source_ref = c.source_ref;
            EXPECT_EQ(errorOf([&] { writeFact(db, cached ? &cache : nullptr, f); }),
                      Error::ValueOutOfRange)
                << c.what << (cached ? " (cached)" : "");
            EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), 1) << c.what;
            EXPECT_EQ(scalar(db, "SELECT version FROM agent_facts"), 1) << c.what;
            EXPECT_TRUE(db.inAutocommit()) << c.what;
        }
    }
}

TEST(FactsSqlite, InvalidWritesFailBeforeTheDatabaseIsTouched) {
    struct Case {
        const char* what;
        std::function<void(FactWrite&)> change;
        Error expected;
    };
    const std::string deep_open(400, '[');
    const std::string too_deep(100000, '[');
    const std::string bad_utf8 = "{\"k\":\"\xC3\x28\"}";
    const Case cases[] = {
        {"empty schema_id", [](FactWrite& f) { f.schema_id = ""; }, Error::InvalidFactWrite},
        {"empty content", [](FactWrite& f) { f.content = ""; }, Error::InvalidFactWrite},
        {"empty workspace", [](FactWrite& f) { f.workspace_id = ""; }, Error::InvalidFactWrite},
        {"empty source_ref", [](FactWrite& f) { f.source_ref = ""; }, Error::InvalidFactWrite},
        {"array facets", [](FactWrite& f) { f.facets_json = "[]"; }, Error::InvalidFacetsJson},
        {"number facets", [](FactWrite& f) { f.facets_json = "42"; }, Error::InvalidFacetsJson},
        {"string facets", [](FactWrite& f) { f.facets_json = R"("{}")"; },
         Error::InvalidFacetsJson},
        {"null facets", [](FactWrite& f) { f.facets_json = " null "; }, Error::InvalidFacetsJson},
        {"empty facets", [](FactWrite& f) { f.facets_json = ""; }, Error::UnexpectedEndOfInput},
        {"cut facets", [](FactWrite& f) { f.facets_json = R"({"a":[1,)"; },
         Error::UnexpectedEndOfInput},
        {"deep unclosed facets", [&](FactWrite& f) { f.facets_json = deep_open; },
         Error::UnexpectedEndOfInput},
        {"facets nested too deep", [&](FactWrite& f) { f.facets_json = too_deep; },
         Error::Overflow},
        {"missing value", [](FactWrite& f) { f.facets_json = R"({"a":})"; }, Error::SyntaxError},
        {"trailing comma", [](FactWrite& f) { f.facets_json = R"({"a":1,})"; }, Error::SyntaxError},
        {"trailing content", [](FactWrite& f) { f.facets_json = "{} x"; }, Error::SyntaxError},
        {"bare key", [](FactWrite& f) { f.facets_json = "{a:1}"; }, Error::SyntaxError},
        {"leading zero", [](FactWrite& f) { f.facets_json = R"({"a":01})"; }, Error::SyntaxError},
        {"raw newline in string", [](FactWrite& f) { f.facets_json = "{\"a\":\"x\ny\"}"; },
         Error::SyntaxError},
        {"bad escape", [](FactWrite& f) { f.facets_json = R"({"a":"\q"})"; }, Error::SyntaxError},
        {"invalid utf-8", [&](FactWrite& f) { f.facets_json = bad_utf8; }, Error::SyntaxError},
        {"repeated member", [](FactWrite& f) { f.facets_json = R"({"a":1,"a":2})"; },
         Error::DuplicateField},
    };
    Database db = schemaDb();
    // With the write asked to open a transaction inside one the caller holds, reaching the
    // database would fail with ExecFailed; each case must fail earlier with its own error.
    db.exec("BEGIN");
    for (const auto& c : cases) {
        FactWrite f = baseFact();
        c.change(f);
        EXPECT_EQ(errorOf([&] { writeFactWithOptions(db, f, true); }), c.expected) << c.what;
    }
    db.exec("ROLLBACK");
    for (const auto& c : cases) {
        FactWrite f = baseFact();
        c.change(f);
        EXPECT_EQ(errorOf([&] { writeFact(db, f); }), c.expected) << c.what;
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), 0);
    EXPECT_TRUE(db.inAutocommit());
}

TEST(FactsSqlite, FacetsValidatorAcceptsObjects) {
    const char* const valid[] = {
        "{}",
        " \t\r\n{ } \n",
        R"({"a":[1,-2.5e+3,0.5,1E9,true,false,null,"\u00e9\n\"\\\/"],"b":{"c":{}},"d":[]})",
        "{\"k\":\"\xC3\xA9\"}",
    };
    for (const char* text : valid) {
        EXPECT_NO_THROW(facts_sqlite::validateFacetsJsonObject(text)) << text;
    }
    // The object and its arrays at the limit pass (and SQLite's JSON functions, which the facts'
    // table runs on every write, read them), one level more is refused, and very deep text is
    // refused without exhausting the stack.
    const auto nested = [](std::size_t arrays) {
        return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    const std::string at_limit = nested(facts_sqlite::kMaxFacetsDepth - 1);
    const std::string beyond = nested(facts_sqlite::kMaxFacetsDepth);
    EXPECT_NO_THROW(facts_sqlite::validateFacetsJsonObject(at_limit));
    EXPECT_EQ(errorOf([&] { facts_sqlite::validateFacetsJsonObject(beyond); }), Error::Overflow);
    EXPECT_EQ(errorOf([&] { facts_sqlite::validateFacetsJsonObject(nested(200000)); }),
              Error::Overflow);
    Database db = schemaDb();
    Statement sqlite_verdict(db, "SELECT json_valid(?1)");
    sqlite_verdict.bindText(1, at_limit);
    ASSERT_TRUE(sqlite_verdict.step());
    EXPECT_EQ(sqlite_verdict.columnInt64(0), 1);
}

TEST(FactsSqlite, TransactionOptionAndCallerTransaction) {
    Database db = schemaDb();
    db.exec("BEGIN");
    // Asked to open its own while one is open: SQLite refuses the nested BEGIN.
    EXPECT_EQ(errorOf([&] { writeFactWithOptions(db, baseFact(), true); }), Error::ExecFailed);
    // Without the option the write joins the caller's transaction and leaves it open.
    const auto r = writeFactWithOptions(db, baseFact(), false);
    EXPECT_TRUE(r.created);
    EXPECT_FALSE(db.inAutocommit());
    db.exec("ROLLBACK");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), 0);

    // A failure inside the caller's transaction is not rolled back by the write.
    FactWrite dup = baseFact();
    dup.id = "dup";
    db.exec("BEGIN");
    writeFactWithOptions(db, dup, false);
    EXPECT_EQ(errorOf([&] { writeFactWithOptions(db, dup, false); }), Error::StepFailed);
    EXPECT_FALSE(db.inAutocommit());
    db.exec("COMMIT");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts WHERE id = 'dup'"), 1);
}

// A statement that ends the write's transaction by itself leaves nothing to roll back: no ROLLBACK
// is tried (it could only fail and warn), and the statement's error is the one returned.
TEST(FactsSqlite, ATransactionEndedBySqliteIsNotRolledBackAgain) {
    Database db = schemaDb();
    db.exec("CREATE TRIGGER drop_fact BEFORE INSERT ON agent_facts "
            "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
    logging::setColourForTesting(false);
    testing::internal::CaptureStderr();
    const auto error = errorOf([&] { writeFact(db, baseFact()); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, Error::StepFailed);
    EXPECT_EQ(log.find("rollback"), std::string::npos) << log;
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), 0);
}

TEST(FactsSqlite, FailedCommitRollsBackAndReturnsTheError) {
    Database db = schemaDb();
    // A deferred foreign key that every new fact violates: the statements succeed and only
    // COMMIT fails.
    db.exec("CREATE TABLE fact_audit(fact_id TEXT REFERENCES missing_parent(id) "
            "DEFERRABLE INITIALLY DEFERRED);"
            "CREATE TABLE missing_parent(id TEXT PRIMARY KEY);"
            "CREATE TRIGGER fact_audit_trg AFTER INSERT ON agent_facts "
            "BEGIN INSERT INTO fact_audit VALUES (NEW.id); END;");
    EXPECT_EQ(errorOf([&] { writeFact(db, baseFact()); }), Error::ExecFailed);
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), 0);

    bool active = false;
    db.exec("BEGIN IMMEDIATE");
    active = true;
    db.exec("INSERT INTO fact_audit VALUES ('x')");
    EXPECT_EQ(errorOf([&] { facts_sqlite::commitTransaction(db, active); }), Error::ExecFailed);
    EXPECT_FALSE(active);
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM fact_audit"), 0);
}

// A ROLLBACK that fails after a failed write is only a warning that tells a failed statement from
// a failed COMMIT; the write's own error is the one returned, with or without the cache.
TEST(FactsSqlite, FailedRollbackIsOnlyAWarning) {
    const struct {
        const char* what;
        bool failing_commit; // else a statement fails
        bool cached;
        Error error;
        const char* warning;
    } cases[] = {
        {"statement", false, false, Error::StepFailed,
         "warning: facts write rollback failed: ExecFailed\n"},
        {"statement, cached", false, true, Error::StepFailed,
         "warning: facts write rollback failed: ExecFailed\n"},
        {"commit", true, false, Error::ExecFailed,
         "warning: facts write commit rollback failed: ExecFailed\n"},
        {"commit, cached", true, true, Error::ExecFailed,
         "warning: facts write commit rollback failed: ExecFailed\n"},
    };
    logging::setColourForTesting(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Database db = schemaDb();
        FactWrite fact = baseFact();
        fact.id = "f1";
        if (c.failing_commit) {
            // Every new fact violates a deferred foreign key: only COMMIT fails.
            db.exec("CREATE TABLE missing_parent(id TEXT PRIMARY KEY);"
                    "CREATE TABLE fact_audit(fact_id TEXT REFERENCES missing_parent(id) "
                    "DEFERRABLE INITIALLY DEFERRED);"
                    "CREATE TRIGGER fact_audit_trg AFTER INSERT ON agent_facts "
                    "BEGIN INSERT INTO fact_audit VALUES (NEW.id); END;");
        } else {
            writeFact(db, fact);
        }
        facts_sqlite::FactWriteCache cache(db);
        std::string log;
        {
            const test_support::RefusedTransactionControl refused(db, {"ROLLBACK"});
            test_support::StderrCapture err;
            EXPECT_EQ(errorOf([&] { writeFact(db, c.cached ? &cache : nullptr, fact); }), c.error);
            log = err.take();
        }
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        EXPECT_EQ(log.find("warning:"), log.rfind("warning:")) << log;
        // The refused undo left the write's transaction open.
        EXPECT_FALSE(db.inAutocommit());
        db.exec("ROLLBACK");
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), c.failing_commit ? 0 : 1);
    }
}

// A caller's rollback replaces the write's own: it runs once, after a failed statement or a
// failed COMMIT, while the connection still reports that failure, and never after a success.
TEST(FactsSqlite, CallersRollbackSeesTheFailureItEnds) {
    struct Case {
        const char* what;
        const char* setup_sql;
        std::optional<std::string> id;
        std::optional<Error> error;
        int seen_code;
    };
    const Case cases[] = {
        {"success", "", std::nullopt, std::nullopt, 0},
        {"failed statement", "", "taken", Error::StepFailed, SQLITE_CONSTRAINT_PRIMARYKEY},
        // A deferred foreign key that every new fact violates: only COMMIT fails.
        {"failed commit",
         "CREATE TABLE fact_audit(fact_id TEXT REFERENCES missing_parent(id) "
         "DEFERRABLE INITIALLY DEFERRED);"
         "CREATE TABLE missing_parent(id TEXT PRIMARY KEY);"
         "CREATE TRIGGER fact_audit_trg AFTER INSERT ON agent_facts "
         "BEGIN INSERT INTO fact_audit VALUES (NEW.id); END;",
         std::nullopt, Error::ExecFailed, SQLITE_CONSTRAINT_FOREIGNKEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Database db = schemaDb();
        FactWrite taken = baseFact();
        taken.id = "taken";
        writeFact(db, taken);
        db.exec(c.setup_sql);
        facts_sqlite::FactWriteCache cache(db);
        std::vector<int> seen;
        const facts_sqlite::FactRollback rollback = [&]() noexcept {
            seen.push_back(sqlite3_extended_errcode(db.handle()));
            db.exec("ROLLBACK");
        };
        FactWrite fact = baseFact();
        if (c.id) {
            fact.id = *c.id;
        }
        EXPECT_EQ(errorOf([&] { writeFact(db, &cache, fact, rollback); }), c.error);
        EXPECT_EQ(seen, c.error ? std::vector<int>{c.seen_code} : std::vector<int>{});
        EXPECT_TRUE(db.inAutocommit());
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), c.error ? 1 : 2);
    }
}

// Work run before COMMIT is part of the write: its rows commit with the fact, it sees the written
// fact's document number, and what it raises rolls back the fact too, through the caller's
// rollback, and goes up unchanged.
TEST(FactsSqlite, WorkBeforeCommitCommitsOrRollsBackWithTheFact) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing follow-up" : "follow-up");
        Database db = schemaDb();
        db.exec("CREATE TABLE follow(doc_id INTEGER)");
        facts_sqlite::FactWriteCache cache(db);
        int rollbacks = 0;
        const facts_sqlite::FactRollback rollback = [&]() noexcept {
            ++rollbacks;
            db.exec("ROLLBACK");
        };
        std::uint64_t seen_doc_id = 0;
        const facts_sqlite::FactFollowUp follow_up =
            [&](const facts_sqlite::FactWriteResult& written) {
                EXPECT_FALSE(db.inAutocommit());
                seen_doc_id = written.doc_id;
                db.exec("INSERT INTO follow VALUES (" + std::to_string(written.doc_id) + ")");
                if (fails) {
                    raise(Error::InvalidArguments, "follow-up refused");
                }
            };
        const auto write = [&] { return writeFact(db, &cache, baseFact(), rollback, follow_up); };
        if (fails) {
            EXPECT_EQ(errorOf(write), Error::InvalidArguments);
        } else {
            EXPECT_EQ(write().doc_id, seen_doc_id);
        }
        EXPECT_TRUE(db.inAutocommit());
        EXPECT_EQ(rollbacks, fails ? 1 : 0);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), fails ? 0 : 1);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM follow"), fails ? 0 : 1);
    }
}

// Follow-ups each run under a savepoint: a failing one takes back only its own rows, is counted
// under its name, and the fact and the other follow-ups commit. A failure once the client has
// gone, or one after which SQLite has ended the transaction, fails the whole write, which leaves
// nothing behind and counts nothing.
TEST(FactsSqlite, FollowUpsFailAloneUnlessTheClientLeftOrTheTransactionEnded) {
    enum class Failing { none, alone, client_gone, transaction_ended };
    const struct {
        const char* what;
        Failing failing;
        std::optional<Error> error;
        std::vector<std::string> steps;
        std::vector<std::string> counted;
    } cases[] = {
        {"none fails", Failing::none, std::nullopt, {"first", "second", "third"}, {}},
        {"one fails", Failing::alone, std::nullopt, {"first", "third"}, {"second"}},
        {"the client left", Failing::client_gone, Error::InvalidArguments, {}, {}},
        {"the transaction ended", Failing::transaction_ended, Error::InvalidArguments, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Database db = schemaDb();
        db.exec("CREATE TABLE follow(step TEXT)");
        facts_sqlite::FactWriteCache cache(db);
        const facts_sqlite::FactRollback rollback = [&]() noexcept { db.rollbackIfOpen(); };
        std::vector<std::string> counted;
        const facts_sqlite::FactFollowUpWatch watch{
            .client_gone = [&] { return c.failing == Failing::client_gone; },
            .count_failure = [&](std::string_view name) { counted.emplace_back(name); },
        };
        const auto step = [&](const char* name) {
            return [&db, &c, name](const facts_sqlite::FactWriteResult&) {
                db.exec(std::string("INSERT INTO follow VALUES ('") + name + "')");
                if (c.failing != Failing::none && std::string_view(name) == "second") {
                    if (c.failing == Failing::transaction_ended) {
                        db.exec("ROLLBACK");
                    }
                    raise(Error::InvalidArguments, "follow-up refused");
                }
            };
        };
        const facts_sqlite::FactFollowUpStep follow_ups[] = {
            {"first", step("first")}, {"second", step("second")}, {"third", step("third")}};
        EXPECT_EQ(errorOf([&] {
                      facts_sqlite::writeFactWithFollowUps(db, cache, baseFact(), rollback,
                                                           follow_ups, watch);
                  }),
                  c.error);
        EXPECT_TRUE(db.inAutocommit());
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), c.error ? 0 : 1);
        std::vector<std::string> steps;
        Statement rows(db, "SELECT step FROM follow ORDER BY rowid");
        while (rows.step()) {
            steps.push_back(rows.columnText(0));
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(counted, c.counted);
    }
}

// ---------------------------------------------------------------------------------------------
// The statement cache

namespace {

using facts_sqlite::FactWriteCache;
using facts_sqlite::FactWriteResult;

// Every stored fact, one line per row in doc_id order, every column but the clock ones, with
// SQL's quote() so that NULL, text and blobs stay apart.
std::vector<std::string> factRows(const Database& db) {
    std::string columns;
    Statement names(db, "SELECT name FROM pragma_table_info('agent_facts') ORDER BY cid");
    while (names.step()) {
        const std::string name = names.columnText(0);
        if (name.ends_with("_at") || name.ends_with("_at_unix")) {
            continue;
        }
        columns += (columns.empty() ? "" : " || '|' || ") + ("quote(" + name + ")");
    }
    Statement rows(db, "SELECT " + columns + " FROM agent_facts ORDER BY doc_id");
    std::vector<std::string> out;
    while (rows.step()) {
        out.push_back(rows.columnText(0));
    }
    return out;
}

// The outcome of one write, comparable between the two paths.
struct Outcome {
    std::optional<Error> error;
    std::string id;
    std::uint64_t doc_id = 0;
    bool created = false, updated = false;
    bool autocommit = false;
    // The connection's error state once the write returned.
    int sqlite_code = 0;
    std::string sqlite_message;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.error ? errorName(*o.error) : "ok") << " id=" << o.id << " doc_id=" << o.doc_id
               << " created=" << o.created << " updated=" << o.updated
               << " autocommit=" << o.autocommit << " sqlite=" << o.sqlite_code << " "
               << o.sqlite_message;
}

Outcome runWrite(const Database& db, FactWriteCache* cache, const FactWrite& fact,
                 bool open_transaction) {
    Outcome out;
    try {
        const FactWriteResult r =
            facts_sqlite::writeFactWithOptions(db, cache, fact, open_transaction);
        out.id = r.id;
        out.doc_id = r.doc_id;
        out.created = r.created;
        out.updated = r.updated;
    } catch (const Failure& failure) {
        out.error = failure.code();
    }
    out.autocommit = db.inAutocommit();
    out.sqlite_code = sqlite3_extended_errcode(db.handle());
    out.sqlite_message = sqlite3_errmsg(db.handle());
    return out;
}

// Refuses some contents, so that a statement fails in the middle of a write.
constexpr const char* kRefusingTriggers =
    "CREATE TRIGGER refuse_update BEFORE UPDATE ON agent_facts WHEN NEW.content = 'refused' "
    "BEGIN SELECT RAISE(ABORT, 'update refused'); END;"
    "CREATE TRIGGER refuse_insert BEFORE INSERT ON agent_facts WHEN NEW.content = 'refused' "
    "BEGIN SELECT RAISE(ABORT, 'insert refused'); END;";

} // namespace

// The same writes through the cache and without it leave the same rows and give the same results
// and errors, and no failure spoils the cache for the writes after it.
TEST(FactsSqliteCache, CachedWritesMatchUncachedWrites) {
    struct Step {
        const char* what;
        std::function<void(FactWrite&)> change;
        // False: the write joins a transaction the test opens and commits around it.
        bool open_transaction = true;
    };
    const Step steps[] = {
        {"new fact with an id", [](FactWrite& f) { f.id = "a"; }},
        {"new fact by source",
         [](FactWrite& f) {
             f.id = "b";
             f.source_ref = "crm:1";
             f.created_by = "agent-1";
             f.embedding_blob = std::string_view("\x00\x00\x80\x3f", 4);
             f.valid_from_unix = 100;
             f.valid_until_unix = 200;
         }},
        {"update by source, other id ignored",
         [](FactWrite& f) {
             f.id = "ignored";
             f.source_ref = "crm:1";
             f.content = "the sky is grey";
             f.facets_json = R"({"colour":"grey","entity_id":"e-1"})";
         }},
        {"duplicate id", [](FactWrite& f) { f.id = "a"; }},
        {"after the failure", [](FactWrite& f) { f.id = "c"; }},
        {"same source, other workspace",
         [](FactWrite& f) {
             f.id = "d";
             f.workspace_id = "ws-b";
             f.source_ref = "crm:1";
         }},
        {"update refused by a trigger",
         [](FactWrite& f) {
             f.source_ref = "crm:1";
             f.content = "refused";
         }},
        {"insert refused by a trigger",
         [](FactWrite& f) {
             f.id = "e";
             f.content = "refused";
         }},
        {"invalid fact", [](FactWrite& f) { f.schema_id = ""; }},
        {"invalid facets", [](FactWrite& f) { f.facets_json = "[1]"; }},
        {"update again with an author",
         [](FactWrite& f) {
             f.source_ref = "crm:1";
             f.created_by = "agent-2";
             f.valid_until_unix = 300;
         }},
        {"in the caller's transaction", [](FactWrite& f) { f.id = "f"; }, false},
        {"duplicate in the caller's transaction", [](FactWrite& f) { f.id = "f"; }, false},
        {"update in the caller's transaction",
         [](FactWrite& f) {
             f.source_ref = "crm:1";
             f.content = "inside";
         },
         false},
        {"after the caller's transaction",
         [](FactWrite& f) {
             f.id = "g";
             f.source_ref = "crm:2";
         }},
    };

    Database plain = schemaDb();
    Database cached = schemaDb();
    plain.exec(kRefusingTriggers);
    cached.exec(kRefusingTriggers);
    FactWriteCache cache(cached);
    for (const Step& step : steps) {
        FactWrite f = baseFact();
        step.change(f);
        if (!step.open_transaction) {
            plain.exec("BEGIN");
            cached.exec("BEGIN");
        }
        const Outcome expected = runWrite(plain, nullptr, f, step.open_transaction);
        const Outcome got = runWrite(cached, &cache, f, step.open_transaction);
        EXPECT_EQ(got, expected) << step.what;
        if (!step.open_transaction) {
            plain.exec("COMMIT");
            cached.exec("COMMIT");
        }
        EXPECT_EQ(factRows(cached), factRows(plain)) << step.what;
    }
    // The sequence went through every path: updates, inserts and failures of each kind.
    EXPECT_EQ(scalar(plain, "SELECT version FROM agent_facts WHERE id = 'b'"), 4);
    EXPECT_EQ(scalar(plain, "SELECT COUNT(*) FROM agent_facts"), 6);

    // A fact without an id gets a fresh nanoid on both paths; apart from it the rows agree.
    const auto p = facts_sqlite::writeFact(plain, baseFact());
    const auto c = facts_sqlite::writeFact(cached, &cache, baseFact());
    EXPECT_EQ(c.doc_id, p.doc_id);
    ASSERT_EQ(c.id.size(), nanoid::kDefaultSize);
    EXPECT_NE(c.id, p.id);
    for (auto [db, id] : {std::pair<const Database*, std::string>{&plain, p.id}, {&cached, c.id}}) {
        Statement rename(*db, "UPDATE agent_facts SET id = 'generated' WHERE id = ?1");
        rename.bindText(1, id);
        rename.stepDone();
        EXPECT_EQ(db->changes(), 1);
    }
    EXPECT_EQ(factRows(cached), factRows(plain));
}

// A cached statement follows the schema as a freshly prepared one would: triggers added on the
// same or on another connection run, and a schema change (through the writing connection, as the
// backend's SQL endpoint makes them) that the statements no longer compile against is reported
// as PrepareFailed with nothing written, on both paths.
TEST(FactsSqliteCache, CachedStatementsFollowTheSchema) {
    for (const bool use_cache : {false, true}) {
        SCOPED_TRACE(use_cache ? "cached" : "uncached");
        test_support::TempDir dir;
        Database db = Database::open(dir.file("facts.sqlite"));
        db.applyStandaloneSchema();
        Database other = Database::open(dir.file("facts.sqlite"));
        FactWriteCache cache(db);
        FactWriteCache* c = use_cache ? &cache : nullptr;
        FactWrite f = baseFact();
        f.source_ref = "crm:1";
        // Prepares every statement of both paths.
        EXPECT_TRUE(facts_sqlite::writeFact(db, c, f).created);
        EXPECT_TRUE(facts_sqlite::writeFact(db, c, f).updated);

        db.exec("CREATE TABLE fact_audit(kind TEXT, id TEXT);"
                "CREATE TRIGGER audit_insert AFTER INSERT ON agent_facts "
                "BEGIN INSERT INTO fact_audit VALUES ('insert', NEW.id); END;");
        other.exec("CREATE TRIGGER audit_update AFTER UPDATE OF content ON agent_facts "
                   "BEGIN INSERT INTO fact_audit VALUES ('update', NEW.id); END;");
        EXPECT_TRUE(facts_sqlite::writeFact(db, c, f).updated);
        FactWrite g = baseFact();
        g.id = "second";
        EXPECT_TRUE(facts_sqlite::writeFact(db, c, g).created);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM fact_audit WHERE kind = 'update'"), 1);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM fact_audit WHERE kind = 'insert'"), 1);

        // A trigger naming a missing table makes every write on the table fail to compile.
        db.exec("CREATE TRIGGER broken AFTER INSERT ON agent_facts "
                "BEGIN INSERT INTO no_such_table VALUES (1); END;");
        g.id = "third";
        EXPECT_EQ(errorOf([&] { facts_sqlite::writeFact(db, c, g); }), Error::PrepareFailed);
        EXPECT_TRUE(db.inAutocommit());
        // Inside the caller's transaction the connection keeps the compiler's message.
        db.exec("BEGIN");
        EXPECT_EQ(errorOf([&] { facts_sqlite::writeFactWithOptions(db, c, g, false); }),
                  Error::PrepareFailed);
        EXPECT_NE(
            std::string(sqlite3_errmsg(db.handle())).find("no such table: main.no_such_table"),
            std::string::npos)
            << sqlite3_errmsg(db.handle());
        db.exec("ROLLBACK");
        db.exec("DROP TRIGGER broken");
        EXPECT_TRUE(facts_sqlite::writeFact(db, c, g).created);
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), 3);
    }
}

TEST(FactsSqliteCache, CacheOfAnotherConnectionIsRefused) {
    Database db = schemaDb();
    Database other = schemaDb();
    FactWriteCache cache(other);
    FactWrite f = baseFact();
    // Validation comes first, as without a cache.
    f.content = "";
    EXPECT_EQ(errorOf([&] { facts_sqlite::writeFact(db, &cache, f); }), Error::InvalidFactWrite);
    EXPECT_EQ(errorOf([&] { facts_sqlite::writeFact(db, &cache, baseFact()); }),
              Error::PrepareFailed);
    EXPECT_TRUE(db.inAutocommit());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM agent_facts"), 0);
    EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM agent_facts"), 0);
    // The cache still serves its own connection.
    EXPECT_TRUE(facts_sqlite::writeFact(other, &cache, baseFact()).created);
}

// A fact write runs these once per fact: each finds its row through a key.
TEST(FactsSqlite, WriteStatementsUseTheirIndexes) {
    const Database db = schemaDb();
    namespace sql = facts_sqlite::sql;
    const test_support::IndexedPlan plans[] = {
        {std::string(sql::kUpdateBySourceRefSql), "agent_facts",
         "agent_facts_source_ref_workspace_uniq (source_ref=? AND workspace_id=?)"},
        {std::string(sql::kSelectBySourceRefSql), "agent_facts",
         "agent_facts_source_ref_workspace_uniq (source_ref=? AND workspace_id=?)"},
        // The next doc_id is the last entry of the doc_id key.
        {std::string(sql::kInsertSql), "agent_facts", "sqlite_autoindex_agent_facts_2"},
        {std::string(sql::kSelectDocIdSql), "agent_facts", "sqlite_autoindex_agent_facts_1 (id=?)"},
        {std::string(sql::kFactOwnerSql), "agent_facts", "sqlite_autoindex_agent_facts_1 (id=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}
} // namespace facts_sqlite_test
