// Applying a business extraction envelope to the raw graph tables, the transaction around it and
// the coverage report.
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "base/text_hash.hpp"
#include "extraction/business_envelope.hpp"
#include "extraction/llm_lines.hpp"
#include "extraction/qualification_apply.hpp"
#include "store/collections_sqlite.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tool {

namespace cs = collections_sqlite;
using facet_sqlite::Database;
using facet_sqlite::Statement;

// ---------------------------------------------------------------------------------------------
// Naming rules

std::string_view expectedKeyToEntityType(std::string_view key) noexcept {
    // The keys are those a contract's "counts" object may use, and writeCoverageGapReport compares
    // the mapped type with the types stored in the graph. Dropping a final "s" would not do
    // instead: "coda_entries" has to become "coda_entry".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kKeys = {{
        {"units", "unit"},
        {"blocks", "block"},
        {"cellars", "cellar"},
        {"buildings", "building"},
        {"households", "household"},
        {"coda_entries", "coda_entry"},
        {"private_gardens", "private_garden"},
        {"lease_contracts", "lease_contract"},
    }};
    for (const auto& [plural, type] : kKeys) {
        if (key == plural) {
            return type;
        }
    }
    // An unlisted key stands for a type of the same name. This view borrows the caller's text,
    // while a table hit points at static text, so the result must not outlive `key`.
    return key;
}

// Turns an id into a readable name for a placeholder entity: separators become spaces and the next
// character is capitalised, so "block_a-12" gives "Block A 12".
std::string humanizeExternalId(std::string_view external_id) {
    std::string name;
    name.reserve(external_id.size());
    bool capitalise = true;
    for (const char c : external_id) {
        if (c == '-' || c == '/' || c == ':' || c == '_') {
            capitalise = true;
            // The test on the last character keeps a run of separators down to one space and drops
            // leading ones: "--block__a" gives "Block A".
            if (!name.empty() && name.back() != ' ') {
                name += ' ';
            }
            continue;
        }
        name += capitalise ? ascii::toUpper(c) : c;
        // The first character after a separator uses up the capital, even when it is a digit:
        // "unit_1a" gives "Unit 1a", not "Unit 1A".
        capitalise = false;
    }
    return name;
}

// Folds the specific containment names into the single edge type "contains". The relation is
// stored under the folded name and the ontology is asked about endpoint types under it too, so
// both must use this result and not the envelope's spelling.
std::string_view normalizeBusinessEdgeType(std::string_view edge_type) noexcept {
    static constexpr std::array<std::string_view, 7> kContains = {
        "block_contains_unit",
        "block_contains_parking",
        "building_contains_block",
        "building_contains_shared_space",
        "shared_space_contains_equipment",
        "building_contains_private_garden",
        "building_contains_shared_equipment",
    };
    for (const std::string_view alias : kContains) {
        if (edge_type == alias) {
            return "contains";
        }
    }
    // Other names pass through unchanged, as a view of the caller's text.
    return edge_type;
}

// A type found here overrides the one the envelope declares for the row; nullopt leaves the
// declared type in force. Either way the chosen type must still be in the ontology, which
// applyEnvelopeRows checks afterwards.
std::optional<std::string_view> inferEntityTypeFromExternalId(std::string_view external_id,
                                                              std::string_view name) noexcept {
    if (external_id.starts_with("shared_space_")) {
        return "shared_space";
    }
    if (external_id.starts_with("shared_equipment_")) {
        return "shared_equipment";
    }
    // The prefix alone is not enough here: the name must also contain "Household", with that
    // capital. "household_12" named "Household 12" is inferred, while the same id named "Flat 12"
    // keeps its declared type.
    if (external_id.starts_with("household_") && name.find("Household") != std::string_view::npos) {
        return "household";
    }
    return std::nullopt;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The apply step

// Keyed by the envelope's external ids, so by the keyed hash.
using IdMap = std::unordered_map<std::string_view, std::uint64_t, text_hash::Hash>;

// The transparent std::less<> lets the apply look up a string_view in the set without building a
// string for each entity row.
std::set<std::string, std::less<>> loadOntologyEntityTypes(const Database& db,
                                                           std::string_view ontology_id) {
    std::set<std::string, std::less<>> types;
    Statement statement(db, business_sql::kEntityTypes);
    statement.bindText(1, ontology_id);
    while (statement.step()) {
        if (!statement.columnIsNull(0)) {
            types.insert(statement.columnText(0));
        }
    }
    return types;
}

// Only an absent value becomes "{}". A present value is written in its own JSON form whatever its
// kind, which matters for value_json, where an array or a number is as possible as an object.
std::string jsonValueObjectString(const std::optional<json_reader::Value>& value) {
    if (!value) {
        return "{}";
    }
    std::string out;
    json_writer::Writer w(out);
    json_reader::write(w, *value);
    return out;
}

// A real that no column can hold faithfully: SQLite stores a NaN as NULL and the graph documents
// cannot write an infinity.
void requireFinite(double value, std::string_view what) {
    if (!std::isfinite(value)) {
        raise(Error::InvalidNumber, std::string(what) + " is not a finite number");
    }
}

void requireExternalId(std::string_view id, std::string_view what) {
    if (id.empty()) {
        raise(Error::InvalidArguments, std::string(what) + " is empty");
    }
}

// Resolves an entity named by an alias or link row: first among the ids this apply has already
// resolved, then in the workspace. Unlike a relation endpoint, an unknown entity gets no
// placeholder here, so the store's NotFound goes on to the caller.
std::uint64_t lookupEntity(const Database& db, const BusinessExtractionApplyOptions& opts,
                           const IdMap& entities, std::string_view external_id) {
    if (const auto it = entities.find(external_id); it != entities.end()) {
        return it->second;
    }
    return cs::selectEntityRawIdByExternalIdWith(db, nullptr, opts.workspace_id, external_id);
}

// Document ids are signed in the envelope and unsigned in the store. Without the check, the cast
// would turn -1 into 18446744073709551615.
std::uint64_t nonNegativeDocId(std::int64_t doc_id) {
    if (doc_id < 0) {
        raise(Error::InvalidArguments, "negative doc_id");
    }
    return static_cast<std::uint64_t>(doc_id);
}

// What an entity-document or entity-chunk link row names, each end checked.
struct LinkEnds {
    std::uint64_t entity_id = 0;
    std::uint64_t doc_id = 0;
    std::uint32_t chunk_index = 0;
};

// The checks a link row passes before it is written, in the order their refusals are raised.
// The document or chunk is checked here rather than left to the foreign key, so that a link never
// dangles when foreign keys are off and never surfaces as a bare StepFailed when they are on.
template <typename Row>
LinkEnds checkedLinkEnds(const Database& db, const BusinessExtractionApplyOptions& opts,
                         const IdMap& entities, const Row& row) {
    // One body serves both kinds of row; the chunk-only steps are compiled in only for
    // BusinessEntityChunkRow, as the other row type need not have a chunk_index.
    constexpr bool kChunk = std::is_same_v<Row, BusinessEntityChunkRow>;
    LinkEnds ends;
    ends.doc_id = nonNegativeDocId(row.doc_id);
    requireFinite(row.confidence,
                  kChunk ? "entity chunk confidence" : "entity document confidence");
    ends.entity_id = lookupEntity(db, opts, entities, row.entity_external_id);
    if constexpr (kChunk) {
        // Checked before the narrowing cast: 4294967295 is the last index accepted, and 4294967296
        // would otherwise wrap to 0 and link the entity to the wrong chunk.
        if (row.chunk_index < 0 || row.chunk_index > static_cast<std::int64_t>(UINT32_MAX)) {
            raise(Error::InvalidArguments, "chunk_index out of range");
        }
        ends.chunk_index = static_cast<std::uint32_t>(row.chunk_index);
    }
    // For a document row chunk_index is still 0 and kChunk is false, so the question is about the
    // document as a whole.
    if (!qualification_apply::documentOrChunkExists(db, opts.workspace_id, opts.collection_id,
                                                    kChunk, ends.doc_id, ends.chunk_index)) {
        if constexpr (kChunk) {
            raise(Error::NotFound, "chunk " + std::to_string(ends.doc_id) + ":" +
                                       std::to_string(ends.chunk_index) +
                                       " is not in the collection");
        } else {
            raise(Error::NotFound,
                  "document " + std::to_string(ends.doc_id) + " is not in the collection");
        }
    }
    return ends;
}

// A link's role is its own, else the kind of evidence it rests on.
template <typename Row> std::optional<std::string_view> linkRole(const Row& row) {
    // Presence decides, not content: a role that is present but empty still wins over
    // evidence_kind. With neither, the link is written without a role.
    if (row.role) {
        return *row.role;
    }
    if (row.evidence_kind) {
        return *row.evidence_kind;
    }
    return std::nullopt;
}

// Asks the ontology which entity type stands on the given side of an edge type. Only the first row
// counts; when there is none, or its type is NULL, the answer is the generic "entity".
std::string lookupRelationEndpointEntityType(const Database& db, std::string_view ontology_id,
                                             std::string_view edge_type,
                                             BusinessRelationEndpointSide side) {
    Statement statement(db, side == BusinessRelationEndpointSide::source
                                ? business_sql::kSourceEndpointType
                                : business_sql::kTargetEndpointType);
    statement.bindText(1, ontology_id).bindText(2, edge_type);
    if (statement.step() && !statement.columnIsNull(0)) {
        return statement.columnText(0);
    }
    return "entity";
}

std::uint64_t createPlaceholderEndpointEntity(const Database& db,
                                              const BusinessExtractionApplyOptions& opts,
                                              const BusinessRelationRow& row,
                                              std::string_view edge_type,
                                              BusinessRelationEndpointSide side,
                                              std::string_view missing_external_id) {
    const std::string type =
        lookupRelationEndpointEntityType(db, opts.ontology_id, edge_type, side);
    const std::string name = humanizeExternalId(missing_external_id);
    std::string metadata;
    {
        // The metadata marks the entity as inferred and records which relation and which side
        // called for it. The edge type recorded is the normalised one, so a relation given as
        // "block_contains_unit" shows "contains".
        json_writer::Writer w(metadata);
        w.beginObject();
        w.key("inferred_placeholder");
        w.boolean(true);
        w.key("missing_external_id");
        w.string(missing_external_id);
        w.key("relation_external_id");
        w.string(row.external_id);
        w.key("edge_type");
        w.string(edge_type);
        w.key("endpoint_side");
        w.string(side == BusinessRelationEndpointSide::source ? "source" : "target");
        w.endObject();
    }
    // A placeholder is trusted no more than 0.4 and no more than its relation: 0.9 becomes 0.4,
    // while 0.25 stays 0.25. NaN needs its own test because comparing it with 0.4 is false and
    // would let it through.
    const double confidence =
        (row.confidence > 0.4 || std::isnan(row.confidence)) ? 0.4 : row.confidence;
    return cs::upsertEntityRawAutoWith(db, nullptr,
                                       {.workspace_id = opts.workspace_id,
                                        .ontology_id = opts.ontology_id,
                                        .external_id = missing_external_id,
                                        .entity_type = type,
                                        .name = name,
                                        .confidence = confidence,
                                        .metadata_json = metadata});
}

// Finds the id of one end of a relation in three steps: the ids already resolved in this apply,
// the workspace's stored entities, and at last a new placeholder. Since it may write, it must not
// run during the checks-only pass.
std::uint64_t resolveBusinessRelationEndpoint(const Database& db,
                                              const BusinessExtractionApplyOptions& opts,
                                              IdMap& entities, const BusinessRelationRow& row,
                                              std::string_view edge_type,
                                              BusinessRelationEndpointSide side) {
    // This has to stay a reference to the row's own string. The map below keeps a view of it as
    // its key, and a view of a local copy would dangle once this function returns.
    const std::string& external_id = side == BusinessRelationEndpointSide::source
                                         ? row.source_external_id
                                         : row.target_external_id;
    if (const auto it = entities.find(external_id); it != entities.end()) {
        return it->second;
    }
    std::uint64_t id = 0;
    try {
        id = cs::selectEntityRawIdByExternalIdWith(db, nullptr, opts.workspace_id, external_id);
    } catch (const Failure& failure) {
        // Only NotFound means that the entity is missing. Other failures, such as a database
        // error, must not lead to a placeholder and are passed on.
        if (failure.code() != Error::NotFound) {
            throw;
        }
        id = createPlaceholderEndpointEntity(db, opts, row, edge_type, side, external_id);
    }
    // Remembering the id, placeholder or not, lets later rows of the envelope reuse it. A relation
    // whose two ends name the same unknown id thus gets one placeholder: the target call finds
    // what the source call stored.
    entities[external_id] = id;
    return id;
}

// Maps the envelope's word for a value type to the store's type. An absent word means text, while
// an unknown one gives nullopt, which the caller refuses. The match is exact, so "Text" is
// unknown.
std::optional<cs::RelationPropertyValueType>
parseRelationPropertyValueType(const std::optional<std::string>& word) {
    using T = cs::RelationPropertyValueType;
    if (!word) {
        return T::text;
    }
    static constexpr std::array<std::pair<std::string_view, T>, 17> kWords = {{
        {"text", T::text},
        {"string", T::text},
        {"date", T::text},
        {"datetime", T::text},
        {"number", T::number},
        {"float", T::number},
        {"integer", T::number},
        {"decimal", T::number},
        {"percentage", T::percentage_bp},
        {"percentage_bp", T::percentage_bp},
        {"money", T::money_minor},
        {"currency", T::money_minor},
        {"money_minor", T::money_minor},
        {"date_unix", T::date_unix},
        {"doc_ref", T::doc_ref},
        {"document_ref", T::doc_ref},
        {"uri", T::uri},
    }};
    for (const auto& [text, type] : kWords) {
        if (*word == text) {
            return type;
        }
    }
    if (*word == "url") {
        return T::uri;
    }
    return std::nullopt;
}

// The apply on a read envelope. With `checks_only` it writes nothing: it runs every check it
// would run before its first write and stops there (nullopt), so a refusal that needs no write
// is raised as the apply itself would raise it, and an envelope with no rows comes back as the
// empty summary. Later rows are not looked at then: what an earlier write does (a constraint it
// fails) decides the answer before they are reached.
std::optional<BusinessExtractionApplySummary>
applyEnvelopeRows(const Database& db, const BusinessExtractionApplyOptions& opts,
                  const BusinessExtractionEnvelope& envelope, bool checks_only) {
    // Read once, before the rows, and used for all entity rows. Placeholders made for relation
    // endpoints are not tested against this set.
    const auto entity_types = loadOntologyEntityTypes(db, opts.ontology_id);
    // Both maps go from external id to raw id and hold views into the envelope's strings, so the
    // envelope must stay alive and unchanged until this function returns.
    IdMap entities;
    IdMap relations;
    BusinessExtractionApplySummary summary;

    // The order of the sections matters: entities come first and relations next, because aliases,
    // links and properties look up the ids that these two loops record.
    for (const BusinessEntityRow& row : envelope.entities_raw) {
        requireExternalId(row.external_id, "entity external_id");
        // The inferred type is what gets tested and stored. A row "shared_space_3" declared as
        // "unit" therefore needs "shared_space" in the ontology, and "unit" is not looked at.
        const std::string_view type =
            inferEntityTypeFromExternalId(row.external_id, row.name).value_or(row.entity_type);
        if (!entity_types.contains(type)) {
            // This line has its own code, and reportingApplyFailure leaves out InvalidEntityType
            // for that reason; otherwise one refusal would be reported twice.
            writeBusinessExtractionApplyFailure(
                {"invalid_entity_type", "InvalidEntityType", std::string(opts.json)});
            raise(Error::InvalidEntityType, "entity type " + std::string(type));
        }
        requireFinite(row.confidence, "entity confidence");
        // The checks-only pass ends at the first row it finds. A nullopt thus means that there is
        // something to write and that this row's checks passed.
        if (checks_only) {
            return std::nullopt;
        }
        const std::string metadata = jsonValueObjectString(row.metadata_json);
        const std::uint64_t id = cs::upsertEntityRawAutoWith(db, nullptr,
                                                             {.workspace_id = opts.workspace_id,
                                                              .ontology_id = opts.ontology_id,
                                                              .external_id = row.external_id,
                                                              .entity_type = type,
                                                              .name = row.name,
                                                              .confidence = row.confidence,
                                                              .metadata_json = metadata});
        // When two rows share an external id, later sections see the id from the last one. The
        // summary counts rows, so such a pair adds two.
        entities[row.external_id] = id;
        ++summary.entities;
    }

    for (const BusinessRelationRow& row : envelope.relations_raw) {
        requireExternalId(row.external_id, "relation external_id");
        // An empty endpoint id would otherwise create an entity with an empty id, which the
        // entity list refuses.
        requireExternalId(row.source_external_id, "relation source_external_id");
        requireExternalId(row.target_external_id, "relation target_external_id");
        requireFinite(row.confidence, "relation confidence");
        // The endpoints are found by reads that refuse nothing, or else written as placeholders.
        if (checks_only) {
            return std::nullopt;
        }
        // Normalised before the endpoints are resolved, so that a placeholder's type is looked up
        // under the same edge type that the relation is stored with.
        const std::string_view edge_type = normalizeBusinessEdgeType(row.edge_type);
        // Placeholders created by these two calls are not counted in summary.entities, which
        // covers only the envelope's own entity rows.
        const std::uint64_t source = resolveBusinessRelationEndpoint(
            db, opts, entities, row, edge_type, BusinessRelationEndpointSide::source);
        const std::uint64_t target = resolveBusinessRelationEndpoint(
            db, opts, entities, row, edge_type, BusinessRelationEndpointSide::target);
        const std::string metadata = jsonValueObjectString(row.metadata_json);
        cs::RelationRawAutoSpec spec{.workspace_id = opts.workspace_id,
                                     .ontology_id = opts.ontology_id,
                                     .external_id = row.external_id,
                                     .edge_type = edge_type,
                                     .source_entity_id = source,
                                     .target_entity_id = target,
                                     .confidence = row.confidence,
                                     .metadata_json = metadata};
        // An absent bound leaves the spec's default in place instead of passing a made-up date.
        if (row.valid_from) {
            spec.valid_from = *row.valid_from;
        }
        if (row.valid_to) {
            spec.valid_to = *row.valid_to;
        }
        // Kept for the relation properties further down, which name their relation by external id.
        relations[row.external_id] = cs::upsertRelationRawAutoWith(db, nullptr, spec);
        ++summary.relations;
    }

    for (const BusinessAliasRow& row : envelope.entity_aliases_raw) {
        requireFinite(row.confidence, "alias confidence");
        // The lookup comes before the checks-only return because it only reads, yet can refuse the
        // row. Such a refusal can then be given without the write lock.
        const std::uint64_t entity_id = lookupEntity(db, opts, entities, row.entity_external_id);
        if (checks_only) {
            return std::nullopt;
        }
        cs::upsertEntityAliasRaw(db, {.workspace_id = opts.workspace_id,
                                      .entity_id = entity_id,
                                      .term = row.term,
                                      .confidence = row.confidence});
        ++summary.aliases;
    }

    for (const BusinessEntityDocumentRow& row : envelope.entity_documents_raw) {
        // checkedLinkEnds only reads, so it can run in full in the checks-only pass as well.
        const LinkEnds ends = checkedLinkEnds(db, opts, entities, row);
        if (checks_only) {
            return std::nullopt;
        }
        cs::linkEntityDocumentRaw(db, {.workspace_id = opts.workspace_id,
                                       .entity_id = ends.entity_id,
                                       .collection_id = opts.collection_id,
                                       .doc_id = ends.doc_id,
                                       .role = linkRole(row),
                                       .confidence = row.confidence});
        ++summary.entity_documents;
    }

    for (const BusinessEntityChunkRow& row : envelope.entity_chunks_raw) {
        const LinkEnds ends = checkedLinkEnds(db, opts, entities, row);
        if (checks_only) {
            return std::nullopt;
        }
        cs::linkEntityChunkRaw(db, {.workspace_id = opts.workspace_id,
                                    .entity_id = ends.entity_id,
                                    .collection_id = opts.collection_id,
                                    .doc_id = ends.doc_id,
                                    .role = linkRole(row),
                                    .confidence = row.confidence,
                                    .chunk_index = ends.chunk_index});
        ++summary.entity_chunks;
    }

    for (const BusinessRelationPropertyRow& row : envelope.relation_properties_raw) {
        std::uint64_t relation_id = 0;
        // A property may belong to a relation of this envelope or to one stored earlier. The
        // envelope's relations are in the map, so the database is asked only about the rest.
        if (const auto it = relations.find(row.relation_external_id); it != relations.end()) {
            relation_id = it->second;
        } else {
            relation_id = cs::selectRelationRawIdByExternalIdWith(db, nullptr, opts.workspace_id,
                                                                  row.relation_external_id);
        }
        // property_key has precedence and property_name is the fallback. Presence decides here
        // too: an empty property_key still hides the name.
        const std::optional<std::string>& key =
            row.property_key ? row.property_key : row.property_name;
        if (!key) {
            raise(Error::InvalidArguments, "property without key or name");
        }
        const auto value_type = parseRelationPropertyValueType(row.value_type);
        if (!value_type) {
            // Reading *row.value_type is sound here: an absent word parses as text, so a failed
            // parse means that a word was given.
            raise(Error::InvalidArguments, "unknown value_type " + *row.value_type);
        }
        if (row.value_number) {
            requireFinite(*row.value_number, "value_number");
        }
        // Explicit text wins over value_json. The JSON is written out as text only when value_text
        // is absent, so a row with both keeps just the text.
        std::optional<std::string> value_text = row.value_text;
        if (!value_text && row.value_json) {
            value_text = jsonValueObjectString(row.value_json);
        }
        std::optional<std::uint64_t> ref_doc_id;
        if (row.ref_doc_id) {
            ref_doc_id = nonNegativeDocId(*row.ref_doc_id);
        }
        std::optional<std::string_view> currency;
        // A currency goes with money only. For another value type, such as "number", a currency in
        // the row is left out and raises nothing.
        if (*value_type == cs::RelationPropertyValueType::money_minor && row.currency) {
            currency = *row.currency;
        }
        cs::RelationPropertyRawSpec spec{.workspace_id = opts.workspace_id,
                                         .relation_id = relation_id,
                                         .property_key = *key,
                                         .value_type = *value_type,
                                         .value_number = row.value_number,
                                         .value_integer = row.value_integer,
                                         .ref_doc_id = ref_doc_id,
                                         .currency = currency};
        if (value_text) {
            spec.value_text = *value_text;
        }
        // This return stands later than in the other loops because everything above it is a read
        // or a check; the upsert below is the row's first write.
        if (checks_only) {
            return std::nullopt;
        }
        cs::upsertRelationPropertyRaw(db, spec);
        ++summary.relation_properties;
    }
    // In the checks-only pass this is reached only when all the lists are empty, as a row in one
    // of them would have returned or raised. The summary is then all zeros, which tells the caller
    // that no transaction is needed.
    return summary;
}

} // namespace

BusinessExtractionApplySummary
applyBusinessExtractionEnvelopeImpl(const Database& db,
                                    const BusinessExtractionApplyOptions& opts) {
    // The temporary envelope lives until the end of the full expression, longer than the maps that
    // hold views into it. The dereference is sound because nullopt is returned only when
    // checks_only is true. No transaction is opened here, so that is up to the caller.
    return *applyEnvelopeRows(db, opts, readBusinessExtractionEnvelope(opts.json), false);
}

// ---------------------------------------------------------------------------------------------
// The transaction and the coverage report

namespace {

// Runs a step of the apply. When it fails, the "apply_failed" line is written (the type check
// has written its own) and the error is raised; the apply's transaction, when it has begun one,
// rolls back after the line.
template <typename Step>
auto reportingApplyFailure(const BusinessExtractionApplyOptions& opts, Step&& step)
    -> decltype(step()) {
    // Exceptions other than Failure and std::bad_alloc pass through without a line.
    try {
        return step();
    } catch (const Failure& failure) {
        if (failure.code() != Error::InvalidEntityType) {
            writeBusinessExtractionApplyFailure(
                {"apply_failed", std::string(errorName(failure.code())), std::string(opts.json)});
        }
        throw;
    } catch (const std::bad_alloc&) {
        // Building the line allocates strings, so it can run out of memory again. That second
        // exception is swallowed so that the raise below still happens.
        try {
            writeBusinessExtractionApplyFailure({"apply_failed",
                                                 std::string(errorName(Error::OutOfMemory)),
                                                 std::string(opts.json)});
        } catch (...) {
            // Out of memory already; the rollback matters more than the line.
        }
        // Turns std::bad_alloc into a Failure, so callers get memory exhaustion in the same form
        // as the apply's other errors.
        raise(Error::OutOfMemory, "applying the business extraction envelope");
    }
}

} // namespace

BusinessExtractionApplySummary
applyBusinessExtractionEnvelope(const Database& db, const BusinessExtractionApplyOptions& opts,
                                const std::function<void()>& before_commit) {
    // Whatever the apply refuses before its first write, and an envelope with nothing to write,
    // is answered from reads alone, before the write lock is asked for: a lock another process
    // holds for longer than the busy timeout must not turn those answers into "database is
    // locked". The apply in the transaction checks everything again, and that is what counts.
    std::optional<BusinessExtractionEnvelope> envelope;
    // Inside someone else's transaction this early pass is skipped, and the OwnedTransaction below
    // gives the refusal.
    if (db.inAutocommit()) {
        // The parsed envelope is kept and used again in the transaction, so the JSON is normally
        // read once.
        envelope =
            reportingApplyFailure(opts, [&] { return readBusinessExtractionEnvelope(opts.json); });
        const std::optional<BusinessExtractionApplySummary> nothing_written = reportingApplyFailure(
            opts, [&] { return applyEnvelopeRows(db, opts, *envelope, true); });
        // A value here means that the envelope had no rows. before_commit is still called, so
        // callers can rely on it, but no transaction is open around it in this case.
        if (nothing_written) {
            if (before_commit) {
                before_commit();
            }
            return *nothing_written;
        }
    }
    // Not the joining guard: the apply must own its transaction, and a connection that is
    // already inside one fails here before anything is written. IMMEDIATE, because the apply
    // reads (the ontology's types, the workspace's entities) before its first write, and SQLite
    // fails at once, without waiting out the busy timeout, when a read transaction turns into a
    // write one while another connection holds the write lock. A failed rollback is not
    // reported: the apply's own error is the one the caller needs.
    facet_sqlite::OwnedTransaction transaction(db);
    const BusinessExtractionApplySummary summary = reportingApplyFailure(opts, [&] {
        if (!envelope) {
            envelope = readBusinessExtractionEnvelope(opts.json);
        }
        // This second run starts with fresh maps and repeats the checks under the write lock,
        // since another connection may have changed the workspace after the first pass.
        return *applyEnvelopeRows(db, opts, *envelope, false);
    });
    // Runs after the rows are written and before they are committed, so an exception from it
    // undoes the whole apply. It is outside reportingApplyFailure, so neither its failure nor one
    // of the commit writes an "apply_failed" line.
    if (before_commit) {
        before_commit();
    }
    transaction.commit();
    return summary;
}

// Compares the entity counts that a contract expects with those in the workspace and writes one
// line naming the shortfalls. Malformed JSON raises the reader's error, while a contract without a
// "counts" object is passed over silently.
void writeCoverageGapReport(const Database& db, std::string_view workspace_id,
                            std::string_view contract_text, int fd) {
    const json_reader::Value contract = json_reader::parse(contract_text);
    if (contract.kind != json_reader::Kind::object) {
        return;
    }
    const json_reader::Value* counts = contract.find("counts");
    if (counts == nullptr || counts->kind != json_reader::Kind::object) {
        return;
    }
    std::unordered_map<std::string, std::uint64_t, text_hash::Hash, std::equal_to<>> actual;
    {
        Statement statement(db, business_sql::kEntityTypeCounts);
        statement.bindText(1, workspace_id);
        while (statement.step()) {
            // Entities whose type is NULL are counted under the empty string.
            actual[statement.columnOptionalText(0).value_or("")] =
                static_cast<std::uint64_t>(statement.columnInt64(1));
        }
    }
    std::string gap;
    json_writer::Writer w(gap);
    w.beginObject();
    bool any = false;
    for (const auto& [key, value] : counts->members) {
        if (value.kind != json_reader::Kind::number) {
            continue;
        }
        // A negative count, or one beyond the unsigned 64-bit range, is no expectation at all.
        const double real = std::strtod(value.text.c_str(), nullptr);
        std::uint64_t expected = 0;
        // Plain integers are parsed as integers because a double is exact only up to 2^53:
        // 9007199254740993 would become 9007199254740992. For an unsigned target from_chars takes
        // no minus sign, so "-3" fails and is skipped, as is a number too large for 64 bits.
        if (value.text.find_first_of(".eE") == std::string::npos) {
            const auto [end, ec] =
                std::from_chars(value.text.data(), value.text.data() + value.text.size(), expected);
            if (ec != std::errc() || end != value.text.data() + value.text.size()) {
                continue;
            }
        } else {
            // A fraction is cut off, so 2.9 expects 2, and 1e2 expects 100. The upper bound is
            // 2^64 itself, which a double holds exactly; converting that value or a larger one to
            // the unsigned type would be undefined behaviour.
            const double whole = std::trunc(real);
            if (!std::isfinite(whole) || whole < 0 || whole >= 18446744073709551616.0) {
                continue;
            }
            expected = static_cast<std::uint64_t>(whole);
        }
        const std::string_view type = expectedKeyToEntityType(key);
        std::uint64_t have = 0;
        // The mapped type is tried first, then the contract's key as written, so "units" counts
        // "unit" entities and falls back to a type stored as "units" only when there are none. If
        // neither exists, the actual count is 0.
        if (const auto it = actual.find(std::string(type)); it != actual.end()) {
            have = it->second;
        } else if (const auto by_key = actual.find(key); by_key != actual.end()) {
            have = by_key->second;
        }
        // Only a shortfall is reported, under the contract's own key: "units": 12 against 9 stored
        // units gives expected 12 and actual 9, while 15 stored units give nothing.
        if (have < expected) {
            w.key(key);
            w.beginObject();
            w.key("expected");
            w.integer(expected);
            w.key("actual");
            w.integer(have);
            w.endObject();
            any = true;
        }
    }
    w.endObject();
    // With no shortfall nothing is written at all, so the presence of the line is itself the
    // signal.
    if (!any) {
        return;
    }
    const std::string line = "COVERAGE_GAP_JSON=" + gap + "\n";
    if (fd_io::writeAll(fd, line) != 0) {
        raise(Error::WriteFailed, "coverage gap line");
    }
}

} // namespace tool
