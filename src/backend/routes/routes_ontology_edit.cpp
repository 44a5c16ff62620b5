// The six ontology editors, their request parsers and the pieces the ontology write routes share.
#include "backend/routes/routes_ontology_edit.hpp"

#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "store/collections_sqlite.hpp"

#include <limits>

namespace http_app {
namespace {

using json_reader::ObjectReader;

// These terms are written into triples as full text. Stored triples keep the spelling they were
// given, so a change here would split new triples from old ones.
constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr std::string_view kRdfsSubClassOf = "http://www.w3.org/2000/01/rdf-schema#subClassOf";
constexpr std::string_view kRdfsDomain = "http://www.w3.org/2000/01/rdf-schema#domain";
constexpr std::string_view kRdfsRange = "http://www.w3.org/2000/01/rdf-schema#range";
constexpr std::string_view kOwlDatatypeProperty = "http://www.w3.org/2002/07/owl#DatatypeProperty";
// Ends in "#" so that a type's local name can be appended directly, as studioDatatypeUri does.
constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";

// Value ids are stored as unsigned 32-bit numbers: a larger id would be cut to another value's id
// (4294967296 would overwrite value 0).
constexpr std::int64_t kMaxValueId = std::numeric_limits<std::uint32_t>::max();

// A member with a default: absent takes it, null is the wrong type like any other non-text.
std::string textOr(ObjectReader& reader, std::string_view key, std::string_view fallback) {
    return reader.has(key) ? json_reader::asText(reader.value(key)) : std::string(fallback);
}

// Refuses only the empty text; a single space passes. The value is not trimmed or changed.
void requireText(std::string_view text) {
    if (text.empty()) {
        raise(Error::BadRequest);
    }
}

// Accepts 0 to 4294967295, both ends included; -1 and 4294967296 are refused. It must run before
// an id is cast to 32 bits, since the cast itself reports nothing.
void requireValueId(std::int64_t id) {
    if (id < 0 || id > kMaxValueId) {
        raise(Error::BadRequest);
    }
}

// The one success reply of the editors. It carries no ids or counts, so a client that wants the
// stored result has to read it back.
Response okResponse() {
    return jsonResponse(200, R"({"ok":true})");
}

// The start of every editor's write under the lock: the ontology must exist and be writable.
void requireEditableOntology(const facet_sqlite::Database& db, std::string_view ontology_id) {
    // A missing ontology raises from the query itself. A frozen one is reported by throwing, which
    // leaves the whole write at once; runOntologyWrite catches it and answers 409.
    if (collections_sqlite::isOntologyFrozen(db, ontology_id)) {
        throw OntologyFrozenRefusal{};
    }
}

// Builds a triple whose subject and object are both IRIs, so datatype and language stay absent.
// The texts are taken as views and must live until the upsert returns. The index must not be
// negative: cast to unsigned, -1 would become 18446744073709551615.
collections_sqlite::OntologyTripleSpec
iriTriple(std::string_view ontology_id, std::int64_t index, std::string_view subject,
          std::string_view predicate, std::string_view object, std::string_view source_line) {
    return {.ontology_id = ontology_id,
            .triple_index = static_cast<std::uint64_t>(index),
            .subject_kind = "iri",
            .subject = subject,
            .predicate = predicate,
            .object_kind = "iri",
            .object_value = object,
            .object_datatype = std::nullopt,
            .object_language = std::nullopt,
            .source_line = source_line,
            .metadata_json = "{}"};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared pieces

bool booleanOr(ObjectReader& reader, std::string_view key, bool fallback) {
    // The fallback applies only to an absent member. One that is present, even as null, goes to
    // asBool.
    return reader.has(key) ? json_reader::asBool(reader.value(key)) : fallback;
}

// The name is appended unchanged, so "Person" always gives "studio:class:Person". The entity type
// and property editors both rely on this: a property's domain meets the class only because the two
// texts are equal.
std::string studioClassUri(std::string_view name) {
    return "studio:class:" + std::string(name);
}

// A separate prefix keeps a property and a class of the same name apart: "studio:property:name" is
// not "studio:class:name".
std::string studioPropertyUri(std::string_view name) {
    return "studio:property:" + std::string(name);
}

// Turns a short range name into an IRI, testing the cases from the most specific to the catch-all.
// The comparisons are case-sensitive, so "String" ends as "studio:datatype:String".
std::string studioDatatypeUri(std::string_view range) {
    if (range.starts_with("http://") || range.starts_with("https://")) {
        return std::string(range);
    }
    // These four names are the same in XML Schema, so the name itself can be appended to the
    // prefix.
    if (range == "string" || range == "date" || range == "integer" || range == "boolean") {
        return std::string(kXsd) + std::string(range);
    }
    // "number" has no XML Schema type of that name, so it shares decimal with "decimal".
    if (range == "number" || range == "decimal") {
        return std::string(kXsd) + "decimal";
    }
    // An unknown name is kept under the studio prefix instead of being refused, so "money" gives
    // "studio:datatype:money".
    return "studio:datatype:" + std::string(range);
}

// False means either that the ontology is writable or that it does not exist. A caller that must
// tell the two apart needs requireEditableOntology, which lets NotFound through.
bool ontologyIsFrozenIfExists(const facet_sqlite::Database& db, std::string_view ontology_id) {
    try {
        return collections_sqlite::isOntologyFrozen(db, ontology_id);
    } catch (const Failure& failure) {
        if (failure.code() == Error::NotFound) {
            return false;
        }
        // Any other failure goes on to the caller; swallowing it would report an ontology as not
        // frozen when its state could not be read.
        throw;
    }
}

// The status is a conflict and not a bad request, because the refusal depends on the ontology's
// stored state and not on the body sent.
Response ontologyFrozenResponse() {
    return jsonResponse(409, R"({"error":"ontology_frozen"})");
}

// Runs one editor's write through the writer and turns a frozen refusal into a reply. Any other
// exception passes through unchanged.
Response runOntologyWrite(const AppContext& app, const RouteRequest& request,
                          std::string_view operation, const WriterLane::Write& write) {
    // Editor and loader failures are the client's or the store's answer to one request; the
    // writer status counts only what the SQL lanes and fact writes do wrong.
    const WriterOperation settings{.name = operation,
                                   .session_id = std::nullopt,
                                   .replied_errors = {},
                                   .count_raised = false,
                                   .fail_when_left_open = true};
    try {
        // The call returns the write's own response, so the callback may refer to the handler's
        // local request.
        return app.runWrite(request, settings, write);
    } catch (const OntologyFrozenRefusal&) {
        return ontologyFrozenResponse();
    }
}

// ---------------------------------------------------------------------------------------------
// Parsers and validators

OntologyTaxonomyDimensionRequest parseOntologyTaxonomyDimensionRequest(std::string_view body) {
    // The body is parsed whole before members are taken from it, so malformed JSON fails before
    // any field is looked at.
    const json_reader::Value root = json_reader::parse(body);
    ObjectReader reader(root);
    OntologyTaxonomyDimensionRequest out;
    out.ontology_id = reader.text("ontology_id");
    out.namespace_ = reader.text("namespace");
    out.dimension = reader.text("dimension");
    // The default is read from the request type's own initial value, so defaults are kept in one
    // place. textOr returns a new string, which is complete before this member is overwritten.
    out.value_type = textOr(reader, "value_type", out.value_type);
    out.hierarchy_kind = textOr(reader, "hierarchy_kind", out.hierarchy_kind);
    out.metadata_json = textOr(reader, "metadata_json", out.metadata_json);
    out.is_multi = booleanOr(reader, "is_multi", out.is_multi);
    // Comes after the last member has been taken; a newly added member has to be read above this
    // call.
    reader.finish();
    return out;
}

OntologyTaxonomyValueRequest parseOntologyTaxonomyValueRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    // The options let ids arrive as text, such as "42", and as whole-valued numbers, such as 42.0.
    // The triple parser allows the first form only.
    ObjectReader reader(root, {.ignore_unknown = false,
                               .integers_from_strings = true,
                               .whole_numbers_as_integers = true});
    OntologyTaxonomyValueRequest out;
    out.ontology_id = reader.text("ontology_id");
    out.namespace_ = reader.text("namespace");
    out.dimension = reader.text("dimension");
    // Read as 64 bits although it is stored as 32, so that an id that is too large reaches
    // requireValueId intact and is refused there.
    out.value_id = reader.int64("value_id");
    out.value = reader.text("value");
    out.parent_value_id = reader.optionalInt64("parent_value_id");
    out.label = reader.optionalText("label");
    out.metadata_json = textOr(reader, "metadata_json", out.metadata_json);
    reader.finish();
    return out;
}

OntologyEntityTypeRequest parseOntologyEntityTypeRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    ObjectReader reader(root);
    OntologyEntityTypeRequest out;
    out.ontology_id = reader.text("ontology_id");
    out.entity_type = reader.text("entity_type");
    out.label = reader.optionalText("label");
    out.metadata_json = textOr(reader, "metadata_json", out.metadata_json);
    // Optional: both an absent parent and an empty one mean that the handler adds no hierarchy
    // triple.
    out.parent_entity_type = reader.optionalText("parent_entity_type");
    reader.finish();
    return out;
}

OntologyEdgeTypeRequest parseOntologyEdgeTypeRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    ObjectReader reader(root);
    OntologyEdgeTypeRequest out;
    out.ontology_id = reader.text("ontology_id");
    out.edge_type = reader.text("edge_type");
    // Both ends of an edge type may be absent, and the handler passes that absence on to the store
    // instead of replacing it with an empty text.
    out.source_entity_type = reader.optionalText("source_entity_type");
    out.target_entity_type = reader.optionalText("target_entity_type");
    out.metadata_json = textOr(reader, "metadata_json", out.metadata_json);
    out.directed = booleanOr(reader, "directed", out.directed);
    reader.finish();
    return out;
}

OntologyPropertyRequest parseOntologyPropertyRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    ObjectReader reader(root);
    OntologyPropertyRequest out;
    out.ontology_id = reader.text("ontology_id");
    out.name = reader.text("name");
    // Taken as any text here; the handler compares it with "datatype" and "object" when it chooses
    // how to store the property.
    out.kind = reader.text("kind");
    out.domain = reader.text("domain");
    out.range = reader.text("range");
    out.label = reader.optionalText("label");
    out.metadata_json = textOr(reader, "metadata_json", out.metadata_json);
    out.required = booleanOr(reader, "required", out.required);
    reader.finish();
    return out;
}

OntologyTripleRequest parseOntologyTripleRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    // An index may arrive as text such as "7", but not as a fractional form such as 7.0.
    ObjectReader reader(root, {.ignore_unknown = false,
                               .integers_from_strings = true,
                               .whole_numbers_as_integers = false});
    OntologyTripleRequest out;
    out.ontology_id = reader.text("ontology_id");
    out.triple_index = reader.int64("triple_index");
    out.subject_kind = reader.text("subject_kind");
    out.subject = reader.text("subject");
    out.predicate = reader.text("predicate");
    out.object_kind = reader.text("object_kind");
    out.object_value = reader.text("object_value");
    out.object_datatype = reader.optionalText("object_datatype");
    out.object_language = reader.optionalText("object_language");
    out.source_line = textOr(reader, "source_line", out.source_line);
    out.metadata_json = textOr(reader, "metadata_json", out.metadata_json);
    reader.finish();
    return out;
}

// The three texts that name a dimension must not be empty. Metadata is tested before it is stored
// because the read routes put stored metadata into their replies as raw JSON.
void validateOntologyTaxonomyDimensionRequest(const OntologyTaxonomyDimensionRequest& request) {
    requireText(request.ontology_id);
    requireText(request.namespace_);
    requireText(request.dimension);
    json_reader::checkStoredJson(request.metadata_json);
}

// Tests the value's own id but not the parent's, which the handler tests inside the write. A bad
// value_id is therefore refused before the writer is asked for, and a bad parent on a frozen
// ontology gets the 409 reply.
void validateOntologyTaxonomyValueRequest(const OntologyTaxonomyValueRequest& request) {
    requireText(request.ontology_id);
    requireText(request.namespace_);
    requireText(request.dimension);
    requireText(request.value);
    requireValueId(request.value_id);
    json_reader::checkStoredJson(request.metadata_json);
}

void validateOntologyEntityTypeRequest(const OntologyEntityTypeRequest& request) {
    requireText(request.ontology_id);
    requireText(request.entity_type);
    json_reader::checkStoredJson(request.metadata_json);
}

// The source and target types are not tested, since an edge type may leave either end open.
void validateOntologyEdgeTypeRequest(const OntologyEdgeTypeRequest& request) {
    requireText(request.ontology_id);
    requireText(request.edge_type);
    json_reader::checkStoredJson(request.metadata_json);
}

// Domain and range are required for both kinds of property: they become two triples of a datatype
// property, or the two ends of an edge type.
void validateOntologyPropertyRequest(const OntologyPropertyRequest& request) {
    requireText(request.ontology_id);
    requireText(request.name);
    requireText(request.domain);
    requireText(request.range);
    json_reader::checkStoredJson(request.metadata_json);
}

void validateOntologyTripleRequest(const OntologyTripleRequest& request) {
    requireText(request.ontology_id);
    requireText(request.subject);
    requireText(request.predicate);
    requireText(request.object_value);
    // The index is later cast to an unsigned number, where a negative one would turn into a huge
    // index. 0 is accepted.
    if (request.triple_index < 0) {
        raise(Error::BadRequest);
    }
    json_reader::checkStoredJson(request.metadata_json);
}

// ---------------------------------------------------------------------------------------------
// Handlers

Response handleOntologyTaxonomyDimensionPost(const AppContext& app, RouteRequest& request) {
    // Parsing and validation come before the writer is requested, so a bad body never occupies it.
    // The other editors follow the same order.
    const OntologyTaxonomyDimensionRequest req =
        parseOntologyTaxonomyDimensionRequest(app.readPostBody(request));
    validateOntologyTaxonomyDimensionRequest(req);
    return runOntologyWrite(app, request, "ontology.taxonomy.dimension", [&](HeldWriter& writer) {
        const facet_sqlite::Database& db = writer.db();
        // Tested while the writer is held, so no other write through it can freeze or remove the
        // ontology between this test and the change below.
        requireEditableOntology(db, req.ontology_id);
        collections_sqlite::ensureDimension(db, {.ontology_id = req.ontology_id,
                                                 .namespace_ = req.namespace_,
                                                 .dimension = req.dimension,
                                                 .value_type = req.value_type,
                                                 .hierarchy_kind = req.hierarchy_kind,
                                                 .metadata_json = req.metadata_json,
                                                 .is_multi = req.is_multi});
        return okResponse();
    });
}

Response handleOntologyTaxonomyValuePost(const AppContext& app, RouteRequest& request) {
    const OntologyTaxonomyValueRequest req =
        parseOntologyTaxonomyValueRequest(app.readPostBody(request));
    validateOntologyTaxonomyValueRequest(req);
    return runOntologyWrite(app, request, "ontology.taxonomy.value", [&](HeldWriter& writer) {
        const facet_sqlite::Database& db = writer.db();
        requireEditableOntology(db, req.ontology_id);
        // Stays absent when no parent was given. A plain 0 could not stand for that, because 0 is
        // itself a valid id.
        std::optional<std::uint32_t> parent;
        if (req.parent_value_id) {
            // The range test has to come before the cast: 4294967297 would otherwise become parent
            // 1.
            requireValueId(*req.parent_value_id);
            parent = static_cast<std::uint32_t>(*req.parent_value_id);
        }
        // The value's id was range-tested by the validator, so the cast keeps it whole. The label
        // is passed as a view into the request, which outlives this call.
        collections_sqlite::ensureValue(
            db, {.ontology_id = req.ontology_id,
                 .namespace_ = req.namespace_,
                 .dimension = req.dimension,
                 .value = req.value,
                 .label = req.label ? std::optional<std::string_view>(*req.label) : std::nullopt,
                 .metadata_json = req.metadata_json,
                 .value_id = static_cast<std::uint32_t>(req.value_id),
                 .parent_value_id = parent});
        return okResponse();
    });
}

Response handleOntologyEntityTypePost(const AppContext& app, RouteRequest& request) {
    const OntologyEntityTypeRequest req = parseOntologyEntityTypeRequest(app.readPostBody(request));
    validateOntologyEntityTypeRequest(req);
    return runOntologyWrite(app, request, "ontology.entity_type", [&](HeldWriter& writer) {
        const facet_sqlite::Database& db = writer.db();
        requireEditableOntology(db, req.ontology_id);
        // The type's row is written first and does not mention the parent; a parent, if given, is
        // recorded separately below.
        collections_sqlite::ensureEntityType(
            db, {.ontology_id = req.ontology_id,
                 .entity_type = req.entity_type,
                 .label = req.label ? std::optional<std::string_view>(*req.label) : std::nullopt,
                 .metadata_json = req.metadata_json});
        // The hierarchy lives only in triples, appended on every post: the type row above stays
        // even when the triple below fails.
        if (req.parent_entity_type && !req.parent_entity_type->empty()) {
            // The triple only views these texts, so they are held in locals until the upsert is
            // done. Entity type "Person" with parent "Agent" links "studio:class:Person" to
            // "studio:class:Agent".
            const std::string subject = studioClassUri(req.entity_type);
            const std::string object = studioClassUri(*req.parent_entity_type);
            // Asked for while the writer is held, so no other write through it can take the same
            // index before the triple is stored.
            const std::int64_t base =
                collections_sqlite::nextOntologyTripleIndex(db, req.ontology_id);
            collections_sqlite::upsertOntologyTriple(db, iriTriple(req.ontology_id, base, subject,
                                                                   kRdfsSubClassOf, object,
                                                                   kEntityTypeTripleSource));
        }
        return okResponse();
    });
}

Response handleOntologyEdgeTypePost(const AppContext& app, RouteRequest& request) {
    const OntologyEdgeTypeRequest req = parseOntologyEdgeTypeRequest(app.readPostBody(request));
    validateOntologyEdgeTypeRequest(req);
    // Takes its argument by reference because the returned view points into it. A parameter taken
    // by value would be gone on return and leave the view dangling.
    const auto view = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    return runOntologyWrite(app, request, "ontology.edge_type", [&](HeldWriter& writer) {
        const facet_sqlite::Database& db = writer.db();
        requireEditableOntology(db, req.ontology_id);
        collections_sqlite::ensureEdgeType(db, {.ontology_id = req.ontology_id,
                                                .edge_type = req.edge_type,
                                                .source_entity_type = view(req.source_entity_type),
                                                .target_entity_type = view(req.target_entity_type),
                                                .metadata_json = req.metadata_json,
                                                .directed = req.directed});
        return okResponse();
    });
}

Response handleOntologyPropertyPost(const AppContext& app, RouteRequest& request) {
    const OntologyPropertyRequest req = parseOntologyPropertyRequest(app.readPostBody(request));
    validateOntologyPropertyRequest(req);
    return runOntologyWrite(app, request, "ontology.property", [&](HeldWriter& writer) {
        const facet_sqlite::Database& db = writer.db();
        requireEditableOntology(db, req.ontology_id);
        // The kind decides the form of storage: a datatype property becomes three triples and no
        // row of its own, an object property becomes an edge type and no triples.
        if (req.kind == "datatype") {
            // Name "age", domain "Person" and range "integer" give "studio:property:age",
            // "studio:class:Person" and the XML Schema integer type.
            const std::string property = studioPropertyUri(req.name);
            const std::string domain = studioClassUri(req.domain);
            const std::string range = studioDatatypeUri(req.range);
            // Read once for all three triples, which then take consecutive places: a base of 40
            // gives 40 for the type, 41 for the domain and 42 for the range. Holding the writer
            // keeps the two later places free.
            const std::int64_t base =
                collections_sqlite::nextOntologyTripleIndex(db, req.ontology_id);
            // Each triple commits by itself; a failure keeps the ones before it.
            collections_sqlite::upsertOntologyTriple(db, iriTriple(req.ontology_id, base, property,
                                                                   kRdfType, kOwlDatatypeProperty,
                                                                   kPropertyTripleSource));
            collections_sqlite::upsertOntologyTriple(db, iriTriple(req.ontology_id, base + 1,
                                                                   property, kRdfsDomain, domain,
                                                                   kPropertyTripleSource));
            collections_sqlite::upsertOntologyTriple(db, iriTriple(req.ontology_id, base + 2,
                                                                   property, kRdfsRange, range,
                                                                   kPropertyTripleSource));
        } else if (req.kind == "object") {
            // Domain and range are passed as plain type names, without the studio prefix, because
            // an edge type refers to entity types by name. The request has no direction, so the
            // edge is stored as directed, from domain to range.
            collections_sqlite::ensureEdgeType(db, {.ontology_id = req.ontology_id,
                                                    .edge_type = req.name,
                                                    .source_entity_type = req.domain,
                                                    .target_entity_type = req.range,
                                                    .metadata_json = req.metadata_json,
                                                    .directed = true});
        } else {
            // Reached only after the ontology was found to be writable, so a missing or frozen
            // ontology is reported before an unknown kind. Nothing has been written at this point.
            raise(Error::BadRequest, "property kind is neither object nor datatype");
        }
        return okResponse();
    });
}

Response handleOntologyTriplePost(const AppContext& app, RouteRequest& request) {
    // The client chooses the triple's index itself here, whereas the entity type and property
    // editors ask the store for the next one.
    const OntologyTripleRequest req = parseOntologyTripleRequest(app.readPostBody(request));
    validateOntologyTripleRequest(req);
    const auto view = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    return runOntologyWrite(app, request, "ontology.triple", [&](HeldWriter& writer) {
        const facet_sqlite::Database& db = writer.db();
        requireEditableOntology(db, req.ontology_id);
        // Kinds, datatype and language are passed on as sent, so this route can also store objects
        // that are not IRIs, which iriTriple cannot. The index cast relies on the validator having
        // refused negative numbers.
        collections_sqlite::upsertOntologyTriple(
            db, {.ontology_id = req.ontology_id,
                 .triple_index = static_cast<std::uint64_t>(req.triple_index),
                 .subject_kind = req.subject_kind,
                 .subject = req.subject,
                 .predicate = req.predicate,
                 .object_kind = req.object_kind,
                 .object_value = req.object_value,
                 .object_datatype = view(req.object_datatype),
                 .object_language = view(req.object_language),
                 .source_line = req.source_line,
                 .metadata_json = req.metadata_json});
        return okResponse();
    });
}

} // namespace http_app
