/*
 * Turns the raw bytes of a request head into a `RequestHead` in two steps. `findHeadEnd` looks for
 * the end in the bytes received so far, and `parseRequestHead` takes the prefix it measured, hands
 * the first line to `parseRequestLine` and checks and stores the others as headers. The headers
 * that decide body length and connection reuse are interpreted on the way, while their
 * combinations are judged after the last line. A refusal goes through `invalid`, which raises, so
 * no partly filled result gets out.
 */
#include "backend/server/http_app_head.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"

#include <array>

namespace http_app {
namespace {

// Rows stand in the order of the `Method` enumerators, because `methodText` uses the enum value as
// the index: `Method::POST` is 2 and finds the third row. Reordering only one of the two would
// give wrong names.
constexpr std::array<std::pair<std::string_view, Method>, 9> kMethods{{
    {"GET", Method::GET},
    {"HEAD", Method::HEAD},
    {"POST", Method::POST},
    {"PUT", Method::PUT},
    {"DELETE", Method::DELETE},
    {"CONNECT", Method::CONNECT},
    {"OPTIONS", Method::OPTIONS},
    {"TRACE", Method::TRACE},
    {"PATCH", Method::PATCH},
}};

[[noreturn]] void invalid(const char* why) {
    raise(Error::HttpHeadersInvalid, why);
}

bool isTokenChar(unsigned char c) {
    if (ascii::isAlnum(static_cast<char>(c))) {
        return true;
    }
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// Whether the comma-separated list `value` holds `token` (ASCII case ignored).
bool listHasToken(std::string_view value, std::string_view token) {
    // Each round tests the trimmed text before the next comma, then drops both. "a, close" gives
    // "a", then "close". Without a comma `substr` takes the whole rest, so the last element is
    // tested before the loop gives up.
    while (true) {
        const auto comma = value.find(',');
        if (ascii::equalsIgnoringCase(ascii::trim(value.substr(0, comma), ascii::kSpaceAndTab),
                                      token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        value.remove_prefix(comma + 1);
    }
}

std::uint64_t parseContentLength(std::string_view value) {
    // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the sum
    // below cannot overflow. Leading zeros count towards the limit.
    if (value.empty() || value.size() > 19) {
        invalid("content-length");
    }
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            invalid("content-length");
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

void parseRequestLine(std::string_view line, RequestHead& out) {
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    // A line with one space has `first == last` and is refused. With more than two, the extra ones
    // fall inside the target: "GET /a b HTTP/1.1" yields "/a b", which the byte check below
    // refuses.
    if (first == std::string_view::npos || first == last) {
        invalid("request line");
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, last - first - 1);
    const std::string_view version = line.substr(last + 1);

    bool known = false;
    for (const auto& [text, value] : kMethods) {
        if (text == method) {
            out.method = value;
            known = true;
            break;
        }
    }
    if (!known) {
        invalid("method");
    }
    if (version == "HTTP/1.1") {
        out.version = Version::Http11;
    } else if (version == "HTTP/1.0") {
        out.version = Version::Http10;
    } else {
        invalid("version");
    }
    // Spaces, NUL and every other control byte would let a target smuggle text into paths,
    // file names or log lines; bytes from 0x80 up are left for the handlers to judge.
    for (char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            invalid("target byte");
        }
    }
    out.target.assign(target);
}

} // namespace

std::string_view methodText(Method method) noexcept {
    return kMethods[static_cast<std::size_t>(method)].first;
}

std::string_view versionText(Version version) noexcept {
    return version == Version::Http10 ? "HTTP/1.0" : "HTTP/1.1";
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    // The returned view points into `headers`, so it holds only while that vector and its strings
    // stay unchanged.
    for (const auto& [n, v] : headers) {
        if (ascii::equalsIgnoringCase(n, name)) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> findHeadEnd(std::string_view bytes) noexcept {
    for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos;
         lf = bytes.find('\n', lf + 1)) {
        if (lf == 0 || bytes[lf - 1] != '\r') {
            return lf + 1;
        }
        // The test on `lf` keeps `lf - 3` from wrapping. In "A\r\n\r\n" the line feed at 2 is
        // passed over, and the one at 4 completes the blank line, giving a length of 5.
        if (lf >= 3 && bytes.substr(lf - 3, 4) == "\r\n\r\n") {
            return lf + 1;
        }
    }
    return std::nullopt;
}

RequestHead parseRequestHead(std::string_view head) {
    // The size is tested first, since `head.size() - 4` would wrap on shorter input.
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
        invalid("head end");
    }
    // Drop the blank line's CRLF; every remaining line ends with CRLF.
    head.remove_suffix(2);

    RequestHead out;
    bool first_line = true;
    bool have_transfer_encoding = false;
    int connection_close = 0;
    int connection_keep_alive = 0;
    bool have_host = false;

    while (!head.empty()) {
        const auto eol = head.find("\r\n");
        if (eol == std::string_view::npos) {
            invalid("line end");
        }
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        // A lone CR or LF inside a line is how request smuggling starts; refuse it outright.
        if (line.find('\r') != std::string_view::npos ||
            line.find('\n') != std::string_view::npos) {
            invalid("bare line break");
        }
        if (first_line) {
            parseRequestLine(line, out);
            first_line = false;
            continue;
        }
        if (line.empty()) {
            invalid("empty header line");
        }
        if (line.front() == ' ' || line.front() == '\t') {
            invalid("obsolete line folding");
        }
        // The first colon splits the line, so "host: a:80" keeps "a:80" as its value. A space
        // before the colon lands in the name and fails the token check.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            invalid("header name");
        }
        const std::string_view name = line.substr(0, colon);
        for (char c : name) {
            if (!isTokenChar(static_cast<unsigned char>(c))) {
                invalid("header name byte");
            }
        }
        const std::string_view value = ascii::trim(line.substr(colon + 1), ascii::kSpaceAndTab);
        for (char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t') || u == 0x7f) {
                invalid("header value byte");
            }
        }

        if (ascii::equalsIgnoringCase(name, "content-length")) {
            const std::uint64_t n = parseContentLength(value);
            // Numbers are compared, not text: "5" and "05" agree. Both lines still end up in
            // `headers`.
            if (out.content_length && *out.content_length != n) {
                invalid("conflicting content-length");
            }
            out.content_length = n;
        } else if (ascii::equalsIgnoringCase(name, "transfer-encoding")) {
            if (have_transfer_encoding || !ascii::equalsIgnoringCase(value, "chunked")) {
                invalid("transfer-encoding");
            }
            have_transfer_encoding = true;
            out.chunked = true;
        } else if (ascii::equalsIgnoringCase(name, "host")) {
            // Two Host headers would let the loopback and origin checks look at one while
            // something else trusts the other.
            if (have_host) {
                invalid("repeated host");
            }
            have_host = true;
        } else if (ascii::equalsIgnoringCase(name, "connection")) {
            // Adds up over repeated Connection lines, so a "close" in one of them counts wherever
            // it stands.
            connection_close += listHasToken(value, "close") ? 1 : 0;
            connection_keep_alive += listHasToken(value, "keep-alive") ? 1 : 0;
        }
        out.headers.emplace_back(std::string(name), std::string(value));
    }
    if (first_line) {
        invalid("no request line");
    }
    // Tested after the loop because the two headers may arrive in either order.
    if (out.chunked && out.content_length) {
        invalid("content-length with transfer-encoding");
    }
    // "close" wins over "keep-alive" in both versions when a client sends both.
    if (out.version == Version::Http11) {
        out.keep_alive = connection_close == 0;
    } else {
        out.keep_alive = connection_close == 0 && connection_keep_alive > 0;
    }
    return out;
}

} // namespace http_app
