// The queue commands: direct command-line access to the durable message queue, for sending,
// taking, archiving and deleting messages by hand (also to inspect or repair profiling jobs).
//
// None of them installs the schema; they open an existing database only.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "store/queue_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

namespace tool {
namespace {

// The options that send, read and the archive/delete body have in common. The members are views,
// not copies, so the argument text must outlive them. An empty optional means the option was not
// given, which requiredOption turns into a refusal.
struct QueueOptions {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> queue;
};

// Prints an object whose single member "ok" holds the given flag. The writer fills the string it
// was built on, so the text is complete only after endObject and must not be printed earlier.
void writeOk(bool ok) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("ok");
    writer.boolean(ok);
    writer.endObject();
    writeStdout(out);
}

} // namespace

void runQueueSendCommand(Args args) {
    QueueOptions options;
    std::optional<std::string_view> message;
    readOptions(args, {
                          Option::text("--db", &options.db_path),
                          Option::text("--queue", &options.queue),
                          Option::text("--message", &message),
                      });
    // All three options are demanded before the open, so an incomplete command never reaches the
    // database.
    const std::string_view path = requiredOption(options.db_path, "--db");
    const std::string_view queue = requiredOption(options.queue, "--queue");
    const std::string_view text = requiredOption(message, "--message");

    const facet_sqlite::Database db = openExistingDatabase(path);
    // The store exists just for this one call. The id it returns is the same value that "--msg-id"
    // of the archive and delete commands expects.
    const std::int64_t msg_id = queue_sqlite::QueueStore(db).sendText(queue, text);

    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("msg_id");
    writer.integer(msg_id);
    writer.endObject();
    writeStdout(out);
}

void runQueueReadCommand(Args args) {
    QueueOptions options;
    // These starting values stand when the option is absent: a plain read asks for at most 10
    // messages with a visibility timeout of 30. The timeout is signed, the limit is not.
    std::int64_t visibility_timeout = 30;
    std::uint64_t limit = 10;
    readOptions(args, {
                          Option::text("--db", &options.db_path),
                          Option::text("--queue", &options.queue),
                          Option::signedNumber("--vt", &visibility_timeout),
                          Option::number("--limit", &limit),
                      });
    const std::string_view path = requiredOption(options.db_path, "--db");
    const std::string_view queue = requiredOption(options.queue, "--queue");

    const facet_sqlite::Database db = openExistingDatabase(path);
    const std::vector<queue_sqlite::Message> messages =
        queue_sqlite::QueueStore(db).read(queue, visibility_timeout, limit);

    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("queue");
    writer.string(queue);
    writer.key("messages");
    writer.beginArray();
    // A read that yields nothing is no error: the loop is skipped and "messages" is printed as an
    // empty array.
    for (const auto& message : messages) {
        writer.beginObject();
        writer.key("msg_id");
        writer.integer(message.msg_id);
        writer.key("read_ct");
        writer.integer(message.read_ct);
        writer.key("enqueued_at_unix");
        writer.integer(message.enqueued_at_unix);
        writer.key("vt_until_unix");
        // This is the one optional field of a message. Its key is written for each message either
        // way, so the objects keep the same set of keys.
        writer.optionalInteger(message.vt_until_unix);
        writer.key("message");
        writer.string(message.message);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
    writeStdout(out);
}

// The shared body of archive and delete. The two differ only in the store call, picked by the
// action text; both print whether something changed.
void runQueueMutationCommand(Args args, std::string_view action) {
    QueueOptions options;
    std::optional<std::int64_t> msg_id;
    readOptions(args, {
                          Option::text("--db", &options.db_path),
                          Option::text("--queue", &options.queue),
                          Option::signedNumber("--msg-id", &msg_id),
                      });
    const std::string_view path = requiredOption(options.db_path, "--db");
    const std::string_view queue = requiredOption(options.queue, "--queue");
    // Called for the check alone. It must stay ahead of the store calls below, which dereference
    // msg_id without testing it.
    requiredOption(msg_id, "--msg-id");

    const facet_sqlite::Database db = openExistingDatabase(path);
    const queue_sqlite::QueueStore store(db);
    // A false result is not raised as an error; it goes out as "ok" false.
    const bool changed =
        action == "archive" ? store.archive(queue, *msg_id) : store.deleteMessage(queue, *msg_id);
    writeOk(changed);
}

void runQueueArchiveCommand(Args args) {
    // The word must match the one runQueueMutationCommand compares with, since every other text
    // takes the delete branch there.
    runQueueMutationCommand(args, "archive");
}

void runQueueDeleteCommand(Args args) {
    runQueueMutationCommand(args, "delete");
}

} // namespace tool
