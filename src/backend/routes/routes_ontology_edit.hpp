// The ontology write routes: six editors that change one dimension, value, entity type, edge
// type, property or raw triple at a time, and the two loaders that fill a whole ontology from a
// file on the server's disk (N-Triples import, LinkML compile).
//
// Every route reads, parses and validates its body without any lock, then writes through the
// writer lane: the busy reply while a SQL session owns the writer, 409 {"error":"ontology_frozen"}
// for a frozen ontology, and only a fully successful request counts as a completed write; a
// failure is neither counted nor recorded. The editors write statement by statement in autocommit
// (a request failing part-way keeps its earlier rows); the import and the bundle load each run in
// one transaction of their own.
//
// The loaders read any file the backend's account may read, by design; a file that is not a
// regular file (a FIFO, a device, a directory) is refused before it is read, so that no request
// can hold the writer lock waiting on it.
//
// Thread-safety: the parsers and builders are pure; the handlers may run on any connection thread.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json_reader {
class ObjectReader;
}

namespace http_app {

// ---------------------------------------------------------------------------------------------
// Shared pieces

// A boolean member with a default: absent takes it; null is the wrong type like any other
// non-boolean (UnexpectedToken).
bool booleanOr(json_reader::ObjectReader& reader, std::string_view key, bool fallback);

// Source-line markers of the triples the editors write.
inline constexpr std::string_view kEntityTypeTripleSource = "studio:/ontology/entity-type";
inline constexpr std::string_view kPropertyTripleSource = "studio:/ontology/property";
inline constexpr std::string_view kRawTripleSource = "studio:/ontology/triple";

// "studio:class:" + name, "studio:property:" + name; no escaping, no case change.
std::string studioClassUri(std::string_view name);
std::string studioPropertyUri(std::string_view name);
// A datatype property's range: an http(s) IRI unchanged; "string", "date", "integer", "number"
// or "decimal", "boolean" as the XML Schema datatype IRIs (exact bytes); anything else
// "studio:datatype:" + range.
std::string studioDatatypeUri(std::string_view range);

// The frozen check for the loaders: an ontology that does not exist yet is not frozen. Other
// errors of `collections_sqlite::isOntologyFrozen` pass through.
bool ontologyIsFrozenIfExists(const facet_sqlite::Database& db, std::string_view ontology_id);

// 409 {"error":"ontology_frozen"}.
Response ontologyFrozenResponse();

// Raised inside a write to leave it with the 409 reply: the writer lane counts every reply a
// write returns as a completed write, and a refusal is none.
struct OntologyFrozenRefusal {};

// Runs `write` of `request` through the writer lane (busy reply while a SQL session owns the
// writer; ended when the client hangs up), answers OntologyFrozenRefusal with the 409 reply, and
// counts only a reply the write returned; raised errors are neither counted nor recorded.
Response runOntologyWrite(const AppContext& app, const RouteRequest& request,
                          std::string_view operation, const WriterLane::Write& write);

// ---------------------------------------------------------------------------------------------
// Request records. The parsers are strict (UnknownField, DuplicateField, MissingField,
// UnexpectedToken, InvalidNumber, Overflow and the reader's syntax errors) and fill the
// defaults; the validators raise BadRequest for what must be refused before the writer lock, and
// json_reader::StoredJsonRefusal (answered 400 under the reader's name) for a metadata_json that
// is not one JSON text. Any JSON value is stored as given; the read views answer a bare scalar
// as {}.

struct OntologyTaxonomyDimensionRequest {
    std::string ontology_id;
    std::string namespace_;
    std::string dimension;
    std::string value_type = "text";
    std::string hierarchy_kind = "flat";
    std::string metadata_json = "{}";
    bool is_multi = false;
};

// Integers also come as a string holding one, or as a whole number written with a fraction.
struct OntologyTaxonomyValueRequest {
    std::string ontology_id;
    std::string namespace_;
    std::string dimension;
    std::int64_t value_id = 0;
    std::string value;
    std::optional<std::int64_t> parent_value_id;
    std::optional<std::string> label;
    std::string metadata_json = "{}";
};

struct OntologyEntityTypeRequest {
    std::string ontology_id;
    std::string entity_type;
    std::optional<std::string> label;
    std::string metadata_json = "{}";
    std::optional<std::string> parent_entity_type;
};

struct OntologyEdgeTypeRequest {
    std::string ontology_id;
    std::string edge_type;
    std::optional<std::string> source_entity_type;
    std::optional<std::string> target_entity_type;
    std::string metadata_json = "{}";
    bool directed = true;
};

// `label` and `required` are type-checked and otherwise unused.
struct OntologyPropertyRequest {
    std::string ontology_id;
    std::string name;
    std::string kind;
    std::string domain;
    std::string range;
    std::optional<std::string> label;
    std::string metadata_json = "{}";
    bool required = false;
};

// `triple_index` also comes as a string holding an integer.
struct OntologyTripleRequest {
    std::string ontology_id;
    std::int64_t triple_index = 0;
    std::string subject_kind;
    std::string subject;
    std::string predicate;
    std::string object_kind;
    std::string object_value;
    std::optional<std::string> object_datatype;
    std::optional<std::string> object_language;
    std::string source_line{kRawTripleSource};
    std::string metadata_json = "{}";
};

struct OntologyImportRequest {
    std::string workspace_id;
    std::string ontology_id;
    std::string input_path;
    std::optional<std::string> name;
    bool materialize_graph = false;
    bool merge = false;
};

// `materialize_graph` is type-checked and otherwise unused: a compile writes no raw graph rows.
struct OntologyCompileLinkmlRequest {
    std::string workspace_id;
    std::string ontology_id;
    std::string input_path;
    std::optional<std::string> name;
    std::optional<std::string> profile;
    bool materialize_graph = false;
};

OntologyTaxonomyDimensionRequest parseOntologyTaxonomyDimensionRequest(std::string_view body);
OntologyTaxonomyValueRequest parseOntologyTaxonomyValueRequest(std::string_view body);
OntologyEntityTypeRequest parseOntologyEntityTypeRequest(std::string_view body);
OntologyEdgeTypeRequest parseOntologyEdgeTypeRequest(std::string_view body);
OntologyPropertyRequest parseOntologyPropertyRequest(std::string_view body);
OntologyTripleRequest parseOntologyTripleRequest(std::string_view body);
OntologyImportRequest parseOntologyImportRequest(std::string_view body);
OntologyCompileLinkmlRequest parseOntologyCompileLinkmlRequest(std::string_view body);

// Empty required texts, negative or over-32-bit value ids, metadata that is no JSON object.
// The value editor's parent id is checked later, after the frozen check.
void validateOntologyTaxonomyDimensionRequest(const OntologyTaxonomyDimensionRequest& request);
void validateOntologyTaxonomyValueRequest(const OntologyTaxonomyValueRequest& request);
void validateOntologyEntityTypeRequest(const OntologyEntityTypeRequest& request);
void validateOntologyEdgeTypeRequest(const OntologyEdgeTypeRequest& request);
void validateOntologyPropertyRequest(const OntologyPropertyRequest& request);
void validateOntologyTripleRequest(const OntologyTripleRequest& request);
// Both return the canonical workspace id (BadRequest, InvalidWorkspaceId).
std::string validateOntologyImportRequest(const OntologyImportRequest& request);
std::string validateOntologyCompileLinkmlRequest(const OntologyCompileLinkmlRequest& request);

// ---------------------------------------------------------------------------------------------
// Handlers

Response handleOntologyTaxonomyDimensionPost(const AppContext& app, RouteRequest& request);
Response handleOntologyTaxonomyValuePost(const AppContext& app, RouteRequest& request);
Response handleOntologyEntityTypePost(const AppContext& app, RouteRequest& request);
Response handleOntologyEdgeTypePost(const AppContext& app, RouteRequest& request);
Response handleOntologyPropertyPost(const AppContext& app, RouteRequest& request);
Response handleOntologyTriplePost(const AppContext& app, RouteRequest& request);

// Validates, then under the writer lock: another workspace's ontology is Forbidden, a frozen one
// 409, a file that is not a regular one BadRequest, then the import in its own transaction,
// rolled back whole when the client of `route` hangs up.
Response runOntologyImportRequest(const AppContext& app, const RouteRequest& route,
                                  const OntologyImportRequest& request);
Response handleOntologyImportPost(const AppContext& app, RouteRequest& request);

// Validates and compiles without a lock, then under the writer lock: Forbidden, 409, the
// workspace, the bundle load (one transaction, rolled back whole when the client of `route` hangs
// up), the "syndic" seed when asked, the default.
Response runOntologyCompileLinkmlRequest(const AppContext& app, const RouteRequest& route,
                                         const OntologyCompileLinkmlRequest& request);
Response handleOntologyCompileLinkmlPost(const AppContext& app, RouteRequest& request);

} // namespace http_app
