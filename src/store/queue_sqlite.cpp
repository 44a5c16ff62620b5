/*
 * Keeps each message as one row whose state is two flags and a visibility deadline. Sending
 * inserts a row, reading selects visible rows and pushes their deadline forward in one
 * transaction, and archiving or deleting sets a flag and clears the deadline. Those three writers
 * register the queue name first, whereas reading and the visibility check do not. All times come
 * from one clock function in whole seconds, so stored and compared values share a unit.
 */
#include "store/queue_sqlite.hpp"

#include "base/errors.hpp"

#include <chrono>
#include <limits>
#include <string>

namespace queue_sqlite {
namespace {

constexpr std::string_view kEnsureQueueSql =
    R"sql(INSERT OR IGNORE INTO queue_registry(queue_name) VALUES (?1))sql";

// A NULL vt_until_unix counts as visible in the select, so a new message can be delivered at once.
constexpr std::string_view kSendSql =
    R"sql(INSERT INTO queue_messages(queue_name, read_ct, enqueued_at_unix, vt_until_unix, archived, archived_at_unix, deleted, deleted_at_unix, message) VALUES (?1, 0, ?2, NULL, 0, NULL, 0, NULL, ?3))sql";

// Requiring archived = 0 makes a second archive change no row, which preserves the first
// archived_at_unix.
constexpr std::string_view kArchiveSql =
    R"sql(UPDATE queue_messages SET archived = 1, archived_at_unix = ?3, vt_until_unix = NULL WHERE queue_name = ?1 AND msg_id = ?2 AND archived = 0 AND deleted = 0)sql";

// The archived flag is not tested, and it keeps its value and time when an archived row is
// deleted.
constexpr std::string_view kDeleteSql =
    R"sql(UPDATE queue_messages SET deleted = 1, deleted_at_unix = ?3, vt_until_unix = NULL WHERE queue_name = ?1 AND msg_id = ?2 AND deleted = 0)sql";

// now + lease without signed overflow: a huge timeout hides the message "forever" instead of
// wrapping into the past and making it visible at once.
std::int64_t deadlineFor(std::int64_t now, std::int64_t visibility_timeout_s) {
    // A zero or negative timeout becomes a lease of 0, so the deadline equals now and still
    // satisfies the select's "<= now" test.
    const std::int64_t lease = visibility_timeout_s >= 1 ? visibility_timeout_s : 0;
    // With now = 1000, a timeout of 30 gives 1030 and the largest int64 gives that maximum. The
    // now > 0 test comes first because max - now would itself overflow for a negative now.
    if (now > 0 && lease > std::numeric_limits<std::int64_t>::max() - now) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return now + lease;
}

// The rows selected and the lease written under the one write lock; statements are finalised
// before the caller commits.
std::vector<Message> selectAndLease(const facet_sqlite::Database& db, std::string_view queue_name,
                                    std::int64_t visibility_timeout_s, std::uint64_t limit) {
    // One clock reading serves both the visibility test and the deadline, so the whole batch
    // expires together.
    const std::int64_t now = unixTimestamp();
    const std::int64_t deadline = deadlineFor(now, visibility_timeout_s);
    const std::int64_t bound_limit = facet_sqlite::sqlLimit(limit);

    std::vector<Message> messages;
    {
        facet_sqlite::Statement select(db, sql::kSelectVisibleSql);
        select.bindText(1, queue_name).bindInt64(2, now).bindInt64(3, bound_limit);
        while (select.step()) {
            // Raised before the lease is written, so one row without text fails the whole batch
            // and no delivery is counted.
            if (select.columnIsNull(3)) {
                raise(Error::MissingRow, "queue message without text");
            }
            Message m;
            m.msg_id = select.columnInt64(0);
            // The select sees the count before the update below raises it; a stored 0 is reported
            // as 1 on the first delivery.
            m.read_ct = select.columnInt64(1) + 1;
            m.enqueued_at_unix = select.columnInt64(2);
            m.vt_until_unix = deadline;
            m.message = select.columnText(3);
            messages.push_back(std::move(m));
        }
    }
    if (messages.empty()) {
        return messages;
    }

    // One update for the whole batch. The ids come from the select above, never from the caller.
    std::string lease_sql(sql::kLeasePrefixSql);
    // Ids 4 and 7 append "4,7)", closing the parenthesis that the prefix leaves open.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) {
            lease_sql += ',';
        }
        lease_sql += std::to_string(messages[i].msg_id);
    }
    lease_sql += ')';
    facet_sqlite::Statement lease(db, lease_sql);
    // The deadline is ?1 and the queue name ?2 here, unlike the other statements, where the name
    // comes first.
    lease.bindInt64(1, deadline).bindText(2, queue_name);
    lease.stepDone();
    return messages;
}

} // namespace

std::int64_t unixTimestamp() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The tick of system_clock differs between platforms, so it is converted to nanoseconds before
    // the division.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return static_cast<std::int64_t>(ns / 1'000'000'000);
}

void ensureQueue(const facet_sqlite::Database& db, std::string_view queue_name) {
    facet_sqlite::Statement stmt(db, kEnsureQueueSql);
    stmt.bindText(1, queue_name);
    stmt.stepDone();
}

std::int64_t QueueStore::sendText(std::string_view queue_name, std::string_view message) const {
    ensureQueue(db_, queue_name);
    facet_sqlite::Statement stmt(db_, kSendSql);
    stmt.bindText(1, queue_name).bindInt64(2, unixTimestamp()).bindText(3, message);
    stmt.stepDone();
    // Must directly follow the message insert: another insert on this connection, such as the
    // registration above, would replace the value.
    return db_.lastInsertRowid();
}

std::vector<Message> QueueStore::read(std::string_view queue_name,
                                      std::int64_t visibility_timeout_s,
                                      std::uint64_t limit) const {
    // Returns before the transaction starts, so asking for nothing takes no write lock.
    if (limit == 0) {
        return {};
    }
    // The first error is the one the caller sees; a failed rollback only adds a warning.
    facet_sqlite::OwnedTransaction transaction(
        db_, {.rollback_warning = {.text = "queue rollback failed"}});
    std::vector<Message> messages = selectAndLease(db_, queue_name, visibility_timeout_s, limit);
    // Messages are handed out only once their lease is committed; if the commit raises, the caller
    // receives none.
    transaction.commit();
    return messages;
}

bool QueueStore::hasVisible(std::string_view queue_name) const {
    facet_sqlite::Statement stmt(db_, sql::kAnyVisibleSql);
    stmt.bindText(1, queue_name).bindInt64(2, unixTimestamp());
    // Holds only for this moment: another reader may lease the message first, so a later read can
    // still come back empty.
    return stmt.step();
}

bool QueueStore::archive(std::string_view queue_name, std::int64_t msg_id) const {
    ensureQueue(db_, queue_name);
    facet_sqlite::Statement stmt(db_, kArchiveSql);
    stmt.bindText(1, queue_name).bindInt64(2, msg_id).bindInt64(3, unixTimestamp());
    stmt.stepDone();
    // Counts the rows of the update just run, so no other write may come between them.
    return db_.changes() > 0;
}

bool QueueStore::deleteMessage(std::string_view queue_name, std::int64_t msg_id) const {
    ensureQueue(db_, queue_name);
    facet_sqlite::Statement stmt(db_, kDeleteSql);
    stmt.bindText(1, queue_name).bindInt64(2, msg_id).bindInt64(3, unixTimestamp());
    stmt.stepDone();
    return db_.changes() > 0;
}

} // namespace queue_sqlite
