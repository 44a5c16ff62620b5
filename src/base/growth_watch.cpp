#include "base/growth_watch.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace growth_watch {
namespace {

thread_local Watch* current_watch = nullptr;

void ask(std::size_t from, std::size_t to) {
    if (current_watch != nullptr) {
        current_watch->beforeGrowth(from, to);
    }
}

} // namespace

namespace detail {
thread_local constinit Gathering* current_gathering = nullptr;
} // namespace detail

Scope::Scope(Watch* watch) noexcept : outer_(current_watch) {
    current_watch = watch;
}

Scope::~Scope() {
    current_watch = outer_;
}

void growTo(std::string& out, std::size_t capacity) {
    const std::size_t held = out.capacity();
    if (capacity <= held) {
        return;
    }
    if (capacity > out.max_size()) {
        throw std::length_error("growth_watch::growTo");
    }
    if (capacity / 2 >= held) {
        ask(held, capacity);
        out.reserve(capacity);
        return;
    }
    // std::string's own reserve rounds a growth of less than double up to the double, and so
    // does a new string's for sizes up to twice its inline room: those few bytes are not worth a
    // copy of their own.
    if (capacity <= 2 * std::string().capacity()) {
        ask(held, 2 * held);
        out.reserve(2 * held);
        return;
    }
    ask(held, capacity);
    std::string larger;
    larger.reserve(capacity);
    larger.append(out);
    out.swap(larger);
}

std::size_t largestBuffer() noexcept {
    return current_watch != nullptr ? current_watch->largestBuffer()
                                    : std::numeric_limits<std::size_t>::max();
}

void growFor(std::string& out, std::size_t more) {
    if (more > out.max_size() - out.size()) {
        throw std::length_error("growth_watch::growFor");
    }
    const std::size_t held = out.capacity();
    const std::size_t needed = out.size() + more;
    if (needed <= held) {
        return;
    }
    const std::size_t doubled = held > out.max_size() / 2 ? out.max_size() : 2 * held;
    // A document that stays within the largest buffer is never refused for the double of what
    // it holds.
    const std::size_t capacity = std::max(needed, std::min(doubled, largestBuffer()));
    // Less than the double (the largest buffer stopped it) is taken exactly as asked.
    growTo(out, capacity);
}

Gathering::Gathering(Rows rows) noexcept : rows_(rows) {
    if (detail::current_gathering != nullptr) {
        joined_ = detail::current_gathering;
        outer_rows_ = std::exchange(joined_->rows_, rows);
        return;
    }
    // Without a watch nothing is counted, and the rows read need not be measured.
    if (current_watch == nullptr) {
        return;
    }
    detail::current_gathering = this;
    watch_ = current_watch;
}

Gathering::~Gathering() {
    if (joined_ != nullptr) {
        joined_->rows_ = outer_rows_;
        return;
    }
    if (detail::current_gathering != this) {
        return;
    }
    detail::current_gathering = nullptr;
    if (bytes_ > 0) {
        watch_->afterGathering(bytes_, 0);
    }
}

Transient::Transient() noexcept : gathering_(detail::current_gathering) {
    if (gathering_ != nullptr) {
        mark_ = gathering_->bytes_;
    }
}

Transient::~Transient() {
    if (gathering_ == nullptr || gathering_->bytes_ <= mark_) {
        return;
    }
    const std::size_t from = std::exchange(gathering_->bytes_, mark_);
    gathering_->watch_->afterGathering(from, mark_);
}

void gather(std::size_t bytes) {
    Gathering* const open = detail::current_gathering;
    if (open == nullptr || open->watch_ == nullptr || open->watch_ != current_watch || bytes == 0) {
        return;
    }
    const std::size_t from = open->bytes_;
    const std::size_t to = bytes > std::numeric_limits<std::size_t>::max() - from
                               ? std::numeric_limits<std::size_t>::max()
                               : from + bytes;
    open->watch_->beforeGathering(from, to);
    open->bytes_ = to;
}

} // namespace growth_watch
