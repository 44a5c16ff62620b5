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

namespace bundle_reload {

// Old id to new id, per kind of row.
struct LoadedIds {
    std::map<std::int64_t, std::int64_t> entity;
    std::map<std::int64_t, std::int64_t> relation;
    std::map<std::int64_t, std::int64_t> graph_entity;
    std::map<std::int64_t, std::int64_t> graph_relation;
};

// The ids `loaded` gave the rows of `original`, paired by position; rows of another count fail the
// running test (fatally, so wrap the call in ASSERT_NO_FATAL_FAILURE).
inline void mapLoadedIds(const collections_io::Bundle& original,
                         const collections_io::Bundle& loaded, LoadedIds& ids) {
    ASSERT_EQ(loaded.entities_raw.size(), original.entities_raw.size());
    ASSERT_EQ(loaded.relations_raw.size(), original.relations_raw.size());
    ASSERT_EQ(loaded.graph_entity.size(), original.graph_entity.size());
    ASSERT_EQ(loaded.graph_relation.size(), original.graph_relation.size());
    for (std::size_t i = 0; i < loaded.entities_raw.size(); ++i) {
        ids.entity[original.entities_raw[i].entity_id] = loaded.entities_raw[i].entity_id;
    }
    for (std::size_t i = 0; i < loaded.relations_raw.size(); ++i) {
        ids.relation[original.relations_raw[i].relation_id] = loaded.relations_raw[i].relation_id;
    }
    for (std::size_t i = 0; i < loaded.graph_entity.size(); ++i) {
        ids.graph_entity[original.graph_entity[i].entity_id] = loaded.graph_entity[i].entity_id;
    }
    for (std::size_t i = 0; i < loaded.graph_relation.size(); ++i) {
        ids.graph_relation[original.graph_relation[i].relation_id] =
            loaded.graph_relation[i].relation_id;
    }
}

// Rewrites every id of `bundle` through `ids` (std::out_of_range for an id they lack) and gives
// each raw entity and relation without an external id its legacy one.
inline void renumberAsLoaded(collections_io::Bundle& bundle, const LoadedIds& ids) {
    for (auto& row : bundle.entities_raw) {
        if (!row.external_id) {
            row.external_id =
                "legacy:entity:" + row.workspace_id + ":" + std::to_string(row.entity_id);
        }
        row.entity_id = ids.entity.at(row.entity_id);
    }
    for (auto& row : bundle.relations_raw) {
        if (!row.external_id) {
            row.external_id =
                "legacy:relation:" + row.workspace_id + ":" + std::to_string(row.relation_id);
        }
        row.relation_id = ids.relation.at(row.relation_id);
        row.source_entity_id = ids.entity.at(row.source_entity_id);
        row.target_entity_id = ids.entity.at(row.target_entity_id);
    }
    for (auto& row : bundle.entity_aliases_raw) {
        row.entity_id = ids.entity.at(row.entity_id);
    }
    for (auto& row : bundle.relation_properties_raw) {
        row.relation_id = ids.relation.at(row.relation_id);
    }
    for (auto& row : bundle.entity_documents_raw) {
        row.entity_id = ids.entity.at(row.entity_id);
    }
    for (auto& row : bundle.entity_chunks_raw) {
        row.entity_id = ids.entity.at(row.entity_id);
    }
    for (auto& row : bundle.graph_entity) {
        row.entity_id = ids.graph_entity.at(row.entity_id);
    }
    for (auto& row : bundle.graph_entity_alias) {
        row.entity_id = ids.graph_entity.at(row.entity_id);
    }
    for (auto& row : bundle.graph_relation) {
        row.relation_id = ids.graph_relation.at(row.relation_id);
        row.source_id = ids.graph_entity.at(row.source_id);
        row.target_id = ids.graph_entity.at(row.target_id);
    }
    for (auto& row : bundle.graph_relation_property) {
        row.relation_id = ids.graph_relation.at(row.relation_id);
    }
    for (auto& row : bundle.graph_entity_document) {
        row.entity_id = ids.graph_entity.at(row.entity_id);
    }
    for (auto& row : bundle.graph_entity_chunk) {
        row.entity_id = ids.graph_entity.at(row.entity_id);
    }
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
