// A small durable message queue kept in the database file, with visibility-timeout delivery:
// producers append text messages to a named queue; a consumer takes up to N visible messages at
// once, which hides them until a deadline and counts the delivery; the consumer then archives or
// deletes each one, or lets the deadline pass so that the message is delivered again.
//
// Messages are never removed: archive and delete only mark the row. Several processes may share
// one queue: `read` takes the database's write lock ("BEGIN IMMEDIATE") before it selects, so two
// readers never receive the same message inside one visibility window. The store sets no busy
// timeout; a reader that meets a held lock fails with ExecFailed unless the caller has set one.
//
// A QueueStore is a view on the caller's connection and keeps no state of its own: one
// connection, one thread at a time.
#pragma once

#include "base/json_writer.hpp"
#include "store/facet_sqlite.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace queue_sqlite {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

// Served by idx_queue_messages_active, so the archived and deleted rows the table keeps forever
// are never visited.
inline constexpr std::string_view kSelectVisibleSql =
    R"sql(SELECT msg_id, read_ct, enqueued_at_unix, message FROM queue_messages WHERE queue_name = ?1 AND archived = 0 AND deleted = 0 AND (vt_until_unix IS NULL OR vt_until_unix <= ?2) ORDER BY msg_id ASC LIMIT ?3)sql";

// The same rows as the select above, asked only whether there is one.
inline constexpr std::string_view kAnyVisibleSql =
    R"sql(SELECT 1 FROM queue_messages WHERE queue_name = ?1 AND archived = 0 AND deleted = 0 AND (vt_until_unix IS NULL OR vt_until_unix <= ?2) LIMIT 1)sql";

inline constexpr std::string_view kLeasePrefixSql =
    R"sql(UPDATE queue_messages SET read_ct = read_ct + 1, vt_until_unix = ?1 WHERE queue_name = ?2 AND archived = 0 AND deleted = 0 AND msg_id IN ()sql";

} // namespace sql

// One delivered message.
struct Message {
    std::int64_t msg_id = 0;
    // Deliveries so far, this one included.
    std::int64_t read_ct = 0;
    std::int64_t enqueued_at_unix = 0;
    // The new visibility deadline; always present in a delivered message.
    std::optional<std::int64_t> vt_until_unix;
    std::string message;
};

// A record that writes itself as one compact JSON object: members in declaration order, absent
// optional members as null.
template <typename Record>
concept JsonRecord = requires(const Record& record, json_writer::Writer& writer) {
    { record.writeJson(writer) } -> std::same_as<void>;
};

// Wall-clock time in whole Unix seconds (truncated).
std::int64_t unixTimestamp();

// Registers `queue_name` if it is not yet known. Raises PrepareFailed, BindFailed, StepFailed.
void ensureQueue(const facet_sqlite::Database& db, std::string_view queue_name);

class QueueStore {
  public:
    // `db` must remain live while this store is in use.
    explicit QueueStore(const facet_sqlite::Database& db) : db_(db) {}

    // Appends a message and returns its `msg_id`. Runs in the caller's transaction when one is
    // open. The queue is registered first; a failure of the message insert leaves that
    // registration in place.
    std::int64_t sendText(std::string_view queue_name, std::string_view message) const;

    // Sends `record` serialised as compact JSON.
    template <JsonRecord Record>
    std::int64_t sendJson(std::string_view queue_name, const Record& record) const {
        std::string text;
        json_writer::Writer writer(text, json_writer::Mode::Compact);
        record.writeJson(writer);
        return sendText(queue_name, text);
    }

    // Takes up to `limit` visible messages, oldest first, hides them for `visibility_timeout_s`
    // seconds (a timeout below 1 leaves them visible) and counts the delivery. Must be called with
    // no transaction open: it runs its own ("BEGIN IMMEDIATE"; ExecFailed inside an open one).
    // Any failure after BEGIN rolls back and leaves the queue as it was; a failed rollback is
    // only logged ("queue rollback failed: " and the error's name). Never registers the queue.
    std::vector<Message> read(std::string_view queue_name, std::int64_t visibility_timeout_s,
                              std::uint64_t limit) const;

    // Whether `read` would deliver a message now. Reads only, so a consumer may ask on a
    // connection that does not write before it takes the write lock to read. Raises
    // PrepareFailed, BindFailed, StepFailed.
    bool hasVisible(std::string_view queue_name) const;

    // Marks a live message archived; false when no live message has that id in that queue.
    // Registers the queue as a side effect.
    bool archive(std::string_view queue_name, std::int64_t msg_id) const;

    // Marks a not yet deleted message deleted (an archived one included); false when there is
    // none. Registers the queue as a side effect.
    bool deleteMessage(std::string_view queue_name, std::int64_t msg_id) const;

  private:
    const facet_sqlite::Database& db_;
};

} // namespace queue_sqlite
