// The bundle commands in-process: option reading of backup-export, collection-export and
// backup-load, and what each refuses before a database is opened. The real binary's output is
// covered in tests/e2e/bundle_cli_test.cpp.
#include "base/errors.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tool_cmd_bundles_test {
namespace {

namespace fs = std::filesystem;
using test_support::errorOf;

// Calls the bundle command handlers in this process and checks which error each list of words ends
// in. Tables of Case rows go through run(), which turns a thrown error into an optional value.
// Since a command stops at its first failing step, rows combine valid parts with an absent bundle
// or a database that cannot be opened, and the error tells how far the command got. After its
// table each test also checks that the database path it named was not created.
struct Case {
    std::vector<std::string> args;
    // Empty would mean that the command succeeds; each row in the tables below names an error.
    std::optional<Error> error;
};

// Handlers get only the words after the command word, so args holds neither a program name nor a
// command.
std::optional<Error> run(void (*handler)(tool::Args), const std::vector<std::string>& args) {
    // The views borrow from args, which outlives the handler call.
    const std::vector<std::string_view> views(args.begin(), args.end());
    return errorOf([&] { handler(views); });
}

// A workspace scope with every list empty, yet complete enough to load: the last check of the
// first test expects success with it. The raw literals are joined by the compiler without any
// characters between them.
constexpr std::string_view kMinimalBundle =
    R"({"scope":{"kind":"workspace","workspace_id":"w1","collection_id":null},"workspaces":[],)"
    R"("collections":[],"ontologies":[],"collection_ontologies":[],"workspace_settings":[],)"
    R"("documents_raw":[],"chunks_raw":[],"facet_assignments_raw":[],"entities_raw":[],)"
    R"("entity_aliases_raw":[],"relations_raw":[],"entity_documents_raw":[],)"
    R"("entity_chunks_raw":[],"document_links_raw":[]})";

// The rows pin the order of the steps: options, then confirmation, then the bundle file, then the
// database.
TEST(BackupLoadOptions, ErrorsBeforeAnythingIsOpened) {
    test_support::TempDir dir;
    const std::string bundle = dir.file("b.json");
    test_support::writeFile(bundle, kMinimalBundle);
    // The folder exists, so an open that creates its file would succeed here and be noticed by the
    // check after the loop.
    const std::string db = dir.file("never.db");
    // With this bundle a command that gets as far as reading gives FileNotFound, so
    // ConfirmationRequired in its place shows that confirmation was checked first.
    const std::string none = dir.file("nothere.json");
    // The parent folder does not exist, so the database cannot be created either. Paired with a
    // readable bundle, FileNotFound can then only come from the database step.
    const std::string unopenable = dir.file("missing/never.db");
    // Bounds for table ids: 9223372036854775807 is 2^63 - 1 and passes, one more is Overflow. A
    // sign and inner underscores are read as part of a number, so "+1_000" and "-0" pass, while
    // "-1" is below the range and "_1" is malformed. A repeated "--reindex" is accepted, but its
    // words are matched by case: "None" is refused.
    const Case cases[] = {
        {{}, Error::InvalidArguments},
        {{"--db", db}, Error::InvalidArguments},
        {{"--bundle", bundle, "--dry-run"}, Error::InvalidArguments},
        {{"--db", db, "--bundle"}, Error::InvalidArguments},
        {{"--db", db, "--bundle", bundle, "--Dry-run"}, Error::InvalidArguments},
        {{"--db", db, "--bundle", bundle, "--reindex", "full"}, Error::InvalidArguments},
        {{"--db", db, "--bundle", bundle, "--reindex", "None"}, Error::InvalidArguments},
        {{"--db", db, "--bundle", bundle, "--reindex"}, Error::InvalidArguments},
        {{"--db", db, "--bundle", bundle, "--table-id"}, Error::InvalidArguments},
        // Confirmation is checked after the options, before the bundle file is looked at.
        {{"--db", db, "--bundle", none, "--overwrite"}, Error::ConfirmationRequired},
        {{"--confirm", "--db", db, "--bundle", none}, Error::ConfirmationRequired},
        {{"--overwrite", "--overwrite", "--db", db, "--bundle", none}, Error::ConfirmationRequired},
        // Table ids: unsigned, bounded by what SQLite stores as a positive id.
        {{"--db", db, "--bundle", bundle, "--table-id", "9223372036854775808"}, Error::Overflow},
        {{"--db", db, "--bundle", bundle, "--table-id", "18446744073709551615"}, Error::Overflow},
        {{"--db", db, "--bundle", bundle, "--document-table-id", "-1"}, Error::Overflow},
        {{"--db", db, "--bundle", bundle, "--table-id", "1x"}, Error::InvalidCharacter},
        {{"--db", db, "--bundle", bundle, "--table-id", ""}, Error::InvalidCharacter},
        {{"--db", db, "--bundle", bundle, "--table-id", "_1"}, Error::InvalidCharacter},
        // Accepted options reach the load, which finds no folder for the database.
        {{"--db", unopenable, "--bundle", bundle, "--table-id", "9223372036854775807"},
         Error::FileNotFound},
        {{"--db", unopenable, "--bundle", bundle, "--table-id", "+1_000", "--document-table-id",
          "-0", "--reindex", "graph", "--reindex", "all", "--collection-id", "c"},
         Error::FileNotFound},
        {{"--db", unopenable, "--bundle", bundle, "--overwrite", "--confirm"}, Error::FileNotFound},
        {{"--db", db, "--bundle", none, "--dry-run"}, Error::FileNotFound},
        {{"--db", db, "--bundle", dir.path().string(), "--dry-run"}, Error::IsDir},
    };
    for (const auto& c : cases) {
        // Names the failing row by its words, since every row runs through the same expectation.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run(tool::runBackupLoadCommand, c.args), c.error);
    }
    // One check after the loop is enough: a file created by any row would still be there.
    EXPECT_FALSE(fs::exists(db));

    // "--dry-run" after "--db" is the path, not the switch: the bundle is loaded into that file.
    const fs::path previous = fs::current_path();
    // The value "--dry-run" is a relative path, so the working directory decides where the file
    // lands. It is moved into the temporary folder to keep the file out of the place the tests
    // were started from.
    fs::current_path(dir.path());
    // EXPECT and not ASSERT, so that a failure here still reaches the line that restores the
    // working directory.
    EXPECT_EQ(run(tool::runBackupLoadCommand, {"--bundle", bundle, "--db", "--dry-run"}),
              std::nullopt);
    // The working directory belongs to the whole process; left changed, it would alter relative
    // paths in later tests.
    fs::current_path(previous);
    // The file is the proof that the word was taken as a value: read as the switch, it would have
    // left "--db" without one.
    EXPECT_TRUE(fs::exists(dir.path() / "--dry-run"));
}

// collection-import takes "--db" and "--bundle" only, each with its value, the last of a
// repeated one winning, and then loads as backup-load does without any other option.
TEST(CollectionImportOptions, OnlyDbAndBundle) {
    test_support::TempDir dir;
    const std::string bundle = dir.file("b.json");
    test_support::writeFile(bundle, kMinimalBundle);
    const std::string db = dir.file("never.db");
    // A folder: the database open is told from the bundle read by its error.
    const std::string unopenable = dir.path().string();
    const std::string none = dir.file("nothere.json");
    // The last two rows mirror each other. With the absent bundle last the result is FileNotFound
    // although the database is a folder, so the bundle is read first; with the good bundle last
    // the command gets on to the database and reports IsDir.
    const Case cases[] = {
        {{}, Error::InvalidArguments},
        {{"--db", db}, Error::InvalidArguments},
        {{"--bundle", bundle}, Error::InvalidArguments},
        {{"--db", db, "--bundle"}, Error::InvalidArguments},
        {{"--db", db, "--bundle", bundle, "--dry-run"}, Error::InvalidArguments},
        {{"--dry-run", "--db", db, "--bundle", bundle}, Error::InvalidArguments},
        {{"--db", db, "--bundle", bundle, "--overwrite", "--confirm"}, Error::InvalidArguments},
        {{"--db", db, "--bundle", bundle, "--reindex", "none"}, Error::InvalidArguments},
        {{"--db", db, "--bundle", none}, Error::FileNotFound},
        {{"--bundle", bundle, "--bundle", none, "--db", unopenable}, Error::FileNotFound},
        {{"--bundle", none, "--db", unopenable, "--bundle", bundle}, Error::IsDir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run(tool::runCollectionImportCommand, c.args), c.error);
    }
    // Among the rows with this path only the one with the absent bundle has valid options, and it
    // too must stop before the open.
    EXPECT_FALSE(fs::exists(db));
}

// A bundle the reader refuses gives the reader's error before the database is opened.
TEST(BackupLoadOptions, InvalidBundleFailsBeforeTheDatabase) {
    test_support::TempDir dir;
    const std::string db = dir.file("never.db");
    // Empty text ends before any token, and an array or a null scope is a token of the wrong kind.
    // "{} x" gives SyntaxError and not the MissingField of a bare "{}", so text after the object
    // is noticed before absent fields are.
    const std::pair<std::string_view, Error> bundles[] = {
        {"", Error::UnexpectedEndOfInput}, {"[]", Error::UnexpectedToken},
        {"{}", Error::MissingField},       {"{\"scope\":null}", Error::UnexpectedToken},
        {"{} x", Error::SyntaxError},
    };
    for (const auto& [text, error] : bundles) {
        // The text itself is the trace; for the first row it is empty.
        SCOPED_TRACE(std::string(text));
        // The same path is rewritten for each text, so only the content differs between rounds.
        test_support::writeFile(dir.file("b.json"), text);
        EXPECT_EQ(run(tool::runBackupLoadCommand,
                      {"--db", db, "--bundle", dir.file("b.json"), "--dry-run"}),
                  error);
    }
    EXPECT_FALSE(fs::exists(db));
}

TEST(BackupExportOptions, ErrorsBeforeTheDatabaseIsOpened) {
    test_support::TempDir dir;
    // The folder exists but the file does not. OpenFailed therefore also shows that export opens
    // without creating, unlike the load above.
    const std::string db = dir.file("missing.db");
    const std::string out = dir.file("out.json");
    // The scope "collection" needs a collection id: without one it is an options error, with one
    // the last row gets as far as the open. Scope words are matched by case, and "--no-vectors"
    // takes no value, so the "x" after it is a stray word.
    const Case export_cases[] = {
        {{}, Error::InvalidArguments},
        {{"--db", db}, Error::InvalidArguments},
        {{"--workspace-id", "w1"}, Error::InvalidArguments},
        {{"--db", db, "--workspace-id"}, Error::InvalidArguments},
        {{"--db", db, "--workspace-id", "w1", "--scope", "collection", "--output", out},
         Error::InvalidArguments},
        {{"--db", db, "--workspace-id", "w1", "--scope", "Workspace"}, Error::InvalidArguments},
        {{"--db", db, "--workspace-id", "w1", "--scope", "all"}, Error::InvalidArguments},
        {{"--db", db, "--workspace-id", "w1", "--format", "json"}, Error::InvalidArguments},
        {{"--db", db, "--workspace-id", "w1", "--no-vectors", "x"}, Error::InvalidArguments},
        {{"--db", db, "--workspace-id", "!!!"}, Error::InvalidWorkspaceId},
        // Valid options: the missing file is not created.
        {{"--db", db, "--workspace-id", "w1", "--scope", "taxonomies", "--no-vectors", "--output",
          out},
         Error::OpenFailed},
        {{"--db", db, "--workspace-id", "w1", "--scope", "collection", "--collection-id", "c"},
         Error::OpenFailed},
    };
    for (const auto& c : export_cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run(tool::runBackupExportCommand, c.args), c.error);
    }
    // collection-export needs a collection id and refuses both "--scope" and "--no-vectors", even
    // with values that backup-export takes. "--output" is still read, as the last row reaches the
    // open with it.
    const Case shorthand_cases[] = {
        {{}, Error::InvalidArguments},
        {{"--db", db}, Error::InvalidArguments},
        {{"--db", db, "--workspace-id", "w1", "--no-vectors"}, Error::InvalidArguments},
        {{"--db", db, "--workspace-id", "w1", "--scope", "workspace"}, Error::InvalidArguments},
        {{"--db", db, "--workspace-id", "w1", "--collection-id"}, Error::InvalidArguments},
        {{"--db", db, "--workspace-id", "w1", "--collection-id", "c", "--output", out},
         Error::OpenFailed},
    };
    for (const auto& c : shorthand_cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run(tool::runCollectionExportCommand, c.args), c.error);
    }
    EXPECT_FALSE(fs::exists(db));
    // Rows that name this output get as far as the failed open, so the output must not be created
    // ahead of it.
    EXPECT_FALSE(fs::exists(out));
}

} // namespace
} // namespace tool_cmd_bundles_test
