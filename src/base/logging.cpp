// The logger itself lives in base, below the entry points that alone may include it.
#define QUELLFIN_LOGGING_IMPLEMENTATION
#include "base/logging.hpp"

#include "base/fd_io.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <unistd.h>

namespace logging {
namespace {

// The mutex is built on the first call, so a line logged while other static objects are still
// being constructed finds it ready.
std::mutex& stderrLock() {
    static std::mutex lock;
    return lock;
}

// -1 undecided, 0 plain, 1 coloured.
std::atomic<int> colour_mode{-1};

// Threads that meet -1 together may each ask isatty and store the same answer, so relaxed order is
// enough. A choice already forced by `setColourForTesting` is not negative and skips the question.
bool colourEnabled() {
    int mode = colour_mode.load(std::memory_order_relaxed);
    if (mode < 0) {
        mode = ::isatty(2) == 1 ? 1 : 0;
        colour_mode.store(mode, std::memory_order_relaxed);
    }
    return mode == 1;
}

void writeAll(std::string_view text) {
    // A failed write is dropped: standard error is gone, and nothing sensible is left to report
    // it to.
    (void)fd_io::writeAll(2, text);
}

std::string_view levelWord(Level level) {
    switch (level) {
    case Level::info:
        return "info";
    case Level::warning:
        return "warning";
    case Level::error:
        return "error";
    }
    // Reached only when `level` holds a value outside the enumerators.
    return "error";
}

std::string_view levelColour(Level level) {
    switch (level) {
    case Level::info:
        return "\x1b[32m";
    case Level::warning:
        return "\x1b[33m";
    case Level::error:
        return "\x1b[31m";
    }
    return "";
}

} // namespace

void log(Level level, std::string_view message, std::string_view scope) {
    std::string line;
    // The 24 covers the longest decoration: 5 bytes of colour, 7 for "warning", 4 for the reset, 2
    // brackets, 2 for ": " and the line feed make 21, so the appends below need no further
    // allocation.
    line.reserve(message.size() + scope.size() + 24);
    const bool colour = colourEnabled();
    if (colour) {
        line += levelColour(level);
    }
    line += levelWord(level);
    if (colour) {
        line += "\x1b[0m";
    }
    if (!scope.empty()) {
        line += '(';
        line += scope;
        line += ')';
    }
    line += ": ";
    line += message;
    line += '\n';
    // Taken only once the line is complete, so other threads wait for the write and not for the
    // formatting.
    std::lock_guard guard(stderrLock());
    writeAll(line);
}

void plainLine(std::string_view text) {
    std::lock_guard guard(stderrLock());
    writeAll(text);
}

diagnostics::Sink& standardErrorSink() {
    class StandardError final : public diagnostics::Sink {
      public:
        void warning(std::string_view message, std::string_view scope) override {
            warn(message, scope);
        }
        // The qualified names here and in `plainLine` matter: unqualified, each would find the
        // member itself and recurse without end. `warn` has no member of that name.
        void error(std::string_view message) override { logging::error(message); }
        void plainLine(std::string_view text) override { logging::plainLine(text); }
    };
    static StandardError sink;
    return sink;
}

void setColourForTesting(bool enabled) {
    colour_mode.store(enabled ? 1 : 0);
}

} // namespace logging
