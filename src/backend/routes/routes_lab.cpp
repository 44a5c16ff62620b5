#include "backend/routes/routes_lab.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "backend/server/http_app_clock.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "store/queue_sqlite.hpp"
#include "store/row_counts.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace http_app {
namespace {

using row_counts::CountedTable;

constexpr std::string_view kLabQueue = "demo_firehose";
constexpr std::size_t kEventStreamBufferBytes = 8192;
constexpr std::uint64_t kEventStreamBatch = 15;
constexpr std::int64_t kEventStreamVisibilityS = 5;
constexpr std::int64_t kEventStreamHeartbeatMs = 15000;
constexpr auto kEventStreamIdleSleep = std::chrono::milliseconds(500);

struct SimulationEvent {
    std::int64_t ts_unix = 0;
    std::int64_t graph_entities = 0;
    std::int64_t graph_relations = 0;
    std::int64_t search_documents = 0;
    std::int64_t registered_queues = 0;

    void writeCounts(json_writer::Writer& w) const {
        w.key("ts_unix");
        w.integer(ts_unix);
        w.key("graph_entities");
        w.integer(graph_entities);
        w.key("graph_relations");
        w.integer(graph_relations);
        w.key("search_documents");
        w.integer(search_documents);
        w.key("registered_queues");
        w.integer(registered_queues);
    }

    void writeJson(json_writer::Writer& w) const {
        w.beginObject();
        w.key("type");
        w.string("simulation");
        w.key("event");
        w.string("manual-trigger");
        w.key("stream");
        w.string(kLabQueue);
        w.key("source");
        w.string("loomcore-http");
        writeCounts(w);
        w.endObject();
    }
};

// The stream's writes are the backend's own upkeep of the queue: neither they nor their failures
// show in the writer status, which counts what clients ask to write.
constexpr WriterOperation kEventStreamWrite{
    .name = "lab.events", .count_raised = false, .count_completed = false};

// Up to a batch of visible messages, hidden for the visibility timeout, through the writer lane;
// none while nothing is visible (asked on a read connection, so that an idle stream never takes
// the writer) or while the writer is not free (the stream asks again after its pause).
std::vector<queue_sqlite::Message> takeLabQueueMessages(const AppContext& app, int client_fd) {
    {
        const auto read = app.reads.acquireForRoute(client_fd);
        if (!queue_sqlite::QueueStore(read.db()).hasVisible(kLabQueue)) {
            return {};
        }
    }
    std::vector<queue_sqlite::Message> messages;
    app.writer.run(kEventStreamWrite, client_fd, [&](HeldWriter& writer) {
        messages = queue_sqlite::QueueStore(writer.db())
                       .read(kLabQueue, kEventStreamVisibilityS, kEventStreamBatch);
        return Response{};
    });
    return messages;
}

// Archives the delivered messages through the writer lane; a failure is only logged, per
// message. Messages left unarchived (the writer not free, the client gone) are delivered again
// once their visibility timeout has passed.
void archiveLabQueueMessages(const AppContext& app, int client_fd,
                             const std::vector<queue_sqlite::Message>& messages) {
    app.writer.run(kEventStreamWrite, client_fd, [&](HeldWriter& writer) {
        for (const auto& message : messages) {
            try {
                queue_sqlite::QueueStore(writer.db()).archive(kLabQueue, message.msg_id);
            } catch (...) {
                if (writer.clientGone()) {
                    // Stopped by the hang-up: the stream ends at its next write.
                    break;
                }
                logging::warn("lab queue archive failed for " + std::string(kLabQueue) +
                                  " msg_id=" + std::to_string(message.msg_id) + ": " +
                                  std::string(errorName(currentErrorCode())),
                              kHttpScope);
            }
        }
        return Response{};
    });
}

} // namespace

Response handleSimulate(const AppContext& app, RouteRequest& request) {
    // Failures of the snapshot are raised as they are: they neither count as writer failures nor
    // become the writer's last error.
    return app.runWrite(
        request, {.name = "simulate", .count_raised = false}, [](HeldWriter& writer) {
            const facet_sqlite::Database& db = writer.db();
            SimulationEvent event;
            event.ts_unix = unixTimestamp();
            event.graph_entities = row_counts::countRows(db, CountedTable::graph_entity);
            event.graph_relations = row_counts::countRows(db, CountedTable::graph_relation);
            event.search_documents = row_counts::countRows(db, CountedTable::search_documents);
            event.registered_queues = row_counts::countRows(db, CountedTable::queue_registry);
            const std::int64_t msg_id = queue_sqlite::QueueStore(db).sendJson(kLabQueue, event);

            std::string body;
            json_writer::Writer w(body);
            w.beginObject();
            w.key("ok");
            w.boolean(true);
            w.key("event");
            w.string("manual-trigger");
            w.key("stream");
            w.string(kLabQueue);
            w.key("msg_id");
            w.integer(msg_id);
            event.writeCounts(w);
            w.endObject();
            return jsonResponse(200, std::move(body));
        });
}

void handleLabEventStream(const AppContext& app, Connection& connection, const RequestHead& head) {
    const int client_fd = connection.fd();
    try {
        // A database that cannot be read ends the connection before any stream begins.
        static_cast<void>(app.reads.acquireForRoute(client_fd));
        std::string reply_head(versionText(head.version));
        reply_head += " 200 OK\r\n";
        if (head.version == Version::Http11) {
            reply_head += "connection: close\r\n";
        }
        reply_head += "transfer-encoding: chunked\r\n"
                      "content-type: text/event-stream; charset=utf-8\r\n"
                      "cache-control: no-cache\r\n"
                      "x-accel-buffering: no\r\n"
                      "\r\n";
        connection.writeAll(reply_head);
        if (head.method == Method::HEAD) {
            return;
        }
        ChunkedStream stream(connection, kEventStreamBufferBytes);
        stream.write("retry: 1000\n");
        stream.flush();
        std::int64_t last_heartbeat_ms = milliTimestamp();
        while (true) {
            const auto messages = takeLabQueueMessages(app, client_fd);
            if (messages.empty()) {
                const std::int64_t now = milliTimestamp();
                if (now - last_heartbeat_ms >= kEventStreamHeartbeatMs) {
                    last_heartbeat_ms = now;
                    stream.write(": heartbeat\n\n");
                    stream.flush();
                }
                std::this_thread::sleep_for(kEventStreamIdleSleep);
                continue;
            }
            for (const auto& message : messages) {
                writeEventStreamData([&](std::string_view bytes) { stream.write(bytes); },
                                     message.message);
            }
            // Archived once written into the stream, before the batch is sent.
            archiveLabQueueMessages(app, client_fd, messages);
            stream.flush();
        }
    } catch (...) {
        const Error code = currentErrorCode();
        // A client gone ends the stream silently wherever it is noticed: at a write, or as a
        // statement its hang-up interrupted.
        if (code != Error::BrokenPipe && code != Error::ConnectionResetByPeer &&
            !clientHungUp(client_fd)) {
            logging::error("event stream failed: " + std::string(errorName(code)), kHttpScope);
        }
    }
}

} // namespace http_app
