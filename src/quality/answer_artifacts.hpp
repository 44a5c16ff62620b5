// Answer artifacts: the stored analysis plans, live answer views, answer snapshots and evidence
// packs of `loomcore_answer_artifacts`: the staleness mark that every fact write sets on its
// workspace's live views, the resolution of a workspace from an artifact's scope, and the
// migration of the legacy answer records (projections and "ProjectionResult" graph entities)
// into artifacts.
//
// Functions run on the caller's connection and thread, inside the caller's transaction when one
// is open (none is opened here), and raise `Failure`.
#pragma once

#include "base/json_reader.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace answer_artifacts {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kMarkLiveViewsStaleSql =
    "UPDATE loomcore_answer_artifacts SET lifecycle = 'stale', state = 'dirty', updated_at_unix = "
    "unixepoch() WHERE artifact_kind = 'live_answer_view' AND workspace_id = ?1 AND lifecycle NOT "
    "IN ('frozen', 'archived', 'deleted')";

// Exactly the rows the mark's WHERE clause selects.
inline constexpr std::string_view kHasLiveViewToMarkSql =
    "SELECT 1 FROM loomcore_answer_artifacts WHERE artifact_kind = 'live_answer_view' AND "
    "workspace_id = ?1 AND lifecycle NOT IN ('frozen', 'archived', 'deleted') LIMIT 1";

// A '%' or '_' inside a workspace id matches only itself (canonical ids keep '_'), so that a
// scope "teamxa:plan" never lands in the workspace "team_a"; letters still compare in either
// case, as LIKE does.
inline constexpr std::string_view kArtifactByLegacySql =
    "SELECT artifact_id, workspace_id, slug FROM loomcore_answer_artifacts WHERE legacy_ref = ?1";

// The artifacts holding a slug for a candidate: the one with the artifact id the slug gives (the
// key over all workspaces) and those with the slug in the candidate's workspace and kind where the
// per-workspace unique rule holds (whatever the agent or scope). The slug is taken unless every
// holder is the candidate's own artifact.
inline constexpr std::string_view kSlotHoldersSql =
    "SELECT legacy_ref FROM loomcore_answer_artifacts WHERE artifact_id = ?1 OR (workspace_id = "
    "?2 AND artifact_kind = ?3 AND artifact_kind IN ('analysis_plan', 'live_answer_view', "
    "'answer_snapshot') AND slug = ?4)";

inline constexpr std::string_view kUpdateByLegacySql =
    "UPDATE loomcore_answer_artifacts SET public_label = ?2, lifecycle = ?3, state = ?4, "
    "payload_json = ?5, artifact_id = ?6, slug = ?7, workspace_id = ?8, updated_at_unix = "
    "unixepoch() WHERE legacy_ref = ?1 AND workspace_id = ?8";

inline constexpr std::string_view kUpdateEventsArtifactIdSql =
    "UPDATE loomcore_answer_events SET artifact_id = ?2 WHERE artifact_id = ?1";

inline constexpr std::string_view kInsertArtifactSql =
    "INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, agent_id, scope, "
    "artifact_kind, public_label, lifecycle, state, current_version, payload_json, legacy_ref, "
    "updated_at_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, ?11, unixepoch())";

inline constexpr std::string_view kCountProjectionsSql = "SELECT COUNT(*) FROM projections";
inline constexpr std::string_view kCountProjectionResultsSql =
    "SELECT COUNT(*) FROM graph_entity WHERE entity_type = 'ProjectionResult' AND deprecated_at "
    "IS NULL";
inline constexpr std::string_view kSelectProjectionsSql =
    "SELECT id, agent_id, scope, content, status FROM projections ORDER BY agent_id, scope, id";
inline constexpr std::string_view kSelectProjectionResultsSql =
    "SELECT entity_id, workspace_id, name, metadata_json FROM graph_entity WHERE entity_type = "
    "'ProjectionResult' AND deprecated_at IS NULL ORDER BY workspace_id, entity_id";

// Artifact reads, the live view refresh and the event list.
inline constexpr std::string_view kGetArtifactSql =
    "SELECT artifact_id, slug, workspace_id, agent_id, scope, artifact_kind,\n"
    "       public_label, lifecycle, state, current_version, payload_json, legacy_ref\n"
    "FROM loomcore_answer_artifacts\n"
    "WHERE artifact_id = ?1";

// Where the payload is stored and whether it is a text or blob, whose length the row's header
// gives without the value being read (typeof reads no value either).
inline constexpr std::string_view kArtifactPayloadPlaceSql =
    "SELECT rowid, typeof(payload_json) IN ('text', 'blob') FROM loomcore_answer_artifacts WHERE "
    "artifact_id = ?1";

inline constexpr std::string_view kCountLiveEntitiesSql =
    "SELECT COUNT(*) FROM graph_entity WHERE workspace_id = ?1 AND deprecated_at IS NULL";
inline constexpr std::string_view kCountLiveRelationsSql =
    "SELECT COUNT(*) FROM graph_relation WHERE workspace_id = ?1 AND deprecated_at IS NULL";
inline constexpr std::string_view kCountFactsSql =
    "SELECT COUNT(*) FROM agent_facts WHERE workspace_id = ?1";

// The version condition turns a change made since the read into a failed refresh instead of a
// lost update.
inline constexpr std::string_view kRefreshArtifactSql =
    "UPDATE loomcore_answer_artifacts\n"
    "SET current_version = ?2,\n"
    "    lifecycle = 'active',\n"
    "    state = 'refreshed',\n"
    "    payload_json = ?4,\n"
    "    updated_at_unix = unixepoch()\n"
    "WHERE artifact_id = ?1 AND current_version = ?3";

// The workspace of another artifact that holds an event id, when one does. A bundle may bring an
// event under any id, also the id a refresh of another workspace's view would give its event.
inline constexpr std::string_view kEventHeldElsewhereSql = R"sql(
SELECT a.workspace_id FROM loomcore_answer_events e
JOIN loomcore_answer_artifacts a ON a.artifact_id = e.artifact_id
WHERE e.event_id = ?1 AND e.artifact_id <> ?2
)sql";

inline constexpr std::string_view kInsertUpdateEventSql =
    "INSERT OR REPLACE INTO loomcore_answer_events(event_id, artifact_id, event_kind, "
    "from_version, to_version, signal_json)\n"
    "VALUES (?1, ?2, 'answer_update_event', ?3, ?4, ?5)";

inline constexpr std::string_view kListEventsSql =
    "SELECT event_id, artifact_id, event_kind, from_version, to_version, signal_json, "
    "created_at_unix\n"
    "FROM loomcore_answer_events\n"
    "WHERE artifact_id = ?1\n"
    // Within one second the higher version is the newer event; the ids end in the version as
    // text, so they alone would put version 9 before version 10.
    "ORDER BY created_at_unix DESC, to_version DESC, event_id DESC\n"
    "LIMIT ?2";

} // namespace sql

// The id of the workspace an artifact scope names (`workspace_sqlite::workspaceForScope`, which
// the bundle importer shares): the workspace whose id equals `scope` or is followed in it by ':'
// ("w1" for "w1:agent-7:plan"); the longest such id wins, among equally long ones the smallest.
// Raises MissingWorkspace when none matches, MissingRow for a NULL id, PrepareFailed, BindFailed,
// StepFailed.
std::string workspaceForScope(const facet_sqlite::Database& db, std::string_view scope);

// ---------------------------------------------------------------------------------------------
// Artifacts from legacy records

// One artifact to create or refresh from a legacy record. The views borrow the caller's texts for
// the duration of the call.
struct Candidate {
    std::string_view kind;
    std::string_view legacy_ref;
    std::optional<std::string_view> workspace_id{};
    std::optional<std::string_view> agent_id{};
    std::optional<std::string_view> scope{};
    std::optional<std::string_view> slug_hint{};
    std::string_view label;
    std::string_view state;
    std::string_view lifecycle;
    std::string_view payload_json;
};

// Lower-case ASCII letters and digits of `text`, runs of '-', '_' and white space as one '_'
// between them, every other byte dropped; at most 80 bytes, no '_' at either end; "artifact" when
// nothing is left.
std::string slugify(std::string_view text);

// The first of the base slug, then base "__2", "__3", ... that is not taken.
std::string slugForCandidate(const facet_sqlite::Database& db, const Candidate& candidate);

// The artifact id, workspace and slug of the artifact holding a legacy reference.
struct LegacyArtifact {
    std::string artifact_id;
    std::string workspace_id;
    std::string slug;
};

// Binds `value` or NULL.
void bindOptionalText(facet_sqlite::Statement& stmt, int index,
                      const std::optional<std::string_view>& value);

// Writes exactly one artifact for `candidate`: its own artifact refreshed, else a new one at
// version 1 (no event). Must run inside the caller's write transaction with foreign-key checks
// deferred, since an artifact's id can change before its events follow it. Raises
// MissingWorkspace, WorkspaceMismatch, MissingRow, PrepareFailed, BindFailed, StepFailed (a row
// the table's checks refuse).
void upsertCandidate(const facet_sqlite::Database& db, const Candidate& candidate);

// The same steps for many candidates in one write transaction: statements prepared once, and
// what the slug search learnt of held slots kept from one candidate to the next, so that many
// artifacts of one label do not each search every slot before theirs again. The results are those
// of the free functions above, as long as nothing but this writer changes the artifact table
// while it lives. Belongs to its connection and thread; must not outlive the connection.
class CandidateWriter {
  public:
    explicit CandidateWriter(const facet_sqlite::Database& db);
    ~CandidateWriter();
    CandidateWriter(const CandidateWriter&) = delete;
    CandidateWriter& operator=(const CandidateWriter&) = delete;

    // Raises WorkspaceMismatch (nothing written) when another workspace's artifact holds the
    // candidate's legacy reference.
    void upsert(const Candidate& candidate);
    // The same, except that such a candidate is not written and that workspace is returned.
    std::optional<std::string> upsertUnlessHeldElsewhere(const Candidate& candidate);
    std::string slugFor(const Candidate& candidate);

  private:
    // The slots base, base__2, ... of one kind, base slug and workspace: all up to `held` have a
    // holder; `sole` maps the legacy reference of a slot's only holder to the first such slot.
    struct Group {
        std::uint64_t held = 0;
        std::map<std::string, std::uint64_t, std::less<>> sole;
    };

    [[noreturn]] static void raiseHeldElsewhere(const Candidate& candidate);
    // Whether `slug` is held by an artifact other than the candidate's own (see kSlotHoldersSql).
    bool slugTakenByOtherLegacy(const Candidate& candidate, std::string_view slug);
    // The artifact holding `legacy_ref`, if any. Raises MissingRow for a NULL id, workspace or
    // slug.
    std::optional<LegacyArtifact> artifactIdByLegacy(std::string_view legacy_ref);
    // Rewrites the artifact `old`, which holds the candidate's reference in its own workspace,
    // under `artifact_id` and `slug`, moving its events along when the id changed; kind, agent,
    // scope, public label key, version and creation time stay. Returns whether a row changed.
    bool updateCandidateByLegacy(const Candidate& candidate, const LegacyArtifact& old,
                                 std::string_view artifact_id, std::string_view slug);
    void updateEventsArtifactId(std::string_view old_id, std::string_view new_id);
    template <typename Run>
    auto withStatement(std::optional<facet_sqlite::Statement>& slot, std::string_view sql,
                       Run&& run);
    std::vector<std::optional<std::string>> slotHolders(const Candidate& candidate,
                                                        std::string_view slug);

    const facet_sqlite::Database& db_;
    std::map<std::string, facet_sqlite::Statement, std::less<>> holders_by_kind_;
    std::optional<facet_sqlite::Statement> by_legacy_;
    std::optional<facet_sqlite::Statement> update_;
    std::optional<facet_sqlite::Statement> update_events_;
    std::optional<facet_sqlite::Statement> insert_;
    // (kind, base slug) -> workspace -> group.
    std::map<std::pair<std::string, std::string>, std::map<std::string, Group>> groups_;
};

// Counts of one migration run.
struct RepairStats {
    std::uint64_t projection_rows = 0;
    std::uint64_t projection_result_rows = 0;
    std::uint64_t inserted_or_updated = 0;
    // Records left alone because another workspace's artifact holds their reference.
    std::uint64_t skipped = 0;
    bool operator==(const RepairStats&) const = default;
};

// What a projection's content says of its artifact's slug and label.
struct ProjectionContentMetadata {
    std::optional<std::string> slug_hint;
    std::optional<std::string> label;
};

// The first of `keys` in `object` whose value is a string with a byte other than space, tab, CR
// and LF, as written (untrimmed).
std::optional<std::string> firstStringField(const json_reader::Value& object,
                                            std::initializer_list<std::string_view> keys);

// Slug hint from "name", "slug", "label"; label from "label", "public_label", "name". Content
// that is not JSON, or not an object, gives no hints.
ProjectionContentMetadata parseProjectionContentMetadata(std::string_view content);

// Counts the legacy records and writes nothing.
RepairStats dryRunLegacyRepair(const facet_sqlite::Database& db);

// Files every legacy record as an artifact in one "BEGIN IMMEDIATE" transaction with foreign-key
// checks deferred: projections by agent, scope and id, then live "ProjectionResult" entities by
// workspace and id. A record whose reference an artifact of another workspace holds is skipped
// with one warning naming it, and counted; any failure rolls the whole run back. The legacy rows
// are never changed. Running it again refreshes the same artifacts.
RepairStats repairFromLegacy(const facet_sqlite::Database& db);

// Marks every live answer view of `workspace_id` stale and dirty, except those that are frozen,
// archived or deleted, and returns how many rows changed. Raises PrepareFailed, BindFailed,
// StepFailed.
std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         std::string_view workspace_id);

// The staleness mark's statements kept on one connection, for a writer that marks after every
// fact write: a read-only probe for a view to mark and the mark itself, each prepared on first
// use. Belongs to the connection it was made for and to that connection's thread; must not
// outlive the connection. Holds no transaction or lock between calls.
class LiveViewStaleCache {
  public:
    // Prepares nothing yet, so it may be made before the schema is installed.
    explicit LiveViewStaleCache(const facet_sqlite::Database& db) noexcept
        : connection_(db.handle()) {}
    LiveViewStaleCache(const LiveViewStaleCache&) = delete;
    LiveViewStaleCache& operator=(const LiveViewStaleCache&) = delete;

    bool belongsTo(const facet_sqlite::Database& db) const { return db.handle() == connection_; }

    // Empty until first used.
    std::optional<facet_sqlite::Statement> probe;
    std::optional<facet_sqlite::Statement> mark;

  private:
    sqlite3* connection_ = nullptr;
};

// The same mark with an optional cache (nullptr: the uncached mark above). With a cache the
// workspace is first probed for a view the mark would change, through the index on (workspace,
// kind, lifecycle), and the UPDATE runs only when there is one: a workspace without open live
// views, the usual case, costs one indexed read and takes no write lock, so it neither waits for
// nor fails on another connection's write lock as the uncached UPDATE does. The rows changed and
// the count returned are those of the uncached mark; when nothing is marked the connection's
// change count (sqlite3_changes) keeps the value of the statement before. Other errors are those
// of the uncached mark: a text the schema no longer compiles is PrepareFailed (without the cache,
// the first mark after another connection made such a change fails as StepFailed instead). A
// cache made for another connection raises PrepareFailed before the database is touched.
std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         LiveViewStaleCache* cache, std::string_view workspace_id);

// ---------------------------------------------------------------------------------------------
// Reading, refreshing and listing artifacts

// One artifact row, every text owned.
struct ArtifactRow {
    std::string artifact_id;
    std::string slug;
    std::optional<std::string> workspace_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> scope;
    std::string artifact_kind;
    std::string public_label;
    std::string lifecycle;
    std::string state;
    std::int64_t current_version = 0;
    std::string payload_json;
    std::optional<std::string> legacy_ref;
    bool operator==(const ArtifactRow&) const = default;
};

// The same row as its statement holds it: the views live as long as the call they are handed to.
struct ArtifactView {
    std::string_view artifact_id;
    std::string_view slug;
    std::optional<std::string_view> workspace_id;
    std::optional<std::string_view> agent_id;
    std::optional<std::string_view> scope;
    std::string_view artifact_kind;
    std::string_view public_label;
    std::string_view lifecycle;
    std::string_view state;
    std::int64_t current_version = 0;
    std::string_view payload_json;
    std::optional<std::string_view> legacy_ref;
};

// The artifact with exactly this id (no case folding), or none. Raises MissingRow when a required
// text column is NULL, PrepareFailed, BindFailed, StepFailed.
std::optional<ArtifactRow> getArtifact(const facet_sqlite::Database& db,
                                       std::string_view artifact_id);

// The artifact with exactly this id handed to `read` without a copy, both calls reading one state
// of the file; false, calling neither, when there is none. `payload_bytes` is told first how many
// bytes the stored payload holds, taken from the row without reading the payload, so that a caller
// that copies the payload whole can take its room before any of it is read, or give up by raising.
// Raises the errors of `getArtifact`.
bool readArtifact(const facet_sqlite::Database& db, std::string_view artifact_id,
                  const std::function<void(std::uint64_t)>& payload_bytes,
                  const std::function<void(const ArtifactView&)>& read);

// The first column of the one row `statement` gives with the workspace bound as ?1. Raises
// StepFailed when there is no row, PrepareFailed, BindFailed.
std::int64_t countRowsByWorkspace(const facet_sqlite::Database& db, std::string_view statement,
                                  std::string_view workspace_id);

// {"workspace_id":..,"graph_entities":..,"graph_relations":..,"facts":..}: the workspace's live
// entities and relations and all its facts. Raises the errors of countRowsByWorkspace.
std::string materializeWorkspacePayload(const facet_sqlite::Database& db,
                                        std::string_view workspace_id);

// The event id of a refresh to `version` and its signal text.
std::string updateEventId(std::string_view artifact_id, std::int64_t version);
std::string updateEventSignal(std::int64_t version);

// Moves one live answer view to its next version in one "BEGIN IMMEDIATE" transaction: a new
// payload (the stored one, unchanged, for a view without workspace), lifecycle "active", state
// "refreshed", and the event of the step. The connection must be in autocommit mode. Any failure
// before the commit rolls back and leaves the artifact and its events as they were. Raises
// MissingRow (no such artifact, or a NULL required text), ValueOutOfRange (not a live view),
// StepFailed (the version moved meanwhile, or a statement failed), ExecFailed (BEGIN or COMMIT
// refused), PrepareFailed, BindFailed. Returns the row read back after the commit; none when it
// is gone by then (removed by another connection), in which case the refresh stays committed.
std::optional<ArtifactRow> refreshLiveAnswerView(const facet_sqlite::Database& db,
                                                 std::string_view artifact_id);

// One version event of an artifact.
struct EventRow {
    std::string event_id;
    std::string artifact_id;
    std::string event_kind;
    std::optional<std::int64_t> from_version;
    std::optional<std::int64_t> to_version;
    std::string signal_json;
    std::int64_t created_at_unix = 0;
    bool operator==(const EventRow&) const = default;
};

// The newest `limit` events of the artifact, newest first and, within one second, by event id
// descending. Raises MissingRow for a NULL text column, PrepareFailed, BindFailed, StepFailed.
std::vector<EventRow> listEvents(const facet_sqlite::Database& db, std::string_view artifact_id,
                                 std::uint64_t limit);

} // namespace answer_artifacts
