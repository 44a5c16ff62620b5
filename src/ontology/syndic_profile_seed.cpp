/*
 * Writes the built-in profile into a database as one ontology of a workspace. The rows go in from
 * parent to child: workspace, ontology, namespaces, dimensions and finally the document type
 * values, which refer to the "source" namespace and its "document_type" dimension by name. The
 * content comes from the constant tables in the header, so a change to the profile is made there,
 * except for the fixed names in the value loop.
 */
#include "ontology/syndic_profile_seed.hpp"

#include "store/collections_sqlite.hpp"

namespace syndic_profile_seed {

void seedSyndicProfile(const facet_sqlite::Database& db, std::string_view workspace_id,
                       std::string_view ontology_id) {
    // This has to stay the first call, since the calls after it write under the given ontology id.
    collections_sqlite::refuseOntologyOfAnotherWorkspace(db, ontology_id, workspace_id);
    collections_sqlite::ensureWorkspace(db, {.workspace_id = workspace_id,
                                             .domain_profile = "syndic",
                                             .bootstrap_default_ontology = true});
    collections_sqlite::ensureOntology(db, {.ontology_id = ontology_id,
                                            .workspace_id = workspace_id,
                                            .name = ontology_id,
                                            .version = "1.0.0",
                                            .source_kind = "seed",
                                            .metadata_json = "{}",
                                            .frozen = false});
    // Set after ensureOntology, so that the workspace's default names an ontology that is already
    // registered.
    collections_sqlite::setDefaultOntology(db, workspace_id, ontology_id);
    for (const SyndicNamespace& entry : syndic_namespaces) {
        collections_sqlite::ensureNamespace(db, {.ontology_id = ontology_id,
                                                 .namespace_ = entry.namespace_,
                                                 .label = entry.label,
                                                 .parent_namespace = std::nullopt,
                                                 .metadata_json = "{}"});
    }
    // The namespace names in this table have to match entries of syndic_namespaces, written just
    // above.
    for (const SyndicDimension& entry : syndic_dimensions) {
        collections_sqlite::ensureDimension(db, {.ontology_id = ontology_id,
                                                 .namespace_ = entry.namespace_,
                                                 .dimension = entry.dimension,
                                                 .value_type = entry.value_type,
                                                 .hierarchy_kind = "flat",
                                                 .metadata_json = "{}",
                                                 .is_multi = entry.is_multi});
    }
    // Ids come from the position in the table: the increment precedes the use, so
    // "statuts_copropriete" gets 1 and "registre_facturation" gets 8. Inserting a word in the
    // middle would shift the ids of those behind it, so new words belong at the end.
    std::uint32_t value_id = 0;
    for (const std::string_view word : syndic_document_types) {
        collections_sqlite::ensureValue(db, {.ontology_id = ontology_id,
                                             .namespace_ = "source",
                                             .dimension = "document_type",
                                             .value = word,
                                             .label = std::nullopt,
                                             .metadata_json = "{}",
                                             .value_id = ++value_id,
                                             .parent_value_id = std::nullopt});
    }
}

} // namespace syndic_profile_seed
