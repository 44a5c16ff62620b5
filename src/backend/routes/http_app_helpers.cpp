/*
 * Reads route parameters from the raw query string and ties AppContext's members to the request's
 * client socket. forEachMatch splits the query while it is still encoded, and only matching values
 * are decoded, so an escaped "&" or "=" cannot change where a pair ends. Workspace ids then pass
 * through a normalizing step or an emptiness check before workspace_slug makes them canonical.
 * Malformed escapes, missing required values and bad integers raise BadRequest.
 */
#include "backend/routes/http_app_helpers.hpp"

#include "backend/routes/http_app_context.hpp"
#include "backend/server/http_app_head.hpp"
#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "store/workspace_slug.hpp"

namespace http_app {
namespace {

// Calls fn(value) for every pair of `query` whose undecoded key equals `name`; stops when fn
// returns false.
template <typename Fn> void forEachMatch(std::string_view query, std::string_view name, Fn&& fn) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Consumes the pair before looking at it, so the `continue` below cannot loop forever.
        // "a=1&&c" yields "a=1", an empty pair that is skipped, and "c".
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        // Splits at the first '=', so "k=a=b" has the value "a=b". A key without '=' matches with
        // an empty value, which callers can tell from an absent key.
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (key == name && !fn(value)) {
            return;
        }
    }
}

} // namespace

// The first pass checks every escape, which lets the second read two characters past each '%'
// without a bounds check. In "%4", i + 2 equals the size 2, so it is refused.
std::string decodeQueryComponent(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || ascii::hexValue(text[i + 1]) < 0 ||
                ascii::hexValue(text[i + 2]) < 0) {
                raise(Error::BadRequest);
            }
            i += 2;
        }
    }
    std::string out;
    out.reserve(text.size());
    // "+" becomes a space before escapes are decoded, so "%2B" stays a plus sign.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // "%2B" gives 2 * 16 + 11 = 43, a plus sign. The output is not scanned again, so
            // "%2541" becomes "%41". Any byte can result, including NUL.
            out +=
                static_cast<char>(ascii::hexValue(text[i + 1]) * 16 + ascii::hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The first match wins and ends the scan, so a bad escape in a later duplicate goes unnoticed;
// queryValues decodes every match and would raise.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    std::optional<std::string> found;
    forEachMatch(query, name, [&](std::string_view value) {
        found = decodeQueryComponent(value);
        return false;
    });
    return found;
}

std::vector<std::string> queryValues(std::string_view query, std::string_view name) {
    std::vector<std::string> out;
    forEachMatch(query, name, [&](std::string_view value) {
        out.push_back(decodeQueryComponent(value));
        return true;
    });
    return out;
}

// Only an absent key is refused: "workspace_id=" returns an empty string, which
// canonicalizeRequiredWorkspaceId then rejects.
std::string requiredQueryValue(std::string_view query, std::string_view name) {
    std::optional<std::string> value = queryValue(query, name);
    if (!value) {
        raise(Error::BadRequest, "missing " + std::string(name));
    }
    return std::move(*value);
}

// The view borrows from `text`, so the argument must outlive the result.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::optional<std::string_view> normalizeOptionalQueryValue(std::optional<std::string_view> value) {
    if (!value || value->empty() || ascii::equalsIgnoringCase(*value, "null") ||
        ascii::equalsIgnoringCase(*value, "nil")) {
        return std::nullopt;
    }
    return value;
}

// Unlike normalizeOptionalQueryValue, this keeps the word "null" as ordinary text.
std::optional<std::string_view> normalizeOptionalText(std::optional<std::string_view> value) {
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> canonicalizeOptionalWorkspaceId(std::optional<std::string_view> value) {
    const auto normalized = normalizeOptionalQueryValue(value);
    if (!normalized) {
        return std::nullopt;
    }
    return workspace_slug::canonicalize(*normalized);
}

// "null" is not treated as absent here, in contrast to the optional form; it is canonicalized like
// any other id.
std::string canonicalizeRequiredWorkspaceId(std::string_view value) {
    if (value.empty()) {
        raise(Error::BadRequest);
    }
    return workspace_slug::canonicalize(value);
}

std::string requiredQueryWorkspace(std::string_view query) {
    return canonicalizeRequiredWorkspaceId(requiredQueryValue(query, "workspace_id"));
}

std::optional<std::string> optionalQueryWorkspace(std::string_view query) {
    // The temporary from queryValue lives until the end of this full expression, and the result
    // owns its text. Storing the view in a variable first would leave it dangling.
    return canonicalizeOptionalWorkspaceId(view(queryValue(query, "workspace_id")));
}

// Never raises: whatever is not listed, including "on" and the empty text, counts as false.
bool parseBoolQuery(std::string_view value) {
    return value == "1" || ascii::equalsIgnoringCase(value, "true") ||
           ascii::equalsIgnoringCase(value, "yes");
}

std::int64_t parseQueryIntRange(std::string_view value, std::int64_t min, std::uint64_t max) {
    // The magnitude may reach |min| after '-' for signed types, computed without negating
    // INT64_MIN.
    const std::uint64_t neg = min < 0 ? static_cast<std::uint64_t>(-(min + 1)) + 1 : 0;
    const auto parsed = decimal::parseSigned(value, max, neg);
    decimal::raiseOnProblem(parsed.problem, Error::BadRequest, Error::BadRequest);
    return parsed.value();
}

ReadConnectionPool::Lease AppContext::readConnection(const RouteRequest& request) const {
    return reads.acquireForRoute(clientSocket(request));
}

Response AppContext::runWrite(const RouteRequest& request, const WriterOperation& operation,
                              const WriterLane::Write& write) const {
    return writer.run(operation, clientSocket(request), write);
}

std::string AppContext::readPostBody(RouteRequest& request) const {
    // The qualification is needed: inside the member, the bare name would find the member itself
    // and not the free function.
    return http_app::readPostBody(request, config.max_body_bytes);
}

void writeRawJsonObject(json_writer::Writer& writer, std::string_view text) {
    json_reader::writeStoredJson(writer, text, {}, kHttpScope);
}

} // namespace http_app
