// The listening socket, the connection slots and the connection threads. The main thread only
// accepts: each accepted connection takes a slot and gets a detached thread with a large stack
// that runs the application's connection function and gives the slot back; with every slot taken
// the connection gets the fixed busy reply and is closed.
//
// Thread-safety: `open` and `acceptForever` run on the main thread. The slot count is guarded by
// its own mutex, a leaf lock held only for one test or update; the slot functions may be called
// from any thread.
#pragma once

#include "backend/http_server_config.hpp"
#include "base/fd_io.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace http_app {

inline constexpr std::size_t kThreadStackBytes = 16u * 1024u * 1024u;
// Out of descriptors or memory, accept fails at once for as long as the condition lasts: the loop
// waits this long before it tries again, and logs the failure at most once per log interval.
inline constexpr std::chrono::milliseconds kAcceptResourcePause{50};
inline constexpr std::chrono::milliseconds kAcceptResourceLogInterval{1000};

class Listener {
  public:
    // `address_text` is the address as configured, for the log lines.
    Listener(const http_server_config::ListenAddress& address, std::string address_text,
             std::uint32_t max_connections);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Creates the socket, binds it (address reuse, no port sharing) and listens with a backlog of
    // 128. Raises AddressInUse, SystemResources or Unexpected.
    void open();

    // Accepts forever on the opened socket; `serve` runs on each connection's own thread, owns the
    // descriptor and must not raise anything but `Failure` and the standard exceptions, which are
    // logged. Accept and thread start failures are logged and the loop goes on (after a pause
    // when descriptors or memory ran out).
    [[noreturn]] void acceptForever(std::function<void(int fd)> serve);

    bool tryAcquireConnectionSlot();
    void releaseConnectionSlot();
    std::uint32_t activeConnections();

  private:
    // Starts the connection's thread; the thread owns `connection` once this returns. Raises
    // SystemResources or Unexpected, leaving `connection` with the caller.
    void spawnWorker(fd_io::UniqueFd& connection);
    static void* connectionWorker(void* raw);

    http_server_config::ListenAddress address_;
    std::string address_text_;
    std::uint32_t max_connections_;
    fd_io::UniqueFd socket_;
    std::function<void(int fd)> serve_;

    std::mutex slots_mutex_;
    std::uint32_t active_connections_ = 0;
};

} // namespace http_app
