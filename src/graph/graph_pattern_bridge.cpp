#include "graph/graph_pattern_bridge.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/nanoid.hpp"
#include "base/process_runner.hpp"
#include "graph/graph_pattern.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <variant>
#include <vector>

namespace graph_pattern_bridge {
namespace {

std::string_view optionsOrEmptyObject(std::string_view options) {
    return options.empty() ? std::string_view("{}") : options;
}

// True when `text`, quoted between two `tag`s, would end before its closing tag: the tag occurs
// in the text, or the text ends with a start of the tag that the closing tag completes early.
bool endsQuoteEarly(std::string_view text, std::string_view tag) {
    std::string quoted(text);
    quoted.append(tag);
    return quoted.find(tag) != text.size();
}

// Whether the JSON text holds the escape of a NUL byte: "\u0000" after an even number of
// backslashes (after an odd number its backslash is an escaped one, and "u0000" plain text).
bool holdsEscapedNul(std::string_view json) {
    constexpr std::string_view kEscape = "\\u0000";
    for (std::size_t at = json.find(kEscape); at != std::string_view::npos;
         at = json.find(kEscape, at + 1)) {
        std::size_t backslashes = 0;
        while (backslashes < at && json[at - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return true;
        }
    }
    return false;
}

// Whether a condition compares with a number that the AST writes as a whole one it is not (one
// within 0.000000001 of it, such as 1e-10 written as 0): the function would answer another query.
// The projection bundle reads no number of its conditions.
bool roundsANumber(const graph_pattern::Query& query) {
    if (std::holds_alternative<graph_pattern::BundleProjectionGet>(query.project)) {
        return false;
    }
    for (const graph_pattern::Predicate& predicate : query.predicates) {
        if (const double* number = std::get_if<double>(&predicate.value)) {
            const auto whole = graph_pattern::numberIsInteger(*number);
            if (whole && static_cast<double>(*whole) != *number) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::string normalizeOptionsJson(std::string_view options_json, bool debug) {
    if (!debug) {
        // Unchecked: only the back end that reads the options decides what they may hold.
        return options_json.empty() ? std::string("{}") : std::string(options_json);
    }
    json_reader::Value options = json_reader::parse(options_json.empty() ? "{}" : options_json);
    if (options.kind != json_reader::Kind::object) {
        raise(Error::InvalidRequest, "options are not a JSON object");
    }
    json_reader::Value debug_on;
    debug_on.kind = json_reader::Kind::boolean;
    debug_on.boolean = true;
    bool replaced = false;
    for (auto& [name, value] : options.members) {
        if (name == "debug") {
            value = debug_on;
            replaced = true;
        }
    }
    if (!replaced) {
        options.members.emplace_back("debug", std::move(debug_on));
    }
    std::string out;
    json_writer::Writer writer(out);
    json_reader::write(writer, options);
    return out;
}

std::string execute(const facet_sqlite::Database& db, const Request& request) {
    // Checked for both back ends, so a request is refused the same way whichever answers it.
    const std::string options = normalizeOptionsJson(request.options_json, request.debug);
    if (request.backend == Backend::postgres) {
        return executePostgres(request.query, options, systemRandom, request.hang_up_fd);
    }
    return graph_pattern::executeSqlite(db, request.query);
}

void systemRandom(std::span<std::uint8_t> bytes) {
    nanoid::fillRandom(bytes);
}

std::string executePostgres(std::string_view query, std::string_view options,
                            const RandomSource& random, int hang_up_fd) {
    // Parse, validation and plan errors end the call here, before any process exists. A query
    // no plan can run is refused as the SQLite back end refuses it: the function would refuse
    // it too, but through psql that only shows as a failed client, an unavailable back end.
    const graph_pattern::Query parsed = graph_pattern::parse(query);
    graph_pattern::validateQuery(parsed);
    graph_pattern::checkPlan(parsed);
    if (roundsANumber(parsed)) {
        raise(Error::UnsupportedQuery,
              "a number this close to a whole one reaches PostgreSQL as the whole one");
    }
    const std::string ast = graph_pattern::queryToJsonAst(parsed);
    // PostgreSQL's texts cannot hold a NUL byte, nor can jsonb, which the function takes: such a
    // query can never be answered there, whatever the server's state. Refused as a query the
    // back end cannot run, not reported as an unavailable back end.
    if (holdsEscapedNul(ast)) {
        raise(Error::UnsupportedQuery, "a NUL byte in a text of the query cannot reach PostgreSQL");
    }
    return executePostgresAst(ast, options, random, hang_up_fd);
}

std::string executePostgresAst(std::string_view ast, std::string_view options,
                               const RandomSource& random, int hang_up_fd) {
    // The statement travels as one argument, which ends at its first NUL byte: psql would run a
    // statement cut short. The AST escapes every control byte, so only raw options can hold one.
    if (ast.find('\0') != std::string_view::npos || options.find('\0') != std::string_view::npos) {
        raise(Error::InvalidRequest, "a NUL byte cannot be passed to psql");
    }
    const std::string tag = chooseDollarTag(ast, options, random);
    const std::string statement = postgresStatement(ast, options, tag);
    // The kernel refuses to start a program one of whose arguments (its NUL included) is longer
    // than 32 pages; such a query could never reach psql, so it is refused as one the back end
    // cannot run, not reported as a failure of the machine's resources.
    static const std::size_t kArgumentLimit =
        32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (statement.size() + 1 > kArgumentLimit) {
        raise(Error::UnsupportedQuery,
              "the statement is longer than one argument of psql's command line may be");
    }
    return runPsqlScalarJson(statement, hang_up_fd);
}

std::string chooseDollarTag(std::string_view ast, std::string_view options,
                            const RandomSource& random) {
    constexpr std::string_view kHex = "0123456789abcdef";
    const std::string_view quoted_options = optionsOrEmptyObject(options);
    for (int attempt = 0; attempt < kTagAttempts; ++attempt) {
        std::array<std::uint8_t, 8> bytes{};
        random(bytes);
        std::string tag = "$gpq";
        for (const std::uint8_t b : bytes) {
            tag.push_back(kHex[b >> 4]);
            tag.push_back(kHex[b & 0x0f]);
        }
        tag.push_back('$');
        // A quote ended early would let the rest of the text run as SQL.
        if (!endsQuoteEarly(ast, tag) && !endsQuoteEarly(quoted_options, tag)) {
            return tag;
        }
    }
    raise(Error::InvalidRequest, "no dollar-quote tag free of the query and the options");
}

std::string postgresStatement(std::string_view ast, std::string_view options,
                              std::string_view tag) {
    std::string sql = "SELECT graph.pattern_query_ast(";
    sql.append(tag).append(ast).append(tag);
    sql.append("::jsonb, ");
    sql.append(tag).append(optionsOrEmptyObject(options)).append(tag);
    sql.append("::jsonb);");
    return sql;
}

std::string psqlPath() {
    // Read per call: nothing in the backend sets it, and a test may point it elsewhere.
    const char* value = std::getenv("PSQL");
    return value != nullptr && *value != '\0' ? std::string(value) : std::string("psql");
}

std::string runPsqlScalarJson(const std::string& sql, int hang_up_fd) {
    // -X: a start-up file (~/.psqlrc, PSQLRC) could turn on timing or another output format,
    // and its text would be answered as the result.
    const std::vector<std::string> argv{psqlPath(), "-X", "-v", "ON_ERROR_STOP=1",
                                        "-t",       "-A", "-c", sql};
    // psql's messages may hold connection details; they reach nobody.
    process_runner::Finished finished = process_runner::run(
        argv, kPsqlOutputLimit, {.discard_stderr = true, .hang_up_fd = hang_up_fd});
    if (!process_runner::processSucceeded(finished.wait_status)) {
        raise(Error::PostgresExecutionFailed, "psql did not end with status 0");
    }
    const std::string_view result = ascii::trim(finished.out, ascii::kJsonBlanks);
    if (result.empty()) {
        // A NULL result prints nothing: there is no answer to give.
        raise(Error::PostgresExecutionFailed, "psql printed no result");
    }
    // Trimmed where it stands: the output, whose growth was asked for as it came, is the reply.
    const std::size_t start = static_cast<std::size_t>(result.data() - finished.out.data());
    std::string reply = std::move(finished.out);
    reply.erase(start + result.size());
    reply.erase(0, start);
    return reply;
}

} // namespace graph_pattern_bridge
