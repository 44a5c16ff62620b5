// The four SQLite plans of a pattern query: node, edge, HOPS walk and projection bundle. Each
// builds one statement whose text holds only fixed words, validated keys and decimal numbers,
// binds every request value, and hands the rows to the result writer; the HOPS walk first steps
// a fixed statement per entity it expands, in one read transaction.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "base/text_hash.hpp"
#include "graph/graph_pattern.hpp"
#include "graph/graph_pattern_fields.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace graph_pattern {

// SQLite converts a text compared with a numeric column before every single comparison and undoes
// the conversion after it, so a long text costs its length at every row. Converted here once, by
// SQLite's own routine for exactly that conversion, the bound value compares the same.
Comparand numericComparand(const facet_sqlite::Database& db, std::string_view text) {
    // "SELECT ?1" hands the text back as a value of SQLite's own, whose copy may be converted.
    facet_sqlite::Statement echo(db, "SELECT ?1", facet_sqlite::Statement::Reuse::keep);
    echo.bindTextStatic(1, text);
    echo.stepRow();
    const std::unique_ptr<sqlite3_value, decltype(&sqlite3_value_free)> value(
        sqlite3_value_dup(sqlite3_column_value(echo.raw(), 0)), &sqlite3_value_free);
    if (!value) {
        raise(Error::OutOfMemory, "copying a condition's value");
    }
    switch (sqlite3_value_numeric_type(value.get())) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_value_int64(value.get()));
    case SQLITE_FLOAT:
        return sqlite3_value_double(value.get());
    default:
        return text;
    }
}

namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// SQLite joins at most this many tables in one statement.
constexpr int kMaxJoinedTables = 64;

// The comparison tokens are the query language's own; only IN needs a form of its own.
std::string_view sqlOp(Predicate::Op op) {
    if (op == Predicate::Op::in) {
        raise(Error::UnsupportedQuery, "IN has no form outside a hop query");
    }
    return predicateOpToken(op);
}

// The column a condition's value is compared with, as far as SQLite's comparison rules go: a
// column of numeric affinity (INTEGER, REAL) turns a text value into a number first where the text
// reads as one; any other leaves it as it is.
enum class Comparison { as_is, numeric };

// The doubles that round to one single-precision value, both ends included.
struct SingleRange {
    double low = 0;
    double high = 0;
};

// Where the float grid ends: past the largest float, 2^128 - 2^104, it would go on to 2^128,
// which is infinity; a double from halfway between the two on rounds to infinity.
constexpr double kLargestSingle = std::numeric_limits<float>::max();
constexpr double kPastLargestSingle = 0x1p128;
constexpr double kSingleOverflow = 0x1.ffffffp127;

// Rounds to single precision (to nearest, ties to even) as a float conversion does, with the
// doubles past the float range rounded too rather than left undefined.
float toSingle(double value) {
    if (std::abs(value) >= kSingleOverflow) {
        return value < 0 ? -std::numeric_limits<float>::infinity()
                         : std::numeric_limits<float>::infinity();
    }
    if (std::abs(value) > kLargestSingle) {
        return value < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    }
    return static_cast<float>(value);
}

// Confidences are kept at single precision (the graph's writers take a float): a relation made
// with 0.6 holds 0.6000000238418579. A condition on one compares at that precision, the stored
// value and the query's number each as the single-precision value it rounds to, so that 0.6
// finds what was made with 0.6 whichever way it was stored. Rounding keeps order, so the doubles
// that round to one value form one range, and each comparison becomes one of the column itself
// with an end of that range: an index on the column still serves it.
SingleRange singlePrecisionRange(double value) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    constexpr float kSingleInfinity = std::numeric_limits<float>::infinity();
    const float single = toSingle(value);
    if (std::isinf(single)) {
        return single > 0 ? SingleRange{kSingleOverflow, kInfinity}
                          : SingleRange{-kInfinity, -kSingleOverflow};
    }
    const auto neighbour = [single](float toward) {
        const float next = std::nextafter(single, toward);
        return std::isinf(next) ? std::copysign(kPastLargestSingle, static_cast<double>(next))
                                : static_cast<double>(next);
    };
    // Exact: two neighbouring floats need at most 25 bits of a double's 53 between them.
    const double down = (static_cast<double>(single) + neighbour(-kSingleInfinity)) / 2;
    const double up = (static_cast<double>(single) + neighbour(kSingleInfinity)) / 2;
    // A double halfway between two floats rounds to the one whose last bit is 0.
    if ((std::bit_cast<std::uint32_t>(single) & 1U) == 0) {
        return {down, up};
    }
    return {std::nextafter(down, kInfinity), std::nextafter(up, -kInfinity)};
}

// A statement's parameters, numbered as the text is written: each append writes the next "?N"
// where the value stands and records the value under that number in the same step, so the text
// and the bindings cannot drift apart. Texts are held by view: the query they come from must
// outlive the builder.
class StatementBuilder {
  public:
    // Room for `parameters` values without growing: plans are built for every request.
    explicit StatementBuilder(std::size_t parameters) { values_.reserve(parameters); }

    // Appends "?N" to `out`, N the next number (1 first), bound to `value`.
    void appendText(std::string& out, std::string_view value) {
        appendNextNumber(out);
        values_.emplace_back(value);
    }

    // The same for a condition's value; a list is recorded as it is and refused when bound. A
    // text compared with a numeric column is bound as the number SQLite would compare.
    void appendValue(std::string& out, const Predicate::Value& value, Comparison comparison) {
        appendNextNumber(out);
        if (const auto* text = std::get_if<std::string>(&value)) {
            if (comparison == Comparison::numeric) {
                values_.emplace_back(NumericText{*text});
            } else {
                values_.emplace_back(std::string_view(*text));
            }
        } else if (const auto* number = std::get_if<double>(&value)) {
            values_.emplace_back(*number);
        } else {
            values_.emplace_back(NoSingleValue{});
        }
    }

    // A condition on a confidence, after its column: the column compared with the ends of the
    // range of doubles that round to the value's single-precision value (`singlePrecisionRange`).
    // A text that stays a text against the column is bound as it is at both ends.
    void appendConfidenceCondition(std::string& out, Predicate::Op op,
                                   const Predicate::Value& value) {
        const std::string_view token = sqlOp(op);
        if (op == Predicate::Op::eq) {
            out += " BETWEEN ";
            appendConfidenceEnd(out, value, false);
            out += " AND ";
            appendConfidenceEnd(out, value, true);
            return;
        }
        out += " ";
        out += token;
        out += " ";
        // ">" and "<=" meet the range's upper end, ">=" and "<" its lower end.
        appendConfidenceEnd(out, value, op == Predicate::Op::gt || op == Predicate::Op::lte);
    }

    int count() const { return static_cast<int>(values_.size()); }

    // Binds every recorded value to its number. Raises UnsupportedQuery for a list, BindFailed,
    // and the errors of `numericComparand`.
    void bindTo(const Database& db, Statement& stmt) const {
        int index = 1;
        for (const Value& value : values_) {
            if (const auto* text = std::get_if<std::string_view>(&value)) {
                stmt.bindText(index, *text);
            } else if (const auto* number = std::get_if<double>(&value)) {
                stmt.bindDouble(index, *number);
            } else if (const auto* numeric = std::get_if<NumericText>(&value)) {
                bindComparand(stmt, index, numericComparand(db, numeric->text));
            } else if (const auto* end = std::get_if<ConfidenceEnd>(&value)) {
                bindConfidenceEnd(db, stmt, index, *end);
            } else {
                raise(Error::UnsupportedQuery, "a list is no single value");
            }
            ++index;
        }
    }

  private:
    struct NoSingleValue {};
    struct NumericText {
        std::string_view text;
    };
    // One end of a confidence condition's range: the upper one when `high`.
    struct ConfidenceEnd {
        const Predicate::Value* value;
        bool high;
    };
    using Value = std::variant<std::string_view, double, NumericText, ConfidenceEnd, NoSingleValue>;

    void appendConfidenceEnd(std::string& out, const Predicate::Value& value, bool high) {
        appendNextNumber(out);
        values_.emplace_back(ConfidenceEnd{&value, high});
    }

    static void bindConfidenceEnd(const Database& db, Statement& stmt, int index,
                                  const ConfidenceEnd& end) {
        double number = 0;
        if (const auto* given = std::get_if<double>(end.value)) {
            number = *given;
        } else if (const auto* text = std::get_if<std::string>(end.value)) {
            const Comparand comparand = numericComparand(db, *text);
            if (const auto* integer = std::get_if<std::int64_t>(&comparand)) {
                number = static_cast<double>(*integer);
            } else if (const auto* real = std::get_if<double>(&comparand)) {
                number = *real;
            } else {
                stmt.bindText(index, *text);
                return;
            }
        } else {
            raise(Error::UnsupportedQuery, "a list is no single value");
        }
        const SingleRange range = singlePrecisionRange(number);
        stmt.bindDouble(index, end.high ? range.high : range.low);
    }

    static void bindComparand(Statement& stmt, int index, const Comparand& comparand) {
        if (const auto* integer = std::get_if<std::int64_t>(&comparand)) {
            stmt.bindInt64(index, *integer);
        } else if (const auto* real = std::get_if<double>(&comparand)) {
            stmt.bindDouble(index, *real);
        } else {
            stmt.bindText(index, std::get<std::string_view>(comparand));
        }
    }

    void appendNextNumber(std::string& out) const {
        out += '?';
        out += std::to_string(values_.size() + 1);
    }

    std::vector<Value> values_;
};

// A plan's statement with its parameters, and the sizes `checkStatementSize` weighs.
struct PlanStatement {
    explicit PlanStatement(const Query& query)
        : parameters(kFixedParameters + 2 * query.predicates.size() + kProjectedParameters) {
        text.reserve(kTextRoom);
    }

    // Room made up front for what a plan usually holds, so that a request's plan allocates once;
    // a larger one grows as it must.
    static constexpr std::size_t kFixedParameters = 6;
    static constexpr std::size_t kProjectedParameters = 4;
    static constexpr std::size_t kTextRoom = 1024;

    std::string text;
    StatementBuilder parameters;
    // The node plan weighs the name's number whether or not the pattern names its entity.
    int checked_parameters = 0;
    int tables = 0;
    int conditions = 0;
    // The result's columns: the plan's fixed ones and one per projected metadata key.
    int columns = 0;
};

bool isNodePredicate(const Predicate& predicate, std::string_view variable) {
    const auto suffix = fields::suffixOf(predicate.path, variable);
    return suffix && !suffix->starts_with("prop.") && *suffix != "relation_id" &&
           *suffix != "relation_type";
}

bool isRelationPredicate(const Predicate& predicate, const EdgePattern& edge) {
    const auto suffix = fields::suffixOf(predicate.path, edge.relation_variable);
    return suffix && !suffix->starts_with("prop.");
}

// The column a node predicate compares; the suffix passed validation, so a metadata key holds
// only letters, digits, "_" and "-" and cannot close the quoted JSON path.
void appendNodeColumn(std::string& out, std::string_view suffix, std::string_view alias) {
    const std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
    if (suffix == "name" || suffix == "entity_id" || suffix == "entity_type" ||
        suffix == "confidence") {
        out += prefix;
        out += suffix;
        return;
    }
    if (suffix.starts_with("metadata.")) {
        out += "json_extract(";
        out += prefix;
        out += "metadata_json, '$.";
        out += suffix.substr(9);
        out += "')";
        return;
    }
    raise(Error::UnsupportedQuery, "no column for this entity field");
}

Comparison nodeColumnComparison(std::string_view suffix) {
    return suffix == "entity_id" ? Comparison::numeric : Comparison::as_is;
}

// The conditions on `variable`'s entity, each " AND column op ?N"; returns how many.
int appendNodePredicates(StatementBuilder& builder, std::string& out,
                         const std::vector<Predicate>& predicates, std::string_view variable,
                         std::string_view alias) {
    int appended = 0;
    for (const auto& predicate : predicates) {
        if (!isNodePredicate(predicate, variable)) {
            continue;
        }
        out += " AND ";
        const std::string_view suffix =
            std::string_view(predicate.path).substr(variable.size() + 1);
        appendNodeColumn(out, suffix, alias);
        if (suffix == "confidence") {
            builder.appendConfidenceCondition(out, predicate.op, predicate.value);
        } else {
            out += " ";
            out += sqlOp(predicate.op);
            out += " ";
            builder.appendValue(out, predicate.value, nodeColumnComparison(suffix));
        }
        ++appended;
    }
    return appended;
}

Comparison relationColumnComparison(std::string_view suffix) {
    return suffix == "relation_id" ? Comparison::numeric : Comparison::as_is;
}

void appendRelationColumn(std::string& out, std::string_view suffix) {
    if (suffix == "relation_id" || suffix == "relation_type" || suffix == "confidence") {
        out += "r.";
        out += suffix;
        return;
    }
    if (suffix.starts_with("metadata.")) {
        out += "json_extract(r.metadata_json, '$.";
        out += suffix.substr(9);
        out += "')";
        return;
    }
    raise(Error::UnsupportedQuery, "no column for this relation field");
}

void appendProjectedEdgeMetadataSelects(std::string& out, const Query& query,
                                        const EdgePattern& edge) {
    const FieldList* list = fields::projectedFields(query);
    if (list == nullptr) {
        return;
    }
    for (const auto& field : *list) {
        const char* alias = nullptr;
        auto key = fields::metadataKeyOf(field, edge.source.variable);
        if (key) {
            alias = "src";
        } else if ((key = fields::metadataKeyOf(field, edge.target.variable))) {
            alias = "dst";
        } else {
            continue;
        }
        out += ", json_quote(json_extract(";
        out += alias;
        out += ".metadata_json, '$.";
        out += *key;
        out += "'))";
    }
}

// The limits of a connection that bound the size of one statement.
struct StatementLimits {
    int parameters = 0;
    int depth = 0;
    int columns = 0;

    explicit StatementLimits(sqlite3* db)
        : parameters(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1)),
          depth(sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, -1)),
          columns(sqlite3_limit(db, SQLITE_LIMIT_COLUMN, -1)) {}
};

// Statements SQLite would refuse for their size are refused as queries no plan can run, so a
// failed prepare only ever means a fault of the statement text itself.
void checkStatementSize(const StatementLimits& limits, const PlanStatement& plan) {
    // Each condition joined with AND nests the expression one level deeper.
    if (plan.checked_parameters > limits.parameters || plan.tables > kMaxJoinedTables ||
        (limits.depth > 0 && plan.conditions + 16 > limits.depth) ||
        plan.columns > limits.columns) {
        raise(Error::UnsupportedQuery, "query too large for one statement");
    }
}

void checkStatementSize(const Database& db, const PlanStatement& plan) {
    checkStatementSize(StatementLimits(db.handle()), plan);
}

// The same check against the limits every connection of this SQLite starts with (the programs
// change none), for a caller with no connection at hand: the PostgreSQL back end refuses what
// the SQLite one would.
void checkStatementSizeWithoutConnection(const PlanStatement& plan) {
    static const StatementLimits limits{Database::openInMemory().handle()};
    checkStatementSize(limits, plan);
}

// The size of a HOPS query's answer statement: the target's own columns and one per projected
// metadata key. The walk before it runs no statement of the query's size.
PlanStatement hopsAnswerSize(const Query& query) {
    PlanStatement plan(query);
    plan.columns = 5 + fields::countProjectedMetadataOf(
                           query, std::get<EdgePattern>(query.match).target.variable);
    return plan;
}

// Runs a node or edge plan's statement, kept by its text for the next query of the same shape.
std::string executePlan(const Database& db, const Query& query, const PlanStatement& plan,
                        const EdgePattern* edge) {
    checkStatementSize(db, plan);
    Statement stmt(db, plan.text, Statement::Reuse::keep);
    plan.parameters.bindTo(db, stmt);
    return rowsToJson(stmt, query, edge);
}

bool isHopsRelationTypePredicate(const Predicate& predicate, const EdgePattern& edge) {
    return predicate.path == edge.relation_variable + ".relation_type" &&
           predicate.op == Predicate::Op::in &&
           std::holds_alternative<std::vector<std::string>>(predicate.value);
}

// The relation types a HOPS query walks, after every precondition of the plan holds.
const std::vector<std::string>& hopsRelationTypes(const Query& query) {
    const auto* edge = std::get_if<EdgePattern>(&query.match);
    if (edge == nullptr) {
        raise(Error::UnsupportedQuery, "a hop query needs a relation pattern");
    }
    if (query.predicates.empty() || !query.hops || query.hops->min != 1) {
        raise(Error::UnsupportedQuery, "a hop query starts at one hop and lists relation types");
    }
    const std::vector<std::string>* list = nullptr;
    for (const auto& predicate : query.predicates) {
        if (predicate.path == edge->relation_variable + ".relation_type") {
            list = std::get_if<std::vector<std::string>>(&predicate.value);
            if (predicate.op != Predicate::Op::in) {
                list = nullptr;
            }
            break;
        }
    }
    if (list == nullptr) {
        raise(Error::UnsupportedQuery, "a hop query needs relation_type IN (...)");
    }
    for (const auto& predicate : query.predicates) {
        if (!isHopsRelationTypePredicate(predicate, *edge)) {
            raise(Error::UnsupportedQuery, "a hop query takes no other condition");
        }
    }
    if (list->empty()) {
        raise(Error::UnsupportedQuery, "a hop query needs at least one relation type");
    }
    if (!edge->source.inline_name) {
        raise(Error::UnsupportedQuery, "a hop query starts from a named entity");
    }
    // SQLite's integers are signed: a larger maximum would be bound as a negative depth and the
    // walk would silently answer nothing.
    if (query.hops->max > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        raise(Error::UnsupportedQuery, "hop maximum above the signed 64-bit range");
    }
    return *list;
}

// Every entity the walk reaches, once, in answer order: by the smallest depth of at least 1 at
// which it is reached, then by id. Breadth first, so each entity is expanded once, at its
// smallest depth, and each relation looked at once: a cycle costs one more look at an entity
// already seen, however large the maximum. The start entities sit at depth 0 and are in the
// answer only when a cycle leads back to them, at that cycle's length.
std::vector<std::int64_t> hopsWalk(const Database& db, const Query& query,
                                   const std::vector<std::string>& types) {
    const auto& edge = std::get<EdgePattern>(query.match);
    // The query's own texts, looked up once per relation: keyed hash.
    const std::unordered_set<std::string_view, text_hash::Hash> walked(types.begin(), types.end());

    std::vector<std::int64_t> frontier;
    {
        Statement start(db, sql::kHopsStartSql);
        start.bindText(1, query.workspace_id)
            .bindText(2, edge.source.entity_type)
            .bindText(3, *edge.source.inline_name);
        while (start.step()) {
            frontier.push_back(start.columnInt64(0));
        }
    }
    std::unordered_set<std::int64_t> seen(frontier.begin(), frontier.end());
    std::unordered_set<std::int64_t> starts_to_meet(frontier.begin(), frontier.end());

    Statement relations(db, sql::kHopsRelationsSql);
    std::vector<std::int64_t> reached;
    std::vector<std::int64_t> next;
    // Depths run to the maximum: the entities of depth d are expanded while d is below it.
    for (std::uint64_t depth = 0; depth < query.hops->max && !frontier.empty(); ++depth) {
        next.clear();
        const std::size_t level_begin = reached.size();
        for (const std::int64_t from : frontier) {
            relations.reset();
            relations.bindInt64(1, from).bindText(2, query.workspace_id);
            while (relations.step()) {
                // A relation type of another storage class never equals a listed text, and a
                // target that is no integer names no entity (the keys are integers).
                if (relations.columnType(1) != SQLITE_TEXT ||
                    relations.columnType(0) != SQLITE_INTEGER ||
                    !walked.contains(relations.columnTextView(1))) {
                    continue;
                }
                const std::int64_t to = relations.columnInt64(0);
                if (seen.insert(to).second) {
                    next.push_back(to);
                    reached.push_back(to);
                } else if (starts_to_meet.erase(to) > 0) {
                    reached.push_back(to);
                }
            }
        }
        std::sort(reached.begin() + static_cast<std::ptrdiff_t>(level_begin), reached.end());
        frontier.swap(next);
    }
    return reached;
}

std::string executeHops(const Database& db, const Query& query) {
    const std::vector<std::string>& types = hopsRelationTypes(query);
    checkStatementSize(db, hopsAnswerSize(query));
    const auto& edge = std::get<EdgePattern>(query.match);
    const facet_sqlite::ReadSnapshot snapshot(db);
    const std::vector<std::int64_t> reached = hopsWalk(db, query, types);

    std::string ids;
    json_writer::Writer w(ids);
    w.beginArray();
    for (const std::int64_t id : reached) {
        w.integer(id);
    }
    w.endArray();
    Statement stmt(db, hopsStatementText(query));
    stmt.bindText(1, ids)
        .bindText(2, query.workspace_id)
        .bindText(3, edge.target.entity_type)
        .bindInt64(4, static_cast<std::int64_t>(query.limit));
    return rowsToJson(stmt, query, nullptr);
}

// The text value of the first eq predicate on `variable`.`suffix`; none when it is a number.
std::optional<std::string> findTextPredicate(const Query& query, std::string_view variable,
                                             std::string_view suffix) {
    const std::string path = std::string(variable) + "." + std::string(suffix);
    for (const auto& predicate : query.predicates) {
        if (predicate.path == path && predicate.op == Predicate::Op::eq) {
            if (const auto* text = std::get_if<std::string>(&predicate.value)) {
                return *text;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The projection id the bundle reads, once the bundle's preconditions hold.
std::string bundleProjectionId(const Query& query) {
    const NodePattern& node = std::holds_alternative<NodePattern>(query.match)
                                  ? std::get<NodePattern>(query.match)
                                  : std::get<EdgePattern>(query.match).source;
    if (node.entity_type != "ProjectionResult") {
        raise(Error::UnsupportedQuery, "the bundle reads ProjectionResult entities");
    }
    auto projection_id = findTextPredicate(query, node.variable, "metadata.projection_id");
    if (!projection_id) {
        raise(Error::UnsupportedQuery, "the bundle needs metadata.projection_id = '...'");
    }
    return std::move(*projection_id);
}

std::string executeBundleProjectionGet(const Database& db, const Query& query) {
    const std::string projection_id = bundleProjectionId(query);
    Statement stmt(db, sql::kBundleProjectionGetSql, Statement::Reuse::keep);
    stmt.bindText(1, query.workspace_id)
        .bindText(2, projection_id)
        .bindInt64(3, static_cast<std::int64_t>(query.limit));

    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("workspace_id");
    w.string(query.workspace_id);
    w.key("backend");
    w.string("sqlite");
    w.key("bundle");
    w.string("projection_get");
    w.key("projection_id");
    w.string(projection_id);
    w.key("projection_results");
    w.beginArray();
    while (stmt.step()) {
        writeNodeObject(w, stmt, 0);
    }
    w.endArray();
    w.endObject();
    return out;
}

} // namespace

void appendProjectedNodeMetadataSelects(std::string& out, const Query& query,
                                        std::string_view variable, std::string_view alias) {
    const FieldList* list = fields::projectedFields(query);
    if (list == nullptr) {
        return;
    }
    for (const auto& field : *list) {
        const auto key = fields::metadataKeyOf(field, variable);
        if (!key) {
            continue;
        }
        out += ", json_quote(json_extract(";
        if (!alias.empty()) {
            out += alias;
            out += ".";
        }
        out += "metadata_json, '$.";
        out += *key;
        out += "'))";
    }
}

namespace {

PlanStatement nodePlan(const Query& query) {
    const auto& node = std::get<NodePattern>(query.match);
    PlanStatement plan(query);
    StatementBuilder& params = plan.parameters;
    std::string& out = plan.text;
    out += "SELECT entity_id, entity_type, name, confidence, metadata_json";
    appendProjectedNodeMetadataSelects(out, query, node.variable, "");
    out += " FROM graph_entity\nWHERE workspace_id = ";
    params.appendText(out, query.workspace_id);
    out += " AND entity_type = ";
    params.appendText(out, node.entity_type);
    out += " AND deprecated_at IS NULL";
    if (node.inline_name) {
        out += " AND name = ";
        params.appendText(out, *node.inline_name);
    }
    const int predicates = appendNodePredicates(params, out, query.predicates, node.variable, "");
    out += " ORDER BY confidence DESC, entity_id ASC LIMIT ";
    out += std::to_string(query.limit);
    plan.checked_parameters = params.count() + (node.inline_name ? 0 : 1);
    plan.tables = 1;
    plan.columns = 5 + fields::countProjectedMetadataOf(query, node.variable);
    plan.conditions = 4 + predicates;
    return plan;
}

// The edge statement's fixed parts: the columns of both ends and the relation, the join, and the
// live-row terms that follow the first four conditions.
constexpr std::string_view kEdgeColumnsSql =
    R"sql(SELECT src.entity_id, src.entity_type, src.name, src.confidence, src.metadata_json,
       r.relation_id, r.relation_type, r.confidence, r.metadata_json,
       dst.entity_id, dst.entity_type, dst.name, dst.confidence, dst.metadata_json)sql";
// The unary "+" keeps the relation's workspace out of the planner's index choices: without
// statistics it would drive the join from graph_relation_workspace_id_idx and read every
// relation of the workspace, whatever the conditions on either end select. With it the join
// starts from an end (by its name where one is given, else by workspace and type) and reaches
// the relations through the source or target index. Statistics would do the same, but on
// this SQLite they also put a Bloom filter into every step of the recursive walks over
// graph_relation, which costs those walks far more.
//
// The CROSS JOIN puts the far end after the relation, so it is only ever read by its key, once
// per relation. Left to itself the planner reads both ends by their own conditions first and
// joins the relations to every pair of them: with a range on each end's name that is the product
// of both ranges, however few relations connect them.
constexpr std::string_view kEdgeJoinSql = R"sql( FROM graph_entity src
JOIN graph_relation r ON +r.workspace_id = src.workspace_id AND r.source_id = src.entity_id
CROSS JOIN graph_entity dst ON dst.workspace_id = src.workspace_id AND dst.entity_id = r.target_id)sql";
// The same from the target: the relations through the target index, the source by its key.
constexpr std::string_view kEdgeJoinFromTargetSql = R"sql( FROM graph_entity dst
JOIN graph_relation r ON +r.workspace_id = dst.workspace_id AND r.target_id = dst.entity_id
CROSS JOIN graph_entity src ON src.workspace_id = dst.workspace_id AND src.entity_id = r.source_id)sql";
constexpr std::string_view kEdgeLiveSql = R"sql(
   AND src.deprecated_at IS NULL
   AND r.deprecated_at IS NULL
   AND dst.deprecated_at IS NULL)sql";

// How well an end of an edge pattern can be found by its own conditions, worst first: by its type
// alone, by its type with conditions read row by row, through an index (a range on its name or
// id, or an indexed metadata key by equality), by its key (a name or id by equality).
enum class Reach { type = 0, filtered = 1, indexed = 2, keyed = 3 };

Reach reachOf(const NodePattern& end, const std::vector<Predicate>& predicates) {
    Reach reach = end.inline_name ? Reach::keyed : Reach::type;
    for (const auto& predicate : predicates) {
        if (!isNodePredicate(predicate, end.variable)) {
            continue;
        }
        const std::string_view suffix =
            std::string_view(predicate.path).substr(end.variable.size() + 1);
        const bool equality = predicate.op == Predicate::Op::eq;
        Reach found = Reach::filtered;
        if (suffix == "name" || suffix == "entity_id") {
            found = equality ? Reach::keyed : Reach::indexed;
        } else if (equality &&
                   (suffix == "metadata.projection_id" || suffix == "metadata.metric")) {
            found = Reach::indexed;
        }
        reach = std::max(reach, found);
    }
    return reach;
}

bool isNameRange(const Predicate& predicate, const NodePattern& end) {
    return isNodePredicate(predicate, end.variable) &&
           std::string_view(predicate.path).substr(end.variable.size() + 1) == "name" &&
           predicate.op != Predicate::Op::eq && predicate.op != Predicate::Op::in;
}

bool hasNameRange(const NodePattern& end, const std::vector<Predicate>& predicates) {
    return std::ranges::any_of(predicates,
                               [&end](const Predicate& p) { return isNameRange(p, end); });
}

// A range count stops here: enough to tell a narrow range from a wide one, and the cost of the
// count stays this many index entries whatever the ranges hold.
constexpr int kRangeProbeRows = 1000;

// Counts the end's entities in its name range, up to kRangeProbeRows. Only the name ranges are
// tested, which the unique index answers by itself, so every entry read is one counted: another
// condition would have the count read rows it does not count, without bound.
std::string rangeProbeText(const Query& query, const NodePattern& end, StatementBuilder& params) {
    std::string out = "SELECT count(*) FROM (SELECT 1 FROM graph_entity WHERE workspace_id = ";
    params.appendText(out, query.workspace_id);
    out += " AND entity_type = ";
    params.appendText(out, end.entity_type);
    for (const auto& predicate : query.predicates) {
        if (!isNameRange(predicate, end)) {
            continue;
        }
        out += " AND name ";
        out += sqlOp(predicate.op);
        out += " ";
        params.appendValue(out, predicate.value, Comparison::as_is);
    }
    out += " LIMIT " + std::to_string(kRangeProbeRows) + ")";
    return out;
}

std::int64_t rangeProbeCount(const Database& db, const Query& query, const NodePattern& end) {
    StatementBuilder params(2 + query.predicates.size());
    const std::string text = rangeProbeText(query, end, params);
    Statement stmt(db, text, Statement::Reuse::keep);
    params.bindTo(db, stmt);
    stmt.stepRow();
    return stmt.columnInt64(0);
}

// The join starts from the source unless the target is the better found of the two. Where both
// are found by a range on their names, the narrower range is the better start: a wide one reads
// every relation of its many entities only to drop those whose far end is out of the other range.
// Which is narrower only a count can tell; without one the tie goes to the source.
enum class Start { source, target, narrower_range };

Start startOf(const Query& query, const EdgePattern& edge) {
    const Reach source = reachOf(edge.source, query.predicates);
    const Reach target = reachOf(edge.target, query.predicates);
    if (target != source) {
        return target > source ? Start::target : Start::source;
    }
    if (source == Reach::indexed && hasNameRange(edge.source, query.predicates) &&
        hasNameRange(edge.target, query.predicates)) {
        return Start::narrower_range;
    }
    return Start::source;
}

// The parameters are numbered in binding order: the WHERE clause's fixed terms, names and entity
// conditions first, then the property joins, then the relation conditions. The joins stand
// before the WHERE clause in the text, so each part is written on its own and joined at the end.
PlanStatement edgePlan(const Query& query, bool from_target) {
    const auto& edge = std::get<EdgePattern>(query.match);
    PlanStatement plan(query);
    StatementBuilder& params = plan.parameters;

    std::string where;
    where.reserve(PlanStatement::kTextRoom);
    where += " WHERE src.workspace_id = ";
    params.appendText(where, query.workspace_id);
    where += "\n   AND src.entity_type = ";
    params.appendText(where, edge.source.entity_type);
    where += "\n   AND r.relation_type = ";
    params.appendText(where, edge.relation_type);
    where += "\n   AND dst.entity_type = ";
    params.appendText(where, edge.target.entity_type);
    where += kEdgeLiveSql;
    if (edge.source.inline_name) {
        where += " AND src.name = ";
        params.appendText(where, *edge.source.inline_name);
    }
    if (edge.target.inline_name) {
        where += " AND dst.name = ";
        params.appendText(where, *edge.target.inline_name);
    }
    appendNodePredicates(params, where, query.predicates, edge.source.variable, "src");
    appendNodePredicates(params, where, query.predicates, edge.target.variable, "dst");

    std::string& out = plan.text;
    out += kEdgeColumnsSql;
    std::string joins;
    int projected = 0;
    if (const FieldList* list = fields::projectedFields(query)) {
        for (const auto& field : *list) {
            const auto key = fields::relationPropertyKeyOf(field, edge);
            if (!key) {
                continue;
            }
            const std::string p = "rpp" + std::to_string(projected);
            out += ", " + p + ".value_text, " + p + ".value_number, " + p + ".value_integer";
            joins += " LEFT JOIN graph_relation_property " + p + " ON " + p +
                     ".relation_id = r.relation_id AND " + p + ".property_key = ";
            params.appendText(joins, *key);
            ++projected;
        }
    }
    appendProjectedEdgeMetadataSelects(out, query, edge);
    int property_predicates = 0;
    for (const auto& predicate : query.predicates) {
        const auto key = fields::relationPropertyKeyOf(predicate.path, edge);
        if (!key) {
            continue;
        }
        if (predicate.op == Predicate::Op::in) {
            raise(Error::UnsupportedQuery, "IN on a relation property");
        }
        const std::string p = "rp" + std::to_string(property_predicates);
        joins += " JOIN graph_relation_property " + p + " ON " + p +
                 ".relation_id = r.relation_id AND " + p + ".property_key = ";
        params.appendText(joins, *key);
        joins += " AND ";
        if (std::holds_alternative<double>(predicate.value)) {
            // A number matches a property stored as a float or as an integer.
            joins += "COALESCE(" + p + ".value_number, CAST(" + p + ".value_integer AS REAL))";
        } else {
            joins += p + ".value_text";
        }
        joins += " ";
        joins += sqlOp(predicate.op);
        joins += " ";
        // value_text is a TEXT column and COALESCE has no affinity: the value compares as it is.
        params.appendValue(joins, predicate.value, Comparison::as_is);
        ++property_predicates;
    }
    for (const auto& predicate : query.predicates) {
        if (!isRelationPredicate(predicate, edge)) {
            continue;
        }
        where += " AND ";
        const std::string_view suffix =
            std::string_view(predicate.path).substr(edge.relation_variable.size() + 1);
        appendRelationColumn(where, suffix);
        if (suffix == "confidence") {
            params.appendConfidenceCondition(where, predicate.op, predicate.value);
        } else {
            where += " ";
            where += sqlOp(predicate.op);
            where += " ";
            params.appendValue(where, predicate.value, relationColumnComparison(suffix));
        }
    }

    out += from_target ? kEdgeJoinFromTargetSql : kEdgeJoinSql;
    out += joins;
    out += where;
    out += " ORDER BY r.confidence DESC, r.relation_id ASC LIMIT ";
    out += std::to_string(query.limit);

    const int parameters = params.count();
    plan.checked_parameters = parameters;
    // Inner joins' ON terms join the WHERE conditions: two per join, three per property test.
    plan.tables = 3 + projected + property_predicates;
    plan.conditions = parameters + property_predicates + projected + 7;
    plan.columns =
        14 + 3 * projected +
        fields::countProjectedMetadataOf(query, edge.source.variable, edge.target.variable);
    return plan;
}

} // namespace

std::string nodeStatementText(const Query& query) {
    return nodePlan(query).text;
}

std::string edgeStatementText(const Query& query) {
    const auto& edge = std::get<EdgePattern>(query.match);
    return edgePlan(query, startOf(query, edge) == Start::target).text;
}

namespace {

// The edge plan, its start counted where the ranges leave it open. The count waits until the
// statement is known to fit: one too large for SQLite is refused before anything runs.
PlanStatement edgePlanOn(const Database& db, const Query& query) {
    const auto& edge = std::get<EdgePattern>(query.match);
    const Start start = startOf(query, edge);
    PlanStatement plan = edgePlan(query, start == Start::target);
    checkStatementSize(db, plan);
    if (start == Start::narrower_range &&
        rangeProbeCount(db, query, edge.target) < rangeProbeCount(db, query, edge.source)) {
        plan = edgePlan(query, true);
    }
    return plan;
}

} // namespace

std::string edgeStatementText(const Database& db, const Query& query) {
    return edgePlanOn(db, query).text;
}

std::string nameRangeCountText(const Query& query, const NodePattern& end) {
    StatementBuilder params(2 + query.predicates.size());
    return rangeProbeText(query, end, params);
}

std::string hopsStatementText(const Query& query) {
    hopsRelationTypes(query);
    const auto& edge = std::get<EdgePattern>(query.match);
    std::string out = "SELECT e.entity_id, e.entity_type, e.name, e.confidence, e.metadata_json";
    appendProjectedNodeMetadataSelects(out, query, edge.target.variable, "e");
    // CROSS JOIN keeps the walk outside: each reached id is one look-up by key.
    out += "\nFROM json_each(?1) AS walk\n"
           "CROSS JOIN graph_entity e ON e.entity_id = walk.value\n"
           "WHERE e.workspace_id = ?2 AND e.entity_type = ?3 AND e.deprecated_at IS NULL\n"
           "ORDER BY walk.key\n"
           "LIMIT ?4";
    return out;
}

void checkPlan(const Query& query) {
    if (std::holds_alternative<BundleProjectionGet>(query.project)) {
        bundleProjectionId(query);
    } else if (query.hops) {
        hopsStatementText(query);
        checkStatementSizeWithoutConnection(hopsAnswerSize(query));
    } else if (std::holds_alternative<NodePattern>(query.match)) {
        checkStatementSizeWithoutConnection(nodePlan(query));
    } else {
        const auto& edge = std::get<EdgePattern>(query.match);
        checkStatementSizeWithoutConnection(edgePlan(query, startOf(query, edge) == Start::target));
    }
}

std::string executeQuery(const Database& db, const Query& query) {
    if (std::holds_alternative<BundleProjectionGet>(query.project)) {
        return executeBundleProjectionGet(db, query);
    }
    if (query.hops) {
        return executeHops(db, query);
    }
    if (std::holds_alternative<NodePattern>(query.match)) {
        return executePlan(db, query, nodePlan(query), nullptr);
    }
    return executePlan(db, query, edgePlanOn(db, query), &std::get<EdgePattern>(query.match));
}

std::string executeSqlite(const Database& db, std::string_view text) {
    const Query query = parse(text);
    validateQuery(query);
    return executeQuery(db, query);
}

} // namespace graph_pattern
