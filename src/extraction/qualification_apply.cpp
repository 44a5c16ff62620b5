/*
 * Turns the JSON text of an envelope into rows, checks each row against the allowed facets and the
 * stored documents and chunks, and upserts the accepted ones inside one transaction.
 * applyQualificationEnvelope drives this: it parses the whole text first, then for each row
 * normalizes the facet, tests it, checks the target and the ontology, and writes. A raise in any
 * of these steps leaves before the commit. The same row writer serves the plain JSON output and
 * the failure line, so both show a row alike.
 */
#include "extraction/qualification_apply.hpp"

#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "extraction/qualification_normalize.hpp"
#include "store/collections_sqlite.hpp"

#include <cmath>
#include <limits>

namespace qualification_apply {
namespace {

// Reads the member 64 bits wide and narrows it only after the range test, so 4294967295 passes
// while 4294967296 raises Overflow, with the key as its message, instead of wrapping to 0.
std::optional<std::uint32_t> optionalUint32(json_reader::ObjectReader& reader,
                                            std::string_view key) {
    const std::optional<std::uint64_t> value = reader.optionalUint64(key);
    if (value && *value > std::numeric_limits<std::uint32_t>::max()) {
        raise(Error::Overflow, std::string(key));
    }
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

// A weight given as a number, or as a string that holds exactly one JSON number. Whatever strtod
// would also take ("nan", "inf", "0x7") is refused, and so is a value too large for a double.
double readWeight(const json_reader::Value& value) {
    double weight = 0.0;
    if (value.kind == json_reader::Kind::string) {
        const std::string& text = value.text;
        // JSON allows blanks around a value, so the parse below could accept " 0.5"; text with a
        // blank, tab, CR or LF anywhere is refused first.
        if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) {
            raise(Error::InvalidNumber, "weight");
        }
        json_reader::Value number;
        try {
            number = json_reader::parse(text);
        } catch (const Failure&) {
            // The parser's own failure is replaced, so a malformed weight string reports
            // InvalidNumber whatever was wrong with its text.
            raise(Error::InvalidNumber, "weight");
        }
        // Text such as "true" or "[1]" is valid JSON and gets through the parse, so the kind has
        // to be tested as well.
        if (number.kind != json_reader::Kind::number) {
            raise(Error::InvalidNumber, "weight");
        }
        weight = json_reader::asDouble(number);
    } else {
        weight = json_reader::asDouble(value);
    }
    // Stands after both branches so that the number form and the string form obey the same rule.
    if (!std::isfinite(weight)) {
        raise(Error::InvalidNumber, "weight");
    }
    return weight;
}

QualificationAssignmentRow readAssignment(const json_reader::Value& object) {
    json_reader::ObjectReader reader(
        object, json_reader::ObjectReaderOptions{.ignore_unknown = true,
                                                 .integers_from_strings = true,
                                                 .whole_numbers_as_integers = false});
    QualificationAssignmentRow row;
    // Without this member the row keeps its default kind, "doc"; the text itself is not judged
    // until the envelope is applied.
    if (auto kind = reader.optionalText("target_kind")) {
        row.target_kind = std::move(*kind);
    }
    row.doc_id = reader.uint64("doc_id");
    row.chunk_index = optionalUint32(reader, "chunk_index");
    row.ontology_id = reader.optionalText("ontology_id");
    row.namespace_ = reader.text("namespace");
    row.dimension = reader.text("dimension");
    row.value = reader.text("value");
    row.value_id = optionalUint32(reader, "value_id");
    // An absent or null weight leaves the row's default of 1.0 and never reaches readWeight.
    if (const json_reader::Value* weight = reader.optionalValue("weight");
        weight != nullptr && !weight->isNull()) {
        row.weight = readWeight(*weight);
    }
    row.source = reader.optionalText("source");
    reader.finish();
    return row;
}

void writeAssignment(json_writer::Writer& w, const QualificationAssignmentRow& row) {
    w.beginObject();
    w.key("target_kind");
    w.string(row.target_kind);
    w.key("doc_id");
    w.integer(row.doc_id);
    w.key("chunk_index");
    row.chunk_index ? w.integer(*row.chunk_index) : w.null();
    w.key("ontology_id");
    row.ontology_id ? w.string(*row.ontology_id) : w.null();
    w.key("namespace");
    w.string(row.namespace_);
    w.key("dimension");
    w.string(row.dimension);
    w.key("value");
    w.string(row.value);
    w.key("value_id");
    row.value_id ? w.integer(*row.value_id) : w.null();
    w.key("weight");
    w.floating(row.weight);
    w.key("source");
    row.source ? w.string(*row.source) : w.null();
    w.endObject();
}

} // namespace

QualificationEnvelope readQualificationEnvelope(std::string_view json) {
    const json_reader::Value root = json_reader::parse(json);
    if (root.kind != json_reader::Kind::object) {
        raise(Error::UnexpectedToken, "qualification envelope is not an object");
    }
    QualificationEnvelope envelope;
    const json_reader::Value* assignments = root.find("assignments");
    if (assignments == nullptr) {
        // An object without the member counts as an envelope with no assignments; applying it
        // accepts 0 rows.
        return envelope;
    }
    if (assignments->kind != json_reader::Kind::array) {
        raise(Error::UnexpectedToken, "assignments is not an array");
    }
    envelope.assignments.reserve(assignments->items.size());
    for (const json_reader::Value& item : assignments->items) {
        envelope.assignments.push_back(readAssignment(item));
    }
    return envelope;
}

std::string assignmentJson(const QualificationAssignmentRow& row) {
    std::string out;
    json_writer::Writer w(out);
    writeAssignment(w, row);
    return out;
}

std::string envelopeJson(const QualificationEnvelope& envelope) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("assignments");
    w.beginArray();
    for (const QualificationAssignmentRow& row : envelope.assignments) {
        writeAssignment(w, row);
    }
    w.endArray();
    w.endObject();
    return out;
}

bool documentOrChunkExists(const facet_sqlite::Database& db, std::string_view workspace_id,
                           std::string_view collection_id, bool chunk, std::uint64_t doc_id,
                           std::uint32_t chunk_index) {
    // The flag selects the statement and, with it, the number of parameters: the document query
    // ends at ?3, so the fourth bind below must stay tied to the same flag.
    facet_sqlite::Statement statement(db, chunk ? sql::kChunkExists : sql::kDocumentExists);
    statement.bindText(1, workspace_id).bindText(2, collection_id).bindUint64(3, doc_id);
    if (chunk) {
        statement.bindInt64(4, chunk_index);
    }
    // COUNT(*) without GROUP BY yields one row even when nothing matches, so a missing row is a
    // failed step and not a missing target; a missing target shows as a count of 0.
    if (!statement.step()) {
        raise(Error::StepFailed, "existence count returned no row");
    }
    return statement.columnInt64(0) > 0;
}

// The envelope goes in as a JSON string holding its original text, not as a nested object, while
// the row is written as an object of its own.
std::string qualificationApplyFailureJson(const QualificationApplyFailure& failure) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("reason");
    w.string(failure.reason);
    w.key("assignment_index");
    w.integer(failure.assignment_index);
    w.key("allowed_facets");
    w.string(failure.allowed_facets);
    w.key("row");
    writeAssignment(w, failure.row);
    w.key("envelope_json");
    w.string(failure.envelope_json);
    w.endObject();
    return out;
}

void writeQualificationApplyFailure(const QualificationApplyFailure& failure) {
    std::string line = "QUALIFICATION_APPLY_FAILURE_JSON=";
    line.append(qualificationApplyFailureJson(failure)).push_back('\n');
    if (fd_io::writeAll(2, line) != 0) {
        raise(Error::WriteFailed, "qualification apply failure line");
    }
}

std::uint64_t applyQualificationEnvelope(const facet_sqlite::Database& db,
                                         const ApplyQualificationOptions& options) {
    const QualificationEnvelope envelope = readQualificationEnvelope(options.json);
    facet_sqlite::Transaction transaction(db);
    std::uint64_t accepted = 0;
    for (std::size_t i = 0; i < envelope.assignments.size(); ++i) {
        const QualificationAssignmentRow& row = envelope.assignments[i];
        // The result holds views into the row and the filter text. Both outlive the loop body, so
        // the names are still valid when they reach the upsert.
        const qualification_normalize::QualificationFacetRow facet =
            qualification_normalize::normalizeQualificationFacet(row.namespace_, row.dimension,
                                                                 options.facet_filter);
        // The test uses the normalized names: "ws::default" with "topic.color" is looked up as
        // "topic.color". The filter is passed as a plain view, so the list counts as present and
        // an empty one refuses each assignment.
        if (!qualification_normalize::facetCsvContains(options.facet_filter, facet.namespace_,
                                                       facet.dimension)) {
            // The initializers follow the field order of QualificationApplyFailure. The row is
            // reported as it was read, before normalization, with its position counted from 0.
            writeQualificationApplyFailure({"facet_not_allowed", i,
                                            std::string(options.facet_filter), row,
                                            std::string(options.json)});
            raise(Error::InvalidArguments, "facet not allowed");
        }
        const bool chunk = row.target_kind == "chunk";
        if (!chunk && row.target_kind != "doc") {
            raise(Error::InvalidArguments, "target_kind must be doc or chunk");
        }
        if (chunk && !row.chunk_index) {
            raise(Error::InvalidArguments, "chunk assignment without chunk_index");
        }
        // Dereferencing chunk_index relies on the test just above; for a document the 0 only fills
        // the parameter and is not bound.
        if (!documentOrChunkExists(db, options.workspace_id, options.collection_id, chunk,
                                   row.doc_id, chunk ? *row.chunk_index : 0)) {
            raise(Error::InvalidArguments, "assignment target not in the collection");
        }
        // The row is this workspace's, but naming another workspace's taxonomy would tie it to
        // that workspace: its backup could no longer be loaded anywhere.
        const std::string_view ontology_id =
            row.ontology_id ? std::string_view(*row.ontology_id) : options.ontology_id;
        collections_sqlite::refuseOntologyOfAnotherWorkspace(db, ontology_id, options.workspace_id);
        // A dry run skips the upsert alone, so it raises the same check failures and counts the
        // same rows.
        if (!options.dry_run) {
            collections_sqlite::FacetAssignmentRawSpec spec;
            spec.workspace_id = options.workspace_id;
            spec.collection_id = options.collection_id;
            spec.target_kind =
                chunk ? collections_sqlite::TargetKind::chunk : collections_sqlite::TargetKind::doc;
            spec.doc_id = row.doc_id;
            // A document assignment that carries a chunk_index all the same is stored without it.
            spec.chunk_index = chunk ? row.chunk_index : std::nullopt;
            spec.ontology_id = ontology_id;
            spec.namespace_ = facet.namespace_;
            spec.dimension = facet.dimension;
            spec.value = row.value;
            spec.value_id = row.value_id;
            spec.weight = row.weight;
            spec.source = row.source ? std::string_view(*row.source) : options.source;
            collections_sqlite::upsertFacetAssignmentRaw(db, spec);
        }
        ++accepted;
    }
    // Reached only when no assignment raised; after a dry run it closes a transaction in which
    // this function wrote nothing.
    transaction.commit();
    return accepted;
}

} // namespace qualification_apply
