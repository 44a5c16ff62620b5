// Taxonomy import into the facet tables and the projections materialised from taxonomy facts.
#include "ontology/ontology_sqlite.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "store/roaring.hpp"

#include <sqlite3.h>

#include <map>

namespace ontology_sqlite {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// The first value that no longer fits in 32 bits, hence the comparisons with >=: 4294967295 passes
// and 4294967296 is refused.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

// Member names and values both pass through here, so a malformed facet name is refused just like a
// malformed value, and the raise ends importTaxonomyIntoFacets before its commit.
void appendQuoted(std::string& buf, std::string_view text) {
    // Copied byte for byte, a malformed sequence would make the whole row unreadable JSON, and
    // the strict reader would then drop every facet of the node.
    if (!json_writer::isWellFormedUtf8(text)) {
        raise(Error::InvalidArguments, "taxonomy text is not UTF-8");
    }
    buf += '"';
    appendJsonEscaped(buf, text);
    buf += '"';
}

} // namespace

// Builds one flat object: three fixed members, then one per level under the level's facet name,
// for example {"node_id":"n1","label":"Cats","entity_type":"topic","domain":"animals"}. The order
// is fixed, so equal input gives equal bytes. renderTaxonomyProjectionContent later finds levels
// by these same names.
std::string renderTaxonomyFacetsJson(const TaxonomyNodeImport& node) {
    std::string out = "{";
    const auto member = [&out](std::string_view name, std::string_view value) {
        // The opening brace alone has size 1, so only members after the first get a comma in
        // front.
        if (out.size() > 1) {
            out += ',';
        }
        appendQuoted(out, name);
        out += ':';
        appendQuoted(out, value);
    };
    member("node_id", node.node_id);
    member("label", node.label);
    member("entity_type", node.entity_type);
    for (const TaxonomyFacetLevel& level : node.levels) {
        member(level.facet_name, level.facet_value);
    }
    out += '}';
    return out;
}

void upsertFacet(const Database& db, const FacetRecord& fact) {
    // The conflict clause below would move a fact of another workspace into this one and
    // rewrite it; writes never change another workspace's rows.
    facts_sqlite::refuseFactOfAnotherWorkspace(db, fact.id, fact.workspace_id);
    Statement stmt(db, sql::kUpsertTaxonomyFactSql);
    stmt.bindText(1, fact.id)
        .bindText(2, fact.schema_id)
        .bindText(3, fact.content)
        .bindText(4, fact.facets_json)
        .bindText(5, fact.workspace_id)
        .bindUint64(6, fact.doc_id)
        .bindOptionalText(7, fact.source_ref);
    // A constraint failure comes back as false instead of raising, which leaves room to tell a
    // taken doc_id or source_ref from other violations.
    if (!stmt.stepDoneUnlessConstraint()) {
        // Copied at once, because SQLite may overwrite or free the message on the next call that
        // uses this connection.
        const std::string detail = sqlite3_errmsg(db.handle());
        // SQLite names the violated columns as table.column within a longer message, hence the
        // substring search. Renaming the table or one of the columns would turn these conflicts
        // into plain StepFailed errors.
        if (detail.find("agent_facts.doc_id") != std::string::npos) {
            raise(Error::FactDocIdConflict, detail);
        }
        if (detail.find("agent_facts.source_ref") != std::string::npos) {
            raise(Error::FactSourceRefConflict, detail);
        }
        raise(Error::StepFailed, detail);
    }
}

// Splits the document id into a chunk number from the high bits and a position from the low ones,
// then reads, extends and rewrites the bitmap of that chunk. With chunk_bits 16, document 70000
// goes to chunk 1 at position 4464. Adding the same document again leaves the set as it was.
void appendPostingDoc(const Database& db, std::uint64_t table_id, std::uint32_t facet_id,
                      std::string_view facet_value, std::uint8_t chunk_bits, std::uint64_t doc_id) {
    // The facet readers hold 32-bit document ids: a larger id written here would be counted by an
    // unfiltered count yet dropped by every filter.
    if (doc_id >= kU32Limit) {
        raise(Error::ValueOutOfRange, "taxonomy document id beyond 32 bits");
    }
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such widths are handled apart:
    // everything lies in chunk 0 and the position is the whole id.
    const std::uint64_t chunk = chunk_bits >= 64 ? 0 : doc_id >> chunk_bits;
    if (chunk >= kU32Limit) {
        raise(Error::ValueOutOfRange, "taxonomy chunk id beyond 32 bits");
    }
    // With chunk_bits 4 the mask is 15, so document 37 gives chunk 2 and position 5. With
    // chunk_bits 0 the mask is 0 and every document has a chunk of its own at position 0.
    const std::uint64_t mask =
        chunk_bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << chunk_bits) - 1;
    const auto position = static_cast<std::uint32_t>(doc_id & mask);
    // A failed read raises (StepFailed) rather than passing for an empty posting, which the write
    // below would store over the positions already there.
    std::optional<roaring::Bitmap> posting = facet_sqlite::loadPostingBitmap(
        db, table_id, facet_id, facet_value, static_cast<std::uint32_t>(chunk));
    roaring::Bitmap bitmap = posting ? std::move(*posting) : roaring::Bitmap();
    bitmap.add(position);
    facet_sqlite::upsertPostingBitmap(db, table_id, facet_id, facet_value,
                                      static_cast<std::uint32_t>(chunk), bitmap);
}

// Adds child ids to those already stored and never removes one, so a repeated import leaves the
// same links. An empty list returns before the parent is looked up, so a missing parent goes
// unnoticed in that case.
void appendFacetChildLinks(const Database& db, std::uint64_t table_id,
                           std::uint32_t parent_value_id,
                           std::span<const std::uint32_t> child_ids) {
    if (child_ids.empty()) {
        return;
    }
    Statement stmt(db, sql::kValueNodeChildrenSql);
    stmt.bindUint64(1, table_id).bindInt64(2, parent_value_id);
    if (!stmt.step()) {
        raise(Error::MissingRow, "parent value node missing");
    }
    // The facet id and value are read back because the upsert at the end takes the full node, not
    // only its children.
    const std::int64_t facet_id = stmt.columnInt64(0);
    if (facet_id < 0 || static_cast<std::uint64_t>(facet_id) >= kU32Limit) {
        raise(Error::ValueOutOfRange, "value node facet id beyond 32 bits");
    }
    if (stmt.columnIsNull(1)) {
        raise(Error::MissingRow, "value node without a value");
    }
    const std::string facet_value = stmt.columnText(1);
    // NULL means that no child was ever stored, and only a non-NULL blob is handed to the
    // deserializer.
    roaring::Bitmap children = stmt.columnType(2) == SQLITE_NULL
                                   ? roaring::Bitmap()
                                   : roaring::Bitmap::deserializePortable(stmt.columnBlob(2));
    // The bitmap is a set, so repeats vanish: stored children 3 and 7 joined with 7, 5, 5 become
    // 3, 5, 7.
    children.addMany(child_ids);
    const std::vector<std::uint32_t> ids = children.toArray();
    facet_sqlite::upsertFacetValueNode(db, table_id, parent_value_id,
                                       static_cast<std::uint32_t>(facet_id), facet_value,
                                       std::span<const std::uint32_t>(ids));
}

// Writes the table row first, then fact, facet definitions, postings and value nodes for each
// node, and the child links last. The commit is reached only when every step succeeded. The
// chunk_bits stored with the table also split the document ids, so the two must stay the same
// value.
void importTaxonomyIntoFacets(const Database& db, std::string_view schema_name,
                              std::string_view table_name, std::uint64_t table_id,
                              std::uint8_t chunk_bits, std::span<const TaxonomyNodeImport> nodes) {
    facet_sqlite::Transaction tx(db);
    facet_sqlite::upsertFacetTable(db, table_id, schema_name, table_name, chunk_bits);
    FacetValueNodeCache cache;
    // Gathered over all nodes, so that each parent's child set is read and rewritten once instead
    // of once per taxonomy node.
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const TaxonomyNodeImport& node : nodes) {
        FacetRecord fact;
        fact.id = node.id;
        fact.schema_id = node.schema_id;
        fact.content = node.label;
        fact.facets_json = renderTaxonomyFacetsJson(node);
        fact.workspace_id = node.workspace_id;
        fact.doc_id = node.doc_id;
        fact.source_ref = node.source_ref;
        // The fact goes first: a row of another workspace or a document id conflict raises before
        // any posting of this node is written.
        upsertFacet(db, fact);
        for (const TaxonomyFacetLevel& level : node.levels) {
            facet_sqlite::upsertFacetDefinition(db, table_id, level.facet_id, level.facet_name);
            appendPostingDoc(db, table_id, level.facet_id, level.facet_value, chunk_bits,
                             node.doc_id);
        }
        // Levels run from the outermost to the innermost, and each neighbouring pair is one link:
        // science, physics, optics gives science to physics and physics to optics. A node with
        // fewer than two levels creates no value node here. The middle value is asked for twice,
        // the second time from the cache.
        for (std::size_t i = 1; i < node.levels.size(); ++i) {
            const TaxonomyFacetLevel& parent = node.levels[i - 1];
            const TaxonomyFacetLevel& child = node.levels[i];
            const std::uint32_t parent_id =
                ensureFacetValueNodeId(db, cache, table_id, parent.facet_id, parent.facet_value);
            const std::uint32_t child_id =
                ensureFacetValueNodeId(db, cache, table_id, child.facet_id, child.facet_value);
            children[parent_id].push_back(child_id);
        }
    }
    // Runs after the loop because appendFacetChildLinks needs the parent's row, which
    // ensureFacetValueNodeId has found or created by now.
    for (const auto& [parent_id, child_ids] : children) {
        appendFacetChildLinks(db, table_id, parent_id, child_ids);
    }
    tx.commit();
}

std::vector<FacetRecord> loadTaxonomyFacetRows(const Database& db, std::string_view workspace_id) {
    Statement stmt(db, sql::kTaxonomyFactsSql);
    stmt.bindText(1, workspace_id);
    std::vector<FacetRecord> out;
    while (stmt.step()) {
        out.push_back(facetFromRow(stmt));
    }
    return out;
}

// Each clause appears only when its member can be extracted: identity "n1", label "Cats" and
// domain "animals" give "Taxonomy node n1 labeled Cats in domain animals". This is the text that
// entity names and queries are later matched against.
std::string renderTaxonomyProjectionContent(const FacetRecord& fact, std::string_view identity) {
    std::string out = "Taxonomy node ";
    out += identity;
    // A label equal to the identity is left out, as it would only say the same thing twice.
    if (const auto label = extractFacetJsonValue(fact.facets_json, "label");
        label && *label != identity) {
        out += " labeled " + *label;
    }
    if (const auto domain = extractFacetJsonValue(fact.facets_json, "domain")) {
        out += " in domain " + *domain;
    }
    if (const auto category = extractFacetJsonValue(fact.facets_json, "category")) {
        out += " under category " + *category;
    }
    if (const auto main = extractFacetJsonValue(fact.facets_json, "main_category")) {
        out += " with main category " + *main;
    }
    return out;
}

void materializeTaxonomyProjections(const Database& db, std::string_view workspace_id,
                                    std::string_view agent_id) {
    // Loaded in full before the transaction opens, so no read statement is still running while
    // projections are written.
    const std::vector<FacetRecord> facts = loadTaxonomyFacetRows(db, workspace_id);
    facet_sqlite::Transaction tx(db);
    for (const FacetRecord& fact : facts) {
        const std::string identity = extractFacetIdentity(fact);
        const std::optional<std::string> entity_type =
            extractFacetJsonValue(fact.facets_json, "entity_type");
        ProjectionRecord projection;
        // Derived from the fact id alone, so another run gives the same projection id for the same
        // fact.
        projection.id = "taxonomy-proj:" + fact.id;
        projection.agent_id = std::string(agent_id);
        // The bare workspace id passes matchesProjectionScope by equality for that workspace.
        projection.scope = std::string(workspace_id);
        projection.proj_type = "FACT";
        projection.content = renderTaxonomyProjectionContent(fact, identity);
        projection.source_ref = fact.id;
        projection.source_type = entity_type ? *entity_type : std::string("taxonomy");
        projection.status = "active";
        // All taxonomy projections share this weight, so among themselves they rank by id, which
        // means by the bytes of the fact id.
        projection.weight = 0.8F;
        insertProjection(db, projection);
    }
    tx.commit();
}

} // namespace ontology_sqlite
