// What runs after an import: the rebuild of the graph and the search entries derived from it,
// and the orphan audit of its raw entities.
#include "base/errors.hpp"
#include "bundles/reindex_http.hpp"
#include "search/search_sqlite.hpp"
#include "structured_import/structured_import_apply.hpp"

namespace structured_import {

namespace {

using search_sqlite::kFactSearchTableId;

// Synchronises every selected fact; the first failure ends the walk. One cache serves the walk, so
// the sync's statements are prepared and the stopwords read once, not once per fact.
std::uint64_t syncSelectedFacts(const facet_sqlite::Database& db, facet_sqlite::Statement& stmt) {
    search_sqlite::SearchSyncCache cache(db);
    std::uint64_t count = 0;
    while (stmt.step()) {
        const std::int64_t doc_id = stmt.columnInt64(0);
        // The id is read as signed and checked before the cast: -1 would otherwise turn into
        // 18446744073709551615 and be synced as a huge document id.
        if (doc_id < 0) {
            raise(Error::ValueOutOfRange, "negative doc_id");
        }
        // A NULL content stops the walk with an error instead of being indexed as some text. No
        // transaction is opened here, so what happens to the facts already synced is up to the
        // caller.
        if (stmt.columnIsNull(1)) {
            raise(Error::MissingRow, "fact without content");
        }
        const std::string content = stmt.columnText(1);
        search_sqlite::syncSearchDocumentIfTriggered(
            db, &cache, kFactSearchTableId, static_cast<std::uint64_t>(doc_id), content, "english");
        // Counts the facts handed to the sync. The call's outcome is not looked at, so this is not
        // a count of entries written.
        ++count;
    }
    return count;
}

std::uint64_t reindexAgentFactsSearch(const facet_sqlite::Database& db,
                                      std::string_view workspace_id) {
    facet_sqlite::Statement stmt(db, sql::kFactsForSearch);
    stmt.bindText(1, workspace_id);
    return syncSelectedFacts(db, stmt);
}

// Narrows the walk by source and fingerprint. Parameters 2 and 3 are bound even when the option is
// absent, so the query itself decides what a missing filter means.
std::uint64_t reindexProvenanceFactsSearch(const facet_sqlite::Database& db,
                                           std::string_view workspace_id,
                                           const ReindexOptions& options) {
    facet_sqlite::Statement stmt(db, sql::kProvenanceFactsForSearch);
    stmt.bindText(1, workspace_id)
        .bindOptionalText(2, options.source_ref)
        .bindOptionalText(3, options.since_fingerprint);
    return syncSelectedFacts(db, stmt);
}

std::uint64_t reindexGraphForProvenance(const facet_sqlite::Database& db,
                                        std::string_view workspace_id) {
    // Works on the whole workspace and keeps just the projected count of the result.
    return reindex_http::reindexGraph(db, workspace_id, std::nullopt).projected_count;
}

// `text` must be a query with four parameters that yields one row holding the count: workspace,
// the given tag, then the two legacy tags. Both audit queries share this binding order.
std::uint64_t countTagged(const facet_sqlite::Database& db, std::string_view text,
                          std::string_view workspace_id, std::string_view source_tag) {
    facet_sqlite::Statement stmt(db, text);
    stmt.bindText(1, workspace_id).bindText(2, source_tag);
    stmt.bindText(3, kLegacySourceTags[0]).bindText(4, kLegacySourceTags[1]);
    // A count query gives a row even when nothing matches, so a missing row is raised as an error
    // rather than taken for zero.
    if (!stmt.step()) {
        raise(Error::StepFailed, "count without a row");
    }
    const std::int64_t count = stmt.columnInt64(0);
    if (count < 0) {
        raise(Error::ValueOutOfRange, "negative count");
    }
    return static_cast<std::uint64_t>(count);
}

} // namespace

// The match is exact and case-sensitive: "Graph" and the empty text both give nullopt, and the
// caller has to turn that into an error or a default.
std::optional<ReindexScope::Value> ReindexScope::parse(std::string_view text) {
    if (text == "graph") {
        return graph;
    }
    if (text == "facets") {
        return facets;
    }
    if (text == "all") {
        return all;
    }
    if (text == "provenance") {
        return provenance;
    }
    return std::nullopt;
}

ReindexReport reindexStructured(const facet_sqlite::Database& db, std::string_view workspace_id,
                                const ReindexOptions& options) {
    ReindexReport report;
    // Counters of a part that the scope leaves out keep the report's initial values. Where both
    // parts run, the graph comes first, so a failure there means no fact is synced.
    switch (options.scope) {
    case ReindexScope::graph:
        report.graph_projected = reindexGraphForProvenance(db, workspace_id);
        break;
    case ReindexScope::facets:
        report.facet_assignments = reindexAgentFactsSearch(db, workspace_id);
        break;
    case ReindexScope::all:
        report.graph_projected = reindexGraphForProvenance(db, workspace_id);
        report.facet_assignments = reindexAgentFactsSearch(db, workspace_id);
        break;
    case ReindexScope::provenance:
        report.graph_projected = reindexGraphForProvenance(db, workspace_id);
        // The options reach the fact query alone; the graph rebuild of this scope is as wide as in
        // the others.
        report.facet_assignments = reindexProvenanceFactsSearch(db, workspace_id, options);
        break;
    }
    return report;
}

OrphanAuditReport auditOrphans(const facet_sqlite::Database& db, std::string_view workspace_id,
                               std::string_view source_tag) {
    OrphanAuditReport report;
    report.tagged_entities = countTagged(db, sql::kTaggedEntities, workspace_id, source_tag);
    report.orphan_entities = countTagged(db, sql::kOrphanEntities, workspace_id, source_tag);
    // With 12 tagged entities and 3 orphans the ratio is 0.25. The zero case is set apart because
    // 0.0 / 0.0 would give NaN.
    report.orphan_ratio = report.tagged_entities == 0
                              ? 0.0
                              : static_cast<double>(report.orphan_entities) /
                                    static_cast<double>(report.tagged_entities);
    return report;
}

} // namespace structured_import
