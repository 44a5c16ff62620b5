// The process-wide logger: one line per message on standard error, "<level>: <message>" or
// "<level>(<scope>): <message>", the level word coloured only when standard error is a terminal.
//
// Thread-safe: every line (and every plain line) is written whole under one process-wide lock, so
// lines of concurrent threads never interleave.
#pragma once

#if defined(QUELLFIN_BELOW_ENTRY_POINTS) && !defined(QUELLFIN_LOGGING_IMPLEMENTATION)
#error "a library below the entry points reports through base/diagnostics.hpp, not the logger"
#endif

#include "base/diagnostics.hpp"

#include <string_view>

namespace logging {

enum class Level { info, warning, error };

void log(Level level, std::string_view message, std::string_view scope = {});

inline void info(std::string_view message, std::string_view scope = {}) {
    log(Level::info, message, scope);
}
inline void warn(std::string_view message, std::string_view scope = {}) {
    log(Level::warning, message, scope);
}
inline void error(std::string_view message, std::string_view scope = {}) {
    log(Level::error, message, scope);
}

// Writes `text` to standard error as it is (no level, no newline added), under the same lock.
void plainLine(std::string_view text);

// The sink through which the libraries' lines reach standard error: warnings in the scope their
// caller named (none by default), errors in the default scope, plain lines as they are. The
// programs install it for their whole run.
diagnostics::Sink& standardErrorSink();

// Forces the colour decision (tests); by default it follows isatty(2) at first use.
void setColourForTesting(bool enabled);

} // namespace logging
