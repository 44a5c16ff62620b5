/*
 * Formats replies and keeps the memory they take within a shared budget. Every `Hold` adds its
 * bytes to the one atomic count in its `ReplyBudget` and gives them back when it shrinks or dies.
 * `ReplyBuild` sits between a growing reply and its hold: the growth and gathering calls keep a
 * running total in `grown_`, and `settle` replaces that total with a given size. Growth without
 * room raises an error, which `currentErrorCode`, `statusForError` and `errorBody` can turn into a
 * status and a JSON body.
 */
#include "backend/server/http_app_reply.hpp"

#include "base/json_writer.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace http_app {

// The listener sends this text as it stands, so the content-length is written by hand: the body is
// 29 bytes long, and a changed message needs a new number.
const std::string_view kBusyReply = "HTTP/1.1 503 Service Unavailable\r\n"
                                    "content-type: application/json; charset=utf-8\r\n"
                                    "cache-control: no-store\r\n"
                                    "connection: close\r\n"
                                    "content-length: 29\r\n"
                                    "\r\n"
                                    "{\"error\":\"server overloaded\"}";

Response jsonResponse(int status, std::string body) {
    return Response{std::string(kJsonContentType), std::move(body), status};
}

std::string_view reasonPhrase(int status) noexcept {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 417:
        return "Expectation Failed";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        // An unlisted status gets an empty phrase; the status line then ends in a space after the
        // number.
        return "";
    }
}

std::string formatReplyHead(Version version, int status, bool keep_alive, std::size_t body_bytes,
                            const HeaderList& headers) {
    std::string out;
    out.reserve(160);
    out += versionText(version);
    out += ' ';
    out += std::to_string(status);
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\n";
    // Names the connection choice only where it differs from the version's default: HTTP/1.1
    // persists unless told otherwise, HTTP/1.0 closes.
    if (version == Version::Http11 && !keep_alive) {
        out += "connection: close\r\n";
    } else if (version == Version::Http10 && keep_alive) {
        out += "connection: keep-alive\r\n";
    }
    out += "content-length: ";
    out += std::to_string(body_bytes);
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string formatReply(Version version, int status, bool keep_alive, std::string_view body,
                        const HeaderList& headers, bool head_only) {
    // The length is that of `body` even when `head_only` leaves the body out, as a HEAD reply
    // announces what GET would send.
    std::string out = formatReplyHead(version, status, keep_alive, body.size(), headers);
    if (!head_only) {
        out += body;
    }
    return out;
}

// Large replies may use the total less the small share: 100 and 20 leave 80. The `min` makes a
// share above the total leave 0 instead of wrapping.
ReplyBudget::ReplyBudget(std::uint64_t total_bytes, std::uint64_t small_share_bytes,
                         std::uint64_t small_reply_bytes, std::uint64_t largest_reply_bytes)
    : total_bytes_(total_bytes),
      large_limit_bytes_(total_bytes - std::min(total_bytes, small_share_bytes)),
      small_reply_bytes_(small_reply_bytes), largest_reply_bytes_(largest_reply_bytes) {}

// The source is left with 0 bytes, so its destructor does not give the same bytes back twice.
ReplyBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

ReplyBudget::Hold& ReplyBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // Must come before `budget_` is replaced, so that the old bytes return to the budget they
        // were taken from.
        resize(0);
        budget_ = other.budget_;
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

ReplyBudget::Hold::~Hold() {
    resize(0);
}

// Shrinking always succeeds, which the destructor relies on. A refused growth returns false and
// leaves both the hold and the shared count as they were.
bool ReplyBudget::Hold::resize(std::uint64_t bytes) {
    std::atomic<std::uint64_t>& held = budget_->held_;
    if (bytes <= bytes_) {
        held.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
        bytes_ = bytes;
        return true;
    }
    // The limit follows from the hold's whole new size, not from the increase.
    const std::uint64_t limit =
        bytes <= budget_->small_reply_bytes_ ? budget_->total_bytes_ : budget_->large_limit_bytes_;
    const std::uint64_t more = bytes - bytes_;
    std::uint64_t now = held.load(std::memory_order_relaxed);
    do {
        // Subtracting avoids an overflow in `now + more`, and testing `more` first keeps `limit -
        // more` from wrapping. With limit 80, 50 held and 40 more, 50 > 40 refuses.
        if (more > limit || now > limit - more) {
            return false;
        }
    } while (!held.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    bytes_ = bytes;
    return true;
}

namespace {
// A growing reply is counted a MiB ahead, so that the shared count changes once per MiB.
constexpr std::uint64_t kReplyCountStep = std::uint64_t{1} << 20;
} // namespace

// Without a budget there is no hold, and the checks below let everything pass.
ReplyBuild::ReplyBuild(ReplyBudget* budget) : scope_(this) {
    if (budget != nullptr) {
        hold_.emplace(*budget);
    }
}

bool ReplyBuild::settle(std::uint64_t bytes) {
    grown_ = bytes;
    return !hold_ || hold_->resize(bytes);
}

bool ReplyBuild::withinBound(std::uint64_t bytes) const noexcept {
    return !hold_ || bytes <= hold_->budget().largestReplyBytes();
}

std::size_t ReplyBuild::largestBuffer() const noexcept {
    if (!hold_) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(
        hold_->budget().largestReplyBytes(), std::numeric_limits<std::size_t>::max()));
}

void ReplyBuild::beforeGrowth(std::size_t from, std::size_t to) {
    if (!hold_) {
        return;
    }
    if (to > hold_->budget().largestReplyBytes()) {
        raise(Error::ResponseTooLarge,
              "a reply's buffer of " + std::to_string(to) + " bytes passes the largest reply, " +
                  std::to_string(hold_->budget().largestReplyBytes()) + " bytes");
    }
    count(from, to, false);
}

void ReplyBuild::beforeGathering(std::size_t from, std::size_t to) {
    if (!hold_) {
        return;
    }
    count(from, to, true);
}

void ReplyBuild::afterGathering(std::size_t from, std::size_t to) noexcept {
    if (!hold_) {
        return;
    }
    // A gathering counts in full once past the size of a small reply, and not at all below it
    // (see `count`).
    const std::uint64_t small = hold_->budget().smallReplyBytes();
    // With a small size of 64, going from 100 to 80 takes off 20, but going from 100 to 40 takes
    // off the full 100.
    const std::uint64_t counted_from = from > small ? from : 0;
    const std::uint64_t counted_to = to > small ? to : 0;
    if (counted_to >= counted_from) {
        return;
    }
    // The `min` stops the total from wrapping below zero.
    grown_ -= std::min<std::uint64_t>(grown_, counted_from - counted_to);
    // The room goes back at once, for the replies growing beside this one.
    const std::uint64_t ahead = (grown_ / kReplyCountStep + 1) * kReplyCountStep;
    if (ahead < hold_->bytes()) {
        hold_->resize(ahead);
    }
}

void ReplyBuild::count(std::size_t from, std::size_t to, bool gathered) {
    // Buffers no larger than a small reply are not counted: a handler may make any number of
    // them, one after another, and a reply of that size is settled once it is whole, from the
    // small replies' share. A larger buffer counts in full from when it passes that size.
    const std::uint64_t small = hold_->budget().smallReplyBytes();
    if (to <= small) {
        return;
    }
    // Crossing the small size brings in the whole buffer: with 64 as that size, 40 to 100 adds
    // 100, and 100 to 150 then adds 50.
    const std::uint64_t more = from > small ? to - from : to;
    grown_ += more;
    if (grown_ <= hold_->bytes()) {
        return;
    }
    if (gathered && grown_ > hold_->budget().largeLimitBytes()) {
        // No other reply could make room for it: coming back later would not help.
        grown_ -= more;
        hold_->resize(0);
        raise(Error::ResponseTooLarge, "a document needs more than " +
                                           std::to_string(hold_->budget().largeLimitBytes()) +
                                           " bytes to be built");
    }
    const std::uint64_t ahead = (grown_ / kReplyCountStep + 1) * kReplyCountStep;
    // Near the limit the rounded size may not fit while the exact one does. At 2.5 MiB grown, 3
    // MiB is tried first, then 2.5.
    if (!hold_->resize(ahead) && !hold_->resize(grown_)) {
        // The growth does not take place.
        grown_ -= more;
        // Given back at once rather than once the error has unwound the handler: replies growing
        // side by side reach the limit together, and one of them going must be enough for the
        // others to go on.
        hold_->resize(0);
        raise(Error::ServerOverloaded,
              "no room for " + std::to_string(grown_ + more) + " bytes of reply");
    }
}

int statusForError(Error code) noexcept {
    switch (code) {
    case Error::BadRequest:
    case Error::RequestTooLarge:
    case Error::InvalidWorkspaceId:
    case Error::UnsupportedQuery:
        return 400;
    case Error::Forbidden:
    case Error::WorkspaceMismatch:
        return 403;
    case Error::NotFound:
        return 404;
    case Error::MethodNotAllowed:
        return 405;
    case Error::ServerOverloaded:
        return 503;
    // Errors not listed, `ResponseTooLarge` and `OutOfMemory` among them, become 500.
    default:
        return 500;
    }
}

std::string errorBody(int status, std::string_view message, std::string_view path,
                      std::string_view query) {
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    // Only a 400 carries the nested error object and echoes path and query; for other statuses
    // those two arguments are unused.
    if (status == 400) {
        w.key("ok");
        w.boolean(false);
        w.key("error");
        w.beginObject();
        w.key("code");
        w.string("bad_request");
        w.key("message");
        w.string(message);
        w.endObject();
        w.key("path");
        w.string(path);
        w.key("query");
        w.string(query);
    } else {
        w.key("error");
        w.string(message);
    }
    w.endObject();
    return body;
}

// Call it only from inside a catch handler: the bare `throw` ends the program when no exception is
// being handled.
Error currentErrorCode() noexcept {
    try {
        throw;
    } catch (const Failure& failure) {
        return failure.code();
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    } catch (...) {
        return Error::Unexpected;
    }
}

} // namespace http_app
