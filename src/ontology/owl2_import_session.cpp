// The import session's row writes, the import driver with its projection of each triple, and the
// export of the stored source lines.
#include "ontology/owl2_import.hpp"

#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite_cache.hpp"

#include <functional>
#include <string>

namespace owl2_import {
namespace {

using collections_sqlite::StmtLease;
using facet_sqlite::Database;
using facet_sqlite::Statement;

// The projection compares these full IRIs by exact string equality with a triple's predicate and
// object. A prefixed form such as rdf:type would not match and would be projected as an ordinary
// predicate.
constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr std::string_view kOwlClass = "http://www.w3.org/2002/07/owl#Class";
constexpr std::string_view kRdfsClass = "http://www.w3.org/2000/01/rdf-schema#Class";
constexpr std::string_view kOwlObjectProperty = "http://www.w3.org/2002/07/owl#ObjectProperty";
constexpr std::string_view kOwlDatatypeProperty = "http://www.w3.org/2002/07/owl#DatatypeProperty";
constexpr std::string_view kOwlOntology = "http://www.w3.org/2002/07/owl#Ontology";

constexpr std::string_view kOntologyMetadata = R"({"format":"ntriples"})";

// Store ids are at most 2^63 - 1, so this never names a stored row: it marks a name claimed for a
// raw entity whose row is about to be inserted, until the store's id is known.
constexpr std::uint64_t kPendingRawId = UINT64_MAX;

// The page cache of one import. The whole file is one transaction, and its rows land at random
// places of the entity and relation keys and of the subject index: with SQLite's default 2 MB the
// dirty pages spill to the file (after a sync of the journal each time) many times over before
// COMMIT. A quarter of a GiB keeps a million-triple import in memory; pages are taken only as
// they are used, so a small import costs no more than before.
constexpr std::int64_t kImportCacheKib = 256 * 1024;

// Runs a lookup that yields at most one id of interest and reads it from column 0 of the first
// row. No row means "not stored yet", which the upserts below take as the signal to insert.
std::optional<std::uint64_t> stepOptionalId(Statement& stmt) {
    if (!stmt.step()) {
        return std::nullopt;
    }
    const std::int64_t id = stmt.columnInt64(0);
    // Without this check the cast would wrap: -1 would become UINT64_MAX, which is the marker for
    // a name whose row is still pending.
    if (id < 0) {
        raise(Error::ValueOutOfRange, "negative id");
    }
    return static_cast<std::uint64_t>(id);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Session

ImportSession::ImportSession(const Database& db, std::string_view workspace_id,
                             std::string_view ontology_id, bool materialize_graph)
    : db_(db), workspace_id_(workspace_id), ontology_id_(ontology_id),
      stmt_triple_(db, sql::kUpsertTripleSql), stmt_entity_type_(db, sql::kUpsertEntityTypeSql),
      stmt_edge_type_(db, sql::kUpsertEdgeTypeSql),
      stmt_ont_entity_(db, sql::kUpsertOntologyEntitySql),
      stmt_ont_relation_(db, sql::kUpsertOntologyRelationSql), seen_entity_types_{
                                                                   "owl_class", "owl_resource",
                                                                   "owl_blank_node"} {
    // Leaving here keeps raw_cache_ null, and both raw graph writers test that pointer and raise.
    // Callers therefore ask materializeGraph() before they call them.
    if (!materialize_graph) {
        return;
    }
    raw_cache_ = std::make_unique<collections_sqlite::RawGraphUpsertCache>(db);
    Statement names(db, sql::kGraphNamesSql);
    names.bindText(1, workspace_id);
    std::string key;
    // Loads the names already taken in the workspace's graph, so that claimName can see stored
    // rows as well as those of this import. If two rows give the same key, the last one read keeps
    // it.
    while (names.step()) {
        key.assign(names.columnTextView(1));
        // The NUL keeps the two parts of the key apart. Without it "ab" with "c" and "a" with "bc"
        // would give the same key.
        key.push_back('\0');
        key.append(names.columnTextView(2));
        graph_names_.insert_or_assign(key, static_cast<std::uint64_t>(names.columnInt64(0)));
    }
}

// The first call for a type in a session decides its label and metadata. A later call with the
// same type name returns early, even if its metadata names another IRI.
void ImportSession::ensureEntityType(std::string_view entity_type,
                                     std::optional<std::string_view> label,
                                     std::string_view metadata_json) {
    // The constructor puts the three built-in types in this set because seedVocabulary has stored
    // them with readable labels. upsertOntologyNode passes the type name itself as label, so
    // without those entries "owl_class" would be sent as the label of a type stored as "OWL
    // Class". A session built without that seeding would leave the three rows unwritten.
    if (seen_entity_types_.contains(entity_type)) {
        return;
    }
    {
        StmtLease lease(db_, &stmt_entity_type_, sql::kUpsertEntityTypeSql);
        lease.stmt()
            .bindText(1, ontology_id_)
            .bindText(2, entity_type)
            .bindOptionalText(3, label)
            .bindText(4, metadata_json);
        lease.stmt().stepDone();
    }
    // Marked as seen only after the write succeeded. If stepDone throws, the set does not claim a
    // row that was not written.
    seen_entity_types_.emplace(entity_type);
}

// Works like ensureEntityType and is keyed by the edge name alone. When two predicates share a
// local name, the metadata of the first one met in the session is written and that of the second
// is dropped.
void ImportSession::ensureEdgeType(std::string_view edge_type, std::string_view metadata_json) {
    if (seen_edge_types_.contains(edge_type)) {
        return;
    }
    {
        StmtLease lease(db_, &stmt_edge_type_, sql::kUpsertEdgeTypeSql);
        lease.stmt().bindText(1, ontology_id_).bindText(2, edge_type).bindText(3, metadata_json);
        lease.stmt().stepDone();
    }
    seen_edge_types_.emplace(edge_type);
}

// Stores the triple as parsed, together with its source line. This row is the full record: literal
// values and other triples that projectTriple does not turn into nodes or relations are still kept
// here.
void ImportSession::upsertTriple(std::uint64_t triple_index, const Triple& triple,
                                 std::string_view metadata_json) {
    StmtLease lease(db_, &stmt_triple_, sql::kUpsertTripleSql);
    lease.stmt()
        .bindText(1, ontology_id_)
        .bindUint64(2, triple_index)
        .bindText(3, label(triple.subject.kind))
        .bindText(4, triple.subject.value)
        .bindText(5, triple.predicate)
        .bindText(6, label(triple.object.kind))
        .bindText(7, triple.object.value)
        .bindOptionalText(8, triple.object.datatype)
        .bindOptionalText(9, triple.object.language)
        .bindText(10, triple.source_line)
        .bindText(11, metadata_json);
    lease.stmt().stepDone();
}

// The id is computed from the IRI alone, so it is known before the row exists and is the same in
// each import. The type is not part of it: using one IRI first as "owl_class" and then as
// "owl_resource" addresses the same id twice, with different types.
std::uint64_t ImportSession::upsertOntologyNode(std::string_view iri,
                                                std::string_view entity_type) {
    ensureEntityType(entity_type, entity_type, "{}");
    const std::uint64_t id = stableId("ontology-entity", {iri});
    Claim claim = claimName(ontology_names_, entity_type, iri, id, id);
    // A second, independent hash of the IRI. If two IRIs ever produced the same stable id, the id
    // alone would make the second look already written. Comparing this hash as well sends it to
    // the store unless both hashes collide.
    const std::size_t iri_hash = std::hash<std::string_view>{}(iri);
    // An entity that appears in many triples is written once as long as its type and claimed name
    // stay the same. A change in either one goes through the upsert again.
    const auto found = written_ontology_entities_.find(id);
    if (found != written_ontology_entities_.end() && found->second.iri_hash == iri_hash &&
        found->second.entity_type == entity_type && found->second.name == claim.name) {
        return id;
    }
    {
        StmtLease lease(db_, &stmt_ont_entity_, sql::kUpsertOntologyEntitySql);
        lease.stmt()
            .bindText(1, ontology_id_)
            .bindUint64(2, id)
            .bindText(3, entity_type)
            .bindText(4, claim.name)
            .bindText(5, iriMetadata(iri));
        lease.stmt().stepDone();
    }
    // Records the latest values written, not the first, so the test above compares with what was
    // last sent to the store. The name is moved only here, after the statement that used it has
    // run.
    written_ontology_entities_.insert_or_assign(
        id, WrittenOntologyEntity{std::string(entity_type), std::move(claim.name), iri_hash});
    return id;
}

// Raw graph ids are handed out by the store, unlike the ontology ids above. The method must
// therefore find the existing id or insert and read it back, and it remembers the result by IRI
// for the rest of the session.
std::uint64_t ImportSession::upsertGraphNode(std::string_view iri, std::string_view entity_type) {
    if (!raw_cache_) {
        raise(Error::Unexpected, "raw graph writes without graph materialisation");
    }
    auto& cache = *raw_cache_;
    // Found by its IRI only: resolving by (type, name) could merge two IRIs that share a local
    // name into one row.
    std::optional<std::uint64_t> existing;
    // The session's own map comes first and saves a query for each repeated IRI. Only an IRI new
    // to the session is looked up in the store, where an earlier import may have left a row.
    auto known = known_graph_entities_.find(iri);
    if (known != known_graph_entities_.end()) {
        existing = known->second.id;
    } else {
        StmtLease lease(db_, &cache.entity_select_by_external,
                        collections_sqlite::sql::kEntitySelectByExternalSql);
        lease.stmt().bindText(1, workspace_id_).bindText(2, iri);
        existing = stepOptionalId(lease.stmt());
    }
    // An existing row claims the name under its real id. A new one claims it under the pending
    // marker, which is replaced once the insert below has produced an id.
    Claim claim = claimName(graph_names_, entity_type, iri, existing.value_or(kPendingRawId),
                            stableId("graph-entity", {iri}));
    // Only an exact repeat is skipped. For a triple that occurs twice, the second pass finds both
    // ends with the same type and name and returns their ids without touching the store.
    if (known != known_graph_entities_.end() && known->second.written &&
        known->second.entity_type == entity_type && known->second.name == claim.name) {
        return known->second.id;
    }
    const std::string metadata = iriMetadata(iri);
    collections_sqlite::EntityRawAutoSpec spec;
    spec.workspace_id = workspace_id_;
    spec.ontology_id = ontology_id_;
    spec.external_id = iri;
    spec.entity_type = entity_type;
    spec.name = claim.name;
    spec.confidence = 1.0;
    spec.metadata_json = metadata;
    std::uint64_t id = 0;
    // A row found by IRI is updated in place and keeps its id, so relations that point to it stay
    // valid.
    if (existing) {
        collections_sqlite::updateEntityRawAutoByIdWith(db_, &cache, *existing, spec);
        id = *existing;
    } else {
        collections_sqlite::insertEntityRawAutoWith(db_, &cache, spec,
                                                    collections_sqlite::EntityInsertKind::upsert);
        // The id is read back by IRI, the same key as the lookup above, so it does not depend on
        // how the insert stored the row.
        id = collections_sqlite::selectEntityRawIdByExternalIdWith(db_, &cache, workspace_id_, iri);
        // Swaps the pending marker for the real id. Left in place, the marker would make the name
        // look held by an unknown row when this entity comes up again. An empty key means this
        // claim has no entry to correct.
        if (!claim.claimed_key.empty()) {
            graph_names_.insert_or_assign(claim.claimed_key, id);
        }
    }
    if (known == known_graph_entities_.end()) {
        known = known_graph_entities_.try_emplace(std::string(iri)).first;
    }
    known->second = KnownGraphEntity{id, true, std::string(entity_type), std::move(claim.name)};
    return id;
}

// Keeps no memory of earlier relations, so each call writes. A repeated triple arrives with the
// same relation id, since the caller derives it from subject, predicate and object. Both entity
// ids are expected to come from upsertOntologyNode.
void ImportSession::upsertOntologyRelation(std::uint64_t relation_id, std::string_view edge_type,
                                           std::uint64_t source_entity_id,
                                           std::uint64_t target_entity_id,
                                           std::string_view metadata_json) {
    StmtLease lease(db_, &stmt_ont_relation_, sql::kUpsertOntologyRelationSql);
    lease.stmt()
        .bindText(1, ontology_id_)
        .bindUint64(2, relation_id)
        .bindText(3, edge_type)
        .bindUint64(4, source_entity_id)
        .bindUint64(5, target_entity_id)
        .bindText(6, metadata_json);
    lease.stmt().stepDone();
}

// Returns the store's id for the relation with this external id. Unlike upsertGraphNode it has no
// session map, so each call starts with a lookup, also for a triple seen before.
std::uint64_t ImportSession::upsertRelationRaw(std::string_view external_id,
                                               std::string_view edge_type,
                                               std::uint64_t source_entity_id,
                                               std::uint64_t target_entity_id,
                                               std::string_view metadata_json) {
    if (!raw_cache_) {
        raise(Error::Unexpected, "raw graph writes without graph materialisation");
    }
    auto& cache = *raw_cache_;
    std::optional<std::uint64_t> existing;
    {
        StmtLease lease(db_, &cache.relation_select_by_external,
                        collections_sqlite::sql::kRelationSelectByExternalSql);
        lease.stmt().bindText(1, workspace_id_).bindText(2, external_id);
        existing = stepOptionalId(lease.stmt());
    }
    collections_sqlite::RelationRawAutoSpec spec;
    spec.workspace_id = workspace_id_;
    spec.ontology_id = ontology_id_;
    spec.external_id = external_id;
    spec.edge_type = edge_type;
    spec.source_entity_id = source_entity_id;
    spec.target_entity_id = target_entity_id;
    spec.confidence = 1.0;
    spec.metadata_json = metadata_json;
    // Updating by id keeps the id of a relation that an earlier import or an earlier line stored.
    // Only a relation not found goes on to the insert and the read-back.
    if (existing) {
        collections_sqlite::updateRelationRawAutoByIdWith(db_, &cache, *existing, spec);
        return *existing;
    }
    collections_sqlite::insertRelationRawAutoWith(db_, &cache, spec);
    return collections_sqlite::selectRelationRawIdByExternalIdWith(db_, &cache, workspace_id_,
                                                                   external_id);
}

// ---------------------------------------------------------------------------------------------
// Import

namespace {

// The number of values must match the placeholders in the SQL. SQLite treats an unbound parameter
// as NULL, and an equality test with NULL matches no row, so a forgotten second value would delete
// nothing and report no error.
void deleteRows(const Database& db, std::string_view sql, std::string_view first,
                std::optional<std::string_view> second = std::nullopt) {
    Statement stmt(db, sql);
    stmt.bindText(1, first);
    if (second) {
        stmt.bindText(2, *second);
    }
    stmt.stepDone();
}

// Must run before triples are projected: the session assumes that the three types listed here are
// already stored and skips them.
void seedVocabulary(const Database& db, std::string_view ontology_id) {
    struct Seed {
        std::string_view name;
        std::string_view label;
    };
    static constexpr Seed kNamespaces[] = {
        {"rdf", "RDF"}, {"rdfs", "RDFS"}, {"owl", "OWL"}, {"xsd", "XSD"}};
    for (const Seed& seed : kNamespaces) {
        collections_sqlite::NamespaceSpec spec;
        spec.ontology_id = ontology_id;
        spec.namespace_ = seed.name;
        spec.label = seed.label;
        spec.metadata_json = "{}";
        collections_sqlite::ensureNamespace(db, spec);
    }
    static constexpr Seed kTypes[] = {{"owl_class", "OWL Class"},
                                      {"owl_resource", "OWL Resource"},
                                      {"owl_blank_node", "OWL Blank Node"}};
    for (const Seed& seed : kTypes) {
        collections_sqlite::EntityTypeSpec spec;
        spec.ontology_id = ontology_id;
        spec.entity_type = seed.name;
        spec.label = seed.label;
        spec.metadata_json = "{}";
        collections_sqlite::ensureEntityType(db, spec);
    }
}

// Meant for subjects and non-literal objects. A literal would also come out as "owl_resource", so
// projectTriple drops literals before it calls this.
std::string_view nodeType(const Term& term) {
    return term.kind == TermKind::blank ? "owl_blank_node" : "owl_resource";
}

// Turns one triple into typed entities, edge types or relations and counts what it made. Type
// statements between two IRIs are handled first and end there; the rest become relations unless
// the object is a literal. The counters count triples, not distinct things.
void projectTriple(const Database& db, ImportSession& session, std::string_view ontology_id,
                   const Triple& triple, ImportSummary& summary) {
    const Term& subject = triple.subject;
    const Term& object = triple.object;
    // Both ends must be IRIs. A type statement about a blank node falls through and is stored as a
    // relation with edge type "type", between an "owl_blank_node" and the class.
    if (subject.kind == TermKind::iri && triple.predicate == kRdfType &&
        object.kind == TermKind::iri) {
        const std::string_view type = object.value;
        // A subject declared as both owl:Class and rdfs:Class gives one entity id but adds 2 to
        // the class count, one for each triple.
        if (type == kOwlClass || type == kRdfsClass) {
            session.upsertOntologyNode(subject.value, "owl_class");
            ++summary.classes;
        } else if (type == kOwlObjectProperty) {
            // Registers the edge type even if no triple uses the property. The metadata is built
            // from the same IRI as in the relation path below, so it does not matter whether the
            // declaration or the first use comes first in the file.
            session.ensureEdgeType(localName(subject.value), iriMetadata(subject.value));
            session.upsertOntologyNode(subject.value, "owl_object_property");
            ++summary.object_properties;
        } else if (type == kOwlDatatypeProperty) {
            collections_sqlite::NamespaceSpec ns;
            ns.ontology_id = ontology_id;
            ns.namespace_ = "owl_datatype";
            ns.label = "OWL Datatype Properties";
            ns.metadata_json = "{}";
            // Ensured before the dimension that refers to it, and only when a datatype property
            // turns up, so other ontologies do not get this namespace.
            collections_sqlite::ensureNamespace(db, ns);
            const std::string metadata = iriMetadata(subject.value);
            collections_sqlite::DimensionSpec dimension;
            dimension.ontology_id = ontology_id;
            dimension.namespace_ = "owl_datatype";
            dimension.dimension = localName(subject.value);
            dimension.value_type = "text";
            dimension.hierarchy_kind = "flat";
            dimension.is_multi = true;
            dimension.metadata_json = metadata;
            collections_sqlite::ensureDimension(db, dimension);
            session.upsertOntologyNode(subject.value, "owl_datatype_property");
            ++summary.datatype_properties;
        } else if (type != kOwlOntology) {
            // Class membership is carried by the instance's entity type, not by a relation.
            const std::string_view class_name = localName(type);
            session.ensureEntityType(class_name, class_name, iriMetadata(type));
            session.upsertOntologyNode(subject.value, class_name);
            // Instances get a raw graph node straight away. Declared classes and properties get
            // one only if they also take part in a relation between two IRIs.
            if (session.materializeGraph()) {
                session.upsertGraphNode(subject.value, class_name);
            }
        }
        return;
    }
    // A literal has no node to point at, so the statement ends here with only its triple row.
    if (object.kind == TermKind::literal) {
        return;
    }
    const std::string_view edge_type = localName(triple.predicate);
    const std::string predicate_metadata = iriMetadata(triple.predicate);
    session.ensureEdgeType(edge_type, predicate_metadata);
    const std::uint64_t source = session.upsertOntologyNode(subject.value, nodeType(subject));
    const std::uint64_t target = session.upsertOntologyNode(object.value, nodeType(object));
    // The stable id covers all three parts, so repeating a statement addresses the same relation,
    // while another predicate between the same two nodes gives a separate one.
    session.upsertOntologyRelation(
        stableId("ontology-relation", {subject.value, triple.predicate, object.value}), edge_type,
        source, target, predicate_metadata);
    ++summary.ontology_relations;
    // Blank nodes stay out of the raw graph, as their labels have meaning only within one document
    // while raw nodes are found by IRI across the workspace. ontology_relations can therefore
    // exceed graph_relations even with the graph switched on.
    if (session.materializeGraph() && subject.kind == TermKind::iri &&
        object.kind == TermKind::iri) {
        const std::uint64_t raw_source = session.upsertGraphNode(subject.value, "owl_resource");
        const std::uint64_t raw_target = session.upsertGraphNode(object.value, "owl_resource");
        session.upsertRelationRaw(
            rawRelationExternalId(subject.value, triple.predicate, object.value), edge_type,
            raw_source, raw_target, predicate_metadata);
        ++summary.graph_relations;
    }
}

// Commits `transaction` once every line is in.
ImportSummary runImport(const Database& db, facet_sqlite::OwnedTransaction& transaction,
                        std::string_view workspace_id, std::string_view ontology_id,
                        LineReader& reader, const ImportOptions& options) {
    // Puts off foreign key checks until COMMIT, so rows may be deleted and written in an order
    // that breaks references for a while. SQLite resets this setting at each COMMIT or ROLLBACK,
    // so it has to be set inside the transaction.
    db.exec("PRAGMA defer_foreign_keys = ON");
    refuseImportOfAnotherWorkspace(db, workspace_id, ontology_id);

    // No label: a stored one (set when the workspace was created) must survive the import, and a
    // new workspace is labelled with its id all the same.
    collections_sqlite::WorkspaceSpec workspace;
    workspace.workspace_id = workspace_id;
    workspace.bootstrap_default_ontology = true;
    collections_sqlite::ensureWorkspace(db, workspace);

    collections_sqlite::OntologySpec ontology;
    ontology.ontology_id = ontology_id;
    ontology.workspace_id = workspace_id;
    ontology.name = options.ontology_name.value_or(ontology_id);
    ontology.version = "1.0.0";
    ontology.source_kind = "owl2";
    ontology.metadata_json = kOntologyMetadata;
    ontology.frozen = false;
    collections_sqlite::ensureOntology(db, ontology);

    // Without merge, the ontology's earlier rows are replaced. This must come before the session
    // is built, because its constructor loads the graph names: built earlier, it would hold names
    // of rows that are then deleted. The raw deletes take the workspace as well as the ontology.
    if (!options.merge) {
        deleteRows(db, sql::kDeleteTriplesSql, ontology_id);
        deleteRows(db, sql::kDeleteOntologyRelationsSql, ontology_id);
        deleteRows(db, sql::kDeleteOntologyEntitiesSql, ontology_id);
        deleteRows(db, sql::kDeleteRawRelationsSql, workspace_id, ontology_id);
        deleteRows(db, sql::kDeleteRawEntitiesSql, workspace_id, ontology_id);
    }
    seedVocabulary(db, ontology_id);

    std::uint64_t base = 0;
    {
        // Read after the deletes, so the base reflects the rows that remain. It is fetched once;
        // from then on the loop numbers the triples itself.
        Statement stmt(db, sql::kTripleBaseSql);
        stmt.bindText(1, ontology_id);
        stmt.stepRow();
        base = static_cast<std::uint64_t>(stmt.columnInt64(0));
    }

    ImportSession session(db, workspace_id, ontology_id, options.materialize_graph);
    ImportSummary summary;
    summary.ontology_id = std::string(ontology_id);
    // Reused for every line, so memory stays that of the longest line.
    Triple triple;
    std::uint64_t line_number = 0;
    while (const auto line = reader.next()) {
        // Counts skipped lines too, so the stored number matches the position in the input. After
        // two skipped lines, the first triple has line number 3 but triple index base + 1.
        ++line_number;
        const std::string_view trimmed = trimLine(*line);
        if (isSkippedLine(trimmed)) {
            continue;
        }
        parseNTripleLine(trimmed, triple);
        ++summary.triples;
        // The count was raised just before, so numbering starts one past the base: with a base of
        // 40 the first triple gets index 41.
        session.upsertTriple(base + summary.triples, triple, lineMetadata(line_number));
        projectTriple(db, session, ontology_id, triple, summary);
    }
    // Reached only when no line threw. An exception from parsing or writing leaves the loop
    // without a commit, so the import does not keep half a file.
    transaction.commit();
    return summary;
}

} // namespace

// runImport calls this before its first write. The two helpers take different arguments, and the
// first wants the ontology before the workspace; both are string views, so the compiler would not
// notice a swap.
void refuseImportOfAnotherWorkspace(const Database& db, std::string_view workspace_id,
                                    std::string_view ontology_id) {
    // The ontology upsert keeps a stored workspace, so an import through another workspace would
    // replace rows that workspace owns.
    collections_sqlite::refuseOntologyOfAnotherWorkspace(db, ontology_id, workspace_id);
    // The workspace upsert bootstraps the default ontology and refuses this itself, but only
    // after the import has begun its transaction.
    collections_sqlite::refuseDefaultOntologyOfAnotherWorkspace(db, workspace_id);
}

ImportSummary importNTriplesReader(const Database& db, std::string_view workspace_id,
                                   std::string_view ontology_id, LineReader& reader,
                                   const ImportOptions& options) {
    // Declared before the transaction and so destroyed after it: the larger cache stays in force
    // until the transaction has been committed or rolled back.
    const facet_sqlite::PageCacheScope cache(db, kImportCacheKib);
    // IMMEDIATE, not a plain BEGIN: the import reads (the ownership checks) before its first
    // write, and SQLite does not wait out a busy lock when a read transaction turns into a write
    // one; it fails at once. Taking the write lock first waits the busy timeout like every other
    // writer. Like BEGIN, it fails inside an open transaction: the import owns its own. The
    // original error is what the caller needs; a failed rollback adds nothing to it.
    facet_sqlite::OwnedTransaction transaction(db);
    return runImport(db, transaction, workspace_id, ontology_id, reader, options);
}

// ---------------------------------------------------------------------------------------------
// Export

void exportNTriplesWriter(const Database& db, std::string_view ontology_id, ByteSink& sink) {
    // Writes back the stored source lines instead of rebuilding them from the parsed terms, so
    // escapes and spacing inside a line come out as they were stored.
    Statement stmt(db, sql::kExportSql);
    stmt.bindText(1, ontology_id);
    while (stmt.step()) {
        // A row without a source line still produces its newline, so the output has exactly one
        // line for each row. The text view is passed on before the next step, which would
        // invalidate it.
        if (!stmt.columnIsNull(0)) {
            sink.write(stmt.columnTextView(0));
        }
        sink.write("\n");
    }
}

} // namespace owl2_import
