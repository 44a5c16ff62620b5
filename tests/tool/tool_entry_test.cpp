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
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tool_entry_test {
namespace {

using test_support::errorOf;

// A row with `value` set must parse to it; a row without one must fail with `error`. The default
// error fits malformed text, so the overflow rows are the ones that name another.
struct UnsignedCase {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    Error error = Error::InvalidCharacter;
};

TEST(ToolNumbers, UnsignedParsing) {
    // The rows fix the grammar: one optional plus, then digits, with leading zeros allowed and
    // underscores dropped between digits, even doubled, so "1__0" is 10. An underscore at either
    // end is refused. `max` is inclusive: with 255, "255" passes and "256" overflows.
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
            // `errorOf` runs the callable and returns an optional error, so the comparison also
            // fails when the parse raises nothing.
            EXPECT_EQ(errorOf([&] { tool::parseUnsigned(c.text, c.max); }), c.error);
        }
    }
}

TEST(ToolNumbers, SignedParsing) {
    // The magnitude here is one more than INT64_MAX, so reading the digits as a positive int64 and
    // negating afterwards could not give this value. The same digits without the minus are the
    // overflow case below.
    EXPECT_EQ(tool::parseSigned("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(tool::parseSigned("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(tool::parseSigned("-0"), 0);
    EXPECT_EQ(tool::parseSigned("+3_0"), 30);
    EXPECT_EQ(tool::parseSigned("-30"), -30);
    EXPECT_EQ(errorOf([] { tool::parseSigned("9223372036854775808"); }), Error::Overflow);
    EXPECT_EQ(errorOf([] { tool::parseSigned("-9223372036854775809"); }), Error::Overflow);
    // One sign at most, with a digit right after it and nothing but digits or inner underscores to
    // the end.
    for (const std::string_view bad : {"", "-", "--1", "+-1", "1-"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_EQ(errorOf([&] { tool::parseSigned(bad); }), Error::InvalidCharacter);
    }
}

TEST(ToolOptions, RequireArgTakesWhateverFollows) {
    // The index given to `requireArg` is that of the option's name, and the result is the element
    // after it. Index 0 gives "--start" although it looks like an option, index 2 gives the empty
    // string, and index 3 is the last element, so nothing follows it.
    const std::vector<std::string_view> args = {"--db", "--start", "--name", ""};
    EXPECT_EQ(tool::requireArg(args, 0), "--start");
    EXPECT_EQ(tool::requireArg(args, 2), "");
    EXPECT_EQ(errorOf([&] { tool::requireArg(args, 3); }), Error::InvalidArguments);
    // With an empty list even index 0 has no successor. A bound computed as size minus one would
    // wrap around here.
    EXPECT_EQ(errorOf([] { tool::requireArg({}, 0); }), Error::InvalidArguments);
}

TEST(ToolOptions, PairsFailOnUnknownNameOrMissingValue) {
    // Turns each accepted pair into "name=value", so one comparison checks names, values and their
    // order.
    const auto read = [](std::vector<std::string_view> args) {
        std::vector<std::string> seen;
        // `value` is a callable, not the text itself: the callback can refuse a name by returning
        // false without asking for its value. The false return is what becomes InvalidArguments.
        tool::readOptionPairs(args, [&](std::string_view name, auto value) {
            if (name != "--a" && name != "--b") {
                return false;
            }
            seen.push_back(std::string(name) + "=" + std::string(value()));
            return true;
        });
        return seen;
    };
    // Arguments are taken strictly two by two, so the second "--a" is the value of "--b" and the
    // third starts a new pair.
    EXPECT_EQ(read({"--a", "1", "--b", "--a", "--a", "3"}),
              (std::vector<std::string>{"--a=1", "--b=--a", "--a=3"}));
    // In turn: a name with no value, an unknown name after a good pair, a name in the wrong case,
    // a joined "--a=1", which is not split, and a name without its dashes.
    for (const auto& bad : std::vector<std::vector<std::string_view>>{
             {"--a"}, {"--a", "1", "--c", "2"}, {"--A", "1"}, {"--a=1"}, {"a", "1"}}) {
        EXPECT_EQ(errorOf([&] { read(bad); }), Error::InvalidArguments);
    }
}

// The readers of the model-calling and usage-error options: each refuses what the general
// parse would take, always as the user's argument at fault.
TEST(ToolNumbers, OptionReadersReportUsageErrors) {
    EXPECT_EQ(tool::parseDigitsOption("007", "--n"), 7U);
    EXPECT_EQ(tool::parseDigitsOption("255", "--n", 255), 255U);
    EXPECT_EQ(tool::parseUnsignedOption("+1_0", "--n"), 10U);
    // "+7" and "1_0" are fine for `parseUnsigned` but not for the digits-only reader. "256"
    // exceeds the limit of 255 and is reported as InvalidArguments, not Overflow.
    for (const std::string_view bad : {"", "+7", "1_0", "-1", " 1", "1a", "256"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_EQ(errorOf([&] { tool::parseDigitsOption(bad, "--n", 255); }),
                  Error::InvalidArguments);
    }
    // The last text is UINT64_MAX plus one. `parseUnsigned` calls that Overflow; this reader folds
    // it into the same usage error as malformed text.
    for (const std::string_view bad : {"", "x", "-1", "18446744073709551616"}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_EQ(errorOf([&] { tool::parseUnsignedOption(bad, "--n"); }), Error::InvalidArguments);
    }
    // The expected values 0.25, -100 and 0.5 are exact in binary floating point, so plain equality
    // is enough.
    EXPECT_EQ(tool::parseDecimalFloatOption("0.25", "--t"), 0.25F);
    EXPECT_EQ(tool::parseDecimalFloatOption("-1e2", "--t"), -100.0F);
    EXPECT_EQ(tool::parseDecimalFloatOption("+0.5", "--t"), 0.5F);
    // Several of these are forms that the C library's strtof accepts: "nan", "inf" and
    // hexadecimal. "1e99" is well formed but beyond the largest float, about 3.4e38.
    for (const std::string_view bad :
         {"", "nan", "inf", "0x1p3", "1e99", "+", "++1", "+-1", "+inf", "1.0f", "."}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_EQ(errorOf([&] { tool::parseDecimalFloatOption(bad, "--t"); }),
                  Error::InvalidArguments);
    }
}

// One table of every kind: the values land where the entries say, switches stand alone between
// valued options, the last occurrence wins and a repeated option keeps every one.
TEST(ToolOptions, TableReadsEveryKindInOnePass) {
    // The initial values are what an absent option must leave behind; the optional members tell
    // "not given" apart from any given value. `merge` starts true because its switch turns it off.
    struct Read {
        std::optional<std::string_view> db;
        std::string_view language = "english";
        bool dry_run = false;
        bool merge = true;
        std::vector<std::string> labels;
        std::uint64_t depth = 3;
        std::optional<std::uint8_t> bits;
        std::optional<std::int64_t> vt;
        double weight = 1.0;
        std::string word;
    };
    // Reads into a new `Read` on each call, so no case sees another's values. The argument vector
    // ends with the call, but its views refer to string literals, so the views in the result stay
    // valid.
    const auto read = [](std::vector<std::string_view> args,
                         tool::NoArguments none = tool::NoArguments::refused) {
        Read r;
        tool::readOptions(
            args,
            {
                tool::Option::text("--db", &r.db),
                tool::Option::text("--language", &r.language),
                tool::Option::flag("--dry-run", &r.dry_run),
                tool::Option::flag("--replace", &r.merge, false),
                tool::Option::repeated("--edge-label", &r.labels),
                tool::Option::number("--depth", &r.depth),
                tool::Option::number("--bits", &r.bits, tool::NumberRule::digits_only),
                tool::Option::signedNumber("--vt", &r.vt),
                tool::Option::real("--weight", &r.weight),
                tool::Option::parsed("--word",
                                     [&r](std::string_view word) {
                                         // An error raised by a `parsed` callback must come out of
                                         // `readOptions` unchanged; the "--word no" row below
                                         // relies on it.
                                         if (word != "yes") {
                                             raise(Error::InvalidArguments, "not yes");
                                         }
                                         r.word = word;
                                     }),
            },
            none);
        return r;
    };
    // The first "--dry-run" is a switch, while the second follows "--edge-label" and is therefore
    // its value, which makes the labels "x" and "--dry-run". "--db" is given twice and ends as
    // "b.db". "1_0" replaces the default depth of 3 with 10.
    const Read r = read({"--dry-run", "--db",         "a.db",      "--edge-label", "x",
                         "--replace", "--edge-label", "--dry-run", "--depth",      "1_0",
                         "--db",      "b.db",         "--vt",      "-5",           "--bits",
                         "255",       "--weight",     "0.5",       "--word",       "yes"});
    EXPECT_EQ(r.db, "b.db");
    EXPECT_EQ(r.language, "english");
    EXPECT_TRUE(r.dry_run);
    EXPECT_FALSE(r.merge);
    EXPECT_EQ(r.labels, (std::vector<std::string>{"x", "--dry-run"}));
    EXPECT_EQ(r.depth, 10U);
    // 255 is the largest value the uint8_t destination holds. No limit is passed in the table, yet
    // "256" is refused below, so the bound comes from the destination's type.
    EXPECT_EQ(r.bits, std::uint8_t{255});
    EXPECT_EQ(r.vt, -5);
    EXPECT_EQ(r.weight, 0.5);
    EXPECT_EQ(r.word, "yes");
    // An empty list is an error by default, as the first failure row checks; `allowed` turns it
    // into a read that leaves the defaults alone.
    EXPECT_FALSE(read({}, tool::NoArguments::allowed).db.has_value());

    // The first bad argument, left to right, is the one reported.
    struct FailCase {
        std::vector<std::string_view> args;
        Error error;
    };
    // "--depth" passes on the parser's own InvalidCharacter or Overflow, whereas the digits-only
    // "--bits" reports both kinds as InvalidArguments. "--db" also refuses an empty value and
    // ":memory:". In the rows with two faults the errors differ, so "--depth x --bogus" must give
    // InvalidCharacter, not the unknown name's InvalidArguments.
    const FailCase failures[] = {
        {{}, Error::InvalidArguments},
        {{"--bogus"}, Error::InvalidArguments},
        {{"--db"}, Error::InvalidArguments},
        {{"--db", ""}, Error::InvalidArguments},
        {{"--db", ":memory:"}, Error::InvalidArguments},
        {{"--dry-run", "x"}, Error::InvalidArguments},
        {{"--depth", "x"}, Error::InvalidCharacter},
        {{"--depth", "18446744073709551616"}, Error::Overflow},
        {{"--bits", "256"}, Error::InvalidArguments},
        {{"--bits", "+1"}, Error::InvalidArguments},
        {{"--vt", "9223372036854775808"}, Error::Overflow},
        {{"--weight", "1e999"}, Error::ValueOutOfRange},
        {{"--word", "no"}, Error::InvalidArguments},
        {{"--depth", "x", "--bogus"}, Error::InvalidCharacter},
        {{"--weight", "1e999", "--depth", "x"}, Error::ValueOutOfRange},
        {{"--bogus", "--depth", "x"}, Error::InvalidArguments},
    };
    for (const FailCase& c : failures) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(errorOf([&] { read(c.args); }), c.error);
    }
}

TEST(ToolCommands, TableHasSixtyFiveDistinctWords) {
    const auto commands = tool::commands();
    ASSERT_EQ(commands.size(), 65U);
    // The set drops duplicates, so its final size equals the table's size just when no word occurs
    // twice.
    std::set<std::string_view> words;
    for (const auto& command : commands) {
        words.insert(command.word);
        // Compares addresses: the lookup must return the table's own entry. If two entries shared
        // a word, at least one of them would fail here.
        EXPECT_EQ(tool::findCommand(command.word), &command);
        EXPECT_NE(command.handler, nullptr);
    }
    EXPECT_EQ(words.size(), 65U);
    // The match is on the whole word: another case, a shortened word, a trailing space or the mere
    // start of "queue-read" finds nothing.
    for (const std::string_view miss : {"Traverse", "travers", "traverse ", "", "queue", "-h"}) {
        EXPECT_EQ(tool::findCommand(miss), nullptr) << miss;
    }
}

TEST(ToolCommands, UsageTextListsFiftyNineCommandsInTableOrder) {
    const std::string usage = tool::usageText();
    ASSERT_TRUE(usage.starts_with("usage:\n"));
    ASSERT_TRUE(usage.ends_with("\n"));
    // One line for "usage:" and one for each of the 59 listed commands. The other six of the 65
    // table entries are the hidden ones checked below.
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
        // The space after the word keeps a longer command that begins the same way from counting
        // as a match. Being hidden affects the usage text alone: the lookup must still find the
        // command.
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
        // Each search starts where the previous match ended, so a command listed before its
        // predecessor is not found and the test stops there.
        const std::size_t found = usage.find(prefix, at);
        ASSERT_NE(found, std::string::npos) << command.word;
        at = found + prefix.size();
    }
}

TEST(ToolMain, MissingOrUnknownWordPrintsUsageAndFails) {
    // The first element is the program's name, so {"tool"} has no command word. The empty list
    // lacks even that and must not be indexed.
    for (const auto& argv : std::vector<std::vector<std::string_view>>{
             {"tool"}, {}, {"tool", "Traverse"}, {"tool", "graph-path "}}) {
        test_support::StderrCapture capture;
        EXPECT_EQ(errorOf([&] { tool::main(argv); }), Error::InvalidArguments);
        // Stderr must hold exactly the usage text, with no message before or after it.
        EXPECT_EQ(capture.take(), tool::usageText());
    }
}

TEST(ToolMain, UnwritableUsageTextEndsWithTheWriteError) {
    // Keeps a second descriptor for stderr so that it can be put back. Descriptor 2 is then
    // closed, which makes the write of the usage text fail.
    const int saved = ::dup(2);
    // Must come before the close: without a saved copy stderr would stay closed for the tests that
    // follow.
    ASSERT_GE(saved, 0);
    ::close(2);
    // The result is held and checked after descriptor 2 is restored. The write error takes the
    // place of the InvalidArguments that a missing word gives otherwise.
    const auto error = errorOf([] { tool::main(std::vector<std::string_view>{"tool"}); });
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(error, Error::WriteFailed);
}

TEST(ToolMain, KnownWordWithoutArgumentsFailsWithoutUsage) {
    // The error is the same as for an unknown word, so the empty stderr is what tells the two
    // cases apart.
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
        // Has to be an ASSERT, since the next line dereferences the optional.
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
    // Makes a model call that the fake provider answers with 400, so that a status is on record.
    // The capture keeps anything written to stderr out of the test's output.
    const auto leaveRecord = [&] {
        test_support::StderrCapture capture;
        errorOf([&] { llm::http_client::post(fake.baseUrl(), "{}", {}, {}); });
        // Without this check the later expectations would also pass if no record had ever been
        // made. The ASSERT leaves the lambda, not the test, but still marks the test as failed.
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

    // The failed command has cleared the record, so it must be made again before the successful
    // one is tried.
    leaveRecord();
    test_support::TempDir dir;
    // A named string, because `create` holds a view of it that must stay valid until `main`
    // returns.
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
    // Creates the tables, so `graph_entity` exists and counts as 0 rather than failing as a
    // missing table.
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
    // A directory exists but is no database file, and has its own error instead of OpenFailed.
    EXPECT_EQ(errorOf([&] { tool::openExistingDatabase(dir.path().string()); }), Error::IsDir);
    // `Database::open` does create the file, and the temporary closes it at the end of the
    // statement. The same path that failed above must now open.
    facet_sqlite::Database::open(path);
    EXPECT_TRUE(tool::openExistingDatabase(path).isOpen());
}

namespace {

// Every connection opened while it lives may not make its file grow by a page
// ("PRAGMA max_page_count" never goes below the pages a file has), as on a full disk.
class FullDatabaseFiles {
  public:
    // SQLite runs a registered entry point for each connection the process opens afterwards, which
    // reaches connections the tool opens internally. The registration is process-wide, so the
    // object should live no longer than the command under test.
    FullDatabaseFiles() { sqlite3_auto_extension(entry()); }
    // SQLite finds the registration by its pointer, so this must pass the same function as the
    // constructor.
    ~FullDatabaseFiles() { sqlite3_cancel_auto_extension(entry()); }
    // The destructor of a copy would cancel the registration while the original still relied on
    // it.
    FullDatabaseFiles(const FullDatabaseFiles&) = delete;
    FullDatabaseFiles& operator=(const FullDatabaseFiles&) = delete;

  private:
    static int limit(sqlite3* db, char**, const sqlite3_api_routines*) {
        // SQLite raises the requested 1 to the pages already present: a file of 40 pages is held
        // at 40, a new one at a single page. A result other than SQLITE_OK makes the open itself
        // fail.
        return sqlite3_exec(db, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr);
    }
    // SQLite takes every entry point as void (*)(void) and calls it with its own arguments.
    static void (*entry())() { return reinterpret_cast<void (*)()>(&limit); }
};

} // namespace

// Commands that write find the database file full: each names it NoSpaceLeft, leaves the file as
// it was, and says nothing about a rollback that SQLite had already done.
TEST(ToolMain, AFullDatabaseIsNoSpaceLeftAndLeftAsItWas) {
    test_support::TempDir dir;
    const std::string db = dir.file("x.db");
    // Runs one command and returns its error with what it wrote to stderr. `words` is a by-value
    // parameter, so the views in `argv` stay valid throughout the call.
    const auto run = [](std::vector<std::string> words) {
        std::vector<std::string_view> argv{"quellfin-document"};
        argv.insert(argv.end(), words.begin(), words.end());
        // The capture takes a descriptor number, here that of stdout, whose text is dropped below.
        test_support::StderrCapture out(1);
        test_support::StderrCapture err(2);
        const std::optional<Error> error = errorOf([&] { tool::main(argv); });
        out.take();
        return std::make_pair(error, err.take());
    };
    ASSERT_EQ(run({"workspace-create", "--db", db, "--workspace-id", "w1"}).first, std::nullopt);
    test_support::writeFile(dir.file("one.nt"), "<http://a/x> <http://a/p> \"v\" .\n");
    ASSERT_EQ(run({"ontology-import", "--db", db, "--workspace-id", "w1", "--ontology-id", "o1",
                   "--input", dir.file("one.nt")})
                  .first,
              std::nullopt);
    // The queue exists already: a send registers a missing one before its message.
    ASSERT_EQ(run({"queue-send", "--db", db, "--queue", "q", "--message", "first"}).first,
              std::nullopt);
    // Packed, so that no write finds a free page.
    facet_sqlite::Database::open(db).exec("VACUUM");

    // Each far bigger than the room left in the file's pages.
    std::string text;
    std::string triples;
    std::string rules = R"({"ontology_id":"o1","workspace_id":"w1","rules":[)";
    // 3000 rounds give about 149,000 bytes of document text, as many triples as rounds, and as
    // many rules.
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        text += "Sentence " + n + " of a document too big for the file. ";
        triples += "<http://a/s" + n + "> <http://a/p> \"value " + n + "\" .\n";
        // The comma goes before each rule except the first, so the array stays valid JSON: round 0
        // adds {"rule_id":"r0",...} and round 1 adds ,{"rule_id":"r1",...}.
        rules += std::string(i > 0 ? "," : "") + R"({"rule_id":"r)" + n +
                 R"(","entity_type":"w1:customer","relation_type":"owned_by","label":"owned",)" +
                 R"("min_count":2})";
    }
    rules += "]}";
    test_support::writeFile(dir.file("doc.txt"), text);
    test_support::writeFile(dir.file("many.nt"), triples);
    test_support::writeFile(dir.file("rules.json"), rules);
    // A new file cannot even take the schema.
    const std::string fresh = dir.file("new.db");
    const std::vector<std::vector<std::string>> commands = {
        {"document-ingest", "--db", db, "--workspace-id", "w1", "--collection-id", "c1", "--doc-id",
         "1", "--content-file", dir.file("doc.txt")},
        {"queue-send", "--db", db, "--queue", "q", "--message", text},
        {"graph-gap-rules-import", "--db", db, "--input", dir.file("rules.json")},
        {"ontology-import", "--db", db, "--workspace-id", "w1", "--ontology-id", "o2", "--input",
         dir.file("many.nt")},
        {"seed-demo", "--db", fresh},
    };
    // What the next reader sees, line by line: the tool's open may write the file's header and
    // put the same schema objects in another order.
    const auto contents = [](const std::string& path) {
        // Sorting the dump's lines makes two files with the same content compare equal even when
        // their objects were created in a different order.
        std::vector<std::string> lines;
        std::istringstream dump(test_support::sqliteShell(path, ".dump"));
        for (std::string line; std::getline(dump, line);) {
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    // Taken once, before any limited run, so a change left by one command also shows in the checks
    // after the later ones.
    const std::vector<std::string> before = contents(db);
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        {
            // Covers just the command: the limit is lifted at the end of this block, before the
            // contents are read again.
            const FullDatabaseFiles full;
            const auto [error, log] = run(command);
            EXPECT_EQ(error, Error::NoSpaceLeft);
            EXPECT_EQ(log.find("rollback"), std::string::npos) << log;
        }
        // Compared as a bool, so a failure does not print two complete dumps.
        EXPECT_TRUE(contents(db) == before);
    }
    // The right-hand path was never written, so equality means the refused command left no table
    // or row in the new file.
    EXPECT_EQ(contents(fresh), contents(dir.file("never-written.db")));
}

TEST(ToolCountRows, CountsAndRefusesNonTables) {
    facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
    // Made by hand without the tool's schema, so `graph_entity`, though a name the tool knows, is
    // missing from this database.
    db.exec("CREATE TABLE agent_facts (x); INSERT INTO agent_facts VALUES (1), (2), (3);");
    EXPECT_EQ(tool::countRows(db, "agent_facts"), 3);
    // Not yet created, and not one of the tool's tables at all (the name is spliced into SQL).
    EXPECT_EQ(errorOf([&] { tool::countRows(db, "graph_entity"); }), Error::InvalidArguments);
    EXPECT_EQ(errorOf([&] { tool::countRows(db, "agent_facts; DROP TABLE agent_facts"); }),
              Error::InvalidArguments);
    // The table still has its three rows, so the statement hidden in the refused name did not run.
    EXPECT_EQ(tool::countRows(db, "agent_facts"), 3);
}

} // namespace
} // namespace tool_entry_test
