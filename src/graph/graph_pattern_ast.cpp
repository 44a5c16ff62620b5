// The query AST handed to an outside back end. The writer lays out the structure (commas,
// colons, nesting); every string and number goes in as finished text, because the AST keeps the
// query's bytes as they are where the result documents would turn malformed UTF-8 into arrays.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "graph/graph_pattern.hpp"

#include <cmath>

namespace graph_pattern {
namespace {

// The escaped text is finished in a local string and handed over in one `raw` call, so the writer
// still counts it as one value and sets the comma before it.
void stringValue(json_writer::Writer& w, std::string_view bytes) {
    std::string text;
    writeJsonString(text, bytes);
    w.raw(text);
}

void member(json_writer::Writer& w, std::string_view key, std::string_view bytes) {
    w.key(key);
    stringValue(w, bytes);
}

} // namespace

void writeJsonString(std::string& out, std::string_view bytes) {
    out.push_back('"');
    // Appends only the content, so the quotes are pushed here, and `out` keeps whatever it held
    // before.
    json_writer::appendEscapedContent(out, bytes, json_writer::ShortEscapes::TabNewlineReturn);
    out.push_back('"');
}

std::string_view predicateOpToken(Predicate::Op op) {
    switch (op) {
    case Predicate::Op::eq:
        return "=";
    case Predicate::Op::gt:
        return ">";
    case Predicate::Op::gte:
        return ">=";
    case Predicate::Op::lt:
        return "<";
    case Predicate::Op::lte:
        return "<=";
    case Predicate::Op::in:
        return "IN";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new operator lacks its token.
    raise(Error::InvalidArguments, "unknown condition operator");
}

std::optional<std::int64_t> numberIsInteger(double value) {
    // A NaN would make all three comparisons below false and reach the cast, which is undefined
    // for it.
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    const double whole = std::round(value);
    // 2^63 itself is one past the range; every double below it converts exactly.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // The lower bound is strict because -2^63 itself fits. 2.9999999999 rounds to 3, differs by
    // 1e-10 and gives 3; 2.5 also rounds to 3 but differs by 0.5 and gives nullopt. The bridge's
    // `roundsANumber` relies on this same tolerance to refuse numbers that would change.
    if (whole < -kTwoTo63 || whole >= kTwoTo63 || std::fabs(value - whole) > 0.000000001) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(whole);
}

void writeNodePatternJson(json_writer::Writer& w, const NodePattern& node) {
    w.beginObject();
    member(w, "kind", "node");
    member(w, "var", node.variable);
    member(w, "type", node.entity_type);
    // Tests presence, not content: an empty name in the braces is still written as "name":"".
    if (node.inline_name) {
        member(w, "name", *node.inline_name);
    }
    w.endObject();
}

void writeMatchJson(json_writer::Writer& w, const Match& match) {
    w.beginArray();
    if (const auto* node = std::get_if<NodePattern>(&match)) {
        writeNodePatternJson(w, *node);
    } else {
        // An edge gives three elements in the order source, relation, target, where a lone node
        // gives one.
        const auto& edge = std::get<EdgePattern>(match);
        writeNodePatternJson(w, edge.source);
        w.beginObject();
        member(w, "kind", "edge");
        member(w, "var", edge.relation_variable);
        member(w, "type", edge.relation_type);
        member(w, "direction", "out");
        w.endObject();
        writeNodePatternJson(w, edge.target);
    }
    w.endArray();
}

void writePredicateValueJson(json_writer::Writer& w, const Predicate::Value& value) {
    // A text stays a string even when it reads as a number: the text 5 becomes "value":"5", never
    // "value_integer".
    if (const auto* text = std::get_if<std::string>(&value)) {
        member(w, "value", *text);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        w.key("value_list");
        w.beginArray();
        for (const std::string& item : *list) {
            stringValue(w, item);
        }
        w.endArray();
    } else {
        const double number = std::get<double>(value);
        // 3.0 is written as "value_integer":3 and 0.5 as "value_number":0.5. A whole number past
        // the 64-bit range, such as 1e300, also takes the second form. The value must be finite,
        // since JSON has no form for the others.
        if (const auto whole = numberIsInteger(number)) {
            w.key("value_integer");
            w.integer(*whole);
        } else {
            std::string digits;
            json_writer::appendPositionalFloat(digits, number);
            w.key("value_number");
            w.raw(digits);
        }
    }
}

void writePredicatesJson(json_writer::Writer& w, const std::vector<Predicate>& predicates) {
    w.beginArray();
    // Conditions keep the query's order, and repeated paths are not merged.
    for (const Predicate& p : predicates) {
        w.beginObject();
        member(w, "path", p.path);
        member(w, "op", predicateOpToken(p.op));
        writePredicateValueJson(w, p.value);
        w.endObject();
    }
    w.endArray();
}

void writeProjectJson(json_writer::Writer& w, const Project& project) {
    if (const auto* fields = std::get_if<FieldList>(&project)) {
        w.beginArray();
        for (const std::string& field : *fields) {
            stringValue(w, field);
        }
        w.endArray();
        // Without this return the bundle object would follow the array as a second value under the
        // same key.
        return;
    }
    w.beginObject();
    member(w, "bundle", "projection_get");
    w.endObject();
}

std::string queryToJsonAst(const Query& query) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    member(w, "workspace_id", query.workspace_id);
    w.key("match");
    writeMatchJson(w, query.match);
    w.key("where");
    writePredicatesJson(w, query.predicates);
    w.key("project");
    writeProjectJson(w, query.project);
    w.key("limit");
    w.integer(query.limit);
    // HOPS 1..1 is still written, as min 1 and max 1, so it stays distinct from a query without a
    // range.
    if (query.hops) {
        w.key("hops");
        w.beginObject();
        w.key("min");
        w.integer(query.hops->min);
        w.key("max");
        w.integer(query.hops->max);
        w.endObject();
    }
    w.endObject();
    return out;
}

std::string parseToJsonAst(std::string_view text) {
    const Query query = parse(text);
    // Must come before the writing, which checks nothing itself and would put an empty variable
    // into the document.
    validateQuery(query);
    return queryToJsonAst(query);
}

} // namespace graph_pattern
