// The coverage commands in-process: option reading, workspace resolution and the document they
// print. The real binary is run in tests/e2e/tool_coverage_test.cpp.
#include "base/errors.hpp"
#include "graph/graph_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/facts_sqlite.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tool_cmd_coverage_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::errorOf;

// What the command writes to standard output (file descriptor 1) while `fn` runs.
std::string stdoutOf(const std::function<void()>& fn) {
    // Runs the coverage commands on a small database file and compares the text they print or the
    // error they end in. stdoutOf points descriptor 1 at a temporary file while a function runs;
    // the fixture's run() and failure() both go through it, the first for the text, the second for
    // the error. The seeded workspace has three facts and one graph entity, so the expected counts
    // can be worked out by hand, and a second workspace is named like the first one's domain to
    // test which of the two is chosen.
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    // Keeps a second descriptor on the real output, the only way back once descriptor 1 is
    // replaced. Text buffered earlier was flushed above, or it would end up in the capture.
    const int saved = ::dup(1);
    ::dup2(::fileno(file), 1);
    // An exception must not leave the rest of the test run writing into the temporary file, so the
    // output is restored before it is passed on.
    try {
        fn();
    } catch (...) {
        ::dup2(saved, 1);
        ::close(saved);
        std::fclose(file);
        throw;
    }
    // Must come before descriptor 1 is restored: text still in the stdio buffer would otherwise go
    // to the real output and be missing from the capture.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string out;
    // The duplicated descriptor shares its file position with this stream, so after the writes it
    // stands at the end.
    std::rewind(file);
    char buf[4096];
    std::size_t n = 0;
    // A count of zero ends the loop; appending by count also keeps any zero bytes.
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
        out.append(buf, n);
    }
    // Closing a tmpfile stream also deletes the file.
    std::fclose(file);
    return out;
}

class ToolCoverage : public ::testing::Test {
  protected:
    // The database object is local, so it is gone before a test lets the command open the same
    // path.
    void SetUp() override {
        const Database db = Database::open(path_);
        db.applyStandaloneSchema();
        collections_sqlite::ensureWorkspace(db,
                                            {.workspace_id = "w9", .domain_profile = "finance"});
        collections_sqlite::ensureWorkspace(db, {.workspace_id = "finance"}); // an id wins
        // Three nodes, each with another entity type, so a type filter changes the total in a
        // predictable way.
        for (const auto& [id, facets] : std::vector<std::pair<std::string, std::string>>{
                 {"f1", R"({"node_id":"n1","entity_type":"Concept"})"},
                 {"f2", R"({"node_id":"n2","entity_type":"Other"})"},
                 {"f3", R"({"node_id":"n3","entity_type":"Third"})"}}) {
            facts_sqlite::FactWrite fact;
            fact.id = id;
            fact.workspace_id = "w9";
            fact.schema_id = "quellfin:taxonomy";
            fact.content = id;
            fact.facets_json = facets;
            facts_sqlite::writeFact(db, fact);
        }
        // Only n1 gets a graph entity. That makes it the one covered node, while n2 and n3 stay
        // gaps.
        graph_sqlite::upsertEntityFull(db, 1, "w9", "Concept", "n1", 1.0F, "{}");
    }

    // An error from the command passes through and fails the test; use failure() where one is
    // expected.
    std::string run(std::vector<std::string_view> args, bool by_domain = false) {
        return stdoutOf([&] { tool::runCoverageCommand(args, by_domain); });
    }
    // errorOf sits inside stdoutOf on purpose. stdoutOf passes exceptions on and drops its text,
    // so the error has to be caught within it for the output to be compared too.
    std::optional<Error> failure(std::vector<std::string_view> args, bool by_domain = false) {
        std::optional<Error> error;
        const std::string out =
            stdoutOf([&] { error = errorOf([&] { tool::runCoverageCommand(args, by_domain); }); });
        EXPECT_EQ(out, "");
        return error;
    }

    // Must be declared before path_, whose initializer calls it; members are initialized in the
    // order of declaration.
    test_support::TempDir dir_;
    std::string path_ = dir_.file("t.db");
};

TEST_F(ToolCoverage, EntityTypesAreCollectedInOrder) {
    // "W9" finds the workspace stored as "w9", so this command canonicalises the id.
    const std::string all = run({"--db", path_, "--workspace-id", "W9"});
    EXPECT_NE(all.find("\n  total_nodes: 3\n"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("\n")) << all;
    EXPECT_FALSE(all.ends_with("\n\n")) << all;

    // A repeated "--entity-type" adds a type and does not replace the earlier one: Other and
    // Concept select n2 and n1, giving two nodes in total, of which n1 is covered.
    const std::string two = run({"--entity-type", "Other", "--db", path_, "--workspace-id", "w9",
                                 "--entity-type", "Concept"});
    EXPECT_NE(two.find("\n  covered_nodes: 1\n  total_nodes: 2\n  graph_entities: 1\n"),
              std::string::npos)
        << two;
    // n2 has a fact but no graph entity, so it is listed as a gap, with tabs between its fields.
    EXPECT_NE(two.find("\n  n2\tf2\tOther\tnormal\tnull\n"), std::string::npos) << two;
}

TEST_F(ToolCoverage, ByDomainResolvesWithoutCanonicalising) {
    // The reference text comes from the command that takes an id, so both forms must print the
    // same document for w9.
    const std::string expected = run({"--db", path_, "--workspace-id", "w9"});
    EXPECT_EQ(run({"--db", path_, "--domain-or-workspace", "w9"}, true), expected);
    // "finance" is the id of another workspace, which wins over w9's domain.
    EXPECT_NE(run({"--db", path_, "--domain-or-workspace", "finance"}, true)
                  .find("workspace_id: finance\n"),
              std::string::npos);
    // The capitals that "--workspace-id" accepts match neither an id nor a domain here.
    EXPECT_EQ(failure({"--db", path_, "--domain-or-workspace", "W9"}, true),
              Error::InvalidArguments);
}

TEST_F(ToolCoverage, BadInputFailsAndWritesNothing) {
    const std::string missing = dir_.file("missing.db");
    // The arguments are views into path_, missing and literals, all of which outlive the table.
    struct Case {
        std::vector<std::string_view> args;
        bool by_domain;
        Error error;
    };
    // Each form refuses the option that belongs to the other. An empty or unknown domain is
    // InvalidArguments and not an open error, since the database has to be opened to look it up.
    const std::vector<Case> cases = {
        {{}, false, Error::InvalidArguments},
        {{}, true, Error::InvalidArguments},
        {{"--db", path_}, false, Error::InvalidArguments},
        {{"--workspace-id", "w9"}, false, Error::InvalidArguments},
        {{"--db", path_, "--workspace-id", "w9", "--bogus", "x"}, false, Error::InvalidArguments},
        {{"--db", path_, "--workspace-id", "w9", "--entity-type"}, false, Error::InvalidArguments},
        {{"--db", path_, "--domain-or-workspace", "w9"}, false, Error::InvalidArguments},
        {{"--db", path_, "--workspace-id", "w9"}, true, Error::InvalidArguments},
        {{"--db", path_, "--domain-or-workspace", ""}, true, Error::InvalidArguments},
        {{"--db", path_, "--domain-or-workspace", "nowhere"}, true, Error::InvalidArguments},
        // The id is checked before anything is opened, even before "--db" is looked for.
        {{"--workspace-id", "!!!"}, false, Error::InvalidWorkspaceId},
        {{"--db", missing, "--workspace-id", "!!!"}, false, Error::InvalidWorkspaceId},
        {{"--db", missing, "--workspace-id", "w9"}, false, Error::OpenFailed},
        {{"--db", missing, "--domain-or-workspace", "w9"}, true, Error::OpenFailed},
    };
    // The whole file is kept, so the comparison after the loop finds any change to its bytes, not
    // just changed rows.
    const std::string before = test_support::readFile(path_);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.by_domain ? " by domain" : ""));
        EXPECT_EQ(failure(c.args, c.by_domain), c.error);
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(test_support::readFile(path_), before);
}

TEST_F(ToolCoverage, CommandWordsReachTheHandler) {
    const std::string expected = run({"--db", path_, "--workspace-id", "w9"});
    // Both words lead to the same document because "w9" is a valid value for either option; only
    // the option's name differs.
    for (const std::string_view word : {"coverage", "coverage-by-domain"}) {
        const std::string_view option =
            word == "coverage" ? "--workspace-id" : "--domain-or-workspace";
        const std::vector<std::string_view> argv = {"tool", word, "--db", path_, option, "w9"};
        EXPECT_EQ(stdoutOf([&] { tool::main(argv); }), expected) << word;
    }
}

} // namespace
} // namespace tool_cmd_coverage_test
