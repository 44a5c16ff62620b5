/*
 * Converts extraction results between JSON text and a typed envelope of six row lists, and merges
 * several such results into one. Text is parsed into a Value tree, the sanitiser repairs that tree
 * in place, and the field tables then read it into typed rows under the rules in EnvelopeRules.
 * The repair has to come before the typed read, because the typed read raises on a missing
 * required field or a value of the wrong kind, while the sanitiser fills in, converts or drops
 * what it can. Merging sends each part through that path, lets later rows replace earlier ones
 * with the same external id, and writes the result with a fixed field order. The summary stands
 * apart: it counts rows in the parsed tree without repairing it, and turns a failure into zero
 * counts.
 */
#include "extraction/business_envelope.hpp"

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_fields.hpp"
#include "base/json_writer.hpp"
#include "base/text_hash.hpp"
#include "extraction/llm_lines.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <unistd.h>
#include <unordered_map>
#include <utility>

// The envelope's rows: a text or integer is required, a confidence left out is 1, and an
// optional text or JSON value left out or null is none.
namespace json_fields {

// clang-format off
QUELLFIN_JSON_RECORD(tool::BusinessEntityRow,
    req("external_id", &R::external_id),
    req("entity_type", &R::entity_type),
    req("name", &R::name),
    opt("confidence", &R::confidence),
    opt("metadata_json", &R::metadata_json));

// Both ends, the edge type and the id are required here. The sanitiser drops a relation lacking an
// end or a type, but builds a missing external_id from those three, so a model reply without
// relation ids can still be read.
QUELLFIN_JSON_RECORD(tool::BusinessRelationRow,
    req("external_id", &R::external_id),
    req("edge_type", &R::edge_type),
    req("source_external_id", &R::source_external_id),
    req("target_external_id", &R::target_external_id),
    opt("valid_from", &R::valid_from),
    opt("valid_to", &R::valid_to),
    opt("confidence", &R::confidence),
    opt("metadata_json", &R::metadata_json));

// The sanitiser can supply entity_external_id from an alias, but nothing fills in a missing term,
// and such a row is not dropped beforehand.
QUELLFIN_JSON_RECORD(tool::BusinessAliasRow,
    req("entity_external_id", &R::entity_external_id),
    req("term", &R::term),
    opt("confidence", &R::confidence));

QUELLFIN_JSON_RECORD(tool::BusinessEntityDocumentRow,
    req("entity_external_id", &R::entity_external_id),
    req("doc_id", &R::doc_id),
    opt("role", &R::role),
    opt("evidence_kind", &R::evidence_kind),
    opt("confidence", &R::confidence));

// Unlike a document row, a chunk row also requires chunk_index. The sanitiser's filter looks at
// doc_id alone, so a row with an unusable chunk_index still arrives here.
QUELLFIN_JSON_RECORD(tool::BusinessEntityChunkRow,
    req("entity_external_id", &R::entity_external_id),
    req("doc_id", &R::doc_id),
    req("chunk_index", &R::chunk_index),
    opt("role", &R::role),
    opt("evidence_kind", &R::evidence_kind),
    opt("confidence", &R::confidence));

// Everything but the relation's id is optional, and nothing here checks that value_type agrees
// with whichever value_ field is filled in.
QUELLFIN_JSON_RECORD(tool::BusinessRelationPropertyRow,
    req("relation_external_id", &R::relation_external_id),
    opt("property_key", &R::property_key),
    opt("property_name", &R::property_name),
    opt("value_type", &R::value_type),
    opt("value_text", &R::value_text),
    opt("value_number", &R::value_number),
    opt("value_integer", &R::value_integer),
    opt("value_json", &R::value_json),
    opt("ref_doc_id", &R::ref_doc_id),
    opt("currency", &R::currency));

// Every list may be left out.
QUELLFIN_JSON_RECORD(tool::BusinessExtractionEnvelope,
    opt("entities_raw", &R::entities_raw),
    opt("relations_raw", &R::relations_raw),
    opt("entity_aliases_raw", &R::entity_aliases_raw),
    opt("entity_documents_raw", &R::entity_documents_raw),
    opt("entity_chunks_raw", &R::entity_chunks_raw),
    opt("relation_properties_raw", &R::relation_properties_raw));
// clang-format on

} // namespace json_fields

namespace tool {

using json_reader::Kind;
using json_reader::Value;

// ---------------------------------------------------------------------------------------------
// Numbers

namespace {

// strtod on a checked decimal text: an overflow gives an infinity, an underflow a tiny or zero
// value, as the nearest double.
double decimalToDouble(std::string_view text) {
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

// A real written in a text: a decimal number, or "nan", "inf", "infinity" in any letter case with
// an optional sign. None when the text is neither.
std::optional<double> parseRealText(std::string_view text) {
    // The sign is stripped only to compare the words; the decimal check below gets the whole text,
    // sign included. "-Inf" gives negative infinity, while "-nan" gives the same NaN as "nan".
    std::string_view word = text;
    bool negative = false;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    if (ascii::equalsIgnoringCase(word, "nan")) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (ascii::equalsIgnoringCase(word, "inf") || ascii::equalsIgnoringCase(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (!decimal::isDecimalText(text)) {
        return std::nullopt;
    }
    return decimalToDouble(text);
}

constexpr double kInt64Limit = 9223372036854775808.0; // 2^63

// The integer value of a whole double inside the signed 64-bit range.
std::optional<std::int64_t> wholeDoubleToInt64(double value) noexcept {
    // The two bounds differ on purpose. -2^63 is a valid int64 and passes, while 2^63 is one past
    // the largest and must be refused, since casting it would be undefined. INT64_MAX itself has
    // no exact double and would round up to 2^63, so it cannot serve as the bound. The isfinite
    // test keeps NaN out, which would slip through both comparisons.
    if (!std::isfinite(value) || value < -kInt64Limit || value >= kInt64Limit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// The integer a decimal text holds: 42, 42.0 and 4.2e1 give 42; 42.5 is InvalidNumber; a value
// out of the signed 64-bit range is Overflow.
std::int64_t integerFromDecimal(std::string_view text) {
    constexpr auto kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
    // The negative side reaches one further than the positive: -9223372036854775808 is accepted,
    // 9223372036854775808 is an overflow.
    const decimal::Signed whole = decimal::wholeNumber(text, kMaxPositive, kMaxPositive + 1);
    switch (whole.problem) {
    case decimal::Problem::none:
        return whole.value();
    case decimal::Problem::invalid_character:
        raise(Error::InvalidCharacter, "not an integer");
    case decimal::Problem::fraction:
        raise(Error::InvalidNumber, "not a whole number");
    case decimal::Problem::overflow:
        break;
    }
    raise(Error::Overflow, "integer out of range");
}

// The three kinds a JSON number falls into, judged from its text.
enum class NumberKind : std::uint8_t { integer, real, number_text };

// Look at kind before the values: integer counts only for NumberKind::integer and real only for
// NumberKind::real. A real that overflowed leaves an infinity in real under number_text.
struct ClassifiedNumber {
    NumberKind kind = NumberKind::number_text;
    std::int64_t integer = 0;
    double real = 0.0;
};

// The sanitiser's non-raising view of a number. 42 is an integer; 42.0, 1e2 and -0 are reals, the
// last because an int64 would lose the sign of zero. An integer too large for int64 stays
// number_text and is not retried as a double, and so does a real such as 1e999 that overflows to
// infinity.
ClassifiedNumber classifyNumber(std::string_view lexeme) {
    ClassifiedNumber out;
    if (json_reader::writtenAsInteger(lexeme) && lexeme != "-0") {
        if (const auto integer = json_reader::integerOf(lexeme)) {
            out.integer = *integer;
            out.kind = NumberKind::integer;
        }
        return out;
    }
    out.real = decimalToDouble(lexeme);
    if (std::isfinite(out.real)) {
        out.kind = NumberKind::real;
    }
    return out;
}

std::string realLexeme(double value) {
    std::string out;
    json_writer::appendPositionalFloat(out, value);
    return out;
}

// The lexeme must already be a valid JSON number, because writeEnvelopeTree may put it into the
// output unchanged.
Value makeNumber(std::string lexeme) {
    Value v;
    v.kind = Kind::number;
    v.text = std::move(lexeme);
    return v;
}

Value makeString(std::string text) {
    Value v;
    v.kind = Kind::string;
    v.text = std::move(text);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Field rules

std::string readText(const Value& value) {
    return json_reader::asText(value);
}

// Accepts a JSON number or a string holding one, so 0.5 and "0.5" read alike. Strings may also
// spell NaN or an infinity, which JSON numbers cannot express; other kinds raise UnexpectedToken.
double readReal(const Value& value) {
    if (value.kind == Kind::number) {
        const double result = decimalToDouble(value.text);
        if (!std::isfinite(result)) {
            raise(Error::Overflow, "number too large for a double");
        }
        return result;
    }
    if (value.kind == Kind::string) {
        const auto parsed = parseRealText(value.text);
        if (!parsed) {
            raise(Error::InvalidCharacter, "not a number");
        }
        // An infinity has two sources here. The word "inf" is a value the text really states and
        // is returned; "1e999" is a decimal that overflowed in strtod and is refused, just as the
        // bare number 1e999 is above.
        if (std::isinf(*parsed) && decimal::isDecimalText(value.text)) {
            raise(Error::Overflow, "number too large for a double");
        }
        return *parsed;
    }
    raise(Error::UnexpectedToken, "expected a number");
}

// Stricter than the sanitiser: 42.5 raises InvalidNumber here, whereas coerceOptionalInteger
// truncates it to 42 beforehand for the fields it covers.
std::int64_t readInteger(const Value& value) {
    if (value.kind == Kind::number) {
        return integerFromDecimal(value.text);
    }
    if (value.kind == Kind::string) {
        if (!decimal::isDecimalText(value.text)) {
            raise(Error::InvalidCharacter, "not an integer");
        }
        return integerFromDecimal(value.text);
    }
    raise(Error::UnexpectedToken, "expected an integer");
}

// The envelope's value rules for the field-table reader: texts and numbers by the field rules
// above, JSON values copied, lists kept as they are read.
struct EnvelopeRules {
    static std::string notAnObject() { return "expected a row object"; }
    static std::string duplicate(std::string_view key) {
        return "repeated member " + std::string(key);
    }
    static std::string missing(std::string_view key) { return "missing " + std::string(key); }

    // The overload is chosen by the C++ type of the row's field, so changing a field's type in the
    // row struct also changes which JSON values it accepts.
    static void readLeaf(const Value& value, std::string& out) { out = readText(value); }
    static void readLeaf(const Value& value, double& out) { out = readReal(value); }
    static void readLeaf(const Value& value, std::int64_t& out) { out = readInteger(value); }
    static void readLeaf(const Value& value, Value& out) { out = value; }

    template <typename Row, typename Item>
    static void readList(const Value& list, std::vector<Row>& out, const Item& item) {
        // A member that is present but not an array is an error rather than an empty list. The
        // sanitiser leaves such a member alone, so this is where it is caught.
        if (list.kind != Kind::array) {
            raise(Error::UnexpectedToken, "expected a list");
        }
        out.reserve(list.items.size());
        for (const Value& row : list.items) {
            // Each row is appended first and then filled in place. If reading it raises, the
            // exception leaves the half-filled list behind, and the envelope under construction is
            // discarded with it.
            item(row, out.emplace_back());
        }
    }
};

// The sanitiser appends absent lists in this order, which is also the order the writer uses. A
// list added to the envelope needs an entry here, a field-table entry and a block in the writer.
constexpr std::array<std::string_view, 6> kListNames = {
    "entities_raw",         "relations_raw",     "entity_aliases_raw",
    "entity_documents_raw", "entity_chunks_raw", "relation_properties_raw"};

// Shared by every parse in the code below, so that strict reading, repairing and counting agree on
// which texts are well formed.
json_reader::ParseOptions envelopeParseOptions() {
    return {};
}

} // namespace

// Strict reading with no repair: a row without a required field raises instead of being dropped or
// completed. Call sanitizeBusinessExtractionEnvelopeValue on the tree first when the input comes
// straight from a model.
BusinessExtractionEnvelope readBusinessExtractionEnvelopeValue(const Value& root) {
    if (root.kind != Kind::object) {
        raise(Error::UnexpectedToken, "the envelope is not an object");
    }
    BusinessExtractionEnvelope out;
    json_fields::readRecord<EnvelopeRules>(root, out);
    return out;
}

// The strict counterpart of parseBusinessExtractionEnvelopeJson. An entity holding just an
// external_id is refused here, while the other function gives it a default type, name and
// confidence.
BusinessExtractionEnvelope readBusinessExtractionEnvelope(std::string_view text) {
    const Value root = json_reader::parse(text, envelopeParseOptions());
    return readBusinessExtractionEnvelopeValue(root);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

void writeReal(json_writer::Writer& w, double value) {
    // Every NaN is written alike: the sign of a NaN carries nothing the readers keep.
    w.floating(std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value);
}

} // namespace

// Walks the tree recursively and keeps object members in their stored order, including ones no row
// type knows. Strings, booleans and null go to json_reader::write; numbers are handled here so
// that their spelling can be normalised.
void writeEnvelopeTree(json_writer::Writer& w, const Value& value) {
    switch (value.kind) {
    case Kind::number: {
        // A real by its spelling ("2.50", "1E2", "-0") is written as the double it reads as, so
        // the model's spelling never reaches the envelope; an integer's lexeme is already its
        // decimal form, and a number too large for a double stays the text it was.
        if (!json_reader::writtenAsInteger(value.text) || value.text == "-0") {
            const double real = decimalToDouble(value.text);
            if (std::isfinite(real)) {
                writeReal(w, real);
                return;
            }
        }
        w.raw(value.text);
        return;
    }
    case Kind::array:
        w.beginArray();
        for (const Value& item : value.items) {
            writeEnvelopeTree(w, item);
        }
        w.endArray();
        return;
    case Kind::object:
        w.beginObject();
        for (const auto& [name, member] : value.members) {
            w.key(name);
            writeEnvelopeTree(w, member);
        }
        w.endObject();
        return;
    default:
        json_reader::write(w, value);
        return;
    }
}

namespace {

void writeOptionalJson(json_writer::Writer& w, const std::optional<Value>& value) {
    if (value) {
        writeEnvelopeTree(w, *value);
    } else {
        w.null();
    }
}

} // namespace

// Fields come out in a fixed order and absent optionals as explicit nulls, so rows of one list all
// carry the same keys and equal envelopes give equal text. The keys must match the names in the
// field tables above, or the text could not be read back.
std::string writeBusinessExtractionEnvelope(const BusinessExtractionEnvelope& envelope) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("entities_raw");
    w.beginArray();
    for (const BusinessEntityRow& row : envelope.entities_raw) {
        w.beginObject();
        w.key("external_id");
        w.string(row.external_id);
        w.key("entity_type");
        w.string(row.entity_type);
        w.key("name");
        w.string(row.name);
        w.key("confidence");
        writeReal(w, row.confidence);
        w.key("metadata_json");
        writeOptionalJson(w, row.metadata_json);
        w.endObject();
    }
    w.endArray();
    w.key("relations_raw");
    w.beginArray();
    for (const BusinessRelationRow& row : envelope.relations_raw) {
        w.beginObject();
        w.key("external_id");
        w.string(row.external_id);
        w.key("edge_type");
        w.string(row.edge_type);
        w.key("source_external_id");
        w.string(row.source_external_id);
        w.key("target_external_id");
        w.string(row.target_external_id);
        w.key("valid_from");
        w.optionalString(row.valid_from);
        w.key("valid_to");
        w.optionalString(row.valid_to);
        w.key("confidence");
        writeReal(w, row.confidence);
        w.key("metadata_json");
        writeOptionalJson(w, row.metadata_json);
        w.endObject();
    }
    w.endArray();
    w.key("entity_aliases_raw");
    w.beginArray();
    for (const BusinessAliasRow& row : envelope.entity_aliases_raw) {
        w.beginObject();
        w.key("entity_external_id");
        w.string(row.entity_external_id);
        w.key("term");
        w.string(row.term);
        w.key("confidence");
        writeReal(w, row.confidence);
        w.endObject();
    }
    w.endArray();
    w.key("entity_documents_raw");
    w.beginArray();
    for (const BusinessEntityDocumentRow& row : envelope.entity_documents_raw) {
        w.beginObject();
        w.key("entity_external_id");
        w.string(row.entity_external_id);
        w.key("doc_id");
        w.integer(row.doc_id);
        w.key("role");
        w.optionalString(row.role);
        w.key("evidence_kind");
        w.optionalString(row.evidence_kind);
        w.key("confidence");
        writeReal(w, row.confidence);
        w.endObject();
    }
    w.endArray();
    w.key("entity_chunks_raw");
    w.beginArray();
    for (const BusinessEntityChunkRow& row : envelope.entity_chunks_raw) {
        w.beginObject();
        w.key("entity_external_id");
        w.string(row.entity_external_id);
        w.key("doc_id");
        w.integer(row.doc_id);
        w.key("chunk_index");
        w.integer(row.chunk_index);
        w.key("role");
        w.optionalString(row.role);
        w.key("evidence_kind");
        w.optionalString(row.evidence_kind);
        w.key("confidence");
        writeReal(w, row.confidence);
        w.endObject();
    }
    w.endArray();
    w.key("relation_properties_raw");
    w.beginArray();
    for (const BusinessRelationPropertyRow& row : envelope.relation_properties_raw) {
        w.beginObject();
        w.key("relation_external_id");
        w.string(row.relation_external_id);
        w.key("property_key");
        w.optionalString(row.property_key);
        w.key("property_name");
        w.optionalString(row.property_name);
        w.key("value_type");
        w.optionalString(row.value_type);
        w.key("value_text");
        w.optionalString(row.value_text);
        w.key("value_number");
        if (row.value_number) {
            writeReal(w, *row.value_number);
        } else {
            w.null();
        }
        w.key("value_integer");
        w.optionalInteger(row.value_integer);
        w.key("value_json");
        writeOptionalJson(w, row.value_json);
        w.key("ref_doc_id");
        w.optionalInteger(row.ref_doc_id);
        w.key("currency");
        w.optionalString(row.currency);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return out;
}

// Meant for reporting, so it does not raise: text that cannot be parsed gives the same zero counts
// as an empty envelope. Rows are counted as they stand in the text, including those the sanitiser
// would drop, so the numbers can exceed what a later read returns.
BusinessExtractionSummary summarizeBusinessExtractionEnvelope(std::string_view text) noexcept {
    try {
        const Value root = json_reader::parse(text, envelopeParseOptions());
        BusinessExtractionSummary out;
        if (root.kind != Kind::object) {
            return out;
        }
        const auto count = [&root](std::string_view name) -> std::uint64_t {
            const Value* list = root.find(name);
            // An absent list and a member that is not an array both count as zero.
            return (list != nullptr && list->kind == Kind::array) ? list->items.size() : 0;
        };
        out.entities = count("entities_raw");
        out.relations = count("relations_raw");
        out.entity_documents = count("entity_documents_raw");
        return out;
    } catch (...) {
        return {};
    }
}

// Gives one line of key=value pairs, for example "entities=3 relations=2 entity_documents=0
// json_chars=120". The length comes from the caller, as the summary does not keep it.
std::string businessExtractionSummaryDetail(const BusinessExtractionSummary& summary,
                                            std::uint64_t json_chars) {
    return "entities=" + std::to_string(summary.entities) +
           " relations=" + std::to_string(summary.relations) +
           " entity_documents=" + std::to_string(summary.entity_documents) +
           " json_chars=" + std::to_string(json_chars);
}

// ---------------------------------------------------------------------------------------------
// Sanitising

namespace {

// Returns a pointer into the object's own members, the first one if a name repeats. Adding a
// member may move them all, so do not hold this pointer across setMember, copyFieldAlias or an
// emplace_back on the same object.
Value* member(Value& object, std::string_view name) {
    for (auto& [key, value] : object.members) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// Replaces the member's value in place, or adds the member after the others.
void setMember(Value& object, std::string_view name, Value value) {
    if (Value* existing = member(object, name)) {
        *existing = std::move(value);
        return;
    }
    object.members.emplace_back(std::string(name), std::move(value));
}

// Tests for emptiness only; a string of blanks passes.
bool hasNonEmptyString(Value& row, std::string_view name) {
    const Value* v = member(row, name);
    return v != nullptr && v->kind == Kind::string && !v->text.empty();
}

// Fills in a canonical field from the first alias that holds a string, in the order given; aliases
// of other kinds are skipped. A canonical member that exists, even as null, blocks the search. The
// alias stays in the row beside the new member.
void copyFieldAlias(Value& row, std::string_view canonical,
                    std::initializer_list<std::string_view> aliases) {
    if (member(row, canonical) != nullptr) {
        return;
    }
    for (const std::string_view alias : aliases) {
        const Value* v = member(row, alias);
        if (v != nullptr && v->kind == Kind::string) {
            // The text is copied before the row grows, because emplace_back may reallocate the
            // members and leave v dangling.
            Value copy = makeString(v->text);
            row.members.emplace_back(std::string(canonical), std::move(copy));
            return;
        }
    }
}

Value realValue(double value) {
    return makeNumber(realLexeme(value));
}

// Leaves the row with a finite numeric confidence: "0.8" becomes 0.8, while a missing value, null,
// "high", "inf" or 1e999 becomes 1.0. The size of the value is not limited, so 7 stays 7.
void coerceConfidence(Value& row) {
    Value* v = member(row, "confidence");
    if (v == nullptr) {
        row.members.emplace_back("confidence", realValue(1.0));
        return;
    }
    // A usable number keeps its own spelling here; writeEnvelopeTree normalises reals when the
    // tree is written.
    if (v->kind == Kind::number && classifyNumber(v->text).kind != NumberKind::number_text) {
        return;
    }
    if (v->kind == Kind::string) {
        const auto parsed = parseRealText(v->text);
        // A non-finite result counts as not parsing: no database column can hold it.
        *v = realValue(parsed && std::isfinite(*parsed) ? *parsed : 1.0);
        return;
    }
    *v = realValue(1.0);
}

// The integer a real truncates to, when it has one.
std::optional<std::int64_t> truncatedReal(double value) {
    // Rounds toward zero: 3.9 gives 3 and -3.9 gives -3. 1e19 is beyond the int64 range and gives
    // none.
    return wholeDoubleToInt64(std::trunc(value));
}

// Turns scalars into text so that a date given as a bare year survives: 2024 becomes "2024", and
// 2024.0 does too, since reals are truncated. true becomes "true". Arrays, objects and numbers
// outside int64 are replaced by a default Value. An absent member is not added.
void coerceOptionalString(Value& row, std::string_view name) {
    Value* v = member(row, name);
    if (v == nullptr || v->kind == Kind::null_value || v->kind == Kind::string) {
        return;
    }
    if (v->kind == Kind::boolean) {
        *v = makeString(v->boolean ? "true" : "false");
        return;
    }
    if (v->kind == Kind::number) {
        const ClassifiedNumber n = classifyNumber(v->text);
        if (n.kind == NumberKind::integer) {
            *v = makeString(std::to_string(n.integer));
            return;
        }
        if (n.kind == NumberKind::real) {
            if (const auto whole = truncatedReal(n.real)) {
                *v = makeString(std::to_string(*whole));
                return;
            }
        }
    }
    *v = Value{};
}

// Makes the member a plain int64 lexeme where possible: 12.9 becomes 12, 1e3 becomes 1000, -0
// becomes 0 and the string "12" becomes 12. Whatever cannot be converted, such as 1e30 or true, is
// replaced by a default Value instead of raising. Running it twice changes nothing more.
void coerceOptionalInteger(Value& row, std::string_view name) {
    Value* v = member(row, name);
    if (v == nullptr || v->kind == Kind::null_value) {
        return;
    }
    if (v->kind == Kind::number) {
        const ClassifiedNumber n = classifyNumber(v->text);
        if (n.kind == NumberKind::integer) {
            return;
        }
        if (n.kind == NumberKind::real) {
            if (const auto whole = truncatedReal(n.real)) {
                *v = makeNumber(std::to_string(*whole));
                return;
            }
        }
        *v = Value{};
        return;
    }
    if (v->kind == Kind::string) {
        const decimal::Signed parsed = decimal::parseInt64(v->text);
        *v = parsed.ok() ? makeNumber(std::to_string(parsed.value())) : Value{};
        return;
    }
    *v = Value{};
}

// Respells integers as reals, which rounds those beyond 2^53: 9007199254740993 becomes
// 9007199254740992. Strings are parsed, but "nan" and "inf" are discarded because the result must
// be finite.
void coerceOptionalFloat(Value& row, std::string_view name) {
    Value* v = member(row, name);
    if (v == nullptr || v->kind == Kind::null_value) {
        return;
    }
    if (v->kind == Kind::number) {
        const ClassifiedNumber n = classifyNumber(v->text);
        if (n.kind == NumberKind::real) {
            return;
        }
        if (n.kind == NumberKind::integer) {
            *v = realValue(static_cast<double>(n.integer));
            return;
        }
        *v = Value{};
        return;
    }
    if (v->kind == Kind::string) {
        const auto parsed = parseRealText(v->text);
        *v = (parsed && std::isfinite(*parsed)) ? realValue(*parsed) : Value{};
        return;
    }
    *v = Value{};
}

// Metadata has to be an object or null; a string, number or array is discarded rather than
// wrapped.
void coerceMetadata(Value& row) {
    Value* v = member(row, "metadata_json");
    if (v != nullptr && v->kind != Kind::null_value && v->kind != Kind::object) {
        *v = Value{};
    }
}

// Moves the last row into place i; the caller examines place i again.
void removeRow(std::vector<Value>& rows, std::size_t i) {
    // Moving the last row in avoids shifting the rest but does not keep the order: dropping a from
    // [a, b, c] leaves [c, b]. Merging settles repeated ids by position, so this is the order it
    // sees. The test prevents moving the last row onto itself.
    if (i + 1 != rows.size()) {
        rows[i] = std::move(rows.back());
    }
    rows.pop_back();
}

// Treats a missing member and one of the wrong kind alike, so callers simply skip the list.
Value* arrayMember(Value& root, std::string_view name) {
    Value* v = member(root, name);
    return (v != nullptr && v->kind == Kind::array) ? v : nullptr;
}

// Keeps object rows whose doc_id is a usable number. It must run after coerceOptionalInteger, or a
// row with the doc_id "12" would be dropped for being a string.
void filterLinkRowsMissingDocId(Value* list) {
    if (list == nullptr) {
        return;
    }
    std::vector<Value>& rows = list->items;
    // The index advances only when a row is kept, because removeRow puts an unexamined row into
    // the same place.
    for (std::size_t i = 0; i < rows.size();) {
        Value& row = rows[i];
        bool keep = row.kind == Kind::object;
        if (keep) {
            const Value* doc_id = member(row, "doc_id");
            keep = doc_id != nullptr && doc_id->kind == Kind::number &&
                   classifyNumber(doc_id->text).kind != NumberKind::number_text;
        }
        if (keep) {
            ++i;
        } else {
            removeRow(rows, i);
        }
    }
}

} // namespace

// Repairs the tree in place so that the typed read has as little as possible to refuse. It does
// not promise success: a list member that is not an array stays as it is, and alias and property
// rows lacking required fields are not removed.
void sanitizeBusinessExtractionEnvelopeValue(Value& value) {
    if (value.kind != Kind::object) {
        value = Value{};
        value.kind = Kind::object;
        return;
    }
    // Adds the missing lists before any pointer into the members is taken, since adding a member
    // can move the others.
    for (const std::string_view name : kListNames) {
        if (member(value, name) == nullptr) {
            Value empty;
            empty.kind = Kind::array;
            value.members.emplace_back(std::string(name), std::move(empty));
        }
    }
    if (Value* list = arrayMember(value, "entities_raw")) {
        std::vector<Value>& rows = list->items;
        for (std::size_t i = 0; i < rows.size();) {
            Value& row = rows[i];
            // Without an id an entity cannot be referred to by relations or links, and no other
            // field can stand in for it, so the row goes. After removeRow the reference row must
            // not be used; the loop fetches the place anew.
            if (row.kind != Kind::object || !hasNonEmptyString(row, "external_id")) {
                removeRow(rows, i);
                continue;
            }
            copyFieldAlias(row, "entity_type", {"type", "kind"});
            if (!hasNonEmptyString(row, "entity_type")) {
                setMember(row, "entity_type", makeString("entity"));
            }
            if (!hasNonEmptyString(row, "name")) {
                // The lookup cannot be null here, because rows without a non-empty external_id
                // were dropped above. An entity with the id "acme" and no name is thus named
                // "acme".
                setMember(row, "name", makeString(member(row, "external_id")->text));
            }
            coerceConfidence(row);
            coerceMetadata(row);
            ++i;
        }
    }
    if (Value* list = arrayMember(value, "relations_raw")) {
        std::vector<Value>& rows = list->items;
        for (std::size_t i = 0; i < rows.size();) {
            Value& row = rows[i];
            if (row.kind != Kind::object) {
                removeRow(rows, i);
                continue;
            }
            // Aliases are resolved before the check below, so a relation written with "from", "to"
            // and "type" is completed rather than dropped.
            copyFieldAlias(row, "source_external_id",
                           {"source_entity_id", "source_id", "from_external_id", "from"});
            copyFieldAlias(row, "target_external_id",
                           {"target_entity_id", "target_id", "to_external_id", "to"});
            copyFieldAlias(row, "edge_type", {"relation_type", "type"});
            if (!hasNonEmptyString(row, "source_external_id") ||
                !hasNonEmptyString(row, "target_external_id") ||
                !hasNonEmptyString(row, "edge_type")) {
                removeRow(rows, i);
                continue;
            }
            if (!hasNonEmptyString(row, "external_id")) {
                // Builds a repeatable id from the content: type "owns" from "acme" to "bolt" gives
                // "owns:acme->bolt". Two relations without ids that share type and ends therefore
                // get the same id, and merging keeps just the later one, even if their dates
                // differ. The three lookups are non-null thanks to the check above.
                std::string id = member(row, "edge_type")->text + ":" +
                                 member(row, "source_external_id")->text + "->" +
                                 member(row, "target_external_id")->text;
                setMember(row, "external_id", makeString(std::move(id)));
            }
            coerceConfidence(row);
            coerceOptionalString(row, "valid_from");
            coerceOptionalString(row, "valid_to");
            coerceMetadata(row);
            ++i;
        }
    }
    if (Value* list = arrayMember(value, "entity_aliases_raw")) {
        // No row is dropped from this list; one without a term, or one that is not an object, is
        // left for the typed read to judge.
        for (Value& row : list->items) {
            if (row.kind == Kind::object) {
                copyFieldAlias(row, "entity_external_id", {"entity_id", "external_id"});
            }
        }
    }
    if (Value* list = arrayMember(value, "entity_documents_raw")) {
        for (Value& row : list->items) {
            if (row.kind == Kind::object) {
                copyFieldAlias(row, "entity_external_id", {"entity_id", "external_id"});
                coerceOptionalInteger(row, "doc_id");
            }
        }
        filterLinkRowsMissingDocId(list);
    }
    if (Value* list = arrayMember(value, "entity_chunks_raw")) {
        for (Value& row : list->items) {
            if (row.kind == Kind::object) {
                copyFieldAlias(row, "entity_external_id", {"entity_id", "external_id"});
                coerceOptionalInteger(row, "doc_id");
                // Coerced but not used for filtering, so a chunk row whose index is unusable
                // remains in the list.
                coerceOptionalInteger(row, "chunk_index");
            }
        }
        filterLinkRowsMissingDocId(list);
    }
    if (Value* list = arrayMember(value, "relation_properties_raw")) {
        for (Value& row : list->items) {
            if (row.kind == Kind::object) {
                coerceOptionalInteger(row, "value_integer");
                coerceOptionalInteger(row, "ref_doc_id");
                coerceOptionalFloat(row, "value_number");
            }
        }
    }
    for (const std::string_view name : {"entity_documents_raw", "entity_chunks_raw"}) {
        if (Value* list = arrayMember(value, name)) {
            for (Value& row : list->items) {
                if (row.kind == Kind::object) {
                    coerceOptionalInteger(row, "doc_id");
                    coerceOptionalInteger(row, "chunk_index");
                }
            }
        }
    }
}

// Returns the repaired tree as text without passing it through the typed rows, so members unknown
// to the envelope survive and the result is not proof that the typed read will succeed. Malformed
// JSON raises from the parse.
std::string sanitizeBusinessExtractionJson(std::string_view text) {
    Value root = json_reader::parse(text, envelopeParseOptions());
    sanitizeBusinessExtractionEnvelopeValue(root);
    std::string out;
    json_writer::Writer w(out);
    writeEnvelopeTree(w, root);
    return out;
}

// The lenient entry, which merging uses for each part: parse, repair, then read strictly. It can
// still raise, either for malformed JSON or for rows the repair could not complete.
BusinessExtractionEnvelope parseBusinessExtractionEnvelopeJson(std::string_view text) {
    Value root = json_reader::parse(text, envelopeParseOptions());
    sanitizeBusinessExtractionEnvelopeValue(root);
    return readBusinessExtractionEnvelopeValue(root);
}

// ---------------------------------------------------------------------------------------------
// Merging

namespace {

// Writes `bytes` into a new file named from `path_template` (its "XXXXXX" before ".json" made
// unique). The file is created exclusively with mode 0600, so a planted link or file of that
// name is never followed or reused, and a document excerpt is readable by its owner only.
// Returns the path of the file written, or none when it could not be created or written.
std::optional<std::string> writeDumpFile(std::string path_template, std::string_view bytes) {
    // mkstemps expects the six X directly before a suffix of this length and fails otherwise, so
    // this count has to change together with the extension in the caller's template.
    constexpr int kSuffixLength = 5; // ".json"
    // mkstemps writes the chosen name into the buffer it is given. The template is taken by value
    // for that reason: the local copy becomes the real path, and the caller's string is untouched.
    const int fd = ::mkstemps(path_template.data(), kSuffixLength);
    if (fd < 0) {
        return std::nullopt;
    }
    // The result is checked after the close, so the descriptor is released whether or not the
    // write succeeded.
    const int err = fd_io::writeAll(fd, bytes);
    ::close(fd);
    if (err != 0) {
        return std::nullopt;
    }
    return path_template;
}

} // namespace

// All parts are read before any merging starts, so one unreadable part fails the whole call and no
// partial result is returned. With no parts at all, the result is an envelope of six empty lists.
std::string mergeBusinessExtractionEnvelopes(std::span<const std::string> parts,
                                             const BusinessMergeDiagnostics& diagnostics) {
    std::vector<BusinessExtractionEnvelope> read;
    read.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Error error = Error::OutOfMemory;
        try {
            read.push_back(parseBusinessExtractionEnvelopeJson(parts[i]));
            // Only a failed part gets past this point; the code after the handlers is the failure
            // path.
            continue;
        } catch (const Failure& failure) {
            error = failure.code();
        } catch (const std::bad_alloc&) {
            error = Error::OutOfMemory;
        }
        // Saves the raw part, not the repaired one, so the text that failed can be inspected. If
        // the dump cannot be written, path keeps the template with its literal XXXXXX, and the
        // merge still reports the failure and raises.
        std::string path = diagnostics.dump_dir + "/loomcore-merge-fail-batch" + std::to_string(i) +
                           "-XXXXXX.json";
        if (auto written = writeDumpFile(path, parts[i])) {
            path = std::move(*written);
        }
        const std::string detail = "merge_parse_failed err=" + std::string(errorName(error)) +
                                   " json_chars=" + std::to_string(parts[i].size()) +
                                   " dump=" + path;
        writeBusinessExtractProgress("merge_parse_failed", static_cast<std::uint32_t>(i),
                                     static_cast<std::uint32_t>(parts.size()), 0, "", 0, detail,
                                     diagnostics.progress_fd);
        // The original error code is kept and the message adds the part's position, counted from
        // zero.
        raise(error, "batch " + std::to_string(i) + " of the merge cannot be read");
    }

    BusinessExtractionEnvelope merged;
    // External ids are the extractor's text: keyed hash. The order comes from the vectors below.
    std::unordered_map<std::string_view, std::size_t, text_hash::Hash> entity_at;
    std::unordered_map<std::string_view, std::size_t, text_hash::Hash> relation_at;
    // The keys point into the read parts, which outlive the tables; the rows are copied into the
    // merged envelope only once all are placed.
    std::vector<const BusinessEntityRow*> entities;
    std::vector<const BusinessRelationRow*> relations;
    for (const BusinessExtractionEnvelope& part : read) {
        for (const BusinessEntityRow& row : part.entities_raw) {
            // The size before the push is the index the new row will get. When the id is already
            // known, try_emplace changes nothing and it gives the index stored earlier.
            const auto [it, inserted] = entity_at.try_emplace(row.external_id, entities.size());
            if (inserted) {
                entities.push_back(&row);
            } else {
                // The later row takes over the earlier one's place as a whole; fields are not
                // combined. Parts [A, B] and [A2, C], where A and A2 share an id, give [A2, B, C],
                // so a null in A2 hides a value that A had.
                entities[it->second] = &row;
            }
        }
        for (const BusinessRelationRow& row : part.relations_raw) {
            const auto [it, inserted] = relation_at.try_emplace(row.external_id, relations.size());
            if (inserted) {
                relations.push_back(&row);
            } else {
                // Relations follow the same rule, including those whose ids the sanitiser built
                // from type and ends.
                relations[it->second] = &row;
            }
        }
        // The four remaining lists are simply joined in part order. They are not checked for
        // repeats, so a link found in two parts appears twice.
        merged.entity_aliases_raw.insert(merged.entity_aliases_raw.end(),
                                         part.entity_aliases_raw.begin(),
                                         part.entity_aliases_raw.end());
        merged.entity_documents_raw.insert(merged.entity_documents_raw.end(),
                                           part.entity_documents_raw.begin(),
                                           part.entity_documents_raw.end());
        merged.entity_chunks_raw.insert(merged.entity_chunks_raw.end(),
                                        part.entity_chunks_raw.begin(),
                                        part.entity_chunks_raw.end());
        merged.relation_properties_raw.insert(merged.relation_properties_raw.end(),
                                              part.relation_properties_raw.begin(),
                                              part.relation_properties_raw.end());
    }
    merged.entities_raw.reserve(entities.size());
    for (const BusinessEntityRow* row : entities) {
        merged.entities_raw.push_back(*row);
    }
    merged.relations_raw.reserve(relations.size());
    for (const BusinessRelationRow* row : relations) {
        merged.relations_raw.push_back(*row);
    }
    return writeBusinessExtractionEnvelope(merged);
}

} // namespace tool
