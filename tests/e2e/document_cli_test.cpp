// End-to-end tests of the document commands of quellfin-document: ingest with its chunks and
// source facets, lookup by nanoid, and normalisation with the real converters (pandoc,
// pdftotext, the shell for a command template). Results are read back from the file with SQLite.
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace document_cli_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::expectToolFailure;
using test_support::expectToolSuccess;
using test_support::lines;
using test_support::Outcome;
using test_support::runDocumentTool;
using test_support::scalar;
using test_support::text;
using test_support::writeFile;

// Three paragraphs of 1500 bytes, too long to share a 2048-byte chunk.
std::string threeParagraphs() {
    // The offsets in the ingest test rest on this layout: paragraph i starts at byte i * 1502,
    // that is 0, 1502 and 3004, and the whole body is 4504 bytes long. A change to the length or
    // the separator moves every expected offset there.
    std::string body;
    for (const char letter : {'a', 'b', 'c'}) {
        if (!body.empty()) {
            body += "\n\n";
        }
        std::string paragraph;
        // Each turn adds one word of nine letters and a space, so 150 turns reach exactly 1500
        // bytes. Those 150 words are the token count the ingest test expects of each chunk.
        while (paragraph.size() < 1500) {
            paragraph += std::string(9, letter) + ' ';
        }
        // The last byte is a space at this point. Swapping it for a full stop keeps the length at
        // 1500 and ends the paragraph on a visible character, so trimming could not shift the
        // chunk's end.
        body += paragraph.substr(0, 1499) + '.';
    }
    return body;
}

// Runs the tool like runDocumentTool, but with control over the environment. PATH= is among the
// names handed to inheritedEnvironment, and each caller supplies its own PATH entry in extra_env:
// one passes the real PATH on, the other an empty folder. A new caller should do the same.
Outcome runWithEnv(const std::vector<std::string>& args, std::vector<std::string> extra_env,
                   const std::string& cwd = {}) {
    std::vector<std::string> argv{QUELLFIN_DOCUMENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run({.argv = std::move(argv),
                              .env = test_support::inheritedEnvironment(
                                  {"LOOMCORE_SQLITE_FOREIGN_KEYS=", "PATH="}, extra_env),
                              .cwd = cwd,
                              .stdout_path = {},
                              .stderr_path = {}});
}

// It has 21 characters, the length and alphabet of a generated nanoid, so it can be told from a
// generated one only by its value. The tests use it to see whether a re-ingest replaced it and to
// provoke a clash with another document.
const std::string kHeldNanoid = "HeldNanoid_0123456789";

// The file every failure case starts from: the schema, and one document of acme-corp/c1 holding
// a known nanoid. Made once per suite; each test works on a copy.
class DocumentCli : public ::testing::Test {
  protected:
    // The content "held" makes one chunk, and as neither a source reference nor an ingestion time
    // is given, that chunk carries just three facets: chunk_index, chunk_count and strategy.
    // IngestFailuresStoreNothing counts on these numbers, so options added here change its
    // expected sums.
    static void SetUpTestSuite() {
        // Held by pointer so that the folder lives from the suite's set-up to its tear-down
        // instead of until the program's static destructors run.
        template_dir_ = new test_support::TempDir();
        const Outcome o =
            runDocumentTool({"document-ingest", "--db", templatePath(), "--workspace-id",
                             "Acme Corp", "--collection-id", "c1", "--doc-id", "1", "--nanoid",
                             kHeldNanoid, "--content", "held"});
        ASSERT_EQ(o.status, 0) << o.err;
    }
    static void TearDownTestSuite() {
        delete template_dir_;
        template_dir_ = nullptr;
    }
    static std::string templatePath() { return template_dir_->file("prepared.sqlite"); }

    // Gives the test its own writable copy, so that no test changes the template. copy_file
    // without options throws when the target exists; a test that calls this more than once must
    // therefore remove db.sqlite in between, as the loop of IngestFailuresStoreNothing does.
    std::string preparedDb() {
        const std::string path = dir_.file("db.sqlite");
        fs::copy_file(templatePath(), path);
        return path;
    }

    // GoogleTest builds a new fixture object for each test, so each test gets its own folder,
    // unlike the template, which the whole suite shares.
    test_support::TempDir dir_;

  private:
    static test_support::TempDir* template_dir_;
};

test_support::TempDir* DocumentCli::template_dir_ = nullptr;

// ---------------------------------------------------------------------------------------------
// document-ingest

TEST_F(DocumentCli, IngestStoresChunksAndSourceFacetsUnderTheWorkspaceDefault) {
    // The text and the database are both named by relative paths in the command below, and the
    // tool runs with this folder as its working directory, so both resolve here.
    writeFile(dir_.file("report.txt"), threeParagraphs());
    const Outcome o = runDocumentTool(
        {"document-ingest", "--db", "t.sqlite", "--workspace-id", "Acme Corp", "--collection-id",
         "c1", "--doc-id", "7", "--source-ref", "file:///srv/docs/2024/Report.PDF", "--ingested-at",
         "2025-01-31", "--content-file", "report.txt"},
        dir_.path().string());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The match results point into o.out, which has to stay alive and unchanged until the nanoid
    // has been copied out of them.
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        o.out, match, std::regex("ingested doc_id=7 nanoid=([0-9A-Za-z_-]{21}) chunks=3\n")))
        << o.out;
    const std::string nanoid = match[1];

    // The command has ended by now, so what is read here is what it committed to the file, not
    // what it holds in memory.
    const Database db = Database::open(dir_.file("t.sqlite"));
    EXPECT_EQ(lines(db, "SELECT workspace_id, collection_id, doc_id, doc_nanoid, language, "
                        "source_ref, metadata_json FROM documents_raw"),
              std::vector<std::string>{"'acme-corp'|'c1'|7|'" + nanoid +
                                       "'|'english'|'file:///srv/docs/2024/Report.PDF'|'{}'"});
    // The end offset is exclusive, and the two newline bytes between paragraphs belong to no
    // chunk: the first chunk covers 0 to 1500 and the second begins at 1502. No overlap shows up,
    // since each paragraph is a chunk of its own.
    EXPECT_EQ(lines(db, "SELECT chunk_index, offset_start, offset_end, strategy, token_count, "
                        "language, parent_chunk_index FROM chunks_raw ORDER BY chunk_index"),
              (std::vector<std::string>{"0|0|1500|'recursive_character'|150|'english'|NULL",
                                        "1|1502|3002|'recursive_character'|150|'english'|NULL",
                                        "2|3004|4504|'recursive_character'|150|'english'|NULL"}));
    EXPECT_EQ(lines(db, "SELECT dimension, value FROM facet_assignments_raw WHERE chunk_index = 1 "
                        "ORDER BY rowid"),
              (std::vector<std::string>{"'path'|'/srv/docs/2024/Report.PDF'",
                                        "'filename'|'Report.PDF'", "'extension'|'pdf'",
                                        "'dir'|'srv'", "'dir'|'srv/docs'", "'dir'|'srv/docs/2024'",
                                        "'ingested_at'|'2025-01-31'", "'chunk_index'|'1'",
                                        "'chunk_count'|'3'", "'strategy'|'recursive_character'"}));
    // Each of the three chunks carries the same ten kinds of row listed above, three of them dir
    // rows, which makes 3 * 10 = 30.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM facet_assignments_raw"), 30);
    // DISTINCT folds the 30 rows into one only if they agree in all of these columns, so the
    // single expected line checks every facet at once.
    EXPECT_EQ(lines(db, "SELECT DISTINCT workspace_id, collection_id, target_kind, ontology_id, "
                        "namespace, weight, source, value_id FROM facet_assignments_raw"),
              std::vector<std::string>{
                  "'acme-corp'|'c1'|'chunk'|'acme-corp::default'|'source'|r3ff0000000000000|"
                  "'chunker.deriveSourceFacets'|NULL"});
    // No ontology was named on the command line. The command itself set up the workspace's
    // default, named after the normalised workspace id.
    EXPECT_EQ(text(db, "SELECT default_ontology_id FROM workspace_settings"), "acme-corp::default");
    // The eight dimensions are registered along with the default ontology. Only dir is a tree,
    // which fits its values: each one is a prefix of the next deeper folder.
    EXPECT_EQ(lines(db, "SELECT dimension, hierarchy_kind FROM ontology_dimensions WHERE "
                        "ontology_id = 'acme-corp::default' AND namespace = 'source' "
                        "ORDER BY rowid"),
              (std::vector<std::string>{"'path'|'flat'", "'dir'|'tree'", "'filename'|'flat'",
                                        "'extension'|'flat'", "'ingested_at'|'flat'",
                                        "'chunk_index'|'flat'", "'chunk_count'|'flat'",
                                        "'strategy'|'flat'"}));
    EXPECT_EQ(lines(db, "SELECT name, key_kind, chunk_bits, default_language FROM collections"),
              std::vector<std::string>{"'c1'|'integer'|8|'english'"});
}

// The facets go to whatever ontology is the workspace's default when the document arrives (those
// derived under the earlier default are replaced), and a re-ingest without --nanoid gives the
// document a new nanoid.
TEST_F(DocumentCli, ReingestReplacesTheNanoidAndFollowsTheCurrentDefault) {
    // The copy already holds document 1 with kHeldNanoid and facets under acme-corp::default, so
    // the first run below is a re-ingest and not a first arrival.
    const std::string db_path = preparedDb();
    {
        // The inner scope ends this connection before the tool opens the same file. The new
        // ontology row has to come before the update that makes it the default, as the setting
        // refers to it.
        const Database db = Database::open(db_path);
        db.exec("INSERT INTO ontologies(ontology_id, workspace_id, name, version, frozen, "
                "source_kind, metadata_json) VALUES('acme-corp::other', 'acme-corp', 'o', '1', 0, "
                "'auto', '{}'); UPDATE workspace_settings SET default_ontology_id = "
                "'acme-corp::other' WHERE workspace_id = 'acme-corp'");
    }
    const Outcome first =
        runDocumentTool({"document-ingest", "--db", db_path, "--workspace-id", "acme-corp",
                         "--collection-id", "c1", "--doc-id", "1", "--strategy", "fixed_token",
                         "--target-tokens", "2", "--overlap-tokens", "0", "--content", "a b c d"});
    ASSERT_EQ(first.status, 0) << first.err;
    // Four words at two tokens a chunk with no overlap cut into "a b" and "c d". The nanoid is
    // random here, so only the end of the line is compared.
    EXPECT_TRUE(first.out.ends_with(" chunks=2\n")) << first.out;
    // This connection stays open over the next two runs of the tool. Each query below reads the
    // file afresh and so sees what the latest run committed.
    const Database db = Database::open(db_path);
    EXPECT_NE(text(db, "SELECT doc_nanoid FROM documents_raw WHERE doc_id = 1"), kHeldNanoid);
    // The facets the earlier ingest derived under the former default go: a chunk holds the
    // current chunk count and strategy only.
    EXPECT_EQ(lines(db, "SELECT ontology_id, dimension, value FROM facet_assignments_raw WHERE "
                        "chunk_index = 0 ORDER BY rowid"),
              (std::vector<std::string>{"'acme-corp::other'|'chunk_index'|'0'",
                                        "'acme-corp::other'|'chunk_count'|'2'",
                                        "'acme-corp::other'|'strategy'|'fixed_token'"}));

    // No strategy is given this time. The run goes back to recursive_character instead of keeping
    // the fixed_token of the stored document, and the second chunk of the earlier run disappears.
    // An empty --nanoid is accepted as an argument and does not fail the command.
    const Outcome second = runDocumentTool({"document-ingest", "--db", db_path, "--workspace-id",
                                            "acme-corp", "--collection-id", "c1", "--doc-id", "1",
                                            "--nanoid", "", "--content", "z"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second.out.ends_with(" chunks=1\n")) << second.out;
    EXPECT_EQ(lines(db, "SELECT chunk_index, content, strategy FROM chunks_raw WHERE doc_id = 1 "
                        "ORDER BY chunk_index"),
              std::vector<std::string>{"0|'z'|'recursive_character'"});

    // A given nanoid and ingestion time are stored as they are, whatever their form.
    expectToolSuccess(
        runDocumentTool({"document-ingest", "--db", db_path, "--workspace-id", "acme-corp",
                         "--collection-id", "c1", "--doc-id", "1", "--nanoid", "not a nanoid!",
                         "--ingested-at", "yesterday", "--content", "z"}),
        "ingested doc_id=1 nanoid=not a nanoid! chunks=1\n");
    EXPECT_EQ(text(db, "SELECT doc_nanoid FROM documents_raw WHERE doc_id = 1"), "not a nanoid!");
    // One row and not more, because "z" makes a single chunk and the ingestion time is stored once
    // for each chunk.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM facet_assignments_raw WHERE dimension = "
                         "'ingested_at' AND value = 'yesterday'"),
              1);
}

// A re-ingest whose text cuts into fewer chunks removes the chunks past the new end together with
// their chunk facets, vectors and entity links, and leaves the document's lower chunks, its
// document facet and every other document alone; as many or more chunks remove nothing. Every
// old chunk carries a vector and an entity link, which reference chunks_raw: the removal must
// take them first or the command fails on its foreign keys. The source facets of the chunks that
// are left are those a fresh ingest of the new text derives (none of the earlier chunk count,
// source reference or ingestion time stays beside them), while the facets other writers put on
// those chunks, in the "source" namespace too, stay.
TEST_F(DocumentCli, ReingestRemovesTheChunksPastTheNewEnd) {
    // Builds numbered words, for example words('a', 3) gives "a1 a2 a3". The numbers make each
    // chunk's text unique, so a chunk left over from another text would show.
    const auto words = [](char letter, int count) {
        std::string out;
        for (int i = 1; i <= count; ++i) {
            out += (out.empty() ? "" : " ") + std::string(1, letter) + std::to_string(i);
        }
        return out;
    };
    // Two tokens a chunk without overlap make the chunk count half the word count: six words give
    // three chunks. The nanoid is built from the three ids, so it is the same on a re-ingest,
    // differs between the documents, and lets the printed line be compared whole.
    const auto ingest = [&](const std::string& path, const std::string& workspace,
                            const std::string& collection, const std::string& doc_id,
                            const std::string& content,
                            const std::vector<std::string>& origin = {}) {
        std::vector<std::string> args = {"document-ingest", "--db", path};
        args.insert(args.end(),
                    {"--workspace-id", workspace, "--collection-id", collection, "--doc-id", doc_id,
                     "--nanoid", workspace + "-" + collection + "-" + doc_id, "--strategy",
                     "fixed_token", "--target-tokens", "2", "--overlap-tokens", "0", "--content",
                     content});
        args.insert(args.end(), origin.begin(), origin.end());
        return runDocumentTool(args);
    };
    // Old and new origin differ in path, folder, filename, extension and time, so that any facet
    // kept from the first ingest differs from all those the second one derives.
    const std::vector<std::string> old_origin = {"--source-ref", "file:///old/dir/a.TXT",
                                                 "--ingested-at", "2024-01-01"};
    const std::vector<std::string> new_origin = {"--source-ref", "s3://bucket/new/b.md",
                                                 "--ingested-at", "2025-02-02"};
    // Rows of the re-ingested document (acme-corp/c1/1) and of its neighbours: another document
    // of its collection and a document with the same id in another workspace.
    const std::string doc = "workspace_id = 'acme-corp' AND collection_id = 'c1' AND doc_id = 1";
    // Built as the exact negation of doc, so that every row of a table falls on one side or the
    // other and none escapes both checks.
    const std::string neighbours = "NOT (" + doc + ")";
    // The source facets the command derived for the document.
    const auto derivedRows = [&](const Database& db) {
        return lines(db, "SELECT chunk_index, ontology_id, namespace, dimension, value, value_id, "
                         "weight FROM facet_assignments_raw WHERE " +
                             doc +
                             " AND source = 'chunker.deriveSourceFacets' ORDER BY chunk_index, "
                             "dimension, value");
    };
    // Takes a snapshot of the neighbours' rows in the five tables the removal could touch. The
    // table name leads each line so that like rows of different tables stay apart, and the sort is
    // needed because the queries set no order and SQLite promises none.
    const auto neighbourRows = [&](const Database& db) {
        std::vector<std::string> all;
        for (const std::string_view table : {"documents_raw", "chunks_raw", "chunks_raw_vector",
                                             "entity_chunks_raw", "facet_assignments_raw"}) {
            const std::string name(table);
            for (const std::string& line :
                 lines(db, "SELECT '" + name + "', * FROM " + name + " WHERE " + neighbours)) {
                all.push_back(line);
            }
        }
        std::sort(all.begin(), all.end());
        return all;
    };
    // The argument must already contain a WHERE, since the document's condition is appended with
    // AND. Callers without a condition of their own therefore pass "WHERE 1".
    const auto indexes = [&](const Database& db, const std::string& from_where) {
        return lines(db, "SELECT DISTINCT chunk_index FROM " + from_where + " AND " + doc +
                             " ORDER BY chunk_index");
    };
    // Gives the indexes as text, the form in which lines returns them: range(3) is "0", "1", "2".
    const auto range = [](int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(std::to_string(i));
        }
        return out;
    };

    struct Case {
        std::string label;
        int chunks;
    };
    // The first ingest always makes three chunks, so 1, 3 and 5 lie below, at and above the old
    // end.
    const Case cases[] = {{"fewer", 1}, {"as many", 3}, {"more", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each case, because every case must start from the same three freshly
        // ingested documents.
        const test_support::TempDir dir;
        const std::string path = dir.file("t.sqlite");
        expectToolSuccess(ingest(path, "acme-corp", "c1", "1", words('a', 6), old_origin),
                          "ingested doc_id=1 nanoid=acme-corp-c1-1 chunks=3\n");
        // The two neighbours each share part of the key with the re-ingested document: this one
        // its workspace and collection, the next one its doc id. A removal that left out one of
        // these columns would take rows from one of them.
        expectToolSuccess(ingest(path, "acme-corp", "c1", "2", words('b', 6)),
                          "ingested doc_id=2 nanoid=acme-corp-c1-2 chunks=3\n");
        expectToolSuccess(ingest(path, "other", "c2", "1", words('o', 6)),
                          "ingested doc_id=1 nanoid=other-c2-1 chunks=3\n");
        const Database db = Database::open(path);
        // What other writers hang on the chunks: a vector and an entity link on every chunk, a
        // facet of another namespace on the last one, two "source" facets of other writers on
        // the first one (one in a dimension the command derives), and a document-level facet.
        db.exec(R"sql(
INSERT INTO chunks_raw_vector(workspace_id, collection_id, doc_id, chunk_index, dim,
                              embedding_blob)
SELECT workspace_id, collection_id, doc_id, chunk_index, 1, x'0000803f' FROM chunks_raw;
INSERT INTO entities_raw(workspace_id, ontology_id, entity_type, name)
SELECT workspace_id, workspace_id || '::default', 'Person', 'Ada' FROM workspaces;
INSERT INTO entity_chunks_raw(workspace_id, entity_id, collection_id, doc_id, chunk_index, role)
SELECT c.workspace_id, e.entity_id, c.collection_id, c.doc_id, c.chunk_index, 'mention'
FROM chunks_raw AS c JOIN entities_raw AS e ON e.workspace_id = c.workspace_id;
INSERT INTO facet_assignments_raw(workspace_id, collection_id, target_kind, doc_id, chunk_index,
                                  ontology_id, namespace, dimension, value, source)
SELECT workspace_id, collection_id, 'chunk', doc_id, 2, workspace_id || '::default', 'topic',
       'subject', 'x', NULL FROM documents_raw
UNION ALL
SELECT workspace_id, collection_id, 'chunk', doc_id, 0, workspace_id || '::default', 'source',
       'document_type', 'lease', 'qualification' FROM documents_raw
UNION ALL
SELECT workspace_id, collection_id, 'chunk', doc_id, 0, workspace_id || '::default', 'source',
       'path', '/by/hand', 'manual' FROM documents_raw
UNION ALL
SELECT workspace_id, collection_id, 'doc', doc_id, -1, workspace_id || '::default', 'topic',
       'kind', 'memo', NULL FROM documents_raw;
)sql");
        const std::vector<std::string> neighbours_before = neighbourRows(db);
        // Two documents with three chunks each give 2 documents, 6 chunks, 6 vectors and 6 entity
        // links. Each document has 3 * 3 derived facets, as it was ingested without an origin, and
        // the 4 inserted above, which makes 26 for both and 46 rows in all. The check also keeps
        // the later comparison from passing on an empty snapshot.
        ASSERT_EQ(neighbours_before.size(), 2u + 6 + 6 + 6 + 2 * (3 * 3 + 4));

        // Two words for each wanted chunk, with a letter the old text does not use, so that an old
        // chunk left in place cannot pass for a new one.
        const std::string content = words('n', 2 * c.chunks);
        const std::string printed =
            "ingested doc_id=1 nanoid=acme-corp-c1-1 chunks=" + std::to_string(c.chunks) + "\n";
        expectToolSuccess(ingest(path, "acme-corp", "c1", "1", content, new_origin), printed);
        // The same text and origin go into an empty database as the model: the facets derived
        // there are what the re-ingested document must end up with.
        const std::string fresh_path = dir.file("fresh.sqlite");
        expectToolSuccess(ingest(fresh_path, "acme-corp", "c1", "1", content, new_origin), printed);

        std::vector<std::string> expected_chunks;
        for (int i = 0; i < c.chunks; ++i) {
            // Chunk i holds words 2i + 1 and 2i + 2, for example "n3 n4" for chunk 1.
            expected_chunks.push_back(std::to_string(i) + "|'n" + std::to_string(2 * i + 1) + " n" +
                                      std::to_string(2 * i + 2) + "'");
        }
        EXPECT_EQ(lines(db, "SELECT chunk_index, content FROM chunks_raw WHERE " + doc +
                                " ORDER BY chunk_index"),
                  expected_chunks);
        // This covers the facets of all writers. With one chunk left, the hand-made 'topic' facet
        // on chunk 2 has to be gone as well, not just the derived ones.
        EXPECT_EQ(indexes(db, "facet_assignments_raw WHERE target_kind = 'chunk'"),
                  range(c.chunks));
        // The rows other writers made stay on every chunk that is left.
        const int kept = std::min(c.chunks, 3);
        // Vectors and links were inserted for the three old chunks only. In the case of five
        // chunks, the new chunks 3 and 4 have none, hence the minimum of the new count and 3.
        EXPECT_EQ(indexes(db, "chunks_raw_vector WHERE 1"), range(kept));
        EXPECT_EQ(indexes(db, "entity_chunks_raw WHERE 1"), range(kept));
        // Listed in the order of the query below: by chunk index, with the document-level facet at
        // -1 first, then by dimension, document_type before path.
        std::vector<std::string> others = {"-1|'topic'|'kind'|'memo'|NULL",
                                           "0|'source'|'document_type'|'lease'|'qualification'",
                                           "0|'source'|'path'|'/by/hand'|'manual'"};
        // The 'topic' facet hangs on chunk 2, so it survives only where the new text still has a
        // third chunk.
        if (c.chunks >= 3) {
            others.push_back("2|'topic'|'subject'|'x'|NULL");
        }
        // IS NOT matters here: some of the inserted facets have a NULL source, and with <> the
        // comparison would yield NULL and silently drop those rows from the result.
        EXPECT_EQ(lines(db, "SELECT chunk_index, namespace, dimension, value, source FROM "
                            "facet_assignments_raw WHERE " +
                                doc +
                                " AND source IS NOT 'chunker.deriveSourceFacets' "
                                "ORDER BY chunk_index, dimension"),
                  others);
        const std::vector<std::string> fresh_facets = derivedRows(Database::open(fresh_path));
        // Eight for each chunk: path, filename, extension, a single dir, ingested_at, chunk_index,
        // chunk_count and strategy. Checking the number first makes sure that the comparison after
        // it is not between two empty lists.
        ASSERT_EQ(fresh_facets.size(), c.chunks * 8u);
        EXPECT_EQ(derivedRows(db), fresh_facets);
        EXPECT_EQ(neighbourRows(db), neighbours_before);
    }
}

TEST_F(DocumentCli, IngestFailuresStoreNothing) {
    // Long enough to be refused, though each of its characters is a plain letter. Unlike the id
    // "---", it is tested against an existing database, which has to come out unchanged.
    const std::string long_workspace(248, 'w');
    struct Case {
        std::string label;
        std::vector<std::string> args; // after "--db <path>"
        std::string error;
        bool needs_db; // false: no file may be created
    };
    const std::vector<std::string> base = {"--workspace-id", "Acme Corp", "--collection-id", "c1",
                                           "--doc-id",       "7"};
    // Only for cases that add options to the base. Cases that change or leave out a base option
    // spell out their whole list, so that no option is given twice.
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Some cases lean on the prepared file: collection c1 and acme-corp::default already belong to
    // acme-corp, and document 1 already holds the nanoid that document 7 asks for. The doc id that
    // is too big is 2 to the power 64, one more than an unsigned 64-bit number holds. An overlap
    // of 4 with a target of 4 would leave a step of 4 - 4 = 0 tokens.
    const std::vector<Case> cases = {
        {"semantic", with({"--strategy", "semantic", "--content", "x"}), "InvalidArguments", false},
        {"Sentence", with({"--strategy", "Sentence", "--content", "x"}), "InvalidArguments", false},
        {"both contents", with({"--content", "x", "--content-file", "f"}), "InvalidArguments",
         false},
        {"no content", with({}), "InvalidArguments", false},
        {"doc id last",
         {"--workspace-id", "w", "--content", "x", "--doc-id"},
         "InvalidArguments",
         false},
        {"doc id too big",
         {"--workspace-id", "w", "--collection-id", "c", "--content", "x", "--doc-id",
          "18446744073709551616"},
         "InvalidArguments",
         false},
        {"unknown option", with({"--content", "x", "--bogus", "1"}), "InvalidArguments", false},
        {"empty workspace",
         {"--workspace-id", "---", "--content", "x"},
         "InvalidWorkspaceId",
         false},
        {"missing file", with({"--content-file", "no-such-file.txt"}), "FileNotFound", false},
        {"long workspace",
         {"--workspace-id", long_workspace, "--collection-id", "c1", "--doc-id", "7", "--content",
          "x"},
         "ValueOutOfRange",
         true},
        {"overlap = target",
         with({"--strategy", "fixed_token", "--target-tokens", "4", "--overlap-tokens", "4",
               "--content", "x"}),
         "InvalidOptions", true},
        {"held nanoid", with({"--nanoid", kHeldNanoid, "--content", "x"}), "StepFailed", true},
        {"unknown ontology", with({"--ontology-id", "nope", "--content", "x"}), "StepFailed", true},
        {"collection of another workspace",
         {"--workspace-id", "Other", "--collection-id", "c1", "--doc-id", "7", "--content", "x"},
         "WorkspaceMismatch",
         true},
        {"ontology of another workspace",
         {"--workspace-id", "Other", "--collection-id", "c2", "--doc-id", "7", "--ontology-id",
          "acme-corp::default", "--content", "x"},
         "WorkspaceMismatch",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // For the cases without a database the path names a file that does not exist yet, which
        // lets the check below tell whether the command created it.
        const std::string path = c.needs_db ? preparedDb() : dir_.file("db.sqlite");
        std::vector<std::string> args = {"document-ingest", "--db", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expectToolFailure(runDocumentTool(args, dir_.path().string()), c.error);
        if (!c.needs_db) {
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        const Database db = Database::open(path);
        // The held document must be the only one left, still under its own nanoid. Document 7,
        // which the failing commands tried to add, must not appear.
        EXPECT_EQ(lines(db, "SELECT workspace_id, doc_id, doc_nanoid FROM documents_raw"),
                  std::vector<std::string>{"'acme-corp'|1|'" + kHeldNanoid + "'"});
        // One chunk and its three facets, as the suite's set-up made them. A failure after the
        // chunks were written but before the facets were complete would raise this sum if the work
        // were not undone as a whole.
        EXPECT_EQ(scalar(db, "SELECT (SELECT count(*) FROM chunks_raw) + (SELECT count(*) FROM "
                             "facet_assignments_raw)"),
                  1 + 3);
        // Several of these cases name a workspace that is new to the file; its row has to go too
        // when the command fails later on.
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM workspaces"), 1);
        // The next case needs the name free: preparedDb cannot copy over an existing file, and a
        // case without a database expects to find none.
        fs::remove(path);
    }
    expectToolFailure(runDocumentTool({"document-ingest"}), "InvalidArguments");
    // The workspace id is checked before the other required options are looked for.
    expectToolFailure(runDocumentTool({"document-ingest", "--workspace-id", "---"}),
                      "InvalidWorkspaceId");
}

// With foreign keys switched off, facets naming an unknown ontology are stored as given.
TEST_F(DocumentCli, UnknownOntologyIsStoredWhenForeignKeysAreOff) {
    // The same options fail with StepFailed in the "unknown ontology" case above, where foreign
    // keys are on. The environment variable is the only thing that makes the difference.
    const std::string path = preparedDb();
    const Outcome o = runWithEnv(
        {"document-ingest", "--db", path, "--workspace-id", "Acme Corp", "--collection-id", "c1",
         "--doc-id", "7", "--ontology-id", "nope", "--content", "x"},
        {"LOOMCORE_SQLITE_FOREIGN_KEYS=off", "PATH=" + std::string(std::getenv("PATH"))});
    ASSERT_EQ(o.status, 0) << o.err;
    const Database db = Database::open(path);
    EXPECT_EQ(lines(db, "SELECT DISTINCT ontology_id FROM facet_assignments_raw WHERE doc_id = 7"),
              std::vector<std::string>{"'nope'"});
}

// The command never waits for another writer: it fails at its first write lock. The holder keeps
// the lock for a minute at most, so that a command that waited for it would end, late.
TEST_F(DocumentCli, AHeldWriteLockFailsTheIngestAtOnce) {
    const std::string path = preparedDb();
    const Database holder = Database::open(path);
    // BEGIN IMMEDIATE takes SQLite's write lock straight away, without a change to any table, so
    // the lock is certainly held before the tool starts.
    holder.exec("BEGIN IMMEDIATE");
    std::promise<void> command_done;
    // A plain bool is enough, because the main thread reads it only after the join, which orders
    // the timer's write before the read.
    bool released_by_timer = false;
    // The timer thread uses the holder's connection too, so this thread must leave it alone until
    // the join. Nothing in between may return early either, as with an ASSERT: destroying a thread
    // that has not been joined ends the whole program.
    std::thread timer([&, done = command_done.get_future()] {
        if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
            holder.exec("ROLLBACK");
            released_by_timer = true;
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = runDocumentTool({"document-ingest", "--db", path, "--workspace-id", "acme",
                                       "--collection-id", "c1", "--doc-id", "7", "--content", "x"});
    const auto took = std::chrono::steady_clock::now() - started;
    // Wakes the timer at once. Without it the join would sit out the rest of the minute, and the
    // timer would then roll back and fail the test.
    command_done.set_value();
    timer.join();
    // Generous for a loaded machine, and far below the hold.
    EXPECT_LT(took, std::chrono::seconds(20)) << "the command waited for the lock";
    EXPECT_FALSE(released_by_timer);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "sqlite exec failed: database is locked\nerror: ExecFailed\n");
    // When the timer has rolled back already, no transaction is open, and SQLite reports a second
    // ROLLBACK as an error.
    if (!released_by_timer) {
        holder.exec("ROLLBACK");
    }
    // Only the prepared document is there: the failed command left nothing behind.
    EXPECT_EQ(scalar(holder, "SELECT count(*) FROM documents_raw"), 1);
}

// ---------------------------------------------------------------------------------------------
// document-by-nanoid

TEST_F(DocumentCli, EmptyContentAndLookupByNanoid) {
    const std::string path = dir_.file("t.sqlite");
    const Outcome ingest =
        runDocumentTool({"document-ingest", "--db", path, "--workspace-id", "Acme Corp",
                         "--collection-id", "c1", "--doc-id", "7", "--content", ""});
    ASSERT_EQ(ingest.status, 0) << ingest.err;
    std::smatch match;
    // Empty content is no error: the document is stored and gets a nanoid, but no chunk.
    ASSERT_TRUE(std::regex_match(
        ingest.out, match, std::regex("ingested doc_id=7 nanoid=([0-9A-Za-z_-]{21}) chunks=0\n")));
    const std::string nanoid = match[1];
    {
        const Database db = Database::open(path);
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM documents_raw WHERE content = ''"), 1);
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM chunks_raw"), 0);
    }

    expectToolSuccess(runDocumentTool({"document-by-nanoid", "--db", path, "--nanoid", nanoid}),
                      "workspace_id=acme-corp collection_id=c1 doc_id=7\n");
    std::string flipped = nanoid;
    const auto letter =
        flipped.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    ASSERT_NE(letter, std::string::npos);
    // In ASCII the two cases of a letter differ only in bit 0x20, so the flip turns 'a' (0x61)
    // into 'A' (0x41) and back. The result is a well-formed nanoid that differs in case alone,
    // which shows that the lookup is case-sensitive.
    flipped[letter] = static_cast<char>(flipped[letter] ^ 0x20);
    // An unknown nanoid, and an empty one as well, is an answer and not a failure: the command
    // succeeds and prints "not found".
    for (const std::string& other : {flipped, std::string()}) {
        SCOPED_TRACE(other);
        expectToolSuccess(runDocumentTool({"document-by-nanoid", "--db", path, "--nanoid", other}),
                          "not found\n");
    }
}

TEST_F(DocumentCli, LookupFailures) {
    const std::string missing = dir_.file("missing.sqlite");
    expectToolFailure(runDocumentTool({"document-by-nanoid", "--db", missing, "--nanoid", "x"}),
                      "OpenFailed");
    // A lookup only reads, so a mistyped path must not leave a new database file behind.
    EXPECT_FALSE(fs::exists(missing));

    // SQLite takes a file of zero bytes for a valid, empty database. Opening it succeeds, and the
    // failure comes one step later, when the query is prepared against a table that does not
    // exist.
    const std::string empty = dir_.file("empty.sqlite");
    writeFile(empty, "");
    expectToolFailure(runDocumentTool({"document-by-nanoid", "--db", empty, "--nanoid", "x"}),
                      "PrepareFailed");

    // In turn: no options, each of the two required ones alone, an option without its value, and
    // an unknown option next to a complete set.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"--db", empty},
                                               {"--nanoid", "x"},
                                               {"--db", empty, "--nanoid"},
                                               {"--db", empty, "--nanoid", "x", "--extra", "y"}}) {
        std::vector<std::string> argv = {"document-by-nanoid"};
        argv.insert(argv.end(), args.begin(), args.end());
        expectToolFailure(runDocumentTool(argv), "InvalidArguments");
    }
}

// ---------------------------------------------------------------------------------------------
// document-normalize

class NormalizeCli : public ::testing::Test {
  protected:
    // Runs with the test's folder as working directory. The tests can thus use short relative
    // names, and the paths in the printed summary stay relative and do not depend on where the
    // folder lies.
    Outcome normalize(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"document-normalize"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runDocumentTool(argv, dir_.path().string());
    }
    // Copies the fixture under a name of the test's choice, because the file name itself is what
    // some tests are about.
    void copyTextPdf(const std::string& name) {
        fs::copy_file(std::string(QUELLFIN_FIXTURES_DIR) + "/documents/text.pdf", dir_.file(name));
    }
    // The outputs' languages and extractors, from the one-line summary.
    static std::string summaryOf(const Outcome& o, const std::string& member) {
        std::string found;
        // The opening quote is part of the pattern, so a search for path does not also find
        // input_path or metadata_path. The value ends at the next quote, so this suits only values
        // without escaped quotes. All matches are joined with commas in the order of the output,
        // as in "fr,nl".
        const std::regex pattern("\"" + member + "\":\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(o.out.begin(), o.out.end(), pattern);
             it != std::sregex_iterator(); ++it) {
            found += (found.empty() ? "" : ",") + (*it)[1].str();
        }
        return found;
    }

    test_support::TempDir dir_;
};

TEST_F(NormalizeCli, HtmlWithTheBuiltinStripperAndWithPandoc) {
    writeFile(dir_.file("page.html"), "<html><body><h1>Title</h1><p>Some text.</p></body></html>");
    // Both spellings are accepted, and the summary names the extractor builtin_strip for either.
    // The second round writes into the folder the first one made, so an existing output folder is
    // no obstacle.
    for (const std::string_view word : {"builtin-strip", "builtin_strip"}) {
        SCOPED_TRACE(std::string(word));
        expectToolSuccess(
            normalize({"--input", "page.html", "--output-dir", "out", "--html-backend",
                       std::string(word)}),
            R"({"input_path":"page.html","manifest_path":"out/manifest.json","source_kind":"html",)"
            R"("outputs":[{"path":"out/page.md","metadata_path":"out/page.md.metadata.json",)"
            R"("language":"und","extractor":"builtin_strip","needs_language_split":false}]})"
            "\n");
    }
    EXPECT_TRUE(fs::exists(dir_.file("out/manifest.json")));

    // Without --html-backend the HTML goes through pandoc.
    const Outcome pandoc = normalize({"--input", "page.html", "--output-dir", "out2"});
    ASSERT_EQ(pandoc.status, 0) << pandoc.err;
    EXPECT_EQ(summaryOf(pandoc, "extractor"), "pandoc");
    EXPECT_NE(test_support::readFile(dir_.file("out2/page.md")).find("Some text."),
              std::string::npos);

    // A name beginning with "-" is a file for pandoc, never one of its options.
    writeFile(dir_.file("-page.html"), "<p>dash</p>");
    const Outcome dashed = normalize({"--input", "-page.html", "--output-dir", "out3"});
    ASSERT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(summaryOf(dashed, "extractor"), "pandoc");
}

TEST_F(NormalizeCli, FrenchAndDutchSplitIntoTwoOutputs) {
    writeFile(dir_.file("mixed.txt"),
              "Le service de la commune est responsable pour les routes et les ponts.\n"
              "De dienst van de gemeente is verantwoordelijk voor de wegen en het water.\n");
    // The list is untidy on purpose: spaces around a name are trimmed and empty entries are
    // skipped, which leaves fr and nl.
    const Outcome o = normalize({"--input", "mixed.txt", "--output-dir", "out", "--languages",
                                 " fr , ,nl,,", "--split-by-language"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(summaryOf(o, "language"), "fr,nl");
    // Each output is named after the input's stem, a dash and the language, with the extension
    // kept: mixed.txt gives mixed-fr.txt and mixed-nl.txt.
    EXPECT_EQ(summaryOf(o, "path"), "out/mixed-fr.txt,out/mixed-nl.txt");
    EXPECT_EQ(summaryOf(o, "extractor"), "copy,copy");
}

TEST_F(NormalizeCli, PdfBackendsAndTheLaterBackendOptionWins) {
    copyTextPdf("text.pdf");
    const Outcome text_layer =
        normalize({"--input", "text.pdf", "--output-dir", "out", "--pdf-backend", "pdftotext"});
    ASSERT_EQ(text_layer.status, 0) << text_layer.err;
    EXPECT_EQ(summaryOf(text_layer, "extractor"), "pdftotext");
    EXPECT_EQ(summaryOf(text_layer, "path"), "out/text.txt");
    EXPECT_NE(test_support::readFile(dir_.file("out/text.txt")).find("harbour office"),
              std::string::npos);

    // The template only copies the PDF to the place of the text output, so the test needs no OCR
    // program. What counts is the extractor named in the summary.
    const std::vector<std::string> deepseek = {"--deepseek-command", "cp {input} {output_text}"};
    struct Case {
        std::vector<std::string> backends;
        std::string extractor;
    };
    // The two options set one and the same choice, so the last one on the command line decides,
    // whichever of them it is. The third case repeats a single option and follows the same rule.
    const Case cases[] = {
        {{"--ocr-backend", "deepseek", "--pdf-backend", "pdftotext"}, "pdftotext"},
        {{"--pdf-backend", "pdftotext", "--ocr-backend", "deepseek"}, "deepseek"},
        {{"--pdf-backend", "pdftotext", "--pdf-backend", "deepseek"}, "deepseek"},
    };
    int run = 0;
    for (const Case& c : cases) {
        // Elements 1 and 3 are the values of the two backend options, so each case must hold
        // exactly two pairs of option and value.
        SCOPED_TRACE(c.backends[1] + " then " + c.backends[3]);
        // Each run gets its own folder, o0, o1 and o2, so that no run sees the output of the one
        // before.
        std::vector<std::string> args = {"--input", "text.pdf", "--output-dir",
                                         "o" + std::to_string(run++)};
        args.insert(args.end(), c.backends.begin(), c.backends.end());
        args.insert(args.end(), deepseek.begin(), deepseek.end());
        const Outcome o = normalize(args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(summaryOf(o, "extractor"), c.extractor);
    }
}

// A file name full of shell syntax reaches the command template as one quoted word.
TEST_F(NormalizeCli, ShellSyntaxInANameIsNeverRun) {
    // The semicolon would start a second command if the name were put in unquoted. The $(...) part
    // would run even inside double quotes, so the two halves cover both ways of getting the
    // quoting wrong.
    const std::string name = "x;touch pwned;$(touch pwned2).pdf";
    copyTextPdf(name);
    const Outcome o = normalize({"--input", name, "--output-dir", "out", "--pdf-backend",
                                 "deepseek", "--deepseek-command", "cp {input} {output_text}"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(summaryOf(o, "extractor"), "deepseek");
    // The touch commands name relative files, which would appear in the directory the command runs
    // in. Both the working directory and the output folder are looked at.
    EXPECT_FALSE(fs::exists(dir_.file("pwned")));
    EXPECT_FALSE(fs::exists(dir_.file("pwned2")));
    EXPECT_FALSE(fs::exists(dir_.file("out/pwned")));
}

TEST_F(NormalizeCli, Failures) {
    copyTextPdf("text.pdf");
    writeFile(dir_.file("page.html"), "<p>x</p>");
    writeFile(dir_.file("note.txt"), "note");
    fs::create_directory(dir_.file("folder"));
    // Its output's sidecar would get a name longer than the folder takes.
    const std::string too_long = std::string(242, 'y') + ".txt";
    // The input's own name has 242 + 4 = 246 bytes, which file systems with the common limit of
    // 255 accept. The sidecar adds the 14 bytes of .metadata.json and comes to 260, so the run
    // fails only once it is writing, when the output folder is already in use.
    writeFile(dir_.file(too_long), "long");
    struct Case {
        std::vector<std::string> args;
        std::string error;
        // Paths that must not exist afterwards, besides "out": a failed run leaves no output
        // folder it made.
        std::vector<std::string> absent = {};
    };
    // Among the argument errors, pdftotext is a value for --pdf-backend but not for --ocr-backend,
    // "Auto" shows that case matters, and --split-by-language is a bare switch, so the "true"
    // after it is a stray argument. The value "none" gets past the argument check and fails only
    // when the PDF needs an extractor.
    const Case cases[] = {
        {{}, "InvalidArguments"},
        {{"--input", "text.pdf"}, "InvalidArguments"},
        {{"--output-dir", "out"}, "InvalidArguments"},
        {{"--input", "text.pdf", "--output-dir", "out", "--ocr-backend", "auto"},
         "InvalidArguments"},
        {{"--input", "text.pdf", "--output-dir", "out", "--ocr-backend", "pdftotext"},
         "InvalidArguments"},
        {{"--input", "text.pdf", "--output-dir", "out", "--pdf-backend", "Auto"},
         "InvalidArguments"},
        {{"--input", "page.html", "--output-dir", "out", "--html-backend", "builtin"},
         "InvalidArguments"},
        {{"--input", "text.pdf", "--output-dir", "out", "--split-by-language", "true"},
         "InvalidArguments"},
        {{"--input", "text.pdf", "--output-dir", "out", "--min-text-chars", "-1"},
         "InvalidArguments"},
        {{"--input", "text.pdf", "--output-dir", "out", "--languages"}, "InvalidArguments"},
        {{"--input", "text.pdf", "--output-dir", "out", "--pdf-backend", "none"},
         "UnsupportedExtractor"},
        {{"--input", "missing.txt", "--output-dir", "out/sub"}, "FileNotFound"},
        {{"--input", "folder", "--output-dir", "out"}, "IsDir"},
        // The kernel resolves "a/.." only where "a" exists; "a" is never made to pass through it.
        {{"--input", "note.txt", "--output-dir", "a/../b"}, "FileNotFound", {"a", "b"}},
        {{"--input", too_long, "--output-dir", "out"}, "WriteFailed"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args) {
            label += a + ' ';
        }
        SCOPED_TRACE(label);
        // A failure the file system reports is named on a warning line before the error.
        const Outcome o = normalize(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        // Only the end is compared, since a warning line may come first, with wording that is not
        // fixed here.
        EXPECT_TRUE(o.err.ends_with("error: " + c.error + "\n")) << o.err;
        // All cases share one folder, so an "out" left behind by one case would fail the following
        // ones as well; the first failure reported is the one to look at. With "out/sub" the
        // parent folder has to be gone too.
        EXPECT_FALSE(fs::exists(dir_.file("out")));
        for (const std::string& path : c.absent) {
            EXPECT_FALSE(fs::exists(dir_.file(path))) << path;
        }
    }
}

// Output names up to the longest the folder takes, and a ".." that the kernel resolves through an
// existing folder.
TEST_F(NormalizeCli, OutputNamesAndFoldersAtTheirLimits) {
    // The longest case that must still work: 236 + 4 bytes for the output's name and 14 more for
    // .metadata.json make 254, one below the common limit of 255 bytes.
    const std::string stem(236, 'y');
    writeFile(dir_.file(stem + ".txt"), "long");
    writeFile(dir_.file("note.txt"), "note");
    fs::create_directory(dir_.file("here"));
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> written;
    } cases[] = {
        // The sidecar's name is 254 bytes long.
        {{"--input", stem + ".txt", "--output-dir", "out"},
         {"out/" + stem + ".txt", "out/" + stem + ".txt.metadata.json", "out/manifest.json"}},
        {{"--input", "note.txt", "--output-dir", "here/../b"},
         {"b/note.txt", "b/note.txt.metadata.json", "b/manifest.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Outcome o = normalize(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        for (const std::string& path : c.written) {
            EXPECT_TRUE(fs::is_regular_file(dir_.file(path))) << path;
        }
    }
    // The folder "here" exists, so here/../b means b beside it. The output must not land inside
    // "here", as it would if the ".." were just dropped.
    EXPECT_FALSE(fs::exists(dir_.file("here/b")));
    EXPECT_EQ(test_support::readFile(dir_.file("out/" + stem + ".txt")), "long");
}

// Without pdftotext on the PATH the error line is preceded by one warning naming the program and
// the package that provides it.
TEST_F(NormalizeCli, AMissingConverterIsNamedBeforeTheError) {
    copyTextPdf("text.pdf");
    // An existing but empty folder as the whole PATH, so the search for pdftotext finds nothing
    // even on a machine that has it installed.
    test_support::TempDir empty_path;
    const Outcome o = runWithEnv({"document-normalize", "--input", "text.pdf", "--output-dir",
                                  "out", "--pdf-backend", "pdftotext"},
                                 {"PATH=" + empty_path.path().string()}, dir_.path().string());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The class [^\n] keeps the program and its package on the same line, and as the whole of
    // stderr has to match, there is room for one warning only. The error itself is the same
    // FileNotFound that a missing input gives, so the warning is what tells the two apart.
    const std::regex expected("warning: [^\n]*pdftotext[^\n]*"
                              "poppler-utils[^\n]*\nerror: FileNotFound\n");
    EXPECT_TRUE(std::regex_match(o.err, expected)) << o.err;
}

} // namespace
} // namespace document_cli_test
