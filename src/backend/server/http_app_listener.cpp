#include "backend/server/http_app_listener.hpp"

#include "backend/server/http_app_reply.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>

namespace http_app {
namespace {

Error socketError(int err) {
    switch (err) {
    case EADDRINUSE:
        return Error::AddressInUse;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return Error::SystemResources;
    default:
        // A permission refusal and everything else without a name of its own; the entry point
        // prints the sandbox hint for this one.
        return Error::Unexpected;
    }
}

struct WorkerStart {
    Listener* listener;
    const std::function<void(int fd)>* serve;
    int fd;
};

void rejectBusyConnection(fd_io::UniqueFd connection) {
    // A failed write is ignored: the client is not waiting for an answer, and closing the
    // connection, which the descriptor's owner does on the way out, is all that is left.
    (void)fd_io::sendAll(connection.get(), kBusyReply);
}

} // namespace

Listener::Listener(const http_server_config::ListenAddress& address, std::string address_text,
                   std::uint32_t max_connections)
    : address_(address), address_text_(std::move(address_text)), max_connections_(max_connections) {
}

Listener::~Listener() = default;

bool Listener::tryAcquireConnectionSlot() {
    std::lock_guard guard(slots_mutex_);
    if (active_connections_ >= max_connections_) {
        return false;
    }
    ++active_connections_;
    return true;
}

void Listener::releaseConnectionSlot() {
    std::lock_guard guard(slots_mutex_);
    if (active_connections_ > 0) {
        --active_connections_;
    }
}

std::uint32_t Listener::activeConnections() {
    std::lock_guard guard(slots_mutex_);
    return active_connections_;
}

void Listener::open() {
    const int family = address_.ipv6 ? AF_INET6 : AF_INET;
    fd_io::UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        const int err = errno;
        raise(socketError(err), "socket");
    }
    // Address reuse only: SO_REUSEPORT would let a second backend bind the same port and
    // silently take half of the connections.
    const int one = 1;
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        const int err = errno;
        raise(socketError(err), "setsockopt");
    }
    int rc;
    if (address_.ipv6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(address_.port);
        std::memcpy(&sa.sin6_addr, address_.bytes.data(), 16);
        rc = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(address_.port);
        std::memcpy(&sa.sin_addr, address_.bytes.data(), 4);
        rc = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0 || ::listen(listener.get(), 128) != 0) {
        const int err = errno;
        raise(socketError(err), "bind/listen");
    }
    socket_ = std::move(listener);
}

void Listener::acceptForever(std::function<void(int fd)> serve) {
    // Threads refer to it until they end, and this function never returns.
    serve_ = std::move(serve);
    std::optional<std::chrono::steady_clock::time_point> last_resource_log;
    while (true) {
        fd_io::UniqueFd connection(fd_io::retryOnInterrupt(
            [&] { return ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
        if (!connection.valid()) {
            const int err = errno;
            const Error code =
                err == ECONNABORTED ? Error::ConnectionResetByPeer : socketError(err);
            if (code != Error::SystemResources) {
                logging::error("accept failed: " + std::string(errorName(code)), kHttpScope);
                continue;
            }
            // The pending connection stays queued and the next accept fails the same way until
            // a descriptor is freed: retrying at once would spin a core and flood the log.
            const auto now = std::chrono::steady_clock::now();
            if (!last_resource_log || now - *last_resource_log >= kAcceptResourceLogInterval) {
                last_resource_log = now;
                logging::error("accept failed: " + std::string(errorName(code)), kHttpScope);
            }
            std::this_thread::sleep_for(kAcceptResourcePause);
            continue;
        }
        if (!tryAcquireConnectionSlot()) {
            logging::warn("rejecting connection on " + address_text_ +
                              ": max_connections=" + std::to_string(max_connections_) + " reached",
                          kHttpScope);
            rejectBusyConnection(std::move(connection));
            continue;
        }
        try {
            spawnWorker(connection);
        } catch (const Failure& failure) {
            releaseConnectionSlot();
            logging::error("spawn worker failed: " + std::string(errorName(failure.code())),
                           kHttpScope);
        } catch (const std::bad_alloc&) {
            releaseConnectionSlot();
            logging::error("spawn worker failed: OutOfMemory", kHttpScope);
        }
    }
}

void* Listener::connectionWorker(void* raw) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(raw));
    try {
        (*start->serve)(start->fd);
    } catch (const Failure& failure) {
        if (failure.code() != Error::BrokenPipe && failure.code() != Error::ConnectionResetByPeer) {
            logging::error("connection failed: " + std::string(errorName(failure.code())),
                           kHttpScope);
        }
    } catch (const std::bad_alloc&) {
        logging::error("connection failed: OutOfMemory", kHttpScope);
    } catch (const std::exception&) {
        logging::error("connection failed: Unexpected", kHttpScope);
    }
    start->listener->releaseConnectionSlot();
    return nullptr;
}

// Starts one detached thread with the large stack the handlers are written for.
void Listener::spawnWorker(fd_io::UniqueFd& connection) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        raise(Error::SystemResources);
    }
    struct AttrGuard {
        pthread_attr_t* attr;
        ~AttrGuard() { pthread_attr_destroy(attr); }
    } guard{&attr};
    if (pthread_attr_setstacksize(&attr, kThreadStackBytes) != 0 ||
        pthread_attr_setguardsize(&attr, 4096) != 0) {
        raise(Error::SystemResources);
    }
    auto start = std::make_unique<WorkerStart>(WorkerStart{this, &serve_, connection.get()});
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, connectionWorker, start.get());
    if (rc != 0) {
        raise(rc == EAGAIN ? Error::SystemResources : Error::Unexpected);
    }
    // The thread owns both now.
    start.release();
    connection.release();
    pthread_detach(thread);
}

} // namespace http_app
