// End-to-end tests of the offline "document-business-extract": the real tool applies an envelope
// file to a copy of the acme fixture. No LLM variable is inherited and no ".env" exists, so the
// provider resolves to its defaults and nothing reaches a network.
#include "base/json_writer.hpp"
#include "store/facet_sqlite.hpp"
#include "support/acme_fixture.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace business_extract_cli_test {
namespace {

namespace fs = std::filesystem;
using facet_sqlite::Database;
using test_support::lines;
using test_support::Outcome;
using test_support::scalar;
using test_support::TempDir;

constexpr std::string_view kEnvelope =
    R"({"entities_raw":[{"external_id":"b1","entity_type":"building","name":"B1"}],"relations_raw":[{"external_id":"r1","edge_type":"building_contains_block","source_external_id":"b1","target_external_id":"block_a-1"}]})";

// Everything a successful apply writes to standard error when neither a reindex nor a coverage gap
// adds to it. The tests compare the full text, so one extra progress line fails them.
constexpr std::string_view kApplyDone = "BUSINESS_EXTRACT_PROGRESS step=apply_done batch=1/1 "
                                        "doc_id=0 source_ref= chars=0 entities_committed\n";

// GoogleTest builds a new fixture object for each test, so the directory and the database copy are
// fresh every time. Within one test, though, the rows of earlier calls stay and later calls build
// on them.
class BusinessExtractCli : public ::testing::Test {
  protected:
    void SetUp() override { fs::copy_file(test_support::acmeFixtureFile(), db_path); }

    // `extra` follows the fixed options. The workspace is given as "Acme Corp" on purpose: the
    // rows are expected under 'acme-corp', so these runs also cover the normalising of the id.
    Outcome tool(std::vector<std::string> extra, std::vector<std::string> env_extra = {}) {
        std::vector<std::string> args = {QUELLFIN_DOCUMENT_BIN,
                                         "document-business-extract",
                                         "--db",
                                         db_path,
                                         "--workspace-id",
                                         "Acme Corp",
                                         "--collection-id",
                                         "c1",
                                         "--ontology-id",
                                         "acme-corp::syndic"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The listed prefixes keep the caller's own settings out, and `env_extra` can then put a
        // variable back, as the foreign key cases do. The working directory is the temporary one,
        // which is why tests can pass bare names such as "env.json".
        return test_support::run(
            {args,
             test_support::inheritedEnvironment({"LC_", "OPENAI", "OPENROUTER", "ANTHROPIC", "LLM_",
                                                 "LOOMCORE_SQLITE_FOREIGN_KEYS"},
                                                env_extra),
             dir.path().string(),
             {},
             {}});
    }

    // Applies `json` from env.json.
    Outcome applyEnvelope(std::string_view json, std::vector<std::string> extra = {},
                          std::vector<std::string> env_extra = {}) {
        // The file is overwritten on each call, so a test can apply several envelopes in turn to
        // the same database.
        test_support::writeFile(dir.file("env.json"), json);
        extra.insert(extra.begin(), {"--input-json", "env.json"});
        return tool(extra, env_extra);
    }

    // Adds up the rows of the six raw graph tables, so one number taken before and after a run
    // shows whether anything stayed behind. It opens its own connection and therefore counts
    // committed rows only.
    std::int64_t graphRows() {
        const Database db = Database::open(db_path);
        return scalar(db, "SELECT (SELECT COUNT(*) FROM entities_raw) + (SELECT COUNT(*) FROM "
                          "relations_raw) + (SELECT COUNT(*) FROM entity_aliases_raw) + (SELECT "
                          "COUNT(*) FROM entity_documents_raw) + (SELECT COUNT(*) FROM "
                          "entity_chunks_raw) + (SELECT COUNT(*) FROM relation_properties_raw)");
    }

    // Must stay above `db_path`: members are initialised in declaration order, and the initialiser
    // of `db_path` already calls `dir.file`.
    TempDir dir;
    std::string db_path = dir.file("f.db");
};

TEST_F(BusinessExtractCli, AppliesTheEnvelopeFileAndPrintsIt) {
    // The white space around the envelope must not come back: the output is the bare text followed
    // by exactly one line feed.
    const Outcome o = applyEnvelope(" \n" + std::string(kEnvelope) + "\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string(kEnvelope) + "\n");
    EXPECT_EQ(o.err, kApplyDone);
    const Database db = Database::open(db_path);
    // The joins go through the internal entity ids, so the row appears only if both endpoints were
    // resolved. The edge type went in as building_contains_block and is stored as "contains".
    EXPECT_EQ(lines(db, "SELECT r.edge_type, s.external_id, t.external_id FROM relations_raw r "
                        "JOIN entities_raw s ON s.entity_id = r.source_entity_id JOIN "
                        "entities_raw t ON t.entity_id = r.target_entity_id"),
              (std::vector<std::string>{"'contains'|'b1'|'block_a-1'"}));
    // The placeholder gets a readable name from its id, block_a-1 becoming "Block A 1", and its
    // metadata records the relation and the side that needed it. The confidence is compared inside
    // SQL, giving 1 for true, so the test does not depend on how a float is printed.
    EXPECT_EQ(
        lines(db, "SELECT workspace_id, ontology_id, entity_type, name, confidence = 0.4, "
                  "metadata_json FROM entities_raw WHERE external_id = 'block_a-1'"),
        (std::vector<std::string>{
            "'acme-corp'|'acme-corp::syndic'|'block'|'Block A 1'|1|'{\"inferred_placeholder\":"
            "true,\"missing_external_id\":\"block_a-1\",\"relation_external_id\":\"r1\","
            "\"edge_type\":\"contains\",\"endpoint_side\":\"target\"}'"}));

    // Into a file: nothing on standard output, the text without a line feed.
    const Outcome to_file = applyEnvelope(kEnvelope, {"--output", "out.json"});
    // This is the second apply of the same envelope to the same database, so it also shows that
    // external ids which already exist are no error.
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(test_support::readFile(dir.file("out.json")), kEnvelope);

    // Every list may be missing: an empty object is a valid envelope that adds nothing and still
    // succeeds.
    const Outcome empty = applyEnvelope("{}");
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "{}\n");
}

TEST_F(BusinessExtractCli, ReindexFillsTheGraph) {
    const Outcome o = applyEnvelope(kEnvelope, {"--reindex", "graph"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The order matters: the rows are reported as committed before the reindex starts.
    EXPECT_EQ(o.err, std::string(kApplyDone) +
                         "BUSINESS_EXTRACT_PROGRESS step=reindex_start batch=1/1 doc_id=0 "
                         "source_ref= chars=0 graph\n"
                         "BUSINESS_EXTRACT_PROGRESS step=reindex_done batch=1/1 doc_id=0 "
                         "source_ref= chars=0 graph\n");
    const Database db = Database::open(db_path);
    // Two entities are b1 and the placeholder for block_a-1, so inferred entities reach the graph
    // tables too.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_entity"), 2);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM graph_relation"), 1);
}

TEST_F(BusinessExtractCli, RefusedEnvelopesRollBackAfterOneLine) {
    // A valid entity placed ahead of the faulty item in most cases, so that there is something to
    // roll back when the fault is met.
    const std::string entity = R"({"external_id":"u1","entity_type":"unit","name":"U1"})";
    // Left open on purpose: a case appends the two endpoints and then closes the object and the
    // list itself.
    const std::string rel = R"("relations_raw":[{"external_id":"r","edge_type":"e",)";
    // `reason` is the coarse class and `error` the exact name. The cases separate numbers that
    // cannot be read, such as 42.5 for a document id or "nan", which give InvalidNumber, from a
    // readable one out of range, -1, which gives InvalidArguments. The id counts in the type check
    // as well: "building" is fine for b1 but refused for shared_space_hall.
    const struct {
        std::string json;
        std::string reason;
        std::string error;
        std::vector<std::string> env;
    } cases[] = {
        {R"({"entities_raw":[)" + entity +
             R"(,{"external_id":"r1","entity_type":"room","name":"R"}]})",
         "invalid_entity_type",
         "InvalidEntityType",
         {}},
        {R"({"entities_raw":[{"external_id":"shared_space_hall","entity_type":"building","name":"H"}]})",
         "invalid_entity_type",
         "InvalidEntityType",
         {}},
        {R"({"entities_raw":[)" + entity +
             R"(],"entity_aliases_raw":[{"entity_external_id":"ghost","term":"G"}]})",
         "apply_failed",
         "NotFound",
         {}},
        {R"({"entities_raw":[)" + entity + "]," + rel +
             R"("source_external_id":"u1","target_external_id":"u1"}],"relation_properties_raw":[{"relation_external_id":"r","property_key":"k","value_type":"weird"}]})",
         "apply_failed",
         "InvalidArguments",
         {}},
        {R"({"entities_raw":[)" + entity +
             R"(],"entity_documents_raw":[{"entity_external_id":"u1","doc_id":-1}]})",
         "apply_failed",
         "InvalidArguments",
         {}},
        {R"({"entities_raw":[)" + entity + "]," + rel +
             R"("source_external_id":"u1","target_external_id":""}]})",
         "apply_failed",
         "InvalidArguments",
         {}},
        {R"({"entities_raw":[)" + entity +
             R"(],"entity_documents_raw":[{"entity_external_id":"u1","doc_id":42.5}]})",
         "apply_failed",
         "InvalidNumber",
         {}},
        {R"({"entities_raw":[{"external_id":"u1","entity_type":"unit","name":"U1","confidence":"nan"}]})",
         "apply_failed",
         "InvalidNumber",
         {}},
        {R"({"entities_raw":[],"entities_raw":[]})", "apply_failed", "DuplicateField", {}},
        {R"({"entities_raw":[)" + entity +
             R"(],"entity_documents_raw":[{"entity_external_id":"u1","doc_id":999}]})",
         "apply_failed",
         "NotFound",
         {}},
        {R"({"entities_raw":[)" + entity +
             R"(],"entity_documents_raw":[{"entity_external_id":"u1","doc_id":999}]})",
         "apply_failed",
         "NotFound",
         {"LOOMCORE_SQLITE_FOREIGN_KEYS=0"}},
        {R"({"entities_raw":[)" + entity +
             R"(],"entity_chunks_raw":[{"entity_external_id":"u1","doc_id":8,"chunk_index":0}]})",
         "apply_failed",
         "NotFound",
         {"LOOMCORE_SQLITE_FOREIGN_KEYS=0"}},
    };
    // Taken once for the whole table, because no case may change it; that is also why the database
    // is not reset between cases.
    const std::int64_t before = graphRows();
    for (const auto& c : cases) {
        // Document 999 is tried with and without LOOMCORE_SQLITE_FOREIGN_KEYS=0 and must give
        // NotFound both times, so the refusal may not depend on that setting.
        const Outcome o = applyEnvelope(c.json, {}, c.env);
        std::string quoted;
        json_writer::appendEscapedString(quoted, c.json);
        EXPECT_EQ(o.status, 1) << c.json;
        EXPECT_EQ(o.out, "") << c.json;
        // The whole of standard error is compared, so an apply_done line ahead of the failure
        // record would fail the case. The envelope is embedded as one escaped JSON string, which
        // lets a reader recover the refused text exactly.
        EXPECT_EQ(o.err, "BUSINESS_EXTRACTION_APPLY_FAILURE_JSON={\"reason\":\"" + c.reason +
                             "\",\"error_name\":\"" + c.error + "\",\"envelope_json\":" + quoted +
                             "}\nerror: " + c.error + "\n")
            << c.json;
        EXPECT_EQ(graphRows(), before) << c.json;
    }
}

TEST_F(BusinessExtractCli, CoverageGapsAreReportedNotFailed) {
    std::string units = R"({"entities_raw":[)";
    for (int i = 1; i <= 9; ++i) {
        // The std::string in the middle is needed: the operands on both sides of it are character
        // pointers, which cannot be added to each other.
        units += (i > 1 ? "," : "") + std::string(R"({"external_id":"u)") + std::to_string(i) +
                 R"(","entity_type":"unit","name":"U)" + std::to_string(i) + "\"}";
    }
    units += "]}";
    // With nine units, a count of 12 is a gap, 12.9 is cut to 12, and 9 is met. The text "3" for
    // blocks is passed over although the envelope has no block, and an expected 0 is met by none.
    const struct {
        std::string contract;
        std::string gap;
    } cases[] = {
        {R"({"counts":{"units":12,"blocks":"3"}})",
         "COVERAGE_GAP_JSON={\"units\":{\"expected\":12,\"actual\":9}}\n"},
        {R"({"counts":{"units":12.9,"buildings":0}})",
         "COVERAGE_GAP_JSON={\"units\":{\"expected\":12,\"actual\":9}}\n"},
        {R"({"counts":{"units":9}})", ""},
    };
    for (const auto& c : cases) {
        test_support::writeFile(dir.file("contract.json"), c.contract);
        // The same nine units are applied again in each round, and the second round must still
        // report 9 rather than 18.
        const Outcome o = applyEnvelope(units, {"--expected-coverage-json", "contract.json"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, std::string(kApplyDone) + c.gap) << c.contract;
        EXPECT_EQ(o.out, units + "\n");
    }
    // A contract that is not JSON fails the command after the rows were committed.
    test_support::writeFile(dir.file("contract.json"), "units: 12");
    // The id "late" occurs nowhere else in this test, so finding its row below proves that this
    // failing call wrote it.
    const Outcome bad = applyEnvelope(
        R"({"entities_raw":[{"external_id":"late","entity_type":"unit","name":"Late"}]})",
        {"--expected-coverage-json", "contract.json"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    const Database db = Database::open(db_path);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entities_raw WHERE external_id = 'late'"), 1);
}

TEST_F(BusinessExtractCli, OptionErrorsComeFirst) {
    // With the database gone, its absence after each call shows that the tool refused the options
    // before opening, and so creating, the file.
    fs::remove(db_path);
    test_support::writeFile(dir.file("env.json"), kEnvelope);
    // The number 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit value can
    // hold. The empty list has neither an envelope nor a contract, so neither road can start.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{}, "InvalidArguments"},
        {{"--input-json", "env.json", "--reindex", "all"}, "InvalidArguments"},
        {{"--input-json", "env.json", "--llm-parallel", "0"}, "InvalidArguments"},
        {{"--input-json", "env.json", "--limit", "-1"}, "InvalidArguments"},
        {{"--input-json", "env.json", "--max-tokens", "4294967296"}, "InvalidArguments"},
        {{"--input-json", "env.json", "--temperature", "nan"}, "InvalidArguments"},
        {{"--input-json", "env.json", "--bogus", "1"}, "InvalidArguments"},
        {{"--input-json"}, "InvalidArguments"},
        {{"--input-json", "env.json", "--llm-provider", "foo"}, "InvalidProvider"},
        // Files refused before anything is applied: a mistyped path must not become a file.
        {{"--input-json", "absent.json"}, "FileNotFound"},
        {{"--input-json", "env.json", "--expected-coverage-json", "absent.json"}, "FileNotFound"},
        {{"--expected-coverage-json", "absent.json", "--api-key", "k"}, "FileNotFound"},
    };
    for (const auto& c : cases) {
        const Outcome o = tool(c.args);
        test_support::expectToolFailure(o, c.error);
        EXPECT_FALSE(fs::exists(db_path)) << c.error;
    }
    // The ids are required as well.
    const Outcome no_ids = test_support::runDocumentTool(
        {"document-business-extract", "--db", db_path, "--input-json", dir.file("env.json")});
    // This call leaves out the workspace, collection and ontology ids that `tool` adds. It does
    // not set the working directory either, hence the full path to env.json.
    test_support::expectToolFailure(no_ids, "InvalidArguments");
    EXPECT_FALSE(fs::exists(db_path));
}

TEST_F(BusinessExtractCli, FileLimitsAndTheLiveRoad) {
    {
        // 64 MiB and one byte, sparse.
        std::ofstream big(dir.file("big.json"), std::ios::binary);
        // Offsets count from zero, so a byte written at 67108864 makes the file 67108865 bytes
        // long, the smallest size above the limit. The block closes the stream, so the file is
        // complete before the tool reads it.
        big.seekp(67108864);
        big.put('}');
    }
    test_support::expectToolFailure(tool({"--input-json", "big.json"}), "StreamTooLong");
    test_support::expectToolFailure(tool({"--input-json", "absent.json"}), "FileNotFound");
    // The live road reads its contract, at most 16 MiB, before any model is asked.
    {
        std::ofstream big(dir.file("big_contract.json"), std::ios::binary);
        // The same step for 16 MiB: 16 * 1024 * 1024 = 16777216, plus the one byte.
        big.seekp(16777216);
        big.put('}');
    }
    test_support::expectToolFailure(tool({"--expected-coverage-json", "big_contract.json"}),
                                    "StreamTooLong");
    test_support::expectToolFailure(tool({"--expected-coverage-json", "absent.json"}),
                                    "FileNotFound");
}

TEST_F(BusinessExtractCli, KilledApplyLeavesNoRows) {
    // A hundred thousand entities keep the apply running long enough to be caught, and give it
    // more changed pages than SQLite holds in memory.
    std::string json = R"({"entities_raw":[)";
    for (int i = 0; i < 100000; ++i) {
        json += (i > 0 ? "," : "") + std::string(R"({"external_id":"u)") + std::to_string(i) +
                R"(","entity_type":"unit","name":"U)" + std::to_string(i) + "\"}";
    }
    json += "]}";
    test_support::writeFile(dir.file("env.json"), json);
    // Started as a Process rather than through `tool`, because the test has to watch and kill it
    // while it is running.
    test_support::Process p(
        {{QUELLFIN_DOCUMENT_BIN, "document-business-extract", "--db", db_path, "--workspace-id",
          "acme-corp", "--collection-id", "c1", "--ontology-id", "acme-corp::syndic",
          "--input-json", "env.json"},
         test_support::inheritedEnvironment({"LC_", "OPENAI", "OPENROUTER", "ANTHROPIC", "LLM_"}),
         dir.path().string(),
         {},
         {}});
    // The one kill point: the apply has spilled uncommitted pages into the database file, so the
    // file itself holds a half-written transaction that only the journal can undo.
    const std::string journal = db_path + "-journal";
    const auto original_size = fs::file_size(db_path);
    // Both signs are needed: the journal shows an open transaction, and growth of more than 1 <<
    // 18 = 262144 bytes shows that its pages have reached the file. The loop also ends if the
    // process does, so a quick apply cannot hang the test.
    while (p.running() &&
           !(fs::exists(journal) && fs::file_size(db_path) > original_size + (1U << 18))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Without this check an apply that had already finished would be "killed" to no effect, and
    // the checks below would say nothing about recovery.
    ASSERT_TRUE(p.running()) << "the apply ended before it could be killed";
    p.kill();
    const Database db = Database::open(db_path);
    // SQLite plays a left-over journal back when the database is next read, so this query sees the
    // restored file. The fixture starts without entities, hence the 0 below.
    EXPECT_EQ(test_support::text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entities_raw"), 0);
}

} // namespace
} // namespace business_extract_cli_test
