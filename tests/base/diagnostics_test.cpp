/*
 * Checks where diagnostic lines end up and in what form. A sink that stores its lines is installed
 * for a scope, code from several libraries and threads reports while it is active, and the stored
 * lines are then compared with the expected ones. Standard error is captured around the first
 * test, which shows both that nothing leaks there during the scope and that printing resumes after
 * it. A sink has to outlive the scope that installs it, so it is declared first.
 */
#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace diagnostics_test {

// Keeps every line it is handed, as "<kind>[(<scope>)]: <text>", in arrival order.
class KeptLines final : public diagnostics::Sink {
  public:
    void warning(std::string_view message, std::string_view scope) override {
        keep("warning", message, scope);
    }
    void error(std::string_view message) override { keep("error", message, {}); }
    void plainLine(std::string_view text) override { keep("plain", text, {}); }

    // Returns a copy made under the lock, so the caller can walk the lines without holding it.
    std::vector<std::string> lines() {
        const std::lock_guard guard(lock_);
        return lines_;
    }

  private:
    void keep(std::string_view kind, std::string_view text, std::string_view scope) {
        std::string line(kind);
        if (!scope.empty()) {
            line.append("(").append(scope).append(")");
        }
        // The line is put together before the lock is taken, so threads wait just for the push.
        // Text "x" with scope "s" is kept as "warning(s): x", and without a scope the brackets are
        // left out.
        line.append(": ").append(text);
        const std::lock_guard guard(lock_);
        lines_.push_back(std::move(line));
    }

    // Needed because threads may report into one sink at the same moment, and push_back on a
    // shared vector is not synchronized.
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// What the libraries report reaches the sink the caller installed, and nothing of it standard
// error; the sink before comes back when the scope ends.
TEST(Diagnostics, LibraryLinesGoToTheCallersSinkAndNotToStandardError) {
    // The captured text is compared byte for byte below, so it must not depend on colour settings.
    logging::setColourForTesting(false);
    test_support::StderrCapture capture;
    KeptLines kept;
    {
        const diagnostics::SinkScope scope(kept);

        std::string out;
        json_writer::Writer writer(out);
        // Stored text that does not parse is replaced by an empty object and reported as a
        // warning, so the output stays valid JSON.
        json_reader::writeStoredJson(writer, "{not json", "metadata_json", "quellfin_backend");
        EXPECT_EQ(out, "{}");

        const facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
        try {
            // A failing exec does two things that are both checked: it throws, and it reports a
            // plain line to the sink.
            db.exec("SELECT * FROM no_such_table");
            ADD_FAILURE() << "exec of a missing table succeeded";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), Error::ExecFailed);
        }
        diagnostics::error("ddl-execute: statement 1 refused");
    }
    // The plain line keeps its own newline, while warnings and errors reach the sink without one.
    EXPECT_EQ(kept.lines(),
              (std::vector<std::string>{
                  "warning(quellfin_backend): metadata_json: stored JSON text is not valid JSON; "
                  "answered as {}",
                  "plain: sqlite exec failed: no such table: no_such_table\n",
                  "error: ddl-execute: statement 1 refused"}));

    // The test program's own sink is back: the same lines as the programs print them.
    diagnostics::warning("row left out", "quellfin_backend");
    diagnostics::warning("row left out");
    diagnostics::error("missing table_semantics");
    diagnostics::plainLine("[loomcore] schema column added: t.c\n");
    // This sink ends warnings and errors with a newline and prints the plain line as given. The
    // capture began before the scope, so a line leaked earlier would show up here too.
    EXPECT_EQ(capture.take(), "warning(quellfin_backend): row left out\n"
                              "warning: row left out\n"
                              "error: missing table_semantics\n"
                              "[loomcore] schema column added: t.c\n");
}

// Worker threads report into the one installed sink, each line whole.
TEST(Diagnostics, LinesOfManyThreadsArriveWhole) {
    KeptLines kept;
    const diagnostics::SinkScope scope(kept);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                diagnostics::warning("thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    // Every thread has to finish before the lines are read, or the count of 400 could come up
    // short.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> lines = kept.lines();
    ASSERT_EQ(lines.size(), 400U);
    // Lines of different threads may mix in any order, but those of one thread must count up, so
    // each thread has its own next expected number.
    std::vector<int> next(4, 0);
    for (const std::string& line : lines) {
        const int t = line[std::string("warning: thread ").size()] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, 4);
        EXPECT_EQ(line,
                  "warning: thread " + std::to_string(t) + " line " + std::to_string(next[t]++));
    }
}

} // namespace diagnostics_test
