// The parser and the validation of the pattern language. Parsing only checks shapes, operators
// and numbers; whether names make sense is validation's call.
#include "graph/graph_pattern.hpp"

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/errors.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace graph_pattern {
namespace {

// Queries are split at LF alone, so a line that ended in CR LF still carries its CR; trimming
// whole lines with this set removes it. Parts are cut from lines already trimmed, hence the
// shorter set below.
constexpr std::string_view kLineBlanks = " \t\r";
constexpr std::string_view kPartBlanks = " \t";

std::string_view trimPart(std::string_view text) {
    return ascii::trim(text, kPartBlanks);
}

// Plain decimal digits only: no sign, no underscores, no blanks; nullopt also on overflow.
std::optional<std::uint64_t> decimalDigits(std::string_view text) {
    // The digit reader also takes '_' between digits ("1_000"), a grouping patterns do not know.
    if (!decimal::isPlainDigits(text)) {
        return std::nullopt;
    }
    const decimal::Unsigned parsed = decimal::parseDigits(text);
    if (!parsed.ok()) {
        return std::nullopt;
    }
    return parsed.value;
}

// The ordinary decimal form only (sign, digits, fraction, exponent), and only a finite value:
// "inf", "nan", hex floats and "1e999" stay texts, so no query ever holds a non-finite number.
std::optional<double> decimalNumber(std::string_view text) {
    if (!decimal::isDecimalText(text)) {
        return std::nullopt;
    }
    // strtod needs a terminating NUL, and the view may end in the middle of the query text, so the
    // bytes are copied first.
    const std::string copy(text);
    const double value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Returns at least one piece, and keeps empty ones: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece. The pieces are views into the given text. The separator must not be
// empty, since the search would then never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// Quotes removed when the trimmed text is at least two bytes between single quotes; no escapes.
std::string parseScalarText(std::string_view text) {
    const std::string_view trimmed = trimPart(text);
    // "'Ada'" gives Ada and "''" gives an empty text; the size test keeps a lone quote from
    // counting as both the opening and the closing one.
    if (trimmed.size() >= 2 && trimmed.front() == '\'' && trimmed.back() == '\'') {
        return std::string(trimmed.substr(1, trimmed.size() - 2));
    }
    return std::string(trimmed);
}

// The first matching entry wins and other properties are passed over without an error, so "age: 3,
// name: 'Ada'" gives Ada. A list with no such entry leaves the name unset.
std::optional<std::string> parseInlineName(std::string_view properties) {
    for (const std::string_view raw : split(properties, ",")) {
        const std::string_view entry = trimPart(raw);
        // The key is recognised by its first four letters: "names" and "name_x" count too.
        if (entry.size() < 4 || !entry.starts_with("name")) {
            continue;
        }
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos) {
            raise(Error::InvalidMatch, "name entry without ':'");
        }
        return parseScalarText(entry.substr(colon + 1));
    }
    return std::nullopt;
}

// "(p:Person {name: 'Ada'})" gives the variable "p", the type "Person" and the inline name Ada. An
// empty variable, as in "(:Person)", is accepted here and refused later by validateIdentifier.
NodePattern parseNodePattern(std::string_view text) {
    const std::string_view trimmed = trimPart(text);
    if (trimmed.size() < 3 || trimmed.front() != '(' || trimmed.back() != ')') {
        raise(Error::InvalidMatch, "node pattern not in parentheses");
    }
    const std::string_view inner = trimPart(trimmed.substr(1, trimmed.size() - 2));
    // The first colon is the one that ends the variable; later ones can belong to the property
    // list.
    const auto colon = inner.find(':');
    if (colon == std::string_view::npos) {
        raise(Error::InvalidMatch, "node pattern without ':'");
    }
    NodePattern node;
    node.variable = std::string(trimPart(inner.substr(0, colon)));
    const std::string_view rest = trimPart(inner.substr(colon + 1));
    const auto open = rest.find('{');
    if (open == std::string_view::npos) {
        node.entity_type = std::string(rest);
        return node;
    }
    // Sought from the end, so that a brace inside a property value does not close the list early.
    const auto close = rest.rfind('}');
    // A "}" only before the "{" is no property list read backwards.
    if (close == std::string_view::npos || close < open) {
        raise(Error::InvalidMatch, "node properties without '}'");
    }
    node.entity_type = std::string(trimPart(rest.substr(0, open)));
    node.inline_name = parseInlineName(rest.substr(open + 1, close - open - 1));
    return node;
}

// The presence of "]->" decides between an edge and a single node.
// "(a:Person)-[r:KNOWS]->(b:City)" is cut at the first ")" into the source and
// "-[r:KNOWS]->(b:City)"; the arrow is then found at offset 9 of that remainder, the relation is
// the 7 bytes from offset 2, and the target starts at offset 12.
Match parseMatch(std::string_view text) {
    constexpr std::string_view kArrow = "]->";
    if (text.find(kArrow) == std::string_view::npos) {
        return parseNodePattern(text);
    }
    const auto source_end = text.find(')');
    if (source_end == std::string_view::npos) {
        raise(Error::InvalidMatch, "edge pattern without a source node");
    }
    EdgePattern edge;
    edge.source = parseNodePattern(text.substr(0, source_end + 1));
    const std::string_view after = text.substr(source_end + 1);
    // The "-[" has to follow the source's parenthesis directly; even a blank between them is
    // refused.
    if (!after.starts_with("-[")) {
        raise(Error::InvalidMatch, "edge pattern without '-[' after the source");
    }
    // The arrow seen at the start may lie inside the source node, so it is sought again, this time
    // behind the "-[".
    const auto arrow = after.find(kArrow, 2);
    if (arrow == std::string_view::npos) {
        raise(Error::InvalidMatch, "edge pattern without ']->' after '-['");
    }
    const std::string_view relation = after.substr(2, arrow - 2);
    const auto colon = relation.find(':');
    if (colon == std::string_view::npos) {
        raise(Error::InvalidMatch, "relation without ':'");
    }
    edge.relation_variable = std::string(trimPart(relation.substr(0, colon)));
    edge.relation_type = std::string(trimPart(relation.substr(colon + 1)));
    edge.target = parseNodePattern(trimPart(after.substr(arrow + kArrow.size())));
    return edge;
}

// Members stay texts even when they look like numbers: "(1, 'two')" gives "1" and "two". "()"
// gives one empty member, because the split returns a piece for empty text too.
std::vector<std::string> parseTextList(std::string_view text) {
    const std::string_view trimmed = trimPart(text);
    if (trimmed.size() < 2 || trimmed.front() != '(' || trimmed.back() != ')') {
        raise(Error::InvalidPredicate, "IN list not in parentheses");
    }
    std::vector<std::string> members;
    for (const std::string_view member : split(trimmed.substr(1, trimmed.size() - 2), ",")) {
        members.push_back(parseScalarText(member));
    }
    return members;
}

Predicate::Value parseScalarValue(std::string_view text) {
    // The quote is tested before the number, so '42' stays a text while 42 becomes a double; an
    // unquoted word such as Ada falls through to a text. The test looks at the first byte, so the
    // caller has to trim beforehand.
    if (!text.empty() && text.front() == '\'') {
        return parseScalarText(text);
    }
    if (const auto number = decimalNumber(text)) {
        return *number;
    }
    return std::string(text);
}

Predicate parsePredicate(std::string_view text) {
    constexpr std::string_view kIn = " IN ";
    // The membership form is tried before the comparison operators, and the blanks are part of the
    // token, so the letters IN inside a longer word do not match.
    if (const auto at = text.find(kIn); at != std::string_view::npos) {
        return Predicate{.path = std::string(trimPart(text.substr(0, at))),
                         .value = parseTextList(text.substr(at + kIn.size())),
                         .op = Predicate::Op::in};
    }
    // Sought in this order over the whole text: ">=" and "<=" before their one-byte prefixes.
    constexpr std::array<std::pair<std::string_view, Predicate::Op>, 5> kOperators{{
        {">=", Predicate::Op::gte},
        {"<=", Predicate::Op::lte},
        {"=", Predicate::Op::eq},
        {">", Predicate::Op::gt},
        {"<", Predicate::Op::lt},
    }};
    // For "p.confidence >= 0.8" the first token matches and gives the path "p.confidence" and the
    // number 0.8. Were "=" tried first, the path would come out as "p.confidence >".
    for (const auto& [token, op] : kOperators) {
        const auto at = text.find(token);
        if (at == std::string_view::npos) {
            continue;
        }
        return Predicate{.path = std::string(trimPart(text.substr(0, at))),
                         .value = parseScalarValue(trimPart(text.substr(at + token.size()))),
                         .op = op};
    }
    raise(Error::InvalidPredicate, "condition without an operator");
}

// Appends instead of replacing, so conditions from several WHERE and AND lines gather in one list
// in the order they were written. "p.name = 'Ada' AND p.confidence > 0.5" adds two predicates.
void appendPredicateLine(std::vector<Predicate>& predicates, std::string_view text) {
    for (const std::string_view piece : split(text, " AND ")) {
        predicates.push_back(parsePredicate(trimPart(piece)));
    }
}

FieldList parseProjectFields(std::string_view text) {
    FieldList fields;
    for (const std::string_view raw : split(text, ",")) {
        const std::string_view field = trimPart(raw);
        // Empty entries are dropped, so "a.name, ,b.name," gives two fields.
        if (!field.empty()) {
            fields.emplace_back(field);
        }
    }
    return fields;
}

// "3" means exactly three hops, stored as 3 to 3, and "2..4" means 2 to 4. Both ends of a range
// must be given, and "4..2" is refused.
HopRange parseHops(std::string_view text) {
    const auto dots = text.find("..");
    if (dots == std::string_view::npos) {
        const auto n = decimalDigits(trimPart(text));
        if (!n || *n < 1) {
            raise(Error::InvalidPredicate, "HOPS is not a count of at least 1");
        }
        return HopRange{.min = *n, .max = *n};
    }
    const auto min = decimalDigits(trimPart(text.substr(0, dots)));
    const auto max = decimalDigits(trimPart(text.substr(dots + 2)));
    // The tests for missing numbers come first because the comparisons after them dereference both
    // values.
    if (!min || !max || *min < 1 || *min > *max) {
        raise(Error::InvalidPredicate, "HOPS is not a range from at least 1");
    }
    return HopRange{.min = *min, .max = *max};
}

std::uint64_t parseLimit(std::string_view text) {
    const auto limit = decimalDigits(text);
    if (!limit || *limit < 1 || *limit > 1000) {
        raise(Error::InvalidLimit, "LIMIT is not a number from 1 to 1000");
    }
    return *limit;
}

void validateIdentifier(std::string_view text) {
    if (text.empty()) {
        raise(Error::InvalidMatch, "empty pattern variable");
    }
    for (const char c : text) {
        if (!ascii::isWordChar(c)) {
            raise(Error::InvalidMatch, "pattern variable is not an identifier");
        }
    }
}

// A key may hold word characters plus whatever bytes the caller names in `extra`. Failures are
// InvalidPredicate even when the key came from a PROJECT field, because both kinds of path end up
// here.
void validateKey(std::string_view key, std::string_view extra) {
    if (key.empty()) {
        raise(Error::InvalidPredicate, "empty key");
    }
    for (const char c : key) {
        if (!ascii::isWordChar(c) && extra.find(c) == std::string_view::npos) {
            raise(Error::InvalidPredicate, "key with a byte outside its alphabet");
        }
    }
}

// Requires startsWithVariable(path, variable) to hold: "p.name" with "p" gives "name", but a path
// shorter than the variable and its full stop would make substr throw.
std::string_view suffixAfter(std::string_view path, std::string_view variable) {
    return path.substr(variable.size() + 1);
}

// Which variable a path belongs to, tried in the order source, target, relation for an edge.
enum class Owner { none, node, relation };

// Source and target share one answer because they accept the same fields; only the relation has a
// set of its own.
Owner ownerOf(const Match& match, std::string_view path) {
    if (const auto* node = std::get_if<NodePattern>(&match)) {
        return startsWithVariable(path, node->variable) ? Owner::node : Owner::none;
    }
    const auto& edge = std::get<EdgePattern>(match);
    if (startsWithVariable(path, edge.source.variable) ||
        startsWithVariable(path, edge.target.variable)) {
        return Owner::node;
    }
    if (startsWithVariable(path, edge.relation_variable)) {
        return Owner::relation;
    }
    return Owner::none;
}

// Must test the variables in the same order as ownerOf, or a path could be cut at one variable and
// checked under another's rules. The last return makes no test of its own, so the call is valid
// only once ownerOf has found an owner.
std::string_view ownerVariable(const Match& match, std::string_view path) {
    if (const auto* node = std::get_if<NodePattern>(&match)) {
        return node->variable;
    }
    const auto& edge = std::get<EdgePattern>(match);
    if (startsWithVariable(path, edge.source.variable)) {
        return edge.source.variable;
    }
    if (startsWithVariable(path, edge.target.variable)) {
        return edge.target.variable;
    }
    return edge.relation_variable;
}

// Any owner but a node is handled as the relation, so callers have to rule out Owner::none first.
void validateSuffix(const Match& match, Owner owner, std::string_view path) {
    const std::string_view suffix = suffixAfter(path, ownerVariable(match, path));
    if (owner == Owner::node) {
        validateNodePathSuffix(suffix);
    } else {
        validateRelationPathSuffix(suffix);
    }
}

void validatePredicatePath(const Query& query, std::string_view path) {
    const Owner owner = ownerOf(query.match, path);
    if (owner == Owner::none) {
        raise(Error::InvalidPredicate, "path belongs to no pattern variable");
    }
    validateSuffix(query.match, owner, path);
}

void validateProjectField(const Query& query, std::string_view field) {
    // Only an edge pattern with HOPS takes this branch; HOPS with a single node falls through to
    // the ordinary ownership test.
    if (query.hops && std::holds_alternative<EdgePattern>(query.match)) {
        // A hop query answers target entities only.
        const auto& edge = std::get<EdgePattern>(query.match);
        if (!startsWithVariable(field, edge.target.variable)) {
            raise(Error::UnsupportedProject, "a hop query projects only the target");
        }
        validateNodePathSuffix(suffixAfter(field, edge.target.variable));
        return;
    }
    const Owner owner = ownerOf(query.match, field);
    if (owner == Owner::none) {
        raise(Error::UnsupportedProject, "field belongs to no pattern variable");
    }
    validateSuffix(query.match, owner, field);
}

} // namespace

bool startsWithVariable(std::string_view path, std::string_view variable) {
    // Asks for at least one byte after the full stop, which also keeps the index in range. For the
    // variable "p", "p.name" matches, while "p." is too short and "pa.name" has an "a" where the
    // full stop should be.
    return path.size() > variable.size() + 1 && path.starts_with(variable) &&
           path[variable.size()] == '.';
}

// Reads one clause per line, in any order. A repeated WORKSPACE, MATCH, PROJECT, LIMIT or HOPS
// replaces the earlier one, while conditions add up. Missing clauses are reported only after the
// last line, the workspace first, then the match, then the projection. The result has not been
// through validateQuery, which is a separate call.
Query parse(std::string_view text) {
    std::optional<std::string> workspace;
    std::optional<Match> match;
    std::vector<Predicate> predicates;
    std::optional<Project> project;
    // Applies when the query has no LIMIT line; a given one must lie between 1 and 1000.
    std::uint64_t limit = 100;
    std::optional<HopRange> hops;

    for (const std::string_view raw : split(text, "\n")) {
        const std::string_view line = ascii::trim(raw, kLineBlanks);
        if (line.empty()) {
            continue;
        }
        const auto rest = [&](std::string_view keyword) {
            return trimPart(line.substr(keyword.size()));
        };
        // The keywords include their blank. Since the line is already trimmed, a bare "WORKSPACE"
        // does not match, is skipped like any unknown line and ends in MissingWorkspace.
        if (line.starts_with("WORKSPACE ")) {
            workspace = std::string(rest("WORKSPACE "));
        } else if (line.starts_with("MATCH ")) {
            match = parseMatch(rest("MATCH "));
        } else if (line.starts_with("WHERE ")) {
            appendPredicateLine(predicates, rest("WHERE "));
        } else if (line.starts_with("AND ")) {
            appendPredicateLine(predicates, rest("AND "));
        } else if (line.starts_with("PROJECT BUNDLE ")) {
            // This form has to be tested before the plain PROJECT, which would otherwise read
            // "BUNDLE projection_get" as a field name.
            if (rest("PROJECT BUNDLE ") != "projection_get") {
                raise(Error::UnsupportedProject, "the only bundle is projection_get");
            }
            project = BundleProjectionGet{};
        } else if (line.starts_with("PROJECT ")) {
            project = parseProjectFields(line.substr(std::string_view("PROJECT ").size()));
        } else if (line.starts_with("LIMIT ")) {
            limit = parseLimit(rest("LIMIT "));
        } else if (line.starts_with("HOPS ")) {
            hops = parseHops(rest("HOPS "));
        }
        // Any other line (a comment, a misspelt or lower-case keyword) is skipped on purpose.
    }
    // A WORKSPACE line is trimmed and non-blank, so the text is never empty here.
    if (!workspace) {
        raise(Error::MissingWorkspace);
    }
    if (!match) {
        raise(Error::MissingMatch);
    }
    if (!project) {
        raise(Error::MissingProject);
    }
    return Query{.workspace_id = std::move(*workspace),
                 .match = std::move(*match),
                 .predicates = std::move(predicates),
                 .project = std::move(*project),
                 .limit = limit,
                 .hops = hops};
}

void validateJsonPathKey(std::string_view key) {
    validateKey(key, "_-");
}

// Differs from the metadata keys by the colon, so "schema:name" passes as a property key but not
// as a metadata key.
void validatePropertyKey(std::string_view key) {
    validateKey(key, "_:-");
}

void validateNodePathSuffix(std::string_view suffix) {
    constexpr std::array<std::string_view, 5> kWords{"name", "metadata", "entity_id", "confidence",
                                                     "entity_type"};
    for (const std::string_view word : kWords) {
        if (suffix == word) {
            return;
        }
    }
    // The bare word "metadata" was accepted above; here a key must follow. "metadata.age" leaves
    // "age" after 9 bytes, and "metadata." leaves an empty key, which validateKey refuses.
    if (suffix.starts_with("metadata.")) {
        validateJsonPathKey(suffix.substr(9));
        return;
    }
    raise(Error::UnsupportedQuery, "unknown entity field");
}

void validateRelationPathSuffix(std::string_view suffix) {
    constexpr std::array<std::string_view, 4> kWords{"metadata", "confidence", "relation_id",
                                                     "relation_type"};
    for (const std::string_view word : kWords) {
        if (suffix == word) {
            return;
        }
    }
    if (suffix.starts_with("metadata.")) {
        validateJsonPathKey(suffix.substr(9));
        return;
    }
    // Only relations have this form: "prop.since" leaves "since" after 5 bytes, and a bare "prop"
    // ends in the error below.
    if (suffix.starts_with("prop.")) {
        validatePropertyKey(suffix.substr(5));
        return;
    }
    raise(Error::UnsupportedQuery, "unknown relation field");
}

// The variables are checked before the paths because ownership is decided by comparing path
// prefixes with them; an empty variable would otherwise claim a path such as ".name".
void validateQuery(const Query& query) {
    if (const auto* node = std::get_if<NodePattern>(&query.match)) {
        validateIdentifier(node->variable);
    } else {
        const auto& edge = std::get<EdgePattern>(query.match);
        validateIdentifier(edge.source.variable);
        validateIdentifier(edge.relation_variable);
        validateIdentifier(edge.target.variable);
    }
    for (const Predicate& predicate : query.predicates) {
        validatePredicatePath(query, predicate.path);
    }
    // A bundle projection names no fields, so there is nothing further to check for it.
    if (const auto* fields = std::get_if<FieldList>(&query.project)) {
        for (const std::string& field : *fields) {
            validateProjectField(query, field);
        }
    }
}

} // namespace graph_pattern
