/*
 * Keeps answer artifacts in SQLite: it marks live views stale, files legacy records as artifacts,
 * and reads, refreshes and lists what is stored. In a migration, projection and entity rows become
 * candidates. CandidateWriter looks up each one's legacy reference, searches for a free slug and
 * then updates or inserts; its prepared statements and its memo of held slugs are shared by the
 * whole run. A refresh recounts the workspace, raises the version by one and records an event, all
 * in one transaction.
 */
#include "quality/answer_artifacts.hpp"

#include "base/ascii.hpp"
#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite_value.hpp"
#include "store/workspace_sqlite.hpp"

#include <limits>
#include <map>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace answer_artifacts {
namespace {

using facet_sqlite::Statement;

using Slot = std::optional<Statement> LiveViewStaleCache::*;

// Runs `run` on the cached statement of `slot`, prepared on its first use.
template <typename Run>
auto withCached(const facet_sqlite::Database& db, LiveViewStaleCache& cache, Slot slot,
                std::string_view sql, Run&& run) {
    // `slot` is a pointer to member, so one helper serves each statement the cache holds.
    std::optional<Statement>& cached = cache.*slot;
    // A filled slot is not prepared again even if `sql` differs, so each slot has to stay paired
    // with one SQL text.
    if (!cached) {
        cached.emplace(db, sql);
    }
    return collections_sqlite::withLeasedStatement(db, &*cached, sql, std::forward<Run>(run));
}

} // namespace

// Prepares its statement anew on each call and returns how many rows were marked. The overload
// with a cache falls back to this one when it gets none.
std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         std::string_view workspace_id) {
    facet_sqlite::Statement stmt(db, sql::kMarkLiveViewsStaleSql);
    stmt.bindText(1, workspace_id);
    stmt.stepDone();
    // Has to be read straight after the step: another write on this connection would replace the
    // count.
    return db.changes();
}

// Probes first and marks only if the probe finds a row. Both statements come from the cache, so a
// caller that marks often pays for preparing them once.
std::int64_t markWorkspaceLiveViewsStale(const facet_sqlite::Database& db,
                                         LiveViewStaleCache* cache, std::string_view workspace_id) {
    if (cache == nullptr) {
        return markWorkspaceLiveViewsStale(db, workspace_id);
    }
    // A statement of another connection would read and write that database instead.
    if (!cache->belongsTo(db)) {
        raise(Error::PrepareFailed, "live view cache belongs to another connection");
    }
    // Without a row here the marking statement is not run at all. That matters because SQLite
    // takes the write lock for a write statement even when it matches nothing.
    const bool any = withCached(db, *cache, &LiveViewStaleCache::probe, sql::kHasLiveViewToMarkSql,
                                [&](Statement& stmt) {
                                    stmt.bindText(1, workspace_id);
                                    return stmt.step();
                                });
    if (!any) {
        return 0;
    }
    return withCached(db, *cache, &LiveViewStaleCache::mark, sql::kMarkLiveViewsStaleSql,
                      [&](Statement& stmt) {
                          stmt.bindText(1, workspace_id);
                          stmt.stepDone();
                          return db.changes();
                      });
}

// ---------------------------------------------------------------------------------------------
// Workspace of a scope

std::string workspaceForScope(const facet_sqlite::Database& db, std::string_view scope) {
    return workspace_sqlite::workspaceForScope(db, scope);
}

// ---------------------------------------------------------------------------------------------
// Artifacts from legacy records

std::string slugify(std::string_view text) {
    // The length is tested before each character and a step adds at most one byte, so the slug
    // stays within 80 bytes. The slot suffix of slotSlug comes on top of that.
    constexpr std::size_t kMaxSlugBytes = 80;
    std::string slug;
    for (const char c : text) {
        if (slug.size() >= kMaxSlugBytes) {
            break;
        }
        // Letters and digits are kept in lower case, blanks, '-' and '_' become a separator, and
        // other characters vanish without leaving one. "Q3 Plan - v2!" gives "q3_plan_v2", and
        // "a.b" gives "ab".
        if (ascii::isAlnum(c)) {
            slug.push_back(ascii::toLower(c));
        } else if (c == '-' || c == '_' || ascii::isSpace(c)) {
            // No separator at the start and no two in a row. A slug from here therefore contains
            // no "__", which keeps it distinct from the numbered form "plan__2" that slotSlug
            // builds.
            if (!slug.empty() && slug.back() != '_') {
                slug.push_back('_');
            }
        }
    }
    // A separator can be left at the end by a trailing blank or by the length limit.
    while (!slug.empty() && slug.back() == '_') {
        slug.pop_back();
    }
    // Text without a single letter or digit still needs a name, since the slug becomes part of the
    // artifact id.
    return slug.empty() ? std::string("artifact") : slug;
}

namespace {

// Kind "analysis_plan" and slug "q3_plan" give "analysis_plan__q3_plan". The workspace is not part
// of the id, so equal slugs in two workspaces would give the same id; the slot search therefore
// asks for the id as well as for the slug.
std::string artifactIdFor(std::string_view kind, std::string_view slug) {
    std::string id(kind);
    id += "__";
    id += slug;
    return id;
}

// Raises MissingWorkspace instead of letting an artifact be filed without one. The returned view
// is only good while the candidate's text lives.
std::string_view requireWorkspace(const Candidate& candidate) {
    if (!candidate.workspace_id) {
        raise(Error::MissingWorkspace,
              "artifact candidate " + std::string(candidate.legacy_ref) + " has no workspace");
    }
    return *candidate.workspace_id;
}

} // namespace

namespace {

// Slot 1 is the bare base and later ones carry their number: "plan", "plan__2", "plan__3".
std::string slotSlug(std::string_view base, std::uint64_t slot) {
    std::string slug(base);
    if (slot > 1) {
        slug += "__";
        slug += std::to_string(slot);
    }
    return slug;
}

} // namespace

// An absent value is stored as NULL, while an empty string is still bound as text, so the two stay
// distinguishable in the table.
void bindOptionalText(facet_sqlite::Statement& stmt, int index,
                      const std::optional<std::string_view>& value) {
    if (value) {
        stmt.bindText(index, *value);
    } else {
        stmt.bindNull(index);
    }
}

// Prepares nothing yet: each statement is made on its first use. The connection has to outlive the
// writer, whose statements belong to it.
CandidateWriter::CandidateWriter(const facet_sqlite::Database& db) : db_(db) {}

CandidateWriter::~CandidateWriter() = default;

// The counterpart of withCached for the writer's own slots: a statement prepared for the first
// candidate serves the later ones of the same writer.
template <typename Run>
auto CandidateWriter::withStatement(std::optional<facet_sqlite::Statement>& slot,
                                    std::string_view sql, Run&& run) {
    if (!slot) {
        slot.emplace(db_, sql);
    }
    return collections_sqlite::withLeasedStatement(db_, &*slot, sql, std::forward<Run>(run));
}

// Asks the database who holds a slot, by artifact id or by slug. Each entry is the legacy
// reference of one holder, nullopt stands for a holder that has none, and an empty list means the
// slot is free.
std::vector<std::optional<std::string>> CandidateWriter::slotHolders(const Candidate& candidate,
                                                                     std::string_view slug) {
    // The planner reads the kind's value to decide whether the partial unique indexes apply, so
    // binding ?3 again would make SQLite prepare the statement anew on its next step: one
    // statement per kind keeps its kind bound from the start.
    auto found = holders_by_kind_.find(candidate.kind);
    if (found == holders_by_kind_.end()) {
        Statement stmt(db_, sql::kSlotHoldersSql);
        stmt.bindText(3, candidate.kind);
        // The binding belongs to the SQLite statement itself, so it survives the move into the
        // map.
        found = holders_by_kind_.emplace(std::string(candidate.kind), std::move(stmt)).first;
    }
    Statement& stmt = found->second;
    // Reset on every way out with the bindings kept: clearing them would expire the statement as
    // well.
    struct Reset {
        Statement& stmt;
        ~Reset() { sqlite3_reset(stmt.raw()); }
    } reset{stmt};
    // SQLite refuses to bind on a statement that was stepped and not reset, so these calls rely on
    // the guard above having run at the end of the previous search.
    stmt.bindText(1, artifactIdFor(candidate.kind, slug));
    bindOptionalText(stmt, 2, candidate.workspace_id);
    stmt.bindText(4, slug);
    std::vector<std::optional<std::string>> holders;
    while (stmt.step()) {
        holders.push_back(stmt.columnOptionalText(0));
    }
    return holders;
}

namespace {

// A slot is taken for a candidate when an artifact other than the candidate's own holds it.
bool takenFor(const Candidate& candidate, const std::vector<std::optional<std::string>>& holders) {
    for (const auto& holder : holders) {
        // A holder without a legacy reference cannot be the candidate's own artifact, so it counts
        // as another. An empty list falls through to false.
        if (!holder || *holder != candidate.legacy_ref) {
            return true;
        }
    }
    return false;
}

} // namespace

// Asks the database each time and leaves the memo alone, which suits the search without a
// workspace.
bool CandidateWriter::slugTakenByOtherLegacy(const Candidate& candidate, std::string_view slug) {
    return takenFor(candidate, slotHolders(candidate, slug));
}

// Finds the first slot that is free or held by the candidate's own artifact alone, so filing a
// record again can keep its name. If others hold "plan" and "plan__2", the answer is "plan__3".
// The memo, kept per kind, base and workspace, spares a long run from asking about the same held
// slots for each candidate.
std::string CandidateWriter::slugFor(const Candidate& candidate) {
    const std::string base = slugify(candidate.slug_hint.value_or(candidate.label));
    if (!candidate.workspace_id) {
        // No memo without a workspace: the write fails with MissingWorkspace anyway.
        for (std::uint64_t slot = 1;; ++slot) {
            std::string slug = slotSlug(base, slot);
            if (!slugTakenByOtherLegacy(candidate, slug)) {
                return slug;
            }
        }
    }
    Group& group =
        groups_[{std::string(candidate.kind), base}][std::string(*candidate.workspace_id)];
    // Every slot up to `held` has a holder. Those held by others are taken for this candidate; a
    // slot held by its own artifact alone is free for it, and the first such one is the answer.
    if (const auto own = group.sole.find(std::string(candidate.legacy_ref));
        own != group.sole.end()) {
        // The candidate's own slot is already known, so no query is needed.
        return slotSlug(base, own->second);
    }
    // Slots up to `held` are passed over: they are occupied, and the lookup above has shown that
    // none is known to be this candidate's alone.
    for (std::uint64_t slot = group.held + 1;; ++slot) {
        std::string slug = slotSlug(base, slot);
        const auto holders = slotHolders(candidate, slug);
        if (holders.empty()) {
            // A free slot is not noted as held here, because finding it does not occupy it. Only
            // the insert in upsertUnlessHeldElsewhere does.
            return slug;
        }
        if (slot == group.held + 1) {
            // The run of held slots grows by one, so the next candidate with the same base starts
            // its search after it.
            group.held = slot;
            // With two holders, say one by id and one by slug, the slot is taken for either of
            // them, so it is not noted as anyone's own. For a reference seen before, emplace keeps
            // the earlier and therefore lower slot.
            if (holders.size() == 1 && holders.front()) {
                group.sole.emplace(*holders.front(), slot);
            }
        }
        if (!takenFor(candidate, holders)) {
            return slug;
        }
    }
}

// Looks the reference up across workspaces; comparing the workspace is left to the caller, which
// must tell a foreign artifact from a missing one.
std::optional<LegacyArtifact> CandidateWriter::artifactIdByLegacy(std::string_view legacy_ref) {
    return withStatement(
        by_legacy_, sql::kArtifactByLegacySql,
        [&](Statement& stmt) -> std::optional<LegacyArtifact> {
            stmt.bindText(1, legacy_ref);
            if (!stmt.step()) {
                return std::nullopt;
            }
            // A NULL must not pass for "not found": the caller would then go on to insert a second
            // artifact for the same reference.
            if (stmt.columnIsNull(0) || stmt.columnIsNull(1) || stmt.columnIsNull(2)) {
                raise(Error::MissingRow, "answer artifact with a NULL id, workspace or slug");
            }
            return LegacyArtifact{stmt.columnText(0), stmt.columnText(1), stmt.columnText(2)};
        });
}

// Runs after the artifact's own row has changed its id, so for a moment the events point at an id
// that is gone. repairFromLegacy defers the foreign key check for this reason.
void CandidateWriter::updateEventsArtifactId(std::string_view old_id, std::string_view new_id) {
    withStatement(update_events_, sql::kUpdateEventsArtifactIdSql, [&](Statement& stmt) {
        stmt.bindText(1, old_id).bindText(2, new_id);
        stmt.stepDone();
        return 0;
    });
}

void CandidateWriter::raiseHeldElsewhere(const Candidate& candidate) {
    raise(Error::WorkspaceMismatch, "legacy reference " + std::string(candidate.legacy_ref) +
                                        " belongs to an artifact of another workspace");
}

// Moves the existing artifact to the given id and slug and overwrites its label, lifecycle, state
// and payload. Agent, scope and kind are not handed over. Returns false if no row matched, and the
// caller then inserts instead.
bool CandidateWriter::updateCandidateByLegacy(const Candidate& candidate, const LegacyArtifact& old,
                                              std::string_view artifact_id, std::string_view slug) {
    const bool changed = withStatement(update_, sql::kUpdateByLegacySql, [&](Statement& stmt) {
        stmt.bindText(1, candidate.legacy_ref)
            .bindText(2, candidate.label)
            .bindText(3, candidate.lifecycle)
            .bindText(4, candidate.state)
            .bindText(5, candidate.payload_json)
            .bindText(6, artifact_id)
            .bindText(7, slug)
            .bindText(8, old.workspace_id);
        stmt.stepDone();
        // Read inside the callback, before the update of the events can replace the count.
        return db_.changes() != 0;
    });
    if (!changed) {
        return false;
    }
    if (old.artifact_id != artifact_id || old.slug != slug) {
        // A slot was given up; what the memo knows of held slots no longer holds.
        groups_.clear();
    }
    if (old.artifact_id != artifact_id) {
        updateEventsArtifactId(old.artifact_id, artifact_id);
    }
    return true;
}

// The strict form: a reference held by another workspace is an error here, while the migration
// calls the function below directly and skips such a record.
void CandidateWriter::upsert(const Candidate& candidate) {
    if (upsertUnlessHeldElsewhere(candidate)) {
        raiseHeldElsewhere(candidate);
    }
}

// Returns nullopt once the candidate is stored, or else the name of the workspace that holds its
// reference, in which case nothing was written. The ownership test comes before the slug search,
// so a foreign reference leaves the memo untouched.
std::optional<std::string> CandidateWriter::upsertUnlessHeldElsewhere(const Candidate& candidate) {
    const std::optional<LegacyArtifact> old = artifactIdByLegacy(candidate.legacy_ref);
    const std::string_view workspace = requireWorkspace(candidate);
    // References repeat across databases (graph entity ids do), so an artifact brought in from
    // elsewhere may hold this one; it is not the candidate's to move or overwrite.
    if (old && old->workspace_id != workspace) {
        return old->workspace_id;
    }
    const std::string slug = slugFor(candidate);
    const std::string artifact_id = artifactIdFor(candidate.kind, slug);
    // The old row is changed in place if it is still there. An update that matches nothing falls
    // through to the insert.
    if (old && updateCandidateByLegacy(candidate, *old, artifact_id, slug)) {
        return std::nullopt;
    }
    withStatement(insert_, sql::kInsertArtifactSql, [&](Statement& stmt) {
        stmt.bindText(1, artifact_id).bindText(2, slug).bindText(3, requireWorkspace(candidate));
        bindOptionalText(stmt, 4, candidate.agent_id);
        bindOptionalText(stmt, 5, candidate.scope);
        stmt.bindText(6, candidate.kind)
            .bindText(7, candidate.label)
            .bindText(8, candidate.lifecycle)
            .bindText(9, candidate.state)
            .bindText(10, candidate.payload_json)
            .bindText(11, candidate.legacy_ref);
        stmt.stepDone();
        return 0;
    });
    // The new artifact holds the slot the search found first free, right after those known held;
    // in other workspaces it may hold the same slot by its id, which their memo has not seen.
    const std::string base = slugify(candidate.slug_hint.value_or(candidate.label));
    auto& by_workspace = groups_[{std::string(candidate.kind), base}];
    // The candidate's own group is moved out before the groups of the other workspaces under this
    // kind and base are dropped. Those are rebuilt from the database at their next search.
    Group group = std::move(by_workspace[std::string(*candidate.workspace_id)]);
    by_workspace.clear();
    // With held at 2 and the slug "plan__3", held becomes 3 and slot 3 is noted as this
    // reference's own. If the slug is not the next slot, the group stays dropped, because the rule
    // that each slot up to `held` has a holder could not be vouched for.
    if (slotSlug(base, group.held + 1) == slug) {
        group.held += 1;
        group.sole.emplace(std::string(candidate.legacy_ref), group.held);
        by_workspace.emplace(std::string(*candidate.workspace_id), std::move(group));
    }
    return std::nullopt;
}

// The writer lives for this one call, so its memo starts empty. To file many candidates, keep one
// CandidateWriter instead.
std::string slugForCandidate(const facet_sqlite::Database& db, const Candidate& candidate) {
    return CandidateWriter(db).slugFor(candidate);
}

void upsertCandidate(const facet_sqlite::Database& db, const Candidate& candidate) {
    CandidateWriter(db).upsert(candidate);
}

// ---------------------------------------------------------------------------------------------
// Migration

std::optional<std::string> firstStringField(const json_reader::Value& object,
                                            std::initializer_list<std::string_view> keys) {
    // The order of the keys is their preference. A member that is missing, not a string or blank
    // is passed over rather than ending the search: {"name":" ","slug":7,"label":"Plan"} asked for
    // name, slug, label gives "Plan". The text comes back untrimmed.
    for (const std::string_view key : keys) {
        const json_reader::Value* value = object.find(key);
        if (value == nullptr || value->kind != json_reader::Kind::string) {
            continue;
        }
        if (value->text.find_first_not_of(" \t\r\n") != std::string::npos) {
            return value->text;
        }
    }
    return std::nullopt;
}

// Draws two hints from the same object with different preferences. {"name":"n1","label":"Sales"}
// gives "n1" for the slug and "Sales" for the label; with only a name, both use it.
ProjectionContentMetadata parseProjectionContentMetadata(std::string_view content) {
    json_reader::Value root;
    try {
        // Content written by other programs may repeat a member; the first one counts.
        root = json_reader::parse(content, {.allow_duplicate_members = true});
    } catch (const Failure& failure) {
        // Running out of memory says nothing about the content. Treated as plain text, a JSON
        // projection would be filed under the wrong slug and label.
        if (failure.code() == Error::OutOfMemory) {
            throw;
        }
        // Content that is not JSON is plain text: it gives no hints, which is not an error.
        return {};
    }
    if (root.kind != json_reader::Kind::object) {
        return {};
    }
    return {firstStringField(root, {"name", "slug", "label"}),
            firstStringField(root, {"label", "public_label", "name"})};
}

namespace {

// For statements that count: one is expected to give a row even when it counts nothing, so a
// missing row is a failure and not a zero.
std::uint64_t countRows(const facet_sqlite::Database& db, std::string_view sql) {
    Statement stmt(db, sql);
    if (!stmt.step()) {
        raise(Error::StepFailed, "count gave no row");
    }
    return static_cast<std::uint64_t>(stmt.columnInt64(0));
}

std::string requiredText(const Statement& stmt, int column, std::string_view what) {
    if (stmt.columnIsNull(column)) {
        raise(Error::MissingRow, std::string(what) + " is NULL");
    }
    return stmt.columnText(column);
}

// Files one legacy record. References repeat across databases (graph entity ids do), so an
// artifact brought in from elsewhere may hold this record's: that artifact stays as it is, and
// the record is left out rather than failing the whole migration for every workspace.
void fileCandidate(CandidateWriter& writer, const Candidate& candidate, RepairStats& stats) {
    if (const std::optional<std::string> holder = writer.upsertUnlessHeldElsewhere(candidate)) {
        diagnostics::warning("legacy record " + std::string(candidate.legacy_ref) +
                             " skipped: its reference is held by an artifact of workspace '" +
                             *holder + "'");
        ++stats.skipped;
        return;
    }
    ++stats.inserted_or_updated;
}

// Files each projection as an "analysis_plan" artifact. The result counts the rows read, skipped
// ones included; what became of them is in `stats`.
std::uint64_t backfillProjections(const facet_sqlite::Database& db, CandidateWriter& writer,
                                  RepairStats& stats) {
    Statement rows(db, sql::kSelectProjectionsSql);
    // Workspaces do not change during the run; most projections share a few scopes.
    std::map<std::string, std::string, std::less<>> workspace_of_scope;
    std::uint64_t count = 0;
    while (rows.step()) {
        const std::string id = requiredText(rows, 0, "projection id");
        const std::string agent_id = requiredText(rows, 1, "projection agent_id");
        // A projection without a scope is filed, and its workspace looked up, under "default".
        const std::string scope = rows.columnOptionalText(2).value_or("default");
        const std::string content = requiredText(rows, 3, "projection content");
        const std::string status = requiredText(rows, 4, "projection status");
        auto known = workspace_of_scope.find(scope);
        if (known == workspace_of_scope.end()) {
            known = workspace_of_scope.emplace(scope, workspaceForScope(db, scope)).first;
        }
        const std::string& workspace = known->second;
        const ProjectionContentMetadata hints = parseProjectionContentMetadata(content);
        std::string payload;
        {
            json_writer::Writer out(payload);
            out.beginObject();
            out.key("projection_id");
            out.string(id);
            out.endObject();
        }
        // The prefix keeps projections apart from the "graph_entity:" references of the other
        // backfill, since artifacts are looked up by this text alone.
        const std::string legacy_ref = "projection:" + id;
        // The candidate holds views into the strings above, so these have to live until
        // fileCandidate returns. Without a label hint the whole content serves as label, and
        // without a slug hint the slug is cut from that label. The state keeps the status as it
        // was, while the lifecycle knows just "active" and, for any other status, "archived".
        Candidate candidate{
            .kind = "analysis_plan",
            .legacy_ref = legacy_ref,
            .workspace_id = workspace,
            .agent_id = agent_id,
            .scope = scope,
            .slug_hint =
                hints.slug_hint ? std::optional<std::string_view>(*hints.slug_hint) : std::nullopt,
            .label = hints.label ? std::string_view(*hints.label) : std::string_view(content),
            .state = status,
            .lifecycle = status == "active" ? "active" : "archived",
            .payload_json = payload,
        };
        fileCandidate(writer, candidate, stats);
        ++count;
    }
    return count;
}

// Files each graph entity as a frozen "answer_snapshot". There is no slug hint, so the slug comes
// from the name, and entities of the same name in a workspace get numbered slots. Agent and scope
// stay unset and are stored as NULL.
std::uint64_t backfillProjectionResults(const facet_sqlite::Database& db, CandidateWriter& writer,
                                        RepairStats& stats) {
    Statement rows(db, sql::kSelectProjectionResultsSql);
    std::uint64_t count = 0;
    while (rows.step()) {
        const std::string legacy_ref = "graph_entity:" + std::to_string(rows.columnInt64(0));
        const std::string workspace = requiredText(rows, 1, "entity workspace_id");
        const std::string name = requiredText(rows, 2, "entity name");
        const std::string metadata = requiredText(rows, 3, "entity metadata_json");
        fileCandidate(writer,
                      Candidate{
                          .kind = "answer_snapshot",
                          .legacy_ref = legacy_ref,
                          .workspace_id = workspace,
                          .label = name,
                          .state = "frozen",
                          .lifecycle = "frozen",
                          .payload_json = metadata,
                      },
                      stats);
        ++count;
    }
    return count;
}

} // namespace

// Counts the rows a repair would read and writes nothing. The figures for stored and skipped
// records are not worked out here.
RepairStats dryRunLegacyRepair(const facet_sqlite::Database& db) {
    RepairStats stats;
    stats.projection_rows = countRows(db, sql::kCountProjectionsSql);
    stats.projection_result_rows = countRows(db, sql::kCountProjectionResultsSql);
    return stats;
}

RepairStats repairFromLegacy(const facet_sqlite::Database& db) {
    facet_sqlite::Transaction tx(db);
    // An artifact's id may change before its events follow it.
    db.exec("PRAGMA defer_foreign_keys = ON");
    RepairStats stats;
    {
        // One writer for both backfills, so they share statements and memo. Its scope ends before
        // the commit, and its statements go with it.
        CandidateWriter writer(db);
        stats.projection_rows = backfillProjections(db, writer, stats);
        stats.projection_result_rows = backfillProjectionResults(db, writer, stats);
    }
    tx.commit();
    return stats;
}

// ---------------------------------------------------------------------------------------------
// Reading, refreshing and listing artifacts

namespace {

// The view points into memory SQLite owns and is only good until the statement is stepped, reset
// or finalized.
std::string_view requiredTextView(const Statement& stmt, int col) {
    if (stmt.columnIsNull(col)) {
        raise(Error::MissingRow, "required artifact column is NULL");
    }
    return stmt.columnTextView(col);
}

// The current row of `kGetArtifactSql`.
ArtifactView artifactView(const Statement& stmt) {
    // The numbers follow the column order of the query, so the two have to change together.
    // Workspace, agent, scope and legacy reference may be NULL; a NULL in one of the required text
    // columns raises MissingRow.
    ArtifactView row;
    row.artifact_id = requiredTextView(stmt, 0);
    row.slug = requiredTextView(stmt, 1);
    row.workspace_id = stmt.columnOptionalTextView(2);
    row.agent_id = stmt.columnOptionalTextView(3);
    row.scope = stmt.columnOptionalTextView(4);
    row.artifact_kind = requiredTextView(stmt, 5);
    row.public_label = requiredTextView(stmt, 6);
    row.lifecycle = requiredTextView(stmt, 7);
    row.state = requiredTextView(stmt, 8);
    row.current_version = stmt.columnInt64(9);
    row.payload_json = requiredTextView(stmt, 10);
    row.legacy_ref = stmt.columnOptionalTextView(11);
    return row;
}

std::optional<std::string> ownedText(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

} // namespace

std::optional<ArtifactRow> getArtifact(const facet_sqlite::Database& db,
                                       std::string_view artifact_id) {
    Statement stmt(db, sql::kGetArtifactSql);
    stmt.bindText(1, artifact_id);
    if (!stmt.step()) {
        return std::nullopt;
    }
    const ArtifactView row = artifactView(stmt);
    // Each text is copied, because the views end with the statement when this function returns.
    return ArtifactRow{.artifact_id = std::string(row.artifact_id),
                       .slug = std::string(row.slug),
                       .workspace_id = ownedText(row.workspace_id),
                       .agent_id = ownedText(row.agent_id),
                       .scope = ownedText(row.scope),
                       .artifact_kind = std::string(row.artifact_kind),
                       .public_label = std::string(row.public_label),
                       .lifecycle = std::string(row.lifecycle),
                       .state = std::string(row.state),
                       .current_version = row.current_version,
                       .payload_json = std::string(row.payload_json),
                       .legacy_ref = ownedText(row.legacy_ref)};
}

// Lends the artifact to `read` without copying its texts. `payload_bytes` is told the size first,
// before the payload is loaded, so a caller can account for it or throw to stop there. The
// snapshot makes both queries see the same state of the row. Returns false if there is no such
// artifact.
bool readArtifact(const facet_sqlite::Database& db, std::string_view artifact_id,
                  const std::function<void(std::uint64_t)>& payload_bytes,
                  const std::function<void(const ArtifactView&)>& read) {
    const facet_sqlite::ReadSnapshot snapshot(db);
    // A payload of another kind than text or blob counts 0 (a NULL one is refused below).
    const std::optional<std::uint64_t> bytes =
        facet_sqlite::storedValueBytesAt(db, sql::kArtifactPayloadPlaceSql, artifact_id,
                                         "loomcore_answer_artifacts", "payload_json");
    if (!bytes) {
        return false;
    }
    payload_bytes(*bytes);
    Statement stmt(db, sql::kGetArtifactSql, Statement::Reuse::keep);
    stmt.bindText(1, artifact_id);
    if (!stmt.step()) {
        return false;
    }
    // The views end with the statement, so `read` has to copy whatever it wants to keep.
    read(artifactView(stmt));
    return true;
}

// The statement must take the workspace as its first parameter and give the count in its first
// column.
std::int64_t countRowsByWorkspace(const facet_sqlite::Database& db, std::string_view statement,
                                  std::string_view workspace_id) {
    Statement stmt(db, statement);
    stmt.bindText(1, workspace_id);
    if (!stmt.step()) {
        raise(Error::StepFailed, "count gave no row");
    }
    return stmt.columnInt64(0);
}

// Three separate queries, so the counts agree with one another only if the caller holds a
// transaction around them, as refreshLiveAnswerView does.
std::string materializeWorkspacePayload(const facet_sqlite::Database& db,
                                        std::string_view workspace_id) {
    const std::int64_t entities =
        countRowsByWorkspace(db, sql::kCountLiveEntitiesSql, workspace_id);
    const std::int64_t relations =
        countRowsByWorkspace(db, sql::kCountLiveRelationsSql, workspace_id);
    const std::int64_t facts = countRowsByWorkspace(db, sql::kCountFactsSql, workspace_id);
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace_id);
    w.key("graph_entities");
    w.integer(entities);
    w.key("graph_relations");
    w.integer(relations);
    w.key("facts");
    w.integer(facts);
    w.endObject();
    return out;
}

// Built from artifact and version alone: "live_answer_view__sales" at version 4 gives
// "answer_update_event__live_answer_view__sales__4". The same pair gives the same id again, which
// is why the refresh looks for a holder before its insert.
std::string updateEventId(std::string_view artifact_id, std::int64_t version) {
    return "answer_update_event__" + std::string(artifact_id) + "__" + std::to_string(version);
}

std::string updateEventSignal(std::int64_t version) {
    return R"({"refresh":"explicit","to_version":)" + std::to_string(version) + "}";
}

// Reads the view, recounts its workspace, then writes the new payload, version and event before
// committing. An unknown id, or an artifact of another kind, raises an error and changes nothing.
std::optional<ArtifactRow> refreshLiveAnswerView(const facet_sqlite::Database& db,
                                                 std::string_view artifact_id) {
    // The write lock is taken before the read, so no other connection can move the version
    // between the read and the guarded update. A failed rollback is not reported: the first error
    // is the one to report.
    {
        facet_sqlite::OwnedTransaction transaction(db);
        const std::optional<ArtifactRow> current = getArtifact(db, artifact_id);
        if (!current) {
            raise(Error::MissingRow, "no such artifact");
        }
        if (current->artifact_kind != "live_answer_view") {
            raise(Error::ValueOutOfRange, "not a live answer view");
        }
        // A legacy view without workspace has nothing to recount; it keeps its payload.
        const std::string payload = current->workspace_id
                                        ? materializeWorkspacePayload(db, *current->workspace_id)
                                        : current->payload_json;
        const std::int64_t old_version = current->current_version;
        // Tested before the addition, because overflowing a signed integer is undefined behaviour
        // in C++.
        if (old_version == std::numeric_limits<std::int64_t>::max()) {
            raise(Error::ValueOutOfRange, "version at its upper bound");
        }
        const std::int64_t new_version = old_version + 1;

        Statement update(db, sql::kRefreshArtifactSql);
        update.bindText(1, artifact_id);
        update.bindInt64(2, new_version);
        // The old version guards the update: it is meant to match only while the row still has the
        // version read above. Any count other than one row ends the refresh before an event is
        // written.
        update.bindInt64(3, old_version);
        update.bindText(4, payload);
        update.stepDone();
        if (db.changes() != 1) {
            raise(Error::StepFailed, "artifact version changed during the refresh");
        }

        const std::string event_id = updateEventId(artifact_id, new_version);
        {
            // The insert replaces a row of the same id: never one of another workspace.
            Statement held(db, sql::kEventHeldElsewhereSql);
            held.bindText(1, event_id).bindText(2, artifact_id);
            // No row means the id is free. The workspaces are compared as optionals, so two
            // missing ones are equal, while a missing and a named one differ and raise.
            if (held.step() && held.columnOptionalText(0) != current->workspace_id) {
                raise(Error::WorkspaceMismatch,
                      "event id " + event_id + " belongs to an artifact of another workspace");
            }
        }
        Statement insert(db, sql::kInsertUpdateEventSql);
        insert.bindText(1, event_id);
        insert.bindText(2, artifact_id);
        insert.bindInt64(3, old_version);
        insert.bindInt64(4, new_version);
        insert.bindText(5, updateEventSignal(new_version));
        insert.stepDone();

        // Comes after the event insert, so a new version is not stored without the event that
        // records it.
        transaction.commit();
    }
    // Read anew rather than assembled from the values above. The transaction is over by now, so
    // the row may already show a later write by another connection.
    return getArtifact(db, artifact_id);
}

// Copies up to `limit` events into rows the caller owns. Their order is the one the query gives.
std::vector<EventRow> listEvents(const facet_sqlite::Database& db, std::string_view artifact_id,
                                 std::uint64_t limit) {
    Statement stmt(db, sql::kListEventsSql);
    stmt.bindText(1, artifact_id);
    stmt.bindUint64(2, limit);
    std::vector<EventRow> rows;
    while (stmt.step()) {
        EventRow row;
        row.event_id = std::string(requiredTextView(stmt, 0));
        row.artifact_id = std::string(requiredTextView(stmt, 1));
        row.event_kind = std::string(requiredTextView(stmt, 2));
        // Either version may be NULL and stays nullopt then, so a missing version is not mistaken
        // for version 0.
        row.from_version = stmt.columnOptionalInt64(3);
        row.to_version = stmt.columnOptionalInt64(4);
        row.signal_json = std::string(requiredTextView(stmt, 5));
        // A missing time reads as 0 here, unlike the versions above, so callers cannot tell it
        // from a stored 0.
        row.created_at_unix = stmt.columnIsNull(6) ? 0 : stmt.columnInt64(6);
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace answer_artifacts
