// libFuzzer target for the graph pattern language: parser, validation and the SQLite plans.
// Built by the "fuzz" preset (clang). Seed it with the query texts beside the fixtures:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && cp tests/fixtures/graph_pattern_seeds/* corpus/
//   build/fuzz/tests/fuzz/graph_pattern_fuzz -max_total_time=300 corpus
//
// Besides memory and undefined-behaviour faults it checks that:
// - parsing and validation fail only with the system's own error (a `Failure`);
// - every query that validates runs on an in-memory database holding the schema and no rows and
//   answers a document or UnsupportedQuery, never PrepareFailed or BindFailed: either would
//   mean that request text reached a statement's text, or that the text and its parameter
//   numbers disagree;
// - for input that is valid UTF-8 the document parses as JSON;
// - every query that validates also gets its AST (the document an outside back end receives),
//   and for valid UTF-8 input that AST parses as JSON and gives back each of the query's texts
//   byte for byte, in the places and the order the query holds them.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_pattern.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

[[noreturn]] void fault(const char* what, Error code) {
    std::fprintf(stderr, "graph_pattern_fuzz: %s: %s\n", what,
                 std::string(errorName(code)).c_str());
    std::abort();
}

const facet_sqlite::Database& emptyStore() {
    static const facet_sqlite::Database db = [] {
        facet_sqlite::Database opened = facet_sqlite::Database::openInMemory();
        opened.applyStandaloneSchema();
        return opened;
    }();
    return db;
}

[[noreturn]] void astFault(const char* what) {
    std::fprintf(stderr, "graph_pattern_fuzz: AST: %s\n", what);
    std::abort();
}

const json_reader::Value& member(const json_reader::Value& object, std::string_view key) {
    const json_reader::Value* found = object.find(key);
    if (found == nullptr) {
        astFault("a member is missing");
    }
    return *found;
}

void expectText(const json_reader::Value& value, std::string_view expected) {
    if (value.kind != json_reader::Kind::string || value.text != expected) {
        astFault("a text did not come back byte for byte");
    }
}

void expectNode(const json_reader::Value& object, const graph_pattern::NodePattern& node) {
    expectText(member(object, "var"), node.variable);
    expectText(member(object, "type"), node.entity_type);
    const json_reader::Value* name = object.find("name");
    if (node.inline_name.has_value() != (name != nullptr)) {
        astFault("the name member does not match the pattern");
    }
    if (name != nullptr) {
        expectText(*name, *node.inline_name);
    }
}

// The AST read back through the strict reader holds every text of the query unchanged.
void checkAst(const graph_pattern::Query& query, const std::string& ast) {
    json_reader::Value root;
    try {
        root = json_reader::parse(ast);
    } catch (const Failure& failure) {
        fault("the AST is not JSON", failure.code());
    }
    expectText(member(root, "workspace_id"), query.workspace_id);
    const auto& match = member(root, "match").items;
    if (const auto* node = std::get_if<graph_pattern::NodePattern>(&query.match)) {
        if (match.size() != 1) {
            astFault("a node match is not one object");
        }
        expectNode(match[0], *node);
    } else {
        const auto& edge = std::get<graph_pattern::EdgePattern>(query.match);
        if (match.size() != 3) {
            astFault("an edge match is not three objects");
        }
        expectNode(match[0], edge.source);
        expectText(member(match[1], "var"), edge.relation_variable);
        expectText(member(match[1], "type"), edge.relation_type);
        expectNode(match[2], edge.target);
    }
    const auto& where = member(root, "where").items;
    if (where.size() != query.predicates.size()) {
        astFault("the conditions were not all written");
    }
    for (std::size_t i = 0; i < where.size(); ++i) {
        const graph_pattern::Predicate& p = query.predicates[i];
        expectText(member(where[i], "path"), p.path);
        if (const auto* text = std::get_if<std::string>(&p.value)) {
            expectText(member(where[i], "value"), *text);
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&p.value)) {
            const auto& items = member(where[i], "value_list").items;
            if (items.size() != list->size()) {
                astFault("a list lost members");
            }
            for (std::size_t j = 0; j < items.size(); ++j) {
                expectText(items[j], (*list)[j]);
            }
        }
    }
    if (const auto* fields = std::get_if<graph_pattern::FieldList>(&query.project)) {
        const auto& items = member(root, "project").items;
        if (items.size() != fields->size()) {
            astFault("the projection lost fields");
        }
        for (std::size_t j = 0; j < items.size(); ++j) {
            expectText(items[j], (*fields)[j]);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    graph_pattern::Query query;
    try {
        query = graph_pattern::parse(text);
        graph_pattern::validateQuery(query);
    } catch (const Failure&) {
        return 0;
    }
    std::string ast;
    try {
        ast = graph_pattern::queryToJsonAst(query);
    } catch (const Failure& failure) {
        fault("a validated query has no AST", failure.code());
    }
    if (json_writer::isWellFormedUtf8(text)) {
        checkAst(query, ast);
    }
    std::string document;
    try {
        document = graph_pattern::executeQuery(emptyStore(), query);
    } catch (const Failure& failure) {
        if (failure.code() == Error::UnsupportedQuery) {
            return 0;
        }
        fault("a validated query failed", failure.code());
    }
    if (json_writer::isWellFormedUtf8(text)) {
        try {
            json_reader::parse(document, {.allow_duplicate_members = true});
        } catch (const Failure& failure) {
            fault("the document is not JSON", failure.code());
        }
    }
    return 0;
}
