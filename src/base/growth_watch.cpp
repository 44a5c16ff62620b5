#include "base/growth_watch.hpp"

#include <algorithm>
#include <stdexcept>

namespace growth_watch {
namespace {

thread_local Watch* current_watch = nullptr;

void ask(std::size_t from, std::size_t to) {
    if (current_watch != nullptr) {
        current_watch->beforeGrowth(from, to);
    }
}

} // namespace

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
    const std::size_t capacity = std::max(needed, doubled);
    ask(held, capacity);
    out.reserve(capacity);
}

} // namespace growth_watch
