/*
 * Each reported line goes to whichever sink a process-wide atomic pointer holds at that moment;
 * SinkScope swaps that pointer and later puts the previous one back, and a line reported while it
 * is null is dropped.
 */
#include "base/diagnostics.hpp"

#include <atomic>

namespace diagnostics {
namespace {

std::atomic<Sink*> installed{nullptr};

} // namespace

void warning(std::string_view message, std::string_view scope) {
    // One load into a local, so the null test and the call below see the same sink even if another
    // thread swaps the pointer in between.
    if (Sink* sink = installed.load(std::memory_order_acquire)) {
        sink->warning(message, scope);
    }
}

void error(std::string_view message) {
    if (Sink* sink = installed.load(std::memory_order_acquire)) {
        sink->error(message);
    }
}

void plainLine(std::string_view text) {
    if (Sink* sink = installed.load(std::memory_order_acquire)) {
        sink->plainLine(text);
    }
}

SinkScope::SinkScope(Sink& sink)
    : previous_(installed.exchange(&sink, std::memory_order_acq_rel)) {}

SinkScope::~SinkScope() {
    // Scopes must end in reverse order of creation: with A opened before B, ending A first would
    // let B's destructor put A's sink back after A is gone.
    installed.store(previous_, std::memory_order_release);
}

} // namespace diagnostics
