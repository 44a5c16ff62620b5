// Loopback throughput of the backend's write side: fact writes per second (with and without a
// search sync trigger on the facts' table) and SQL reads per second on the read lane.
//
// Starts the real quellfin-backend on a temporary database: QUELLFIN_BACKEND_BIN names the
// binary, by default the one beside this build's bench directory. Each client is one keep-alive
// connection sending one request at a time, so the figures are request round trips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string backendBinary() {
    if (const char* bin = std::getenv("QUELLFIN_BACKEND_BIN")) {
        return bin;
    }
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
            "quellfin-backend")
        .string();
}

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One keep-alive connection; returns the status of each reply (-1 when the connection broke).
class Client {
  public:
    explicit Client(std::uint16_t port) : fd_(connectTo(port)) {}
    ~Client() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int post(const std::string& path, const std::string& body) {
        const std::string request =
            "POST " + path +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            return -1;
        }
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return -1;
            }
        }
        const int status = std::stoi(buffer_.substr(9, 3));
        const auto at = buffer_.find("content-length: ");
        const std::size_t length = std::stoul(buffer_.substr(at + 16));
        while (buffer_.size() < end + 4 + length) {
            if (!fill()) {
                return -1;
            }
        }
        buffer_.erase(0, end + 4 + length);
        return status;
    }

  private:
    bool fill() {
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::string buffer_;
};

// A backend on a fresh temporary database for the lifetime of the object.
class BackendProcess {
  public:
    BackendProcess() : port_(freePort()) {
        dir_ = std::filesystem::temp_directory_path() /
               ("quellfin-write-bench-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
        std::filesystem::create_directories(dir_);
        const std::string bin = backendBinary();
        const std::string addr = "127.0.0.1:" + std::to_string(port_);
        const std::string db = (dir_ / "bench.sqlite").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(bin.c_str(), bin.c_str(), "--addr", addr.c_str(), "--db", db.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 3000; ++i) {
            const int fd = connectTo(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~BackendProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// Twelve words per fact from a fixed vocabulary, so the index sees realistic term reuse.
std::string factBody(std::mt19937_64& rng, std::uint64_t n) {
    static const std::vector<std::string> kWords = {
        "harbour",  "ledger",  "invoice", "tariff", "vessel",   "cargo",    "customs", "berth",
        "manifest", "pilot",   "anchor",  "crane",  "freight",  "quay",     "tide",    "broker",
        "storage",  "transit", "permit",  "audit",  "supplier", "contract", "delay",   "route"};
    std::string content;
    for (int i = 0; i < 12; ++i) {
        content += (i ? " " : "") + kWords[rng() % kWords.size()];
    }
    return R"({"schema_id":"bench","content":")" + content + R"(","source_ref":"ref-)" +
           std::to_string(n) + R"(","facets_json":"{\"n\":)" + std::to_string(n) + R"(}"})";
}

void runFactWrites(benchmark::State& state, bool with_search_sync) {
    BackendProcess backend;
    Client client(backend.port());
    if (with_search_sync &&
        client.post(
            "/api/loomcore/sql",
            R"J({"sql":"INSERT INTO bm25_sync_triggers(table_id, id_column, content_column) VALUES (1, 'doc_id', 'content')"})J") !=
            200) {
        state.SkipWithError("could not add the sync trigger");
        return;
    }
    std::mt19937_64 rng(42);
    std::uint64_t n = 0;
    for (auto _ : state) {
        if (client.post("/api/loomcore/facts/write", factBody(rng, n++)) != 200) {
            state.SkipWithError("fact write failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_FactWrite(benchmark::State& state) {
    runFactWrites(state, false);
}
BENCHMARK(BM_FactWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FactWriteWithSearchSync(benchmark::State& state) {
    runFactWrites(state, true);
}
BENCHMARK(BM_FactWriteWithSearchSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Point reads by document number over 2000 facts, on the read lane (pooled read-only
// connections), from `state.threads()` concurrent clients.
void BM_SqlReadLane(benchmark::State& state) {
    static BackendProcess* backend = nullptr;
    if (state.thread_index() == 0) {
        backend = new BackendProcess();
        Client setup(backend->port());
        std::mt19937_64 rng(7);
        for (std::uint64_t n = 0; n < 2000; ++n) {
            setup.post("/api/loomcore/facts/write", factBody(rng, n));
        }
    }
    // Threads start their loop together, after thread 0 has finished the set-up above.
    std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
    std::unique_ptr<Client> client;
    for (auto _ : state) {
        if (!client) {
            client = std::make_unique<Client>(backend->port());
        }
        const std::string body =
            R"({"sql":"SELECT id, content, facets_json FROM agent_facts WHERE doc_id = ?1","params":[)" +
            std::to_string(rng() % 2000 + 1) + "]}";
        if (client->post("/api/loomcore/sql", body) != 200) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    client.reset();
    if (state.thread_index() == 0) {
        delete backend;
        backend = nullptr;
    }
}
BENCHMARK(BM_SqlReadLane)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

// SELECT 1 on the read lane: what every read-lane request costs besides its query (the request,
// the read connection, the policy), from `state.threads()` concurrent clients.
void BM_SqlReadLaneSelectOne(benchmark::State& state) {
    static BackendProcess* backend = nullptr;
    if (state.thread_index() == 0) {
        backend = new BackendProcess();
    }
    std::unique_ptr<Client> client;
    for (auto _ : state) {
        if (!client) {
            client = std::make_unique<Client>(backend->port());
        }
        if (client->post("/api/loomcore/sql", R"({"sql":"SELECT 1"})") != 200) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    client.reset();
    if (state.thread_index() == 0) {
        delete backend;
        backend = nullptr;
    }
}
BENCHMARK(BM_SqlReadLaneSelectOne)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4)
    ->Threads(32);
BENCHMARK(BM_SqlReadLane)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(32);

} // namespace
