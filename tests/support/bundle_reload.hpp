// A bundle exported again after it was loaded into another store differs from the bundle only in
// the ids that store assigned to raw and graph entities and relations (rows keep their order) and
// in the legacy form of missing external ids. These helpers bring the original to that form, so
// the two can be compared as whole documents. Header-only: the test programs that use it link the
// bundles library already.
#pragma once

#include "bundles/collections_io.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bundle_reload {

// Old id to new id.
using IdMap = std::map<std::int64_t, std::int64_t>;

// Per kind of row.
struct LoadedIds {
    IdMap entity;
    IdMap relation;
    IdMap graph_entity;
    IdMap graph_relation;
};

// Pairs the `id` of each row of `original` with the one of the row at the same place in `loaded`
// (the lists are of one length).
template <typename Row>
void pairIds(const std::vector<Row>& original, const std::vector<Row>& loaded,
             collections_io::Int Row::*id, IdMap& ids) {
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        ids[original[i].*id] = loaded[i].*id;
    }
}

// The ids `loaded` gave the rows of `original`, paired by position; rows of another count fail the
// running test (fatally, so wrap the call in ASSERT_NO_FATAL_FAILURE).
inline void mapLoadedIds(const collections_io::Bundle& original,
                         const collections_io::Bundle& loaded, LoadedIds& ids) {
    namespace io = collections_io;
    ASSERT_EQ(loaded.entities_raw.size(), original.entities_raw.size());
    ASSERT_EQ(loaded.relations_raw.size(), original.relations_raw.size());
    ASSERT_EQ(loaded.graph_entity.size(), original.graph_entity.size());
    ASSERT_EQ(loaded.graph_relation.size(), original.graph_relation.size());
    pairIds(original.entities_raw, loaded.entities_raw, &io::EntityRow::entity_id, ids.entity);
    pairIds(original.relations_raw, loaded.relations_raw, &io::RelationRow::relation_id,
            ids.relation);
    pairIds(original.graph_entity, loaded.graph_entity, &io::GraphEntityRow::entity_id,
            ids.graph_entity);
    pairIds(original.graph_relation, loaded.graph_relation, &io::GraphRelationRow::relation_id,
            ids.graph_relation);
}

// Rewrites the ids that `members` name in every row through `ids` (std::out_of_range for an id
// they lack).
template <typename Row, typename... Members>
void renumber(std::vector<Row>& rows, const IdMap& ids, Members... members) {
    for (Row& row : rows) {
        ((row.*members = ids.at(row.*members)), ...);
    }
}

// Rewrites every id of `bundle` through `ids` (std::out_of_range for an id they lack) and gives
// each raw entity and relation without an external id its legacy one.
inline void renumberAsLoaded(collections_io::Bundle& bundle, const LoadedIds& ids) {
    namespace io = collections_io;
    for (auto& row : bundle.entities_raw) {
        if (!row.external_id) {
            row.external_id =
                "legacy:entity:" + row.workspace_id + ":" + std::to_string(row.entity_id);
        }
    }
    for (auto& row : bundle.relations_raw) {
        if (!row.external_id) {
            row.external_id =
                "legacy:relation:" + row.workspace_id + ":" + std::to_string(row.relation_id);
        }
    }
    renumber(bundle.entities_raw, ids.entity, &io::EntityRow::entity_id);
    renumber(bundle.relations_raw, ids.relation, &io::RelationRow::relation_id);
    renumber(bundle.relations_raw, ids.entity, &io::RelationRow::source_entity_id,
             &io::RelationRow::target_entity_id);
    renumber(bundle.entity_aliases_raw, ids.entity, &io::EntityAliasRow::entity_id);
    renumber(bundle.relation_properties_raw, ids.relation, &io::RelationPropertyRow::relation_id);
    renumber(bundle.entity_documents_raw, ids.entity, &io::EntityDocumentRow::entity_id);
    renumber(bundle.entity_chunks_raw, ids.entity, &io::EntityChunkRow::entity_id);
    renumber(bundle.graph_entity, ids.graph_entity, &io::GraphEntityRow::entity_id);
    renumber(bundle.graph_entity_alias, ids.graph_entity, &io::GraphEntityAliasRow::entity_id);
    renumber(bundle.graph_relation, ids.graph_relation, &io::GraphRelationRow::relation_id);
    renumber(bundle.graph_relation, ids.graph_entity, &io::GraphRelationRow::source_id,
             &io::GraphRelationRow::target_id);
    renumber(bundle.graph_relation_property, ids.graph_relation,
             &io::GraphRelationPropertyRow::relation_id);
    renumber(bundle.graph_entity_document, ids.graph_entity,
             &io::GraphEntityDocumentRow::entity_id);
    renumber(bundle.graph_entity_chunk, ids.graph_entity, &io::GraphEntityChunkRow::entity_id);
}

// The bundle JSON of `bundle`.
inline std::string bundleJson(const collections_io::Bundle& bundle) {
    std::string out;
    collections_io::writeBundleJson(bundle, out);
    return out;
}

// `loaded` is `original` as a load and a re-export leave it.
inline void expectSameAfterLoad(collections_io::Bundle original,
                                const collections_io::Bundle& loaded) {
    LoadedIds ids;
    ASSERT_NO_FATAL_FAILURE(mapLoadedIds(original, loaded, ids));
    renumberAsLoaded(original, ids);
    EXPECT_EQ(bundleJson(loaded), bundleJson(original));
}

} // namespace bundle_reload
