// The bytes of a reply: the response record every handler returns, the status line and headers
// the request loop writes, the error replies with the status each error name maps to, the fixed
// busy reply the listener writes when every connection slot is taken, and the budget of memory
// that replies waiting for their clients may hold.
//
// Pure functions and constants, and the budget, whose count is one atomic; all thread-safe.
#pragma once

#include "backend/server/http_app_head.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_app {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// The logging scope of everything the HTTP application logs.
inline constexpr std::string_view kHttpScope = "loomcore_http";

// The result of every route handler.
struct Response {
    std::string content_type;
    std::string body;
    int status = 200;
};

Response jsonResponse(int status, std::string body);

using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

// Reply bytes. `head_only` drops the body but keeps its content length.
std::string formatReply(Version version, int status, bool keep_alive, std::string_view body,
                        const HeaderList& headers, bool head_only);
// The status line and headers of a reply whose body has `body_bytes` bytes, up to and including
// the blank line.
std::string formatReplyHead(Version version, int status, bool keep_alive, std::size_t body_bytes,
                            const HeaderList& headers);
std::string_view reasonPhrase(int status) noexcept;
// The fixed 503 written when every connection slot is taken.
extern const std::string_view kBusyReply;
// Its body, also the body of a reply refused because the reply budget is spent.
inline constexpr std::string_view kOverloadedBody = "{\"error\":\"server overloaded\"}";

// The most one reply may hold, whichever route builds it: the most a SQL statement's rows may
// take, and the longest value any statement may make.
inline constexpr std::uint64_t kLargestReplyBytes = std::uint64_t{256} << 20;

// The memory that replies hold until their last byte is sent, counted across every connection
// from before their buffers grow (see `ReplyBuild`). A reply is built whole before it is sent, and
// a client that reads it slowly keeps all of it in memory until the send ends, so without a bound
// a few such clients could make the backend hold gigabytes. Small replies have a share of their
// own that large ones cannot take, so that large replies waiting for slow clients never lock
// every other client out; and no reply may be larger than `largestReply`.
class ReplyBudget {
  public:
    // At most `total_bytes` held at once; the last `small_share_bytes` of it only by replies of
    // at most `small_reply_bytes`; no reply, nor any buffer one is built in, past
    // `largest_reply_bytes`.
    ReplyBudget(std::uint64_t total_bytes, std::uint64_t small_share_bytes,
                std::uint64_t small_reply_bytes,
                std::uint64_t largest_reply_bytes = kLargestReplyBytes);
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    // The bytes of one reply, counted against the budget for as long as it lives. Move-only; the
    // budget must outlive it.
    class Hold {
      public:
        // Holds nothing yet.
        explicit Hold(ReplyBudget& budget) : budget_(&budget) {}
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

        // Holds `bytes` from now on. Shrinking always succeeds; growing fails, holding what it
        // held, when the total would pass what a reply of `bytes` may use.
        bool resize(std::uint64_t bytes);
        std::uint64_t bytes() const noexcept { return bytes_; }
        const ReplyBudget& budget() const noexcept { return *budget_; }

      private:
        ReplyBudget* budget_;
        std::uint64_t bytes_ = 0;
    };

    std::uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    std::uint64_t smallReplyBytes() const noexcept { return small_reply_bytes_; }
    // The most a large reply may hold together with everything else a build counts.
    std::uint64_t largeLimitBytes() const noexcept { return large_limit_bytes_; }
    std::uint64_t largestReplyBytes() const noexcept { return largest_reply_bytes_; }

  private:
    std::uint64_t total_bytes_;
    std::uint64_t large_limit_bytes_;
    std::uint64_t small_reply_bytes_;
    std::uint64_t largest_reply_bytes_;
    std::atomic<std::uint64_t> held_{0};
};

// The backend's figures: 1 GiB in all, of which 32 MiB are kept for replies of at most 64 KiB.
// Any one reply alone always fits: none passes kLargestReplyBytes.
inline constexpr std::uint64_t kReplyBudgetBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kSmallReplyShareBytes = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kSmallReplyBytes = std::uint64_t{64} << 10;

// The reply being built on this thread: the request loop opens one around each handler. It is
// the thread's growth watch (growth_watch.hpp): every buffer that the JSON and TOON writers grow
// while the handler runs, and every one a handler grows through growth_watch itself (a size known
// in advance, such as a stored payload's, taken before the payload is read), asks the budget
// before the memory is taken, so that a reply the budget has no room for stops early instead of
// once it is whole in memory. The growths of every buffer larger than a small reply are summed,
// whichever buffer becomes the reply: what a handler frees meanwhile is not seen, so the count may
// pass what is held, while the many small buffers a handler makes and drops one after another
// never add up. What a document gathers before it is written (its records and value tree, see
// growth_watch::Gathering) counts the same way, as one buffer, until it is given up. Once the
// reply is whole its size is what counts, until it is destroyed after the reply is sent.
//
// No buffer grows past the budget's largest reply (ResponseTooLarge, before the memory is taken):
// nothing larger could be sent. Nor does a gathering grow past what the budget lets one reply hold
// with everything else the build counts: a document that needs more than the budget ever gives
// could never be sent either (ResponseTooLarge), while one that finds the budget held by others
// is told to come back later (ServerOverloaded). Belongs to its thread; builds nest (the innermost
// counts).
class ReplyBuild final : private growth_watch::Watch {
  public:
    // Counts nothing when `budget` is null.
    explicit ReplyBuild(ReplyBudget* budget);
    ReplyBuild(const ReplyBuild&) = delete;
    ReplyBuild& operator=(const ReplyBuild&) = delete;

    // Holds exactly the finished reply's `bytes`; false when the budget has no room for them.
    bool settle(std::uint64_t bytes);
    // Whether a finished reply of `bytes` is within the largest reply.
    bool withinBound(std::uint64_t bytes) const noexcept;

  private:
    // Raises ResponseTooLarge past the largest reply, and ServerOverloaded, giving back what the
    // build held, when the budget has no room for the growth. Cheap below the size of a small
    // reply and between steps of a MiB.
    void beforeGrowth(std::size_t from, std::size_t to) override;
    std::size_t largestBuffer() const noexcept override;
    void beforeGathering(std::size_t from, std::size_t to) override;
    void afterGathering(std::size_t from, std::size_t to) noexcept override;
    // Counts the growth of a buffer (or a gathering) from `from` to `to` bytes; `gathered` when
    // it is a gathering's.
    void count(std::size_t from, std::size_t to, bool gathered);

    std::optional<ReplyBudget::Hold> hold_;
    // The sum of the growths so far.
    std::uint64_t grown_ = 0;
    growth_watch::Scope scope_;
};

// Error replies: status and JSON body for an error name.
int statusForError(Error code) noexcept;
std::string errorBody(int status, std::string_view message, std::string_view path,
                      std::string_view query);

// The error of the exception being handled (Failure's code, OutOfMemory, else Unexpected). Call
// only inside a catch block.
Error currentErrorCode() noexcept;

} // namespace http_app
