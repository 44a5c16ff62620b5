// The one write path for agent facts: an upsert keyed by (workspace, source reference). A fact
// that comes again from the same source replaces the stored one in place, keeps its id and
// `doc_id` and counts its version up; any other fact is inserted under the caller's id or a fresh
// nanoid, with the next `doc_id` of the whole table.
//
// The write either opens and commits its own "BEGIN IMMEDIATE" transaction, or runs inside the
// caller's and leaves commit or rollback to the caller. A caller that needs a failure's SQLite
// error state after the write's own transaction is rolled back gives the write its own rollback
// rather than opening the transaction itself. Because the next `doc_id` is computed
// inside the INSERT under the write lock, concurrent writers in several processes never hand out
// the same number. One connection, one thread at a time.
//
// A writer that writes facts one after another on the same connection keeps a `FactWriteCache`
// beside it and passes it to every write: the statements (and the trigger programs compiled into
// them) are then prepared once instead of once per write, with the same rows, results and errors.
#pragma once

#include "base/json_reader.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace json_writer {
class Writer;
}

namespace facts_sqlite {

namespace sql {

// The workspace of the fact that holds an id.
inline constexpr std::string_view kFactOwnerSql =
    "SELECT workspace_id FROM agent_facts WHERE id = ?1";

// What a fact write runs.
inline constexpr std::string_view kUpdateBySourceRefSql =
    R"sql(UPDATE agent_facts SET schema_id = ?1, content = ?2, facets = ?3, facets_json = ?3, embedding_blob = ?4, created_by = COALESCE(?5, created_by), updated_at = CURRENT_TIMESTAMP, updated_at_unix = unixepoch(), version = version + 1, valid_from_unix = ?6, valid_until_unix = ?7 WHERE workspace_id = ?8 AND source_ref = ?9)sql";

inline constexpr std::string_view kSelectBySourceRefSql =
    R"sql(SELECT id, doc_id FROM agent_facts WHERE workspace_id = ?1 AND source_ref = ?2)sql";

// The next doc_id is computed inside the INSERT so that it is taken under the write lock.
inline constexpr std::string_view kInsertSql =
    R"sql(INSERT INTO agent_facts(id, schema_id, content, facets, facets_json, embedding_blob, created_by, created_at_unix, updated_at_unix, valid_from_unix, valid_until_unix, workspace_id, source_ref, doc_id) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, unixepoch(), unixepoch(), ?7, ?8, ?9, ?10, (SELECT COALESCE(MAX(doc_id), 0) + 1 FROM agent_facts)))sql";

inline constexpr std::string_view kSelectDocIdSql =
    R"sql(SELECT doc_id FROM agent_facts WHERE id = ?1)sql";

// The ten latest facts of a workspace (?1) that name an entity: by source reference (?2, the
// entity id's decimal text), by doc_id (?3, the id) or by the facets' "entity_id" member (?2).
inline constexpr std::string_view kEntityFactsSql = R"sql(
SELECT id, schema_id, content, facets_json, source_ref, doc_id
FROM (
    SELECT id, schema_id, content, facets_json, source_ref, doc_id, updated_at_unix, created_at_unix
    FROM agent_facts WHERE workspace_id = ?1 AND source_ref = ?2
    UNION
    SELECT id, schema_id, content, facets_json, source_ref, doc_id, updated_at_unix, created_at_unix
    FROM agent_facts WHERE workspace_id = ?1 AND doc_id = ?3
    UNION
    SELECT id, schema_id, content, facets_json, source_ref, doc_id, updated_at_unix, created_at_unix
    FROM agent_facts WHERE workspace_id = ?1 AND json_extract(facets_json, '$.entity_id') = ?2
)
ORDER BY updated_at_unix DESC, created_at_unix DESC
LIMIT 10
)sql";

} // namespace sql

// One fact to write. Every text is borrowed for the call only.
struct FactWrite {
    // Absent: a new fact gets a nanoid. Ignored when the write updates a stored fact.
    std::optional<std::string_view> id;
    std::string_view workspace_id;
    std::string_view schema_id;
    std::string_view content;
    // Must be a JSON object.
    std::string_view facets_json;
    // Packed little-endian 32-bit floats, stored as given.
    std::optional<std::string_view> embedding_blob;
    std::optional<std::string_view> created_by;
    std::optional<std::int64_t> valid_from_unix;
    std::optional<std::int64_t> valid_until_unix;
    // The upsert key within the workspace; non-empty when present.
    std::optional<std::string_view> source_ref;
};

// Exactly one of `created` and `updated` is true.
struct FactWriteResult {
    std::string id;
    std::uint64_t doc_id = 0;
    bool created = false;
    bool updated = false;
};

// The row read back after an update.
struct SelectedFact {
    std::string id;
    std::uint64_t doc_id = 0;
};

// The write's four statements, each prepared from exactly the text the uncached write prepares,
// and its "BEGIN IMMEDIATE" and "COMMIT", which the uncached write runs through `exec`, each
// prepared on the first write that needs it and kept for the writes after. A statement that the
// schema has outdated recompiles itself on its next run. Belongs to the connection it was made for
// and to that connection's thread; must not outlive the connection. Holds no transaction or lock
// between writes.
class FactWriteCache {
  public:
    // Prepares nothing yet, so it may be made before the schema is installed.
    explicit FactWriteCache(const facet_sqlite::Database& db) noexcept : connection_(db.handle()) {}
    FactWriteCache(const FactWriteCache&) = delete;
    FactWriteCache& operator=(const FactWriteCache&) = delete;

    bool belongsTo(const facet_sqlite::Database& db) const { return db.handle() == connection_; }

    // Empty until first used.
    std::optional<facet_sqlite::Statement> update_by_source_ref;
    std::optional<facet_sqlite::Statement> select_by_source_ref;
    std::optional<facet_sqlite::Statement> insert;
    std::optional<facet_sqlite::Statement> select_doc_id;
    facet_sqlite::KeptTransactionStatements transaction;
    // The savepoint a writer puts around each step that follows a fact in its transaction.
    std::optional<facet_sqlite::Statement> follow_up_savepoint;
    std::optional<facet_sqlite::Statement> follow_up_release;

  private:
    sqlite3* connection_ = nullptr;
};

// Validates and writes one fact. Nothing touches the database before validation passes:
// InvalidFactWrite (empty schema_id, content or workspace_id, or a present but empty source_ref),
// InvalidFacetsJson (facets JSON that is not an object), the JSON reader's error for facets that
// are not JSON (SyntaxError, UnexpectedEndOfInput). With `open_transaction` the write runs
// "BEGIN IMMEDIATE" itself (ExecFailed when the connection already holds a transaction) and rolls
// it back on every later failure. Other errors: WorkspaceMismatch (a caller-given id that a fact
// of another workspace holds; nothing written), ExecFailed, PrepareFailed, BindFailed, StepFailed
// (among them a caller-given id that a fact of the same workspace holds), MissingRow,
// ValueOutOfRange (a doc_id past 2^63 - 1 for a new fact, or a stored one that is not an
// integer; nothing written).
FactWriteResult writeFactWithOptions(const facet_sqlite::Database& db, const FactWrite& fact,
                                     bool open_transaction);

// The same with an optional cache (nullptr: every statement is prepared and finalised within the
// call). The cache changes nothing observable: rows, results and errors are those of the uncached
// write, and a failed write leaves the cache usable. A text that the schema no longer compiles
// (a column dropped, a trigger naming a missing table) is PrepareFailed on both paths; only the
// first write after another connection made such a change differs: without the cache it compiles
// against the schema the connection read before and fails as StepFailed. A cache made for
// another connection raises PrepareFailed after validation, before the database is touched.
FactWriteResult writeFactWithOptions(const facet_sqlite::Database& db, FactWriteCache* cache,
                                     const FactWrite& fact, bool open_transaction);

// writeFactWithOptions with its own transaction.
FactWriteResult writeFact(const facet_sqlite::Database& db, const FactWrite& fact);
FactWriteResult writeFact(const facet_sqlite::Database& db, FactWriteCache* cache,
                          const FactWrite& fact);

// Raises WorkspaceMismatch when a fact of another workspace than `workspace_id` holds `id`; an
// unknown id passes. PrepareFailed, BindFailed, StepFailed.
void refuseFactOfAnotherWorkspace(const facet_sqlite::Database& db, std::string_view id,
                                  std::string_view workspace_id);

// Ends the transaction a write opened after a failure inside it (a statement, or COMMIT), called
// while the connection still holds that failure's error state. Must not raise.
using FactRollback = std::function<void()>;

// Work that must commit or roll back with the fact (its search rows, say), run inside the write's
// transaction once the row is written, before COMMIT, with the write's result.
using FactFollowUp = std::function<void(const FactWriteResult&)>;

// writeFact with `rollback` in place of the write's own "ROLLBACK": a caller that reports the
// failing statement's SQLite code and message passes one that keeps them before it rolls back,
// which the write's own ROLLBACK would replace. `before_commit`, when given, runs before COMMIT;
// what it raises rolls the whole write back and goes up unchanged. Otherwise the same write, the
// same errors.
FactWriteResult writeFact(const facet_sqlite::Database& db, FactWriteCache* cache,
                          const FactWrite& fact, const FactRollback& rollback,
                          const FactFollowUp& before_commit = {});

// One step that follows a fact in its transaction (its search document, its embedding, the stale
// marks of the live views): the name its failure is counted under, and the work, given the write's
// result.
struct FactFollowUpStep {
    std::string_view name;
    std::function<void(const FactWriteResult&)> run;
};

// What the writer that runs the write tells it while the follow-ups run.
struct FactFollowUpWatch {
    // Whether the client the write is for has hung up.
    std::function<bool()> client_gone;
    // Counts and records the failure being handled (called inside the handler, so the failure is
    // the current exception) under the follow-up's name.
    std::function<void(std::string_view name)> count_failure;
};

// writeFact (with `rollback`, as above) whose follow-ups run in order inside the write's
// transaction, before COMMIT, each under the savepoint "fact_follow_up", so that a failing one
// takes back only its own rows: it is counted and recorded through `watch`, and the write goes on
// and commits. A failure that made SQLite end the whole transaction (a full disk) fails the
// write, which then left nothing behind; so does any failure once the client has hung up (the
// hang-up watch interrupts a follow-up that would hold the writer for a client that left):
// nothing was acknowledged, so nothing of the write stays. The savepoint statements are kept in
// `cache`. Otherwise the same write and errors as writeFact.
FactWriteResult writeFactWithFollowUps(const facet_sqlite::Database& db, FactWriteCache& cache,
                                       const FactWrite& fact, const FactRollback& rollback,
                                       std::span<const FactFollowUpStep> follow_ups,
                                       const FactFollowUpWatch& watch);

// "COMMIT"; when that fails, "ROLLBACK" (a failed rollback is only logged). Clears
// `transaction_active` either way, since the transaction is over, then raises COMMIT's error.
void commitTransaction(const facet_sqlite::Database& db, bool& transaction_active);
// The same through the cache's "COMMIT" when `cache` is given.
void commitTransaction(const facet_sqlite::Database& db, FactWriteCache* cache,
                       bool& transaction_active);

// The ten latest facts of the workspace that name the entity (`sql::kEntityFactsSql`), newest
// first, one object each (id, schema_id, content, facets, source_ref, doc_id) into an array the
// caller has opened. `log_scope` is that of the warning about stored facets that are not JSON.
// PrepareFailed, BindFailed, StepFailed.
void writeEntityFacets(json_writer::Writer& writer, const facet_sqlite::Database& db,
                       std::string_view workspace_id, std::uint32_t entity_id,
                       std::string_view log_scope);

// The deepest nesting of arrays and objects a fact's facets may have, the top-level object
// counting one: the depth every reader of stored JSON takes, well within what SQLite's JSON
// functions (run by the facts' table on every write) accept.
inline constexpr std::size_t kMaxFacetsDepth = json_reader::ParseOptions{}.max_depth;

// Succeeds when `text` is JSON whose top-level value is an object. Raises InvalidFacetsJson for
// another top-level value, SyntaxError for malformed text (invalid UTF-8 included),
// UnexpectedEndOfInput for text that ends inside a value (the empty text included) and Overflow
// for nesting deeper than kMaxFacetsDepth.
void validateFacetsJsonObject(std::string_view text);

} // namespace facts_sqlite
