#include "store/facts_sqlite.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/nanoid.hpp"
#include "store/collections_sqlite.hpp"
#include "store/row_json.hpp"

#include <array>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <utility>

namespace facts_sqlite {
namespace {

using sql::kInsertSql;
using sql::kSelectBySourceRefSql;
using sql::kSelectDocIdSql;
using sql::kUpdateBySourceRefSql;

// ---------------------------------------------------------------------------------------------
// Statements

void validate(const FactWrite& fact) {
    if (fact.schema_id.empty() || fact.content.empty()) {
        raise(Error::InvalidFactWrite, "schema_id and content must not be empty");
    }
    if (fact.workspace_id.empty()) {
        raise(Error::InvalidFactWrite, "workspace_id must not be empty");
    }
    if (fact.source_ref && fact.source_ref->empty()) {
        raise(Error::InvalidFactWrite, "source_ref must not be empty when present");
    }
}

void bindOptionalBlob(facet_sqlite::Statement& stmt, int index,
                      std::optional<std::string_view> blob) {
    if (blob) {
        stmt.bindBlob(index, *blob);
    } else {
        stmt.bindNull(index);
    }
}

// ?1..?7 of the update: schema, content, facets, embedding, author, validity bounds.
void bindFactPayload(facet_sqlite::Statement& stmt, const FactWrite& fact) {
    stmt.bindText(1, fact.schema_id).bindText(2, fact.content).bindText(3, fact.facets_json);
    bindOptionalBlob(stmt, 4, fact.embedding_blob);
    stmt.bindOptionalText(5, fact.created_by)
        .bindOptionalInt64(6, fact.valid_from_unix)
        .bindOptionalInt64(7, fact.valid_until_unix);
}

std::uint64_t storedDocId(const facet_sqlite::Statement& stmt, int column) {
    // A row without a number would otherwise read as doc_id 0 and be indexed under it.
    if (stmt.columnIsNull(column)) {
        raise(Error::MissingRow, "agent fact without doc_id");
    }
    // Past the largest integer the insert's "MAX(doc_id) + 1" becomes a float, which reads back
    // as the largest integer again: another fact's number. A REAL or text number (stored by SQL
    // or a bundle) would likewise read as some other one. Refused, the write rolls back.
    if (stmt.columnType(column) != SQLITE_INTEGER) {
        raise(Error::ValueOutOfRange, "doc_id is not an integer (the numbers are used up)");
    }
    const std::int64_t value = stmt.columnInt64(column);
    if (value < 0) {
        raise(Error::ValueOutOfRange, "negative doc_id");
    }
    return static_cast<std::uint64_t>(value);
}

using facet_sqlite::Statement;

using Slot = std::optional<Statement> FactWriteCache::*;

// The cached statement of `slot`, prepared on its first use; nullptr without a cache.
Statement* cachedStatement(const facet_sqlite::Database& db, FactWriteCache* cache, Slot slot,
                           std::string_view sql) {
    if (cache == nullptr) {
        return nullptr;
    }
    std::optional<Statement>& stmt = cache->*slot;
    if (!stmt) {
        stmt.emplace(db, sql);
    }
    return &*stmt;
}

// Runs `run` on the slot's statement: the cached one, or one prepared for this call.
template <typename Run>
auto withStatement(const facet_sqlite::Database& db, FactWriteCache* cache, Slot slot,
                   std::string_view sql, Run&& run) {
    return collections_sqlite::withLeasedStatement(db, cachedStatement(db, cache, slot, sql), sql,
                                                   std::forward<Run>(run));
}

// True when a stored fact had this workspace and source reference.
bool updateFactBySourceRef(const facet_sqlite::Database& db, FactWriteCache* cache,
                           const FactWrite& fact) {
    return withStatement(db, cache, &FactWriteCache::update_by_source_ref, kUpdateBySourceRefSql,
                         [&](Statement& stmt) {
                             bindFactPayload(stmt, fact);
                             stmt.bindText(8, fact.workspace_id).bindText(9, *fact.source_ref);
                             stmt.stepDone();
                             return db.changes() > 0;
                         });
}

SelectedFact selectFactBySourceRef(const facet_sqlite::Database& db, FactWriteCache* cache,
                                   std::string_view workspace_id, std::string_view source_ref) {
    return withStatement(db, cache, &FactWriteCache::select_by_source_ref, kSelectBySourceRefSql,
                         [&](Statement& stmt) {
                             stmt.bindText(1, workspace_id).bindText(2, source_ref);
                             stmt.stepRow();
                             if (stmt.columnIsNull(0)) {
                                 raise(Error::MissingRow, "agent fact without id");
                             }
                             return SelectedFact{stmt.columnText(0), storedDocId(stmt, 1)};
                         });
}

void insertFact(const facet_sqlite::Database& db, FactWriteCache* cache, const FactWrite& fact,
                std::string_view id) {
    withStatement(db, cache, &FactWriteCache::insert, kInsertSql, [&](Statement& stmt) {
        stmt.bindText(1, id).bindText(2, fact.schema_id).bindText(3, fact.content);
        stmt.bindText(4, fact.facets_json);
        bindOptionalBlob(stmt, 5, fact.embedding_blob);
        stmt.bindOptionalText(6, fact.created_by)
            .bindOptionalInt64(7, fact.valid_from_unix)
            .bindOptionalInt64(8, fact.valid_until_unix)
            .bindText(9, fact.workspace_id)
            .bindOptionalText(10, fact.source_ref);
        if (stmt.stepDoneUnlessConstraint()) {
            return;
        }
        const std::string detail = sqlite3_errmsg(db.handle());
        // The owner is looked at only once the id's key has refused the row, so a write that
        // succeeds pays nothing for it. The lease's reset of the failed insert puts its error
        // back on the connection for the caller's rollback to report.
        if (sqlite3_extended_errcode(db.handle()) == SQLITE_CONSTRAINT_PRIMARYKEY) {
            refuseFactOfAnotherWorkspace(db, id, fact.workspace_id);
        }
        raise(Error::StepFailed, detail);
    });
}

std::uint64_t selectDocIdById(const facet_sqlite::Database& db, FactWriteCache* cache,
                              std::string_view id) {
    return withStatement(db, cache, &FactWriteCache::select_doc_id, kSelectDocIdSql,
                         [&](Statement& stmt) {
                             stmt.bindText(1, id);
                             stmt.stepRow();
                             return storedDocId(stmt, 0);
                         });
}

// The caller's `FactRollback`, run by the transaction guard in place of its "ROLLBACK".
void runFactRollback(void* context) noexcept {
    (*static_cast<const FactRollback*>(context))();
}

// The write's own transaction: the caller's rollback when it gave one, else "ROLLBACK", whose
// own failure is only logged.
facet_sqlite::OwnedTransaction::Options ownedWriteOptions(FactWriteCache* cache,
                                                          const FactRollback* rollback) {
    facet_sqlite::OwnedTransaction::Options options;
    options.rollback_warning = {"facts write rollback failed"};
    options.commit_rollback_warning =
        facet_sqlite::UndoWarning{"facts write commit rollback failed"};
    if (rollback != nullptr) {
        options.rollback = {runFactRollback, const_cast<FactRollback*>(rollback)};
    }
    if (cache != nullptr) {
        options.kept = &cache->transaction;
    }
    return options;
}

FactWriteResult writeRow(const facet_sqlite::Database& db, FactWriteCache* cache,
                         const FactWrite& fact) {
    if (fact.source_ref && updateFactBySourceRef(db, cache, fact)) {
        // The stored id wins over the caller's: the source reference names the fact.
        SelectedFact stored = selectFactBySourceRef(db, cache, fact.workspace_id, *fact.source_ref);
        return FactWriteResult{std::move(stored.id), stored.doc_id, false, true};
    }
    std::string id = fact.id ? std::string(*fact.id) : nanoid::generateDefault();
    insertFact(db, cache, fact, id);
    const std::uint64_t doc_id = selectDocIdById(db, cache, id);
    return FactWriteResult{std::move(id), doc_id, true, false};
}

FactWriteResult writeFactImpl(const facet_sqlite::Database& db, FactWriteCache* cache,
                              const FactWrite& fact, bool open_transaction,
                              const FactRollback* rollback, const FactFollowUp* before_commit) {
    validate(fact);
    validateFacetsJsonObject(fact.facets_json);
    // A statement of another connection would read and write that database instead.
    if (cache != nullptr && !cache->belongsTo(db)) {
        raise(Error::PrepareFailed, "fact write cache belongs to another connection");
    }

    // Without a transaction of our own the caller's transaction decides what stays.
    std::optional<facet_sqlite::OwnedTransaction> transaction;
    if (open_transaction) {
        transaction.emplace(db, ownedWriteOptions(cache, rollback));
    }
    FactWriteResult result = writeRow(db, cache, fact);
    if (before_commit != nullptr && *before_commit) {
        (*before_commit)(result);
    }
    if (transaction) {
        transaction->commit();
    }
    return result;
}

} // namespace

void refuseFactOfAnotherWorkspace(const facet_sqlite::Database& db, std::string_view id,
                                  std::string_view workspace_id) {
    Statement stmt(db, sql::kFactOwnerSql);
    stmt.bindText(1, id);
    if (stmt.step() && stmt.columnTextView(0) != workspace_id) {
        raise(Error::WorkspaceMismatch,
              "fact " + std::string(id) + " belongs to another workspace");
    }
}

void validateFacetsJsonObject(std::string_view text) {
    json_reader::ParseOptions options;
    // Deeper facets would be stored only to be read back as {} by every reader of stored JSON
    // (which stops at the reader's default depth), or, past 2000 levels, to fail the write inside
    // its transaction on SQLite's own JSON functions, which the facts' triggers run.
    options.max_depth = kMaxFacetsDepth;
    if (json_reader::parse(text, options).kind != json_reader::Kind::object) {
        raise(Error::InvalidFacetsJson, "facets must be a JSON object");
    }
}

void commitTransaction(const facet_sqlite::Database& db, bool& transaction_active) {
    commitTransaction(db, nullptr, transaction_active);
}

void commitTransaction(const facet_sqlite::Database& db, FactWriteCache* cache,
                       bool& transaction_active) {
    try {
        if (cache != nullptr) {
            facet_sqlite::execKept(db, cache->transaction.commit, "COMMIT");
        } else {
            db.exec("COMMIT");
        }
    } catch (const Failure&) {
        try {
            db.rollbackIfOpen();
        } catch (const Failure& rollback_failure) {
            diagnostics::warning(std::string("facts write commit rollback failed: ") +
                                 std::string(errorName(rollback_failure.code())));
        }
        transaction_active = false;
        throw;
    }
    transaction_active = false;
}

FactWriteResult writeFactWithOptions(const facet_sqlite::Database& db, const FactWrite& fact,
                                     bool open_transaction) {
    return writeFactImpl(db, nullptr, fact, open_transaction, nullptr, nullptr);
}

FactWriteResult writeFactWithOptions(const facet_sqlite::Database& db, FactWriteCache* cache,
                                     const FactWrite& fact, bool open_transaction) {
    return writeFactImpl(db, cache, fact, open_transaction, nullptr, nullptr);
}

FactWriteResult writeFact(const facet_sqlite::Database& db, const FactWrite& fact) {
    return writeFactWithOptions(db, nullptr, fact, true);
}

FactWriteResult writeFact(const facet_sqlite::Database& db, FactWriteCache* cache,
                          const FactWrite& fact) {
    return writeFactWithOptions(db, cache, fact, true);
}

FactWriteResult writeFact(const facet_sqlite::Database& db, FactWriteCache* cache,
                          const FactWrite& fact, const FactRollback& rollback,
                          const FactFollowUp& before_commit) {
    return writeFactImpl(db, cache, fact, true, &rollback, &before_commit);
}

namespace {

constexpr std::array<row_json::ColumnField, 6> kEntityFactFields{{
    {"id", 0, row_json::Kind::text},
    {"schema_id", 1, row_json::Kind::text},
    {"content", 2, row_json::Kind::text},
    {"facets", 3, row_json::Kind::stored_json},
    {"source_ref", 4, row_json::Kind::optional_text},
    {"doc_id", 5, row_json::Kind::optional_integer},
}};

} // namespace

void writeEntityFacets(json_writer::Writer& writer, const facet_sqlite::Database& db,
                       std::string_view workspace_id, std::uint32_t entity_id,
                       std::string_view log_scope) {
    Statement stmt(db, sql::kEntityFactsSql, Statement::Reuse::keep);
    stmt.bindText(1, workspace_id).bindText(2, std::to_string(entity_id)).bindInt64(3, entity_id);
    row_json::writeRows(writer, stmt, kEntityFactFields, log_scope);
}

namespace {

// Takes back what a failed follow-up wrote, leaving the fact's own rows in the transaction.
// A failure here leaves the savepoint open; the COMMIT after the follow-ups commits it with the
// rest, and a transaction SQLite has already ended has nothing left to take back.
void undoFollowUp(const facet_sqlite::Database& db) noexcept {
    if (db.inAutocommit()) {
        return;
    }
    try {
        db.exec("ROLLBACK TO fact_follow_up");
        db.exec("RELEASE fact_follow_up");
    } catch (...) {
        // Deliberately ignored: see above; the write's own outcome stands.
    }
}

void runFollowUp(const facet_sqlite::Database& db, FactWriteCache& cache,
                 const FactFollowUpStep& step, const FactWriteResult& written,
                 const FactFollowUpWatch& watch) {
    bool saved = false;
    try {
        facet_sqlite::execKept(db, cache.follow_up_savepoint, "SAVEPOINT fact_follow_up");
        saved = true;
        step.run(written);
        facet_sqlite::execKept(db, cache.follow_up_release, "RELEASE fact_follow_up");
    } catch (...) {
        if (db.inAutocommit() || (watch.client_gone && watch.client_gone())) {
            throw;
        }
        if (watch.count_failure) {
            watch.count_failure(step.name);
        }
        if (saved) {
            undoFollowUp(db);
        }
    }
}

} // namespace

FactWriteResult writeFactWithFollowUps(const facet_sqlite::Database& db, FactWriteCache& cache,
                                       const FactWrite& fact, const FactRollback& rollback,
                                       std::span<const FactFollowUpStep> follow_ups,
                                       const FactFollowUpWatch& watch) {
    const FactFollowUp before_commit = [&](const FactWriteResult& written) {
        for (const FactFollowUpStep& step : follow_ups) {
            runFollowUp(db, cache, step, written, watch);
        }
    };
    return writeFact(db, &cache, fact, rollback, before_commit);
}

} // namespace facts_sqlite
