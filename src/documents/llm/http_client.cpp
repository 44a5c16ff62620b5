/*
 * Sends a POST through libcurl, retries failures that may pass, and turns every outcome into a
 * body or a raised error. `post` is the centre: it checks the headers and the URL, sets up one
 * handle, and runs attempts on it until one succeeds, a failure is final, or the attempts or the
 * time run out. A final non-2xx reply is stripped of keys and credentials, then stored in a
 * per-thread record and printed before the error is raised. The record is cleared when a post
 * begins, so it must be read on the same thread before the next one. The redaction code searches a
 * reply for each secret in its plain and escaped spellings.
 */
#include "documents/llm/http_client.hpp"

#include "base/ascii.hpp"
#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/llm/curl_library.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace llm::http_client {
namespace {

// Both fields empty means no HTTP failure since the last clear. A status without a body means the
// body could not be copied.
struct FailureRecord {
    std::optional<std::uint16_t> status;
    std::optional<std::string> body;
};

// One record per thread, so parallel posts do not overwrite each other's failure. `post` stores
// the body here after redaction.
thread_local FailureRecord tls_record;

// Every libcurl call in the code below goes through this table of functions.
const curl_library::Functions& curl() {
    return curl_library::library();
}

// `unique_ptr` does not call its deleter for a null pointer, so these three deleters need no check
// of their own.
struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl().easy_cleanup(handle); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const noexcept { curl().url_cleanup(url); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl().slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks of one attempt collect. An abort from a callback surfaces as
// CURLE_WRITE_ERROR; `abort_error` says why.
struct Reception {
    std::string body;
    // The first size refused, not the last one allowed: with 100, a body of 99 bytes passes and
    // one of 100 fails.
    std::uint64_t max_bytes = 0;
    // The callbacks are called from C code and cannot throw through it, so they leave their reason
    // here and `transportError` picks it up.
    std::optional<Error> abort_error;
};

// The end also loses CR and LF because libcurl hands over header lines with their line ending
// still attached.
std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// libcurl would also decode brotli, and fails late and vaguely on encodings it does not know;
// the reply's encodings are checked here instead, so that exactly identity, gzip, deflate and
// zstd are read and anything else is named.
bool isAcceptedEncoding(std::string_view list) {
    while (!list.empty()) {
        // For "gzip, br" the first round accepts "gzip" and the second refuses "br". On the last
        // item `comma` is npos, so `substr` takes all that remains.
        const std::size_t comma = list.find(',');
        const std::string_view token = trimSpaces(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        // Empty items are skipped, so an empty header value counts as accepted.
        if (token.empty()) {
            continue;
        }
        if (!ascii::equalsIgnoringCase(token, "identity") &&
            !ascii::equalsIgnoringCase(token, "gzip") &&
            !ascii::equalsIgnoringCase(token, "x-gzip") &&
            !ascii::equalsIgnoringCase(token, "deflate") &&
            !ascii::equalsIgnoringCase(token, "zstd")) {
            return false;
        }
    }
    return true;
}

// libcurl calls this once per header line and takes any return value other than `length` as an
// order to abort. Lines without a colon, such as the status line, pass through.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reception = static_cast<Reception*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        ascii::equalsIgnoringCase(trimSpaces(line.substr(0, colon)), "content-encoding") &&
        !isAcceptedEncoding(line.substr(colon + 1))) {
        reception->abort_error = Error::UnsupportedCompressionMethod;
        return 0;
    }
    return length;
}

// The pieces arrive already decoded, because `post` sets CURLOPT_ACCEPT_ENCODING. The size limit
// therefore counts decompressed bytes, which also bounds a small reply that expands greatly.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reception = static_cast<Reception*>(user);
    const std::size_t length = size * count;
    try {
        reception->body.append(data, length);
    } catch (const std::bad_alloc&) {
        reception->abort_error = Error::OutOfMemory;
        return 0;
    }
    // A body of exactly the limit already fails: the limit is the first size refused.
    if (reception->body.size() >= reception->max_bytes) {
        reception->abort_error = Error::ResponseTooLarge;
        return 0;
    }
    return length;
}

// An errno of 0, when none was recorded, lands in the default. All three results are retryable, so
// the choice affects the message and not the retry.
Error connectError(long os_errno) {
    switch (os_errno) {
    case ENETUNREACH:
    case EHOSTUNREACH:
        return Error::NetworkUnreachable;
    case ETIMEDOUT:
        return Error::ConnectionTimedOut;
    default:
        return Error::ConnectionRefused;
    }
}

// Call this right after the failed transfer, while the handle still holds that transfer's errno.
// The error chosen here also decides whether `post` tries again, through
// `isRetryableTransportError`.
Error transportError(CURLcode code, CURL* handle, const Reception& reception) {
    long os_errno = 0;
    curl().easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
    switch (code) {
    case CURLE_WRITE_ERROR:
        // With a reason from a callback the abort is final; without one it becomes `ReadFailed`,
        // which is retried.
        return reception.abort_error.value_or(Error::ReadFailed);
    case CURLE_OUT_OF_MEMORY:
        return Error::OutOfMemory;
    case CURLE_URL_MALFORMAT:
        return Error::InvalidFormat;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return Error::UnsupportedUriScheme;
    // An unknown host is not on the retryable list, unlike a refused or timed-out connection.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Error::UnknownHostName;
    case CURLE_COULDNT_CONNECT:
        return connectError(os_errno);
    case CURLE_OPERATION_TIMEDOUT:
        return Error::ConnectionTimedOut;
    // The peer closed before sending a complete reply, which is worth another attempt.
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return Error::EndOfStream;
    case CURLE_RECV_ERROR:
        // The errno separates a connection reset by the peer from other read failures; sending
        // below does the same.
        return os_errno == ECONNRESET ? Error::ConnectionResetByPeer : Error::ReadFailed;
    case CURLE_SEND_ERROR:
        return os_errno == ECONNRESET ? Error::ConnectionResetByPeer : Error::WriteFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return Error::TlsCertificateError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
        return Error::TlsFailure;
    case CURLE_BAD_CONTENT_ENCODING:
        return Error::DecompressionFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP3:
        return Error::HttpHeadersInvalid;
    default:
        return Error::Unexpected;
    }
}

// A clock that steps backwards gives 0 here; casting the negative difference would give an
// enormous elapsed time.
std::uint64_t elapsedMs(std::chrono::steady_clock::time_point start, const Io& io) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(io.now() - start).count();
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// Compares against the room left instead of adding first, since the sum itself could wrap. Adding
// 10 to the maximum minus 5 gives the maximum.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Parses the URL before anything is sent, so that a malformed one is named and never retried.
CurlUrl parseUrl(std::string_view url) {
    CurlUrl parsed(curl().url());
    if (!parsed) {
        raise(Error::OutOfMemory);
    }
    // The copy supplies the terminating NUL that libcurl needs and a view does not promise.
    const std::string text(url);
    // With flags 0 libcurl does not guess a missing scheme, so such a URL is an error.
    const CURLUcode code = curl().url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
    switch (code) {
    case CURLUE_OK:
        break;
    case CURLUE_OUT_OF_MEMORY:
        raise(Error::OutOfMemory);
    case CURLUE_BAD_PORT_NUMBER:
        raise(Error::InvalidPort);
    case CURLUE_UNSUPPORTED_SCHEME:
        raise(Error::UnsupportedUriScheme);
    default:
        raise(Error::InvalidFormat, curl().url_strerror(code));
    }
    char* scheme = nullptr;
    if (curl().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        raise(Error::InvalidFormat);
    }
    // libcurl may be built with other schemes, so a URL it accepts can still be refused here.
    const bool web =
        ascii::equalsIgnoringCase(scheme, "http") || ascii::equalsIgnoringCase(scheme, "https");
    // Released before the check that may raise, so neither outcome leaks the string.
    curl().free(scheme);
    if (!web) {
        raise(Error::UnsupportedUriScheme);
    }
    return parsed;
}

// Standard base64 with padding. For "ab", `left` is 2 and the group is 0x616200, whose first three
// sextets 24, 22 and 8 give "YWI"; the fourth place is "=".
std::string base64(std::string_view bytes) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // Missing bytes count as zero. The cast to unsigned char keeps bytes from 0x80 up from
            // spreading sign bits over the group.
            group = (group << 8) | (k < left ? static_cast<unsigned char>(bytes[i + k]) : 0U);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // `left` input bytes need `left` + 1 characters, hence `<=`; the rest is padding.
            out.push_back(k <= left ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return out;
}

// The secrets a URL's own credentials put on the wire, which libcurl sends as a basic
// authorization header: the password (or, without one, the user name, then the only secret), and
// that header's encoded value. A reply may echo either.
std::vector<std::string> urlSecrets(CURLU* url) {
    // Returns nothing when the URL lacks that part. The value is percent-decoded because redaction
    // starts from the plain secret and finds the encoded spellings itself. libcurl's string is
    // copied and then released.
    const auto part = [url](CURLUPart which) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl().url_get(url, which, &text, CURLU_URLDECODE) != CURLUE_OK || text == nullptr) {
            return std::nullopt;
        }
        std::string value(text);
        curl().free(text);
        return value;
    };
    const std::optional<std::string> user = part(CURLUPART_USER);
    const std::optional<std::string> password = part(CURLUPART_PASSWORD);
    if (!user && !password) {
        return {};
    }
    // A missing half counts as empty, but the colon stays. User "u" without a password gives "u:",
    // encoded as "dTo=".
    const std::string pair = user.value_or("") + ":" + password.value_or("");
    // The first entry may be an empty string; `redactKey` leaves the text unchanged for that.
    return {password && !password->empty() ? *password : user.value_or(""), base64(pair)};
}

// `easy_setopt` takes variadic arguments and reads them by the option's type, so a plain int would
// be wrong where a long is expected. This overload converts integers to long; the template below
// passes data and function pointers as they are.
void setOption(CURL* handle, CURLoption option, long value) {
    if (curl().easy_setopt(handle, option, value) != CURLE_OK) {
        raise(Error::Unexpected, "libcurl refused an option");
    }
}

template <typename T> void setOption(CURL* handle, CURLoption option, T* value) {
    if (curl().easy_setopt(handle, option, value) != CURLE_OK) {
        raise(Error::Unexpected, "libcurl refused an option");
    }
}

// One request and its complete reply, or the transport's error raised.
AttemptResult attemptPost(CURL* handle, std::uint64_t max_bytes, std::uint64_t timeout_ms) {
    // Local to one attempt, so a retry starts with an empty body and no old abort reason. The
    // handle keeps pointers to it, which is why both are set again before every transfer.
    Reception reception;
    reception.max_bytes = max_bytes;
    setOption(handle, CURLOPT_HEADERDATA, &reception);
    setOption(handle, CURLOPT_WRITEDATA, &reception);
    // libcurl reads a total timeout of 0 as no limit, so at least 1 ms is passed. The upper bound
    // matters where long has 32 bits.
    const long bound = static_cast<long>(
        std::clamp<std::uint64_t>(timeout_ms, 1, std::numeric_limits<long>::max()));
    setOption(handle, CURLOPT_TIMEOUT_MS, bound);
    setOption(handle, CURLOPT_CONNECTTIMEOUT_MS, bound);

    const CURLcode code = curl().easy_perform(handle);
    if (code != CURLE_OK) {
        raise(transportError(code, handle, reception));
    }
    long status = 0;
    curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    AttemptResult result;
    // Bounded so that the cast to 16 bits cannot wrap. libcurl reports 0 when it has no response
    // code.
    result.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 1023));
    // Redirects are not followed, so a 3xx reply counts as a failure like any other status outside
    // 200 to 299.
    result.kind = status >= 200 && status <= 299 ? AttemptResult::Kind::ok
                                                 : AttemptResult::Kind::http_failure;
    result.body = std::move(reception.body);
    return result;
}

void rememberHttpFailure(std::uint16_t status, const std::string& body) {
    clearLastHttpFailure();
    tls_record.status = status;
    try {
        tls_record.body = body;
    } catch (const std::bad_alloc&) {
        // Only the body is dropped: the status alone still tells the command what happened.
        tls_record.body.reset();
    }
}

// A CR or LF would end the header and begin another one in the request, and a NUL would cut the C
// string given to libcurl.
void checkHeaderText(std::string_view text) {
    // The explicit length 3 is needed: built from the literal alone, the view would stop at the
    // NUL and not search for it.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        raise(Error::InvalidArguments, "a request header holds a line break");
    }
}

} // namespace

// A function-local static is created once, even with several threads, and lives to the end of the
// process, so the reference can serve as a default argument. Its sleep returns true, meaning carry
// on; an `Io` whose sleep returns false stops the retries.
const Io& Io::system() {
    static const Io io{[] { return std::chrono::steady_clock::now(); },
                       [](std::uint64_t ms) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                           return true;
                       }};
    return io;
}

// `post` calls this at the start of every request, so calling it earlier is optional.
void initialiseForProcess() {
    (void)curl_library::library();
}

// Returns a view into the caller's text, which must outlive it. Text made up wholly of `byte`
// gives an empty view.
std::string_view trimRight(std::string_view text, char byte) {
    while (!text.empty() && text.back() == byte) {
        text.remove_suffix(1);
    }
    return text;
}

// Lists failures another attempt may get past. TLS errors, oversized replies, refused encodings
// and lack of memory fall to the default and end the post at once.
bool isRetryableTransportError(Error error) {
    switch (error) {
    case Error::EndOfStream:
    case Error::ReadFailed:
    case Error::WriteFailed:
    case Error::ConnectionResetByPeer:
    case Error::NameServerFailure:
    case Error::ConnectionRefused:
    case Error::NetworkUnreachable:
    case Error::ConnectionTimedOut:
    case Error::TemporaryNameServerFailure:
        return true;
    default:
        return false;
    }
}

// Of the statuses 100 to 499, only 408 (request timeout) and 429 (too many requests) are retried.
// Everything from 500 up is, and so is anything below 100, such as 0 for no status.
bool isRetryableStatus(unsigned status) {
    return status < 100 || status > 499 || status == 429 || status == 408;
}

// Decides and waits in one call: when it returns true, the pause is already over. `attempt` is the
// number of the try that just failed, counted from 1. With an initial backoff of 500 ms, tries 1,
// 2 and 3 are followed by 500, 1000 and 2000 ms, as far as the maximum allows.
bool shouldRetryAfterBackoff(std::uint32_t attempt, const RetryPolicy& policy,
                             std::chrono::steady_clock::time_point start, const Io& io) {
    // The limit includes the first try: with 3, failures 1 and 2 may be repeated and failure 3 may
    // not.
    if (attempt >= policy.max_attempts) {
        return false;
    }
    const auto raw_elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(io.now() - start).count();
    // If the clock has gone backwards the deadline cannot be judged, so retrying stops.
    if (raw_elapsed < 0) {
        return false;
    }
    const auto elapsed = static_cast<std::uint64_t>(raw_elapsed);
    // The cap of 62 keeps the shift below the width of 64 bits, where shifting would be undefined.
    const std::uint32_t shift = std::min<std::uint32_t>(attempt - 1, 62);
    std::uint64_t backoff = policy.initial_backoff_ms;
    // Checked before shifting, because the shift would silently drop high bits. At a shift of 62
    // the largest value that fits is 3, so 4 becomes the maximum instead of 0.
    if (backoff != 0 && backoff > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
        backoff = std::numeric_limits<std::uint64_t>::max();
    } else {
        backoff <<= shift;
    }
    backoff = std::min(backoff, policy.max_backoff_ms);
    // A wait that would end exactly at the deadline is refused too: 9000 ms elapsed plus 1000 ms
    // reaches a deadline of 10000.
    if (saturatingAdd(elapsed, backoff) >= policy.total_deadline_ms) {
        return false;
    }
    return io.sleep_ms(backoff);
}

namespace {

// One character of a key: its bytes as the key holds them and, when they are a well-formed UTF-8
// sequence, the code point (which a JSON body may also write as an escape).
struct KeyChar {
    // A view into the key, so the key must outlive the list that `keyChars` builds.
    std::string_view bytes;
    std::optional<char32_t> code_point;
};

// Reads exactly four hex digits, and gives nothing if the text ends early or another character is
// among them.
std::optional<std::uint32_t> hexQuad(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = ascii::hexValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Shared by the JSON and HTML readers. `length` covers the whole spelling in the text, from the
// backslash or "&" to its last byte.
struct Escape {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The JSON string escape at `at` (which holds a backslash): the character it stands for and its
// length, a surrogate pair read as the one character it encodes.
std::optional<Escape> jsonEscapeAt(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size()) {
        return std::nullopt;
    }
    if (text[at + 1] != 'u') {
        const std::optional<char> byte = json_reader::shortEscapeByte(text[at + 1]);
        if (!byte) {
            return std::nullopt;
        }
        return Escape{static_cast<char32_t>(*byte), 2};
    }
    const std::optional<std::uint32_t> high = hexQuad(text, at + 2);
    if (!high) {
        return std::nullopt;
    }
    if (*high >= 0xD800 && *high < 0xDC00 && at + 7 < text.size() && text[at + 6] == '\\' &&
        text[at + 7] == 'u') {
        const std::optional<std::uint32_t> low = hexQuad(text, at + 8);
        if (low && *low >= 0xDC00 && *low < 0xE000) {
            return Escape{
                static_cast<char32_t>(0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00)), 12};
        }
    }
    // A surrogate without its partner keeps its own value. Well-formed UTF-8 has no encoding for
    // surrogates, so it matches no character of a key.
    return Escape{static_cast<char32_t>(*high), 6};
}

// Splits the key without losing a byte: the pieces joined together are the key again. Each branch
// moves at least one byte on, so malformed input cannot stall the loop.
std::vector<KeyChar> keyChars(std::string_view key) {
    std::vector<KeyChar> chars;
    std::size_t i = 0;
    while (i < key.size()) {
        const auto lead = static_cast<unsigned char>(key[i]);
        // The length comes from the lead byte alone. A stray continuation byte (0x80 to 0xBF) is
        // also given 2 and is then turned away by the well-formedness check.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const std::string_view piece = key.substr(i, length);
        if (length > 1 && piece.size() == length && json_writer::isWellFormedUtf8(piece)) {
            // The mask keeps the payload bits of the lead byte. For E2 82 AC the length is 3 and
            // the mask 0x0F, leaving 0x02; adding six bits from each further byte gives 0x20AC.
            char32_t cp = lead & (0xFF >> (length + 1));
            for (std::size_t k = 1; k < length; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(piece[k]) & 0x3F);
            }
            chars.push_back({piece, cp});
            i += length;
        } else if (lead < 0x80) {
            chars.push_back({piece, static_cast<char32_t>(lead)});
            ++i;
        } else {
            // Not UTF-8: only the byte itself can stand for it.
            chars.push_back({key.substr(i, 1), std::nullopt});
            ++i;
        }
    }
    return chars;
}

// The HTML character reference at `at` (which holds "&"): the character it stands for and its
// length. The five named references of XML, and decimal or hexadecimal numeric ones of at most
// eight digits (no page writes more, and the bound keeps a long run of digits from being read
// again at every position).
std::optional<Escape> htmlReferenceAt(std::string_view text, std::size_t at) {
    static constexpr struct {
        std::string_view name;
        char32_t code_point;
    } kNamed[] = {
        {"&quot;", U'"'}, {"&amp;", U'&'}, {"&lt;", U'<'}, {"&gt;", U'>'}, {"&apos;", U'\''}};
    const std::string_view rest = text.substr(at);
    for (const auto& named : kNamed) {
        if (rest.starts_with(named.name)) {
            return Escape{named.code_point, named.name.size()};
        }
    }
    if (!rest.starts_with("&#")) {
        return std::nullopt;
    }
    std::size_t i = 2;
    const bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
    if (hex) {
        ++i;
    }
    const std::size_t first_digit = i;
    std::uint32_t value = 0;
    // Eight digits fit in 32 bits in either base, at most 0xFFFFFFFF or 99999999, so `value`
    // cannot overflow.
    while (i < rest.size() && i - first_digit < 8 &&
           (hex ? ascii::isHexDigit(rest[i]) : ascii::isDigit(rest[i]))) {
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(ascii::hexValue(rest[i]));
        ++i;
    }
    // At least one digit and the closing ";" are required, so a ninth digit also ends here.
    // "&#47;" gives 47, the slash, with length 5.
    if (i == first_digit || i >= rest.size() || rest[i] != ';') {
        return std::nullopt;
    }
    return Escape{static_cast<char32_t>(value), i + 1};
}

// The sets of positions `keyEndAt` works with.
struct KeyScratch {
    // `positions` and `next` hold the places reached after whole characters; `bytes_at` and
    // `bytes_next` do the same for the bytes within one character.
    std::vector<std::size_t> positions;
    std::vector<std::size_t> next;
    std::vector<std::size_t> bytes_at;
    std::vector<std::size_t> bytes_next;
};

// Sorts `positions` and drops repeats: the set of places a spelling has reached.
void keepDistinct(std::vector<std::size_t>& positions) {
    // `unique` drops only neighbouring repeats, so sorting has to come first. The order also puts
    // the furthest place last, which `keyEndAt` relies on.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
}

// Where the longest spelling of the key that starts at `at` ends, or nothing when none starts
// there. Each byte of a character may stand as itself or percent-encoded ("%2f" or "%2F", "+" for
// a space), and a whole character as a JSON escape or an HTML character reference. Where several
// fit (a backslash of the key against "\\") all are followed, as a set of positions that never
// holds more than a few entries. `scratch` only lends its storage, so that a long text costs no
// allocation per position.
std::optional<std::size_t> keyEndAt(std::string_view text, std::size_t at,
                                    const std::vector<KeyChar>& key, KeyScratch& scratch) {
    std::vector<std::size_t>& positions = scratch.positions;
    std::vector<std::size_t>& next = scratch.next;
    std::vector<std::size_t>& bytes_at = scratch.bytes_at;
    std::vector<std::size_t>& bytes_next = scratch.bytes_next;
    // The set starts with the one position asked about and moves on by one key character per
    // round. For the key "a/b" in the text "a%2Fb", starting at 0, it goes to 1, then 4, then 5.
    positions.assign(1, at);
    for (const KeyChar& c : key) {
        next.clear();
        bytes_at.assign(positions.begin(), positions.end());
        // Each byte may choose its own spelling, so a character written partly raw and partly
        // percent-encoded is still found.
        for (const char byte : c.bytes) {
            bytes_next.clear();
            for (const std::size_t j : bytes_at) {
                if (j >= text.size()) {
                    continue;
                }
                if (text[j] == byte || (byte == ' ' && text[j] == '+')) {
                    bytes_next.push_back(j + 1);
                }
                if (text[j] == '%' && j + 2 < text.size() && ascii::isHexDigit(text[j + 1]) &&
                    ascii::isHexDigit(text[j + 2]) &&
                    ascii::hexValue(text[j + 1]) * 16 + ascii::hexValue(text[j + 2]) ==
                        static_cast<unsigned char>(byte)) {
                    bytes_next.push_back(j + 3);
                }
            }
            keepDistinct(bytes_next);
            bytes_at.swap(bytes_next);
        }
        // This may be empty, when the character does not stand there byte by byte; an escape below
        // can still match it.
        next.assign(bytes_at.begin(), bytes_at.end());
        if (c.code_point) {
            // An escape stands for the whole character, so it is tried from where the character
            // began and not from the places its bytes have reached.
            for (const std::size_t j : positions) {
                if (j >= text.size()) {
                    continue;
                }
                const std::optional<Escape> escape = text[j] == '\\'  ? jsonEscapeAt(text, j)
                                                     : text[j] == '&' ? htmlReferenceAt(text, j)
                                                                      : std::nullopt;
                if (escape && escape->code_point == *c.code_point) {
                    next.push_back(j + escape->length);
                }
            }
        }
        if (next.empty()) {
            return std::nullopt;
        }
        // The escape ends were appended after the byte ends and may be out of order or repeated.
        keepDistinct(next);
        positions.swap(next);
    }
    // The largest position is the longest spelling. For a key of one backslash and a text of two,
    // the raw match ends at 1 and the JSON escape at 2; returning 2 leaves no half of the escape
    // behind.
    return positions.back();
}

} // namespace

std::string redactKey(std::string_view text, std::string_view key) {
    // An empty key would match everywhere with length zero, and the loop below would never move
    // on.
    if (key.empty()) {
        return std::string(text);
    }
    const std::vector<KeyChar> chars = keyChars(key);
    std::string result;
    result.reserve(text.size());
    KeyScratch scratch;
    std::size_t i = 0;
    while (i < text.size()) {
        // Scanning goes on after the match, so the inserted marker is not searched again for this
        // key.
        if (const std::optional<std::size_t> end = keyEndAt(text, i, chars, scratch)) {
            result += "[redacted]";
            i = *end;
        } else {
            result.push_back(text[i]);
            ++i;
        }
    }
    return result;
}

// Without a key the text is returned as an unchanged copy.
std::string redactOptionalKey(std::string_view text, const std::optional<std::string>& key) {
    return key ? redactKey(text, *key) : std::string(text);
}

// Each matching header is applied to the result of the one before. The "Bearer " prefix is left
// out of the search, so a token echoed without it is found as well.
std::string redactKeys(std::string_view text, const std::vector<Header>& headers) {
    constexpr std::string_view kBearer = "Bearer ";
    std::string result(text);
    for (const Header& header : headers) {
        if (ascii::equalsIgnoringCase(header.name, "x-api-key") ||
            ascii::equalsIgnoringCase(header.name, "x-goog-api-key")) {
            result = redactKey(result, header.value);
        } else if (ascii::equalsIgnoringCase(header.name, "authorization") &&
                   std::string_view(header.value).starts_with(kBearer)) {
            result = redactKey(result, std::string_view(header.value).substr(kBearer.size()));
        }
    }
    return result;
}

// Keeps the report on a single line, whatever the body holds: bytes below 0x20 are escaped and the
// rest, UTF-8 included, is copied as it is.
std::string failureLine(std::uint16_t status, std::string_view body) {
    std::string line = "LLM HTTP request failed: status=";
    line += std::to_string(status);
    line += " body=";
    line.reserve(line.size() + body.size() + 1);
    for (const char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20) {
            line.push_back(c);
            continue;
        }
        // The JSON writer's escape for this byte, without the quotation marks around it.
        std::string escaped;
        json_writer::appendEscapedString(escaped, std::string_view(&c, 1));
        line.append(escaped, 1, escaped.size() - 2);
    }
    line.push_back('\n');
    return line;
}

// Returns the body of the first 2xx reply and leaves every other way by raising. The headers and
// the URL are checked before any connection is opened, so bad arguments use up no attempt.
std::string post(std::string_view url, std::string_view body, const std::vector<Header>& headers,
                 const RequestOptions& options, const Io& io) {
    initialiseForProcess();
    // Cleared before anything can fail, so a transport error or a bad argument does not leave an
    // earlier post's status to be read as its own.
    clearLastHttpFailure();
    for (const Header& header : headers) {
        checkHeaderText(header.name);
        checkHeaderText(header.value);
    }
    CurlUrl parsed = parseUrl(url);
    const std::vector<std::string> url_secrets = urlSecrets(parsed.get());

    Slist header_list;
    // `slist_append` returns the head of the list, which includes the old nodes, or null with the
    // old list untouched. The old pointer is therefore released before `reset`; otherwise the
    // nodes would be freed while still in use. libcurl copies the line, so a temporary is enough.
    const auto append = [&](const std::string& line) {
        curl_slist* grown = curl().slist_append(header_list.get(), line.c_str());
        if (grown == nullptr) {
            raise(Error::OutOfMemory);
        }
        (void)header_list.release();
        header_list.reset(grown);
    };
    for (const Header& header : headers) {
        // "name;" is libcurl's spelling of a header sent with an empty value.
        append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // libcurl would otherwise wait for a "100 Continue" before sending a large body.
    append("Expect:");

    // Declared after the URL and the header list and so destroyed before them, since the handle
    // holds pointers to both.
    CurlHandle handle(curl().easy_init());
    if (!handle) {
        raise(Error::OutOfMemory);
    }
    CURL* h = handle.get();
    setOption(h, CURLOPT_CURLU, parsed.get());
    setOption(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    setOption(h, CURLOPT_NOSIGNAL, 1L);
    // The key headers were meant for this address, so a redirect is returned as a reply and not
    // followed to another host.
    setOption(h, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
    setOption(h, CURLOPT_VERBOSE, 0L);
    setOption(h, CURLOPT_USERAGENT, "quellfin");
    // Offers encodings that `isAcceptedEncoding` also lets through and makes libcurl decode them.
    // Change the two together.
    setOption(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, zstd");
    setOption(h, CURLOPT_POST, 1L);
    // libcurl does not copy this data, so the caller's body must stay in place through all
    // attempts. The size is set separately because the view need not end in a NUL.
    setOption(h, CURLOPT_POSTFIELDS, body.data());
    // This option reads a `curl_off_t`, which can be wider than the long that `setOption` passes,
    // so it is set directly.
    if (curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) !=
        CURLE_OK) {
        raise(Error::Unexpected, "libcurl refused an option");
    }
    setOption(h, CURLOPT_HTTPHEADER, header_list.get());
    setOption(h, CURLOPT_HEADERFUNCTION, &onHeader);
    setOption(h, CURLOPT_WRITEFUNCTION, &onBody);

    const RetryPolicy& policy = options.retry;
    // Taken once, before the loop, so the deadline covers all attempts and the waits between them.
    const auto start = io.now();
    for (std::uint32_t attempt = 1;; ++attempt) {
        // Each attempt may use only the time left, so that a server that never answers cannot
        // hold a command past its deadline.
        const std::uint64_t elapsed = elapsedMs(start, io);
        // With a deadline of 30000 ms and 12000 elapsed, 18000 are left. At or past the deadline
        // the result is 1, which avoids an unsigned wrap on subtraction.
        const std::uint64_t left =
            elapsed >= policy.total_deadline_ms ? 1 : policy.total_deadline_ms - elapsed;
        AttemptResult result;
        try {
            result = attemptPost(h, options.max_response_bytes, left);
        } catch (const Failure& failure) {
            // The order matters: the second call sleeps, so it must be asked only about an error
            // that is worth retrying.
            if (isRetryableTransportError(failure.code()) &&
                shouldRetryAfterBackoff(attempt, policy, start, io)) {
                continue;
            }
            throw;
        }
        if (result.kind == AttemptResult::Kind::ok) {
            return std::move(result.body);
        }
        // A reply that is retried is neither printed nor recorded; only the final one reaches the
        // lines below.
        if (isRetryableStatus(result.status) &&
            shouldRetryAfterBackoff(attempt, policy, start, io)) {
            continue;
        }
        // Redaction comes before both the record and the printed line, as each of them shows the
        // body outside this function. Secrets from the URL are removed after those from the
        // headers.
        std::string shown = redactKeys(result.body, headers);
        for (const std::string& secret : url_secrets) {
            shown = redactKey(shown, secret);
        }
        rememberHttpFailure(result.status, shown);
        diagnostics::plainLine(failureLine(result.status, shown));
        raise(Error::HttpRequestFailed, "status " + std::to_string(result.status));
    }
}

// Sends the key as a bearer token, and without a key adds no authorization header. The header
// count limit of `postWithHeaders` does not apply here.
JsonResponse postJson(std::string_view url, const std::optional<std::string>& api_key,
                      std::string_view body, const RequestOptions& options, const Io& io) {
    std::vector<Header> headers;
    headers.push_back({"content-type", "application/json"});
    if (api_key) {
        headers.push_back({"authorization", "Bearer " + *api_key});
    }
    return JsonResponse{post(url, body, headers, options, io)};
}

std::string postWithHeaders(std::string_view url, std::string_view body,
                            const std::vector<Header>& headers, const RequestOptions& options,
                            const Io& io) {
    // Counts only the caller's headers: 15 are accepted, which makes 16 with the content type.
    constexpr std::size_t kMaxGivenHeaders = 15;
    if (headers.size() > kMaxGivenHeaders) {
        raise(Error::InvalidArguments, "too many request headers");
    }
    std::vector<Header> all;
    all.reserve(headers.size() + 1);
    // The caller's headers follow unchanged and repeats are not merged, so a content type given by
    // the caller would be sent as a second one.
    all.push_back({"content-type", "application/json"});
    all.insert(all.end(), headers.begin(), headers.end());
    return post(url, body, all, options, io);
}

void clearLastHttpFailure() {
    tls_record.status.reset();
    tls_record.body.reset();
}

std::optional<std::uint16_t> lastHttpStatus() {
    return tls_record.status;
}

// Returns a copy. An empty result can mean no failure or a body that was dropped, so
// `lastHttpStatus` is the one to ask whether a request failed.
std::optional<std::string> lastHttpBody() {
    return tls_record.body;
}

// Whether there is anything to report depends on the status alone. A body that was dropped appears
// as an empty string, so the object always has the same four members.
std::optional<std::string> lastHttpFailureJson() {
    if (!tls_record.status) {
        return std::nullopt;
    }
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("ok");
    writer.boolean(false);
    writer.key("error");
    writer.string("HttpRequestFailed");
    writer.key("status");
    writer.integer(*tls_record.status);
    writer.key("body");
    writer.string(tls_record.body.value_or(std::string()));
    writer.endObject();
    return out;
}

} // namespace llm::http_client
