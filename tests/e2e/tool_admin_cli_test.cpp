// End-to-end tests of the administration commands that print one small report or write one link:
// pack, search-compact-info, external-link-add, and workspace-export-by-domain's lookups. The real
// quellfin-document runs on files whose rows come from small SQL fixtures.
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tool_admin_cli_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::runDocumentTool;
using test_support::text;

// The stream is copied through rdbuf in one go, so quotes and line breaks in the SQL reach exec
// exactly as stored. The name is relative to the tool_admin folder under the directory given by
// the QUELLFIN_FIXTURES_DIR macro.
std::string fixture(std::string_view name) {
    std::ifstream in(std::string(QUELLFIN_FIXTURES_DIR) + "/tool_admin/" + std::string(name));
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A file with the schema installed and the named fixture run on it.
void loadFixture(const std::string& path, std::string_view name) {
    // The handle is local to this function, so the test's own connection is gone before the tool
    // is started on the same file. The schema has to go in before the fixture, whose rows need its
    // tables.
    const Database db = Database::open(path);
    db.applyStandaloneSchema();
    db.exec(fixture(name));
}

std::string dump(const std::string& path) {
    const Database db = Database::openReadOnly(path);
    // The whole table becomes one string, so two dumps can be compared with a single EXPECT_EQ.
    // The ifnull matters: in SQL, joining a NULL with || gives NULL, and group_concat skips NULLs,
    // so without it a link that has no chunk index would vanish from the dump. The inner ORDER BY
    // keeps the result from depending on storage order.
    return text(db, "SELECT group_concat(workspace_id || '|' || link_id || '|' || "
                    "source_collection_id || '|' || source_doc_id || '|' || "
                    "ifnull(source_chunk_index, '-') || '|' || target_uri || '|' || edge_type "
                    "|| '|' || weight || '|' || metadata_json || '|' || created_at, ';') FROM "
                    "(SELECT * FROM external_links_raw ORDER BY workspace_id, link_id)");
}

// The expected text comes from the library's own export of a known workspace id, so this test is
// about which workspace a key selects and not about the layout of the document.
TEST(ToolAdminCli, WorkspaceExportByDomainFindsIdThenDomain) {
    test_support::TempDir dir;
    const std::string db = dir.file("d.db");
    loadFixture(db, "domains.sql");
    // The command ends its output with one line break that the library's text does not have, hence
    // the added "\n".
    const auto exportOf = [&](std::string_view id) {
        return workspace_sqlite::exportWorkspaceModelToon(Database::openReadOnly(db), id) + "\n";
    };
    const std::string w1 = exportOf("w1");
    // If w1 and w2 exported the same text, a lookup that picked the wrong one of them would still
    // pass below, so the test stops here in that case.
    ASSERT_NE(w1, exportOf("w2"));
    // Two keys, "navy" and "w1", must lead to the same document, one as a domain and one as an id.
    // "retail" must give the export of w3.
    const std::vector<std::pair<std::string, std::string>> found = {
        {"navy", w1}, {"w1", w1}, {"retail", exportOf("w3")}, {"w2", exportOf("w2")}};
    for (const auto& [key, expected] : found) {
        SCOPED_TRACE(key);
        expectToolSuccess(runDocumentTool({"workspace-export-by-domain", "--db", db,
                                           "--domain-or-workspace", key}),
                          expected);
    }
    // Ids and domains are matched as stored: no canonicalisation, no case folding.
    for (const std::string key : {"", "Navy", "W1", "nowhere", "shops"}) {
        SCOPED_TRACE(key);
        expectToolFailure(runDocumentTool({"workspace-export-by-domain", "--db", db,
                                           "--domain-or-workspace", key}),
                          "InvalidArguments");
    }
    // This command takes its key through --domain-or-workspace alone. The --workspace-id option of
    // its sibling commands is refused, even with an id that exists.
    expectToolFailure(
        runDocumentTool({"workspace-export-by-domain", "--db", db, "--workspace-id", "w1"}),
        "InvalidArguments");
    // A read command must not leave an empty database behind a mistyped path, so the absence of
    // the file is checked after the error.
    const std::string missing = dir.file("missing.db");
    expectToolFailure(runDocumentTool({"workspace-export-by-domain", "--db", missing,
                                       "--domain-or-workspace", "w1"}),
                      "OpenFailed");
    EXPECT_FALSE(fs::exists(missing));
}

// Each case adds options to the same user and file, and the full output is compared. The expected
// texts are put together from a header, a table heading and row lines, so a case shows at a glance
// which rows it wants.
TEST(ToolAdminCli, PackPrintsTheScopedContextOfOneUser) {
    test_support::TempDir dir;
    const std::string db = dir.file("p.db");
    loadFixture(db, "pack.sql");
    const std::string header = "kind: pack_context\nuser_id: agent-q\n";
    // The row count is part of the heading, so a two-row result and a one-row result need
    // different headings: rows[2 here and rows[1 in the string named one. Tabs separate both the
    // column names and the values.
    const std::string table = "rows[2\t]{id\titem_id\tprojection_type\tcontent\trank_hint\t"
                              "confidence}:\n";
    const std::string mp1 = "  mp-1\tmem-1\tcanonical\t\"Ada works for Acme\"\t5\t0.9\n";
    const std::string mp2 = "  mp-2\tmem-1\tFACT\t\"Ada founded Acme\"\tnull\t0.5\n";
    const std::string one = "rows[1\t]{id\titem_id\tprojection_type\tcontent\trank_hint\t"
                            "confidence}:\n";
    // With --limit 1 the row mp-1 is the one that stays, which fixes the order of the two rows.
    // With --limit 0 the heading shrinks to "rows[0\t]:" without column names. An empty query is
    // accepted, is printed as a quoted empty string and returns both rows, while leaving --query
    // out altogether is an error in the next table.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--query", "ada"}, header + "query: ada\nscope: null\n" + table + mp1 + mp2},
        {{"--query", "ada", "--scope", "player:7"},
         header + "query: ada\nscope: \"player:7\"\n" + one + mp1},
        {{"--query", "ada", "--limit", "1"}, header + "query: ada\nscope: null\n" + one + mp1},
        {{"--query", "ada", "--limit", "0"}, header + "query: ada\nscope: null\nrows[0\t]:\n"},
        {{"--query", ""}, header + "query: \"\"\nscope: null\n" + table + mp1 + mp2},
    };
    for (const auto& [options, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::vector<std::string> args = {"pack", "--db", db, "--user-id", "agent-q"};
        args.insert(args.end(), options.begin(), options.end());
        expectToolSuccess(runDocumentTool(args), expected);
    }

    // The two number errors are distinct: "x" is not a digit, while 18446744073709551616 is 2^64,
    // one more than an unsigned 64-bit integer can hold. The other entries are a missing query, an
    // unknown option and an option without its value.
    const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
        {{"--query", "ada", "--limit", "x"}, "InvalidCharacter"},
        {{"--query", "ada", "--limit", "18446744073709551616"}, "Overflow"},
        {{}, "InvalidArguments"},
        {{"--query", "ada", "--colour", "red"}, "InvalidArguments"},
        {{"--query"}, "InvalidArguments"},
    };
    for (const auto& [options, error] : failures) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::vector<std::string> args = {"pack", "--db", db, "--user-id", "agent-q"};
        args.insert(args.end(), options.begin(), options.end());
        expectToolFailure(runDocumentTool(args), error);
    }
    expectToolFailure(runDocumentTool({"pack"}), "InvalidArguments");
    const std::string missing = dir.file("missing.db");
    expectToolFailure(
        runDocumentTool({"pack", "--db", missing, "--user-id", "agent-q", "--query", "ada"}),
        "OpenFailed");
    EXPECT_FALSE(fs::exists(missing));
}

// The command is first run on a path that does not exist, where it must create the file with its
// tables, and then on a file with a different number of rows in each table.
TEST(ToolAdminCli, SearchCompactInfoCountsTheSixIndexTables) {
    test_support::TempDir dir;
    const std::string db = dir.file("s.db");
    expectToolSuccess(runDocumentTool({"search-compact-info", "--db", db}),
                      "kind: search_compact_snapshot\ncollection_stats: 0\ndocument_stats: 0\n"
                      "term_stats: 0\nterm_frequencies: 0\npostings: 0\nembeddings: 0\n");
    {
        // The block ends the read-only connection before the file is opened for writing below.
        const Database check = Database::openReadOnly(db);
        EXPECT_EQ(test_support::scalar(check, "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                                              "'search_embeddings'"),
                  1);
    }

    // 1 to 6 rows in the six tables, in the report's order; every column takes the row number,
    // since only the counts are read.
    const std::vector<std::string> tables = {"search_collection_stats", "search_document_stats",
                                             "search_term_stats",       "search_term_frequencies",
                                             "search_postings",         "search_embeddings"};
    {
        // The block closes the writer before the tool runs again, so the tool meets no open
        // connection of the test.
        const Database writer = Database::open(db);
        // The rows written here are plain numbers that point to no real parent rows, so foreign
        // key checks would refuse them.
        writer.exec("PRAGMA foreign_keys = OFF");
        // Table t gets t + 1 rows: one for search_collection_stats at t = 0, up to six for
        // search_embeddings at t = 5. As no two counts are equal, a report that swapped two tables
        // would fail.
        for (std::size_t t = 0; t < tables.size(); ++t) {
            // Just the number of columns is used. Reading it from the schema keeps the INSERT
            // valid when a table gains or loses a column.
            const auto columns = test_support::lines(
                writer, "SELECT name FROM pragma_table_info('" + tables[t] + "')");
            for (std::size_t n = 0; n <= t; ++n) {
                std::string values;
                // For n = 1 and three columns this builds "2, 2, 2". The value differs from row to
                // row within a table, so the rows do not collide on a unique key.
                for (std::size_t c = 0; c < columns.size(); ++c) {
                    values += (c ? ", " : "") + std::to_string(n + 1);
                }
                writer.exec("INSERT INTO " + tables[t] + " VALUES (" + values + ")");
            }
        }
    }
    expectToolSuccess(runDocumentTool({"search-compact-info", "--db", db}),
                      "kind: search_compact_snapshot\ncollection_stats: 1\ndocument_stats: 2\n"
                      "term_stats: 3\nterm_frequencies: 4\npostings: 5\nembeddings: 6\n");

    // A valid run would create this file, as the first command of the test did. Its absence at the
    // end therefore shows that bad options are refused before the database is opened. Giving --db
    // twice is among the refused forms, even with the same path.
    const std::string other = dir.file("other.db");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"search-compact-info"},
             {"search-compact-info", "--db"},
             {"search-compact-info", "--db", other, "--db", other},
             {"search-compact-info", "--db", other, "--x", "y"},
             {"search-compact-info", "--path", other},
         }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        expectToolFailure(runDocumentTool(args), "InvalidArguments");
    }
    EXPECT_FALSE(fs::exists(other));
}

// ---------------------------------------------------------------------------------------------
// The stopwords of an up-to-date file, changed by hand between two commands: where the change
// touches the bundled rows the next command restores them, the user's own rows stay, and an
// untouched file is not written at all.

constexpr std::string_view kCompactInfoOfEmptyFile =
    "kind: search_compact_snapshot\ncollection_stats: 0\ndocument_stats: 0\nterm_stats: 0\n"
    "term_frequencies: 0\npostings: 0\nembeddings: 0\n";

// Binary mode gives the bytes as they are on disk, which a comparison before and after a command
// relies on.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Sorted as text, for rowDifferences.
std::vector<std::string> bundledStopwords(const std::string& path) {
    std::vector<std::string> rows = test_support::lines(
        Database::openReadOnly(path), "SELECT language, word, normalized_word, source FROM "
                                      "bm25_stopwords WHERE source LIKE 'bundled:%'");
    // std::set_difference in rowDifferences needs both lists ordered by the same comparison, that
    // of std::string. Sorting the finished texts here guarantees it, whereas an ORDER BY on the
    // separate columns could give a different order once they are joined.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::string> userStopwords(const std::string& path) {
    // The order comes from SQL here because the result is compared with a short literal list and
    // does not go through rowDifferences.
    return test_support::lines(Database::openReadOnly(path),
                               "SELECT language, word, normalized_word, source FROM "
                               "bm25_stopwords WHERE source NOT LIKE 'bundled:%' ORDER BY "
                               "language, normalized_word");
}

// The rows of `expected` missing from `actual` ("-" before each) and those it has beyond them
// ("+"), both lists sorted.
std::vector<std::string> rowDifferences(const std::vector<std::string>& expected,
                                        const std::vector<std::string>& actual) {
    // Reporting the differences keeps a failure readable, where comparing two lists of thousands
    // of rows would print both. For expected {a, b} and actual {b, c} the result is {"-a", "+c"},
    // and equal lists give an empty one.
    std::vector<std::string> missing;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                        std::back_inserter(missing));
    std::vector<std::string> extra;
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    std::vector<std::string> out;
    for (const std::string& row : missing) {
        out.push_back("-" + row);
    }
    for (const std::string& row : extra) {
        out.push_back("+" + row);
    }
    return out;
}

// Where each bundled row is stored and when it was seeded: a rewrite changes both.
std::vector<std::string> bundledPlacement(const std::string& path) {
    return test_support::lines(Database::openReadOnly(path),
                               "SELECT rowid, created_at FROM bm25_stopwords WHERE source LIKE "
                               "'bundled:%' ORDER BY rowid");
}

// Runs search-compact-info on `path` and says whether the run wrote the file: its bytes, or its
// modification time, set into the past beforehand so that a write within the same clock tick
// still shows.
bool compactInfoWrites(const std::string& path) {
    // The time is set a year back, so any write by the command moves it forward by far more than
    // the clock's resolution.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    // As the file system stores it.
    const fs::file_time_type long_ago = fs::last_write_time(path);
    // The bytes are read after the time has been set and right before the command, so the
    // comparison covers the run of the tool and nothing else.
    const std::string before = fileBytes(path);
    expectToolSuccess(runDocumentTool({"search-compact-info", "--db", path}),
                      kCompactInfoOfEmptyFile);
    // A rollback journal left next to the file would mean that a transaction was not finished.
    EXPECT_FALSE(fs::exists(path + "-journal"));
    // Either sign is enough: changed bytes, or a new time when the same bytes were written again.
    return fileBytes(path) != before || fs::last_write_time(path) != long_ago;
}

// One hand-made change to a copy of the installed file, with what the next command must do about
// it.
struct StopwordEditCase {
    // Also used as the file name of the case's database, so two cases must not share a name.
    const char* name;
    // Run with the sqlite3 shell on an up-to-date file; empty for none.
    const char* edit;
    // Whether the next command rewrites the bundled rows.
    bool restores;
    // The rows not bundled once the command has run.
    std::vector<std::string> user_rows;
};

TEST(ToolAdminCli, StopwordsChangedByHandAreRestoredByTheNextCommand) {
    // The form in which the lines helper returns a row: each text value in single quotes, with a
    // bar between columns.
    const std::string user_row = "'english'|'hereinbefore'|'hereinbefore'|'user:legal'";
    // Replacing or taking over the row for 'the' leaves the total number of rows as it was, so
    // counting alone would not notice these edits. The two replacements also show that a changed
    // word and a changed source each lead to a restore.
    const StopwordEditCase cases[] = {
        {"untouched", "", false, {}},
        {"bundled row deleted",
         "DELETE FROM bm25_stopwords WHERE language = 'english' AND word = 'the'",
         true,
         {}},
        {"bundled row replaced by one with another word",
         "INSERT OR REPLACE INTO bm25_stopwords (language, word, normalized_word, source) VALUES "
         "('english', 'THE', 'the', 'bundled:stopwords_en.csv')",
         true,
         {}},
        // The seed takes its key back, as it always has.
        {"bundled row taken over by a user row",
         "INSERT OR REPLACE INTO bm25_stopwords (language, word, normalized_word, source) VALUES "
         "('english', 'THE', 'the', 'user:legal')",
         true,
         {}},
        {"user row added",
         "INSERT INTO bm25_stopwords (language, word, normalized_word, source) VALUES "
         "('english', 'hereinbefore', 'hereinbefore', 'user:legal')",
         false,
         {user_row}},
        // The same number of rows as before.
        {"bundled row deleted and a user row added",
         "DELETE FROM bm25_stopwords WHERE language = 'english' AND word = 'the'; INSERT INTO "
         "bm25_stopwords (language, word, normalized_word, source) VALUES ('english', "
         "'hereinbefore', 'hereinbefore', 'user:legal')",
         true,
         {user_row}},
    };

    test_support::TempDir dir;
    // Made and brought up to date by the tool itself.
    const std::string installed = dir.file("installed.db");
    expectToolSuccess(runDocumentTool({"search-compact-info", "--db", installed}),
                      kCompactInfoOfEmptyFile);
    const std::vector<std::string> seeded = bundledStopwords(installed);
    // The comparisons below would mean little if the seeding had produced nothing. The figure is
    // the number of bundled rows, so it has to follow when the bundled lists change.
    ASSERT_EQ(seeded.size(), 6232U);
    ASSERT_TRUE(userStopwords(installed).empty());

    for (const StopwordEditCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".db");
        // Each case edits its own copy, so an edit cannot reach the next case, and the seeding of
        // a new file is paid for once.
        fs::copy_file(installed, path);
        if (*c.edit != '\0') {
            test_support::sqliteShell(path, c.edit);
        }
        // Taken after the edit and before the command, so a difference found later is the work of
        // the command and not of the edit.
        const std::vector<std::string> placement = bundledPlacement(path);

        // A write is expected after any edit, also after adding a user row, where the bundled rows
        // must stay in place. That is why this line looks at the edit and not at c.restores, which
        // is checked separately through the placement.
        EXPECT_EQ(compactInfoWrites(path), *c.edit != '\0');
        EXPECT_EQ(rowDifferences(seeded, bundledStopwords(path)), std::vector<std::string>{});
        EXPECT_EQ(userStopwords(path), c.user_rows);
        EXPECT_EQ(bundledPlacement(path) != placement, c.restores);
        // Up to date again: the next command writes nothing.
        EXPECT_FALSE(compactInfoWrites(path));
    }
}

// Gives each test a database with the workspace acme and the rows of links.sql, and a builder for
// a complete external-link-add command that the tests then vary.
class ExternalLinkAdd : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = dir_.file("l.db");
        // The workspace is created through the tool, which also makes the file and installs the
        // schema. The fixture's SQL can run only after that.
        expectToolSuccess(
            runDocumentTool({"workspace-create", "--db", db_, "--workspace-id", "acme"}),
            "workspace acme ready\n");
        const Database db = Database::open(db_);
        db.exec(fixture("links.sql"));
    }

    // The tests change single values by position, so the order of this list is part of its
    // contract: index 4 is the workspace id, 8 the document id and 10 the target. Extra options go
    // to the end and leave those positions alone.
    std::vector<std::string> add(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"external-link-add",
                                         "--db",
                                         db_,
                                         "--workspace-id",
                                         "acme",
                                         "--source-collection-id",
                                         "docs",
                                         "--source-doc-id",
                                         "5",
                                         "--target-uri",
                                         "https://example.org/x"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    test_support::TempDir dir_;
    std::string db_;
};

// The first link of acme gets number 1 although the fixture already has links 1 to 3 in the
// workspace named other, so numbering is separate for each workspace.
TEST_F(ExternalLinkAdd, NumbersLinksPerWorkspaceAndReplacesAGivenId) {
    expectToolSuccess(runDocumentTool(add({})),
                      "external link 1 -> https://example.org/x (external_link) added\n");
    std::vector<std::string> upper = add({});
    // "ACME" names the same workspace as "acme": the link becomes number 2 of that workspace
    // instead of number 1 of a new one.
    upper[4] = "ACME";
    expectToolSuccess(runDocumentTool(upper),
                      "external link 2 -> https://example.org/x (external_link) added\n");
    expectToolSuccess(runDocumentTool(add({"--link-id", "7"})),
                      "external link 7 -> https://example.org/x (external_link) added\n");
    // After an explicit 7 the next number is 8. Numbering goes on from the highest id and does not
    // fill the gap from 3 to 6.
    expectToolSuccess(runDocumentTool(add({})),
                      "external link 8 -> https://example.org/x (external_link) added\n");

    // A fixed old time makes it visible whether replacing link 1 keeps created_at. With the real
    // time, a replacement within the same second could not be told apart.
    Database::open(db_).exec("UPDATE external_links_raw SET created_at = '2001-02-03 04:05:06' "
                             "WHERE workspace_id = 'acme' AND link_id = 1");
    // Sets each optional field to something other than its default, and the lines below also
    // change the target and the document. A column forgotten in the update would thus show. The
    // weight 0.25 is exact in binary, so it reads back as the same text.
    std::vector<std::string> replace =
        add({"--link-id", "1", "--edge-type", "cites", "--weight", "0.25", "--source-chunk-index",
             "3", "--metadata-json", R"({"k":1})"});
    replace[10] = "https://example.org/y";
    replace[8] = "6";
    expectToolSuccess(runDocumentTool(replace),
                      "external link 1 -> https://example.org/y (cites) added\n");
    const Database check = Database::openReadOnly(db_);
    EXPECT_EQ(text(check, "SELECT source_collection_id || '|' || source_doc_id || '|' || "
                          "source_chunk_index || '|' || target_uri || '|' || edge_type || '|' || "
                          "weight || '|' || metadata_json || '|' || created_at FROM "
                          "external_links_raw WHERE workspace_id = 'acme' AND link_id = 1"),
              R"(docs|6|3|https://example.org/y|cites|0.25|{"k":1}|2001-02-03 04:05:06)");
    // The links of the other workspace have the ids 1 to 3 as well, and replacing link 1 of acme
    // must leave them there.
    EXPECT_EQ(text(check, "SELECT group_concat(link_id) FROM (SELECT link_id FROM "
                          "external_links_raw WHERE workspace_id = 'other' ORDER BY link_id)"),
              "1,2,3");
}

TEST_F(ExternalLinkAdd, RefusesBadInputAndChangesNothing) {
    expectToolSuccess(runDocumentTool(add({})),
                      "external link 1 -> https://example.org/x (external_link) added\n");
    // The state with one link in acme, next to the fixture's rows, is the reference for each
    // failing command below.
    const std::string before = dump(db_);

    // This command is well formed and names a document that does not exist. It fails when the row
    // is written, hence StepFailed where malformed options give InvalidArguments.
    std::vector<std::string> missing_doc = add({});
    missing_doc[8] = "99";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The large numbers sit just past their ranges: 4294967296 is 2^32 for the chunk index, and
    // 9223372036854775808 is 2^63 for the link id. The entry with "---" has no --db either, yet
    // reports the workspace id, so that check comes before the one for missing options.
    const std::vector<Case> cases = {
        {missing_doc, "StepFailed"},
        {add({"--weight", "abc"}), "InvalidArguments"},
        {add({"--weight", "nan"}), "InvalidArguments"},
        {add({"--weight", "1.5x"}), "InvalidArguments"},
        {add({"--source-doc-id", "-1"}), "InvalidArguments"},
        {add({"--source-chunk-index", "4294967296"}), "InvalidArguments"},
        {add({"--link-id", "9223372036854775808"}), "InvalidArguments"},
        {add({"--link-id", "x1"}), "InvalidArguments"},
        {add({"--metadata-json", "{\"k\":"}), "InvalidArguments"},
        {add({"--colour", "red"}), "InvalidArguments"},
        {add({"--edge-type"}), "InvalidArguments"},
        {{"external-link-add"}, "InvalidArguments"},
        {{"external-link-add", "--db", db_, "--workspace-id", "acme", "--source-collection-id",
          "docs", "--source-doc-id", "5"},
         "InvalidArguments"},
        {{"external-link-add", "--workspace-id", "---"}, "InvalidWorkspaceId"},
        {{"external-link-add", "--db", db_}, "InvalidArguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        expectToolFailure(runDocumentTool(c.args), c.error);
        // Comparing after each command ties a stray change to the case that made it.
        EXPECT_EQ(dump(db_), before);
    }
}

TEST_F(ExternalLinkAdd, TheLargestIdHasNoSuccessor) {
    // 9223372036854775807 is 2^63 - 1, the largest integer SQLite can store. It is accepted as a
    // given id.
    expectToolSuccess(runDocumentTool(add({"--link-id", "9223372036854775807"})),
                      "external link 9223372036854775807 -> https://example.org/x "
                      "(external_link) added\n");
    std::vector<std::string> next = add({});
    // The second command has a target of its own, so if it replaced the existing link instead of
    // failing, the query below would show the new address.
    next[10] = "https://example.org/replaced";
    expectToolFailure(runDocumentTool(next), "Overflow");
    const Database check = Database::openReadOnly(db_);
    EXPECT_EQ(text(check, "SELECT target_uri FROM external_links_raw WHERE link_id = "
                          "9223372036854775807"),
              "https://example.org/x");
    EXPECT_EQ(test_support::scalar(check, "SELECT COUNT(*) FROM external_links_raw WHERE "
                                          "workspace_id = 'acme'"),
              1);
}

TEST(ToolAdminPlans, NextLinkIdUsesThePrimaryKey) {
    const Database db = test_support::schemaDb();
    // SQLite names the index it makes for a primary key sqlite_autoindex_<table>_1. Requiring it
    // in the plan keeps the search for the next number from turning into a scan of the whole link
    // table.
    const std::vector<test_support::IndexedPlan> plans = {
        {std::string(collections_sqlite::sql::kNextExternalLinkIdSql), "external_links_raw",
         "sqlite_autoindex_external_links_raw_1"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace tool_admin_cli_test
