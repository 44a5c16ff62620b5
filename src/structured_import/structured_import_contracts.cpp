// The mapping contract, the bounded JSON file read, and the hand-built JSON texts (escaper and
// profile document).
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "structured_import/structured_import.hpp"

#include <algorithm>
#include <charconv>

namespace structured_import {

// Turns a JSON mapping into the settings of an import and renders the profile of a CSV table as
// JSON text. A path goes through a size-limited read and the parser, and the resulting value goes
// to a function that takes only parsed JSON, so a caller already holding a value can skip the
// file. A mapping is refused only for its shape or its two ids; other absent or mistyped members
// fall back to defaults or are skipped. The profile is written straight into one string, with the
// column counts computed beforehand. No state is kept between calls.
std::string readJsonFile(const std::string& path) {
    return fd_io::readWholeFile(path, fd_io::kFileErrors, kMaxJsonFileBytes);
}

json_reader::Value readJsonValue(const std::string& path) {
    return json_reader::parse(readJsonFile(path));
}

// ---------------------------------------------------------------------------------------------
// Mapping contract

std::optional<EdgesMode::Value> EdgesMode::parse(std::string_view text) {
    // The match is exact and case-sensitive: "Merge" gives nullopt, leaving the caller to choose
    // between refusing and defaulting.
    if (text == "provided") {
        return provided;
    }
    if (text == "derived") {
        return derived;
    }
    if (text == "merge") {
        return merge;
    }
    return std::nullopt;
}

std::string_view EdgesMode::name(Value mode) {
    switch (mode) {
    case provided:
        return "provided";
    case derived:
        return "derived";
    case merge:
        // Leaves the switch so that the final return also covers a value outside the enumerators.
        break;
    }
    return "merge";
}

namespace {

// Folds an absent member and one of another kind into null, so callers cannot tell the two apart.
const json_reader::Value* stringMember(const json_reader::Value& object, std::string_view key) {
    const json_reader::Value* member = object.find(key);
    return member && member->kind == json_reader::Kind::string ? member : nullptr;
}

} // namespace

MappingContract mappingContractFromValue(const json_reader::Value& mapping) {
    using json_reader::Kind;
    // Reading an array or a scalar as a mapping without a workspace would only move the refusal
    // further away from its cause.
    if (mapping.kind != Kind::object) {
        raise(Error::InvalidMapping, "the mapping is not a JSON object");
    }
    // Looked up without the kind filter, so that an absent id and a mistyped one raise different
    // messages.
    const json_reader::Value* workspace = mapping.find("workspace_id");
    if (!workspace) {
        raise(Error::InvalidMapping, "the mapping has no workspace_id");
    }
    const json_reader::Value* ontology = mapping.find("ontology_id");
    if (!ontology) {
        // Only an absent ontology_id takes the workspace's value: a workspace_id of "a" alone
        // gives "a" for both, while an ontology_id of 5 beside it raises.
        ontology = workspace;
    }
    if (workspace->kind != Kind::string || ontology->kind != Kind::string) {
        raise(Error::InvalidMapping, "workspace_id and ontology_id must be strings");
    }
    MappingContract contract;
    contract.workspace_id = workspace->text;
    contract.ontology_id = ontology->text;
    const json_reader::Value* tag = stringMember(mapping, "source_tag");
    // The default replaces an absent or non-string tag; an empty string is kept.
    contract.source_tag = tag ? tag->text : "structured_import";

    const json_reader::Value* relations = mapping.find("contract_relations");
    if (relations && relations->kind == Kind::array) {
        for (const json_reader::Value& element : relations->items) {
            if (element.kind != Kind::object) {
                continue;
            }
            const json_reader::Value* source = stringMember(element, "source_type");
            const json_reader::Value* target = stringMember(element, "target_type");
            const json_reader::Value* label = stringMember(element, "edge_label");
            const json_reader::Value* column = stringMember(element, "source_ref_column");
            // An entry lacking any of the four strings is dropped without an error; the rest keep
            // their order, duplicates included.
            if (source && target && label && column) {
                contract.contract_relations.push_back(
                    {source->text, target->text, label->text, column->text});
            }
        }
    }
    const json_reader::Value* mode = stringMember(mapping, "edges_mode");
    // An unknown mode text ends up as merge just like an absent one, so a misspelled mode raises
    // nothing.
    contract.edges_mode =
        mode ? EdgesMode::parse(mode->text).value_or(EdgesMode::merge) : EdgesMode::merge;
    return contract;
}

MappingContract readMappingContract(const std::string& path) {
    return mappingContractFromValue(readJsonValue(path));
}

// Unlike the contract, a mapping that is no object gets the default here instead of an error, and
// the text found is returned unchecked.
std::string dataPlaneFromMappingValue(const json_reader::Value& mapping) {
    if (mapping.kind == json_reader::Kind::object) {
        if (const json_reader::Value* plane = stringMember(mapping, "data_plane")) {
            return plane->text;
        }
    }
    return "import_ready";
}

std::string readDataPlane(const std::string& path) {
    return dataPlaneFromMappingValue(readJsonValue(path));
}

// ---------------------------------------------------------------------------------------------
// Hand-built JSON

void jsonAppendEscaped(std::string& out, std::string_view text) {
    json_writer::appendEscapedContent(out, text, json_writer::ShortEscapes::TabNewlineReturn);
}

std::vector<std::int64_t> countNonEmptyColumns(const CsvTable& table) {
    // One pass over the cells: counting each column over every row cost headers times rows, however
    // short the rows.
    std::vector<std::int64_t> counts(table.headers.size(), 0);
    for (const Row& row : table.rows) {
        // Cells beyond the headers are ignored and cells a short row lacks count as empty. With
        // three headers, the rows (a, empty, c, d) and (b) give 2, 0, 1.
        const std::size_t width = std::min(row.size(), counts.size());
        for (std::size_t c = 0; c < width; ++c) {
            if (!row[c].empty()) {
                ++counts[c];
            }
        }
    }
    return counts;
}

namespace {

void appendInteger(std::string& out, std::int64_t value) {
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room and its error code needs no check. No terminator is written, hence the append up to
    // the returned end.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

} // namespace

std::string buildProfileDocument(std::string_view path, const CsvTable& table) {
    // Assembled by hand with the escapes every hand-built structured-import text uses; a path or
    // header that is not UTF-8 becomes the array of its byte values (the JSON writer's rule), so
    // the document stays JSON and keeps every byte.
    const auto appendText = [](std::string& out, std::string_view text) {
        json_writer::appendCompactText(out, text, json_writer::ShortEscapes::TabNewlineReturn);
    };
    std::string out = "{\"path\":";
    appendText(out, path);
    out += ",\"row_count\":";
    appendInteger(out, static_cast<std::int64_t>(table.rows.size()));
    out += ",\"columns\":[";
    // Holds one count per header, which lets the loop below index both by the same c.
    const std::vector<std::int64_t> non_empty = countNonEmptyColumns(table);
    for (std::size_t c = 0; c < table.headers.size(); ++c) {
        if (c > 0) {
            out += ',';
        }
        out += "{\"name\":";
        appendText(out, table.headers[c]);
        out += ",\"non_empty\":";
        appendInteger(out, non_empty[c]);
        out += '}';
    }
    // For path a.csv, the header id and two rows, one with an empty cell, the text is
    // {"path":"a.csv","row_count":2,"columns":[{"name":"id","non_empty":1}]}; without headers,
    // columns is an empty array.
    out += "]}";
    return out;
}

} // namespace structured_import
