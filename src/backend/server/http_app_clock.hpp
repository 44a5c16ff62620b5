// The wall clock in the two units the backend uses: milliseconds for the writer session's idle
// time and the event stream's heartbeat, whole seconds for the *_unix values it writes.
//
// Deliberately the wall clock and not a monotonic one: a clock set back keeps an idle session
// rather than cutting it short. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace http_app {

inline std::int64_t milliTimestamp() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::int64_t unixTimestamp() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace http_app
