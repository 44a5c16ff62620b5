// The tool's entry in-process: number and option reading, the command table and its usage text,
// and dispatch failures. Command behaviour is covered end to end in tests/e2e/tool_cli_test.cpp.
#include "base/errors.hpp"
#include "documents/llm/http_client.hpp"
#include "store/facet_sqlite.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tool_entry_test {
namespace {

using test_support::errorOf;

struct UnsignedCase {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    Error error = Error::InvalidCharacter;
};

TEST(ToolNumbers, UnsignedParsing) {
    const UnsignedCase cases[] = {
        {"0", UINT64_MAX, 0},
        {"+7", UINT64_MAX, 7},
        {"007", UINT64_MAX, 7},
        {"1_000", UINT64_MAX, 1000},
        {"1__0", UINT64_MAX, 10},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt, Error::Overflow},
        {"255", 255, 255},
        {"256", 255, std::nullopt, Error::Overflow},
        {"", UINT64_MAX, std::nullopt},
        {"+", UINT64_MAX, std::nullopt},
        {"_1", UINT64_MAX, std::nullopt},
        {"1_", UINT64_MAX, std::nullopt},
        {"1a", UINT64_MAX, std::nullopt},
        {" 1", UINT64_MAX, std::nullopt},
        {"-1", UINT64_MAX, std::nullopt},
        {"0x10", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        if (c.value) {
            EXPECT_EQ(tool::parseUnsigned(c.text, c.max), *c.value);
        } else {
            EXPECT_EQ(errorOf([&] { tool::parseUnsigned(c.text, c.max); }), c.error);
        }
    }
}

TEST(ToolNumbers, SignedParsing) {
    EXPECT_EQ(tool::parseSigned("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(tool::parseSigned("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(tool::parseSigned("-0"), 0);
    EXPECT_EQ(tool::parseSigned("+3_0"), 30);
    EXPECT_EQ(tool::parseSigned("-30"), -30);
    EXPECT_EQ(errorOf([] { tool::parseSigned("9223372036854775808"); }), Error::Overflow);
    EXPECT_EQ(errorOf([] { tool::parseSigned("-9223372036854775809"); }), Error::Overflow);
    for (const std::string_view bad : {"", "-", "--1", "+-1", "1-"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_EQ(errorOf([&] { tool::parseSigned(bad); }), Error::InvalidCharacter);
    }
}

TEST(ToolOptions, RequireArgTakesWhateverFollows) {
    const std::vector<std::string_view> args = {"--db", "--start", "--name", ""};
    EXPECT_EQ(tool::requireArg(args, 0), "--start");
    EXPECT_EQ(tool::requireArg(args, 2), "");
    EXPECT_EQ(errorOf([&] { tool::requireArg(args, 3); }), Error::InvalidArguments);
    EXPECT_EQ(errorOf([] { tool::requireArg({}, 0); }), Error::InvalidArguments);
}

TEST(ToolOptions, PairsFailOnUnknownNameOrMissingValue) {
    const auto read = [](std::vector<std::string_view> args) {
        std::vector<std::string> seen;
        tool::readOptionPairs(args, [&](std::string_view name, auto value) {
            if (name != "--a" && name != "--b") {
                return false;
            }
            seen.push_back(std::string(name) + "=" + std::string(value()));
            return true;
        });
        return seen;
    };
    EXPECT_EQ(read({"--a", "1", "--b", "--a", "--a", "3"}),
              (std::vector<std::string>{"--a=1", "--b=--a", "--a=3"}));
    for (const auto& bad : std::vector<std::vector<std::string_view>>{
             {"--a"}, {"--a", "1", "--c", "2"}, {"--A", "1"}, {"--a=1"}, {"a", "1"}}) {
        EXPECT_EQ(errorOf([&] { read(bad); }), Error::InvalidArguments);
    }
}

TEST(ToolCommands, TableHasSixtyFiveDistinctWords) {
    const auto commands = tool::commands();
    ASSERT_EQ(commands.size(), 65U);
    std::set<std::string_view> words;
    for (const auto& command : commands) {
        words.insert(command.word);
        EXPECT_EQ(tool::findCommand(command.word), &command);
        EXPECT_NE(command.handler, nullptr);
    }
    EXPECT_EQ(words.size(), 65U);
    for (const std::string_view miss : {"Traverse", "travers", "traverse ", "", "queue", "-h"}) {
        EXPECT_EQ(tool::findCommand(miss), nullptr) << miss;
    }
}

TEST(ToolCommands, UsageTextListsFiftyNineCommandsInTableOrder) {
    const std::string usage = tool::usageText();
    ASSERT_TRUE(usage.starts_with("usage:\n"));
    ASSERT_TRUE(usage.ends_with("\n"));
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 60);

    // Spot checks of exact lines, including the one line that has no synopsis.
    for (const std::string_view line : {
             "\n  loomcore-standalone-tool traverse --db <sqlite_path> --start <node_id> "
             "[--direction outbound|inbound] [--depth <n>] [--target <node_id>] [--edge-label "
             "<label> ...]\n",
             "\n  loomcore-standalone-tool graph-path --db <sqlite_path> --source <name> --target "
             "<name> [--edge-label <label> ...] [--max-depth <n>]\n",
             "\n  loomcore-standalone-tool bootstrap-from-sql --db <sqlite_path> --sql-file "
             "<path>\n",
             "\n  loomcore-standalone-tool queue-read --db <sqlite_path> --queue <name> [--vt "
             "<seconds>] [--limit <n>]\n",
             "\n  loomcore-standalone-tool simulate\n",
         }) {
        EXPECT_NE(usage.find(line), std::string::npos) << line;
    }
    for (const std::string_view hidden :
         {"document-business-extract", "structured-import-validate-drift",
          "structured-import-audit-orphans", "structured-import-ddl-propose",
          "structured-import-ddl-execute", "structured-import-load-ws"}) {
        EXPECT_EQ(usage.find(std::string(hidden) + " "), std::string::npos) << hidden;
        EXPECT_NE(tool::findCommand(hidden), nullptr) << hidden;
    }
    // Lines follow the table.
    std::size_t at = 0;
    for (const auto& command : tool::commands()) {
        if (!command.synopsis) {
            continue;
        }
        const std::string prefix = "  loomcore-standalone-tool " + std::string(command.word);
        const std::size_t found = usage.find(prefix, at);
        ASSERT_NE(found, std::string::npos) << command.word;
        at = found + prefix.size();
    }
}

TEST(ToolMain, MissingOrUnknownWordPrintsUsageAndFails) {
    for (const auto& argv : std::vector<std::vector<std::string_view>>{
             {"tool"}, {}, {"tool", "Traverse"}, {"tool", "graph-path "}}) {
        test_support::StderrCapture capture;
        EXPECT_EQ(errorOf([&] { tool::main(argv); }), Error::InvalidArguments);
        EXPECT_EQ(capture.take(), tool::usageText());
    }
}

TEST(ToolMain, UnwritableUsageTextEndsWithTheWriteError) {
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ::close(2);
    const auto error = errorOf([] { tool::main(std::vector<std::string_view>{"tool"}); });
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(error, Error::WriteFailed);
}

TEST(ToolMain, KnownWordWithoutArgumentsFailsWithoutUsage) {
    for (const std::string_view word : {"traverse", "workspace-export", "graph-path",
                                        "bootstrap-from-sql", "queue-send", "queue-delete"}) {
        test_support::StderrCapture capture;
        const std::vector<std::string_view> argv = {"tool", word};
        EXPECT_EQ(errorOf([&] { tool::main(argv); }), Error::InvalidArguments) << word;
        EXPECT_EQ(capture.take(), "") << word;
    }
}

// Every word is reachable and refuses an option it does not have before touching anything;
// commands whose module has not landed yet refuse to run at all. Neither may crash.
TEST(ToolMain, EveryCommandFailsCleanlyOnAnUnknownOption) {
    for (const auto& command : tool::commands()) {
        const std::vector<std::string_view> argv = {"tool", command.word, "--no-such-option", "x"};
        const auto error = errorOf([&] { tool::main(argv); });
        ASSERT_TRUE(error.has_value()) << command.word;
        EXPECT_TRUE(*error == Error::InvalidArguments || *error == Error::UnsupportedCapability)
            << command.word << ": " << errorName(*error);
    }
}

// A failed model call leaves its record for the command to report; the entry must not let it
// outlive the command, whether the command fails or succeeds.
TEST(ToolMain, EveryWayOutClearsTheLlmFailureRecord) {
    fake_llm::FakeProvider fake;
    fake.setHandler([](const fake_llm::Request&) { return fake_llm::reply(400, "refused"); });
    const auto leaveRecord = [&] {
        test_support::StderrCapture capture;
        errorOf([&] { llm::http_client::post(fake.baseUrl(), "{}", {}, {}); });
        ASSERT_EQ(llm::http_client::lastHttpStatus(), 400);
    };
    leaveRecord();
    {
        test_support::StderrCapture capture;
        EXPECT_EQ(errorOf([] {
                      tool::main(std::vector<std::string_view>{"tool", "nope"});
                  }),
                  Error::InvalidArguments);
    }
    EXPECT_FALSE(llm::http_client::lastHttpStatus());

    leaveRecord();
    test_support::TempDir dir;
    const std::string db = dir.file("t.sqlite");
    const std::vector<std::string_view> create = {"tool", "workspace-create", "--db",
                                                  db,     "--workspace-id",   "w"};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(errorOf([&] { tool::main(create); }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "workspace w ready\n");
    EXPECT_FALSE(llm::http_client::lastHttpStatus());
}

TEST(ToolCounts, OnlyTheFixedTablesAreCounted) {
    auto db = facet_sqlite::Database::openInMemory();
    db.applyStandaloneSchema();
    db.exec("INSERT INTO queue_registry(queue_name) VALUES ('a'), ('b')");
    EXPECT_EQ(tool::countRows(db, tool::CountedTable::queue_registry), 2);
    EXPECT_EQ(tool::countRows(db, tool::CountedTable::graph_entity), 0);
    EXPECT_EQ(tool::countedTableName(tool::CountedTable::agent_facts), "agent_facts");
    EXPECT_EQ(tool::countedTableName(tool::CountedTable::search_documents), "search_documents");
}

TEST(ToolDatabase, OpenExistingNeverCreatesTheFile) {
    test_support::TempDir dir;
    const std::string path = dir.file("absent.sqlite");
    EXPECT_EQ(errorOf([&] { tool::openExistingDatabase(path); }), Error::OpenFailed);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(errorOf([&] { tool::openExistingDatabase(dir.path().string()); }), Error::OpenFailed);
    facet_sqlite::Database::open(path);
    EXPECT_TRUE(tool::openExistingDatabase(path).isOpen());
}

TEST(ToolCountRows, CountsAndRefusesNonTables) {
    facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
    db.exec("CREATE TABLE agent_facts (x); INSERT INTO agent_facts VALUES (1), (2), (3);");
    EXPECT_EQ(tool::countRows(db, "agent_facts"), 3);
    // Not yet created, and not one of the tool's tables at all (the name is spliced into SQL).
    EXPECT_EQ(errorOf([&] { tool::countRows(db, "graph_entity"); }), Error::InvalidArguments);
    EXPECT_EQ(errorOf([&] { tool::countRows(db, "agent_facts; DROP TABLE agent_facts"); }),
              Error::InvalidArguments);
    EXPECT_EQ(tool::countRows(db, "agent_facts"), 3);
}

} // namespace
} // namespace tool_entry_test
