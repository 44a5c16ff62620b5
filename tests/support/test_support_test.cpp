// The test helpers themselves. The plan check: a scan, a missing index and an unasked-for sort must
// each fail the test, or every plan test built on it would pass on any plan. The HTTP client: a
// connection the server has closed must not turn the next request into "no reply".
#include "support/backend_runner.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace test_support_test {
namespace {

using facet_sqlite::Database;
using test_support::IndexedPlan;

Database planDb() {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE t(a INTEGER, b TEXT); CREATE INDEX t_a_idx ON t(a)");
    return db;
}

TEST(TestSupportPlans, AcceptsAnIndexedLookup) {
    const Database db = planDb();
    const IndexedPlan plans[] = {{"SELECT b FROM t WHERE a = ?1", "t", "t_a_idx (a=?"}};
    test_support::expectIndexedPlans(db, plans);
}

TEST(TestSupportPlans, RefusesScansMissingIndexesAndSorts) {
    const Database db = planDb();
    // Each statement below fails on one count only.
    const IndexedPlan scan[] = {
        {"SELECT x.b FROM t x, t y WHERE x.b = ?1 AND y.a = x.a", "x", "t_a_idx"}};
    EXPECT_NONFATAL_FAILURE(test_support::expectIndexedPlans(db, scan), "scans x");
    const IndexedPlan by_rowid[] = {{"SELECT b FROM t WHERE rowid = ?1", "t", "t_a_idx"}};
    EXPECT_NONFATAL_FAILURE(test_support::expectIndexedPlans(db, by_rowid), "does not use t_a_idx");
    // A name that merely starts like the index's is not the index.
    const IndexedPlan prefix[] = {{"SELECT b FROM t WHERE a = ?1", "t", "t_a"}};
    EXPECT_NONFATAL_FAILURE(test_support::expectIndexedPlans(db, prefix), "does not use t_a");
    const IndexedPlan sorted[] = {{"SELECT b FROM t WHERE a = ?1 ORDER BY b", "t", "t_a_idx"}};
    EXPECT_NONFATAL_FAILURE(test_support::expectIndexedPlans(db, sorted), "TEMP B-TREE");
    const IndexedPlan sort_ok[] = {
        {"SELECT b FROM t WHERE a = ?1 ORDER BY b", "t", "t_a_idx", true}};
    test_support::expectIndexedPlans(db, sort_ok);
}

TEST(TestSupportRows, RendersEachStorageClassExactly) {
    const Database db = Database::openInMemory();
    EXPECT_EQ(test_support::lines(db, "SELECT 7, '7', 0.5, x'00ff', NULL"),
              std::vector<std::string>{"7|'7'|r3fe0000000000000|x00ff|NULL"});
    EXPECT_EQ(test_support::rows(db, "SELECT 7, NULL UNION ALL SELECT 'a', 'b'"),
              (std::vector<test_support::Row>{{"7", std::nullopt}, {"a", "b"}}));
    EXPECT_EQ(test_support::text(db, "SELECT NULL"), "<null>");
    EXPECT_EQ(test_support::errorOf([] {}), std::nullopt);
    EXPECT_EQ(test_support::errorOf([] { raise(Error::MissingRow); }), Error::MissingRow);
}

// Fixture paths come from the checkout's path, which may hold any of these.
TEST(TestSupportSqliteRead, ReadsAFileWhosePathTheShellWouldSplitOrUnquote) {
    const char* const names[] = {"plain", "with space", "it's", "say \"hi\"", "back\\slash"};
    for (const char* name : names) {
        test_support::TempDir dir;
        const std::string sql = dir.file(std::string(name) + "/rows.sql");
        test_support::writeFile(sql, "CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('read');\n");
        const std::string db = dir.file("a.sqlite");
        test_support::sqliteShell(db, test_support::sqliteRead(sql));
        EXPECT_EQ(test_support::sqliteShell(db, "SELECT a FROM t"), "read") << name;
    }
}

// A server that answers each connection once, keeping it alive by its headers, and then closes
// it: what the backend does to a connection left idle past its deadline.
TEST(TestSupportHttpClient, ARequestAfterTheServerClosedAnIdleConnectionGoesOnANewOne) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    int accepted = 0;
    std::promise<void> first_closed;
    std::thread server([&] {
        for (int i = 0; i < 2; ++i) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            ++accepted;
            char buf[4096];
            (void)::recv(fd, buf, sizeof buf, 0);
            const std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(fd);
            if (i == 0) {
                first_closed.set_value();
            }
        }
    });
    test_support::HttpClient client(ntohs(sa.sin_port));
    EXPECT_EQ(client.get("/one").body, "ok");
    first_closed.get_future().wait();
    const test_support::HttpReply second = client.get("/two");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "ok");
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
    EXPECT_EQ(accepted, 2);
}

} // namespace
} // namespace test_support_test
