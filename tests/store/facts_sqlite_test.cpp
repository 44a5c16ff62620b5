#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/nanoid.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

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

TEST(FactsSqlite, InvalidWritesFailBeforeTheDatabaseIsTouched) {
    struct Case {
        const char* what;
        std::function<void(FactWrite&)> change;
        Error expected;
    };
    const std::string deep_open(100000, '[');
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
    // Deep but closed nesting is fine and does not exhaust the stack.
    const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_NO_THROW(facts_sqlite::validateFacetsJsonObject(deep));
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

// A statement that ends the write's transaction by itself leaves nothing to roll back: the failed
// ROLLBACK is only a warning and the statement's error is the one returned.
TEST(FactsSqlite, FailedRollbackOnlyWarnsAndKeepsTheFirstError) {
    Database db = schemaDb();
    db.exec("CREATE TRIGGER drop_fact BEFORE INSERT ON agent_facts "
            "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
    logging::setColourForTesting(false);
    testing::internal::CaptureStderr();
    const auto error = errorOf([&] { writeFact(db, baseFact()); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, Error::StepFailed);
    EXPECT_NE(log.find("warning: facts write rollback failed: ExecFailed\n"), std::string::npos)
        << log;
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
