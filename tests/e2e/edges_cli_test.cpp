// End-to-end tests of odd but real input at the edges of both programs: database paths, output
// files, file paths in requests and options, API keys echoed by a provider, converter command
// templates, and a handful of numbers, texts and documents. The real quellfin-document runs in a
// temporary working directory with every LLM variable scrubbed; the backend listens on loopback.
// One table per area; each row is one case a user met.
#include "support/acme_fixture.hpp"
#include "support/backend_process.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::Outcome;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kFixtures = QUELLFIN_FIXTURES_DIR;

class EdgesCli : public ::testing::Test {
  protected:
    Outcome run(const std::string& binary, std::vector<std::string> args,
                const std::vector<std::string>& env = {}) const {
        args.insert(args.begin(), binary);
        return test_support::run(
            {args,
             test_support::inheritedEnvironment({"LC_", "OPENAI", "OPENROUTER", "ANTHROPIC",
                                                 "GEMINI", "QUELLFIN_", "LOOMCORE_SQLITE"},
                                                env),
             dir.path().string(),
             {},
             {}});
    }
    Outcome tool(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
        return run(QUELLFIN_DOCUMENT_BIN, std::move(args), env);
    }
    Outcome backend(std::vector<std::string> args) const {
        return run(QUELLFIN_BACKEND_BIN, std::move(args));
    }
    bool exists(const std::string& name) const {
        return fs::exists(fs::symlink_status(dir.file(name)));
    }
    std::string file(const std::string& name) const { return readFile(dir.file(name)); }

    TempDir dir;
};

// A failure as the programs report it: status 1 and "error: <name>" ending standard error.
void expectFailure(const Outcome& o, std::string_view name, const std::string& label) {
    EXPECT_EQ(o.status, 1) << label << "\n" << o.err;
    EXPECT_TRUE(o.err.ends_with("error: " + std::string(name) + "\n")) << label << "\n" << o.err;
}

// ---------------------------------------------------------------------------------------------
// Database paths: always a file path, never empty, never an in-memory database

TEST_F(EdgesCli, DatabasePathsAreFilePaths) {
    fs::copy_file(kFixtures + "/linkml/shop.yaml", dir.file("shop.yaml"));
    const std::string memory_uri = "file:x.db?mode=memory";
    const struct {
        std::string label;
        bool backend;
        std::vector<std::string> args;
        std::string error; // empty: success
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"empty path of a command that stores",
         false,
         {"seed-demo", "--db", ""},
         "InvalidArguments",
         {},
         {}},
        {":memory: for a command that stores",
         false,
         {"seed-demo", "--db", ":memory:"},
         "InvalidArguments",
         {},
         {":memory:"}},
        {"refused before anything runs",
         false,
         {"ontology-compile-linkml", "--workspace-id", "w", "--ontology-id", "w::shop", "--input",
          "shop.yaml", "--output", "b.json", "--db", ""},
         "InvalidArguments",
         {},
         {"b.json"}},
        {"a relative name starting with file: is that file",
         false,
         {"seed-demo", "--db", memory_uri},
         "",
         {memory_uri},
         {"x.db"}},
        {"no URI turns a missing file into a database",
         false,
         {"traverse", "--db", "file:t.db?mode=memory", "--start", "a"},
         "OpenFailed",
         {},
         {"file:t.db?mode=memory", "t.db"}},
        {"backend: empty path",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", ""},
         "InvalidArguments",
         {},
         {}},
        {"backend: :memory:",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", ":memory:"},
         "InvalidArguments",
         {},
         {":memory:"}},
        {"backend: a file whose name starts with file:",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "file:b.db?mode=memory"},
         "",
         {"file:b.db?mode=memory"},
         {"b.db"}},
    };
    for (const auto& c : cases) {
        const Outcome o = c.backend ? backend(c.args) : tool(c.args);
        if (c.error.empty()) {
            EXPECT_EQ(o.status, 0) << c.label << "\n" << o.err;
        } else {
            expectFailure(o, c.error, c.label);
        }
        for (const std::string& name : c.present) {
            EXPECT_TRUE(exists(name)) << c.label << ": " << name;
        }
        for (const std::string& name : c.absent) {
            EXPECT_FALSE(exists(name)) << c.label << ": " << name;
        }
    }
    // What the file: database holds is really on disk: a second process reads it back.
    const Outcome seeded = tool({"seed-demo", "--db", memory_uri});
    EXPECT_EQ(seeded.out, "{\"seeded\":false,\"skipped\":true}\n") << seeded.err;
}

// ---------------------------------------------------------------------------------------------
// Output files: regular files replaced through a rename, links followed, devices and FIFOs written
// in place

TEST_F(EdgesCli, OutputGoesWhereThePathLeads) {
    ASSERT_EQ(tool({"seed-demo", "--db", "s.db"}).status, 0);
    // The bundle as standard output shows it, less the line feed only standard output gets.
    std::string bundle = tool({"backup-export", "--db", "s.db", "--workspace-id", "default"}).out;
    ASSERT_TRUE(bundle.ends_with("}\n"));
    bundle.pop_back();
    ASSERT_TRUE(bundle.starts_with("{"));
    const auto isLink = [&](const std::string& name) {
        return fs::is_symlink(fs::symlink_status(dir.file(name)));
    };
    const auto isCharDevice = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    };
    int fifo_reader = -1;
    const struct {
        std::string label;
        std::function<std::string()> prepare; // returns the --output value
        std::string error;                    // empty: success
        std::function<void(const Outcome&)> check;
    } cases[] = {
        {"a FIFO is written, not replaced",
         [&] {
             EXPECT_EQ(::mkfifo(dir.file("out.fifo").c_str(), 0600), 0);
             // Open for reading first, so that the writer's open does not wait for a reader.
             fifo_reader = ::open(dir.file("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
             return dir.file("out.fifo");
         },
         "",
         [&](const Outcome&) {
             std::string got(8192, '\0');
             const ssize_t n = ::read(fifo_reader, got.data(), got.size());
             ::close(fifo_reader);
             got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
             EXPECT_TRUE(got == bundle) << got.size() << " bytes";
             struct stat st {};
             EXPECT_TRUE(::lstat(dir.file("out.fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
         }},
        {"a link to /dev/null stays a link and the device stays a device",
         [&] {
             fs::create_symlink("/dev/null", dir.file("null.json"));
             return std::string("null.json");
         },
         "",
         [&](const Outcome&) {
             EXPECT_TRUE(isLink("null.json"));
             EXPECT_TRUE(isCharDevice("/dev/null"));
         }},
        {"a device that refuses the bytes fails the command",
         [&] {
             fs::create_symlink("/dev/full", dir.file("full.json"));
             return std::string("full.json");
         },
         "WriteFailed",
         [&](const Outcome&) {
             EXPECT_TRUE(isLink("full.json"));
             EXPECT_TRUE(isCharDevice("/dev/full"));
         }},
        {"standard output by its /proc name", [] { return std::string("/proc/self/fd/1"); }, "",
         [&](const Outcome& o) { EXPECT_TRUE(o.out == bundle) << o.out.size() << " bytes"; }},
        {"a link to a regular file replaces the file and keeps the link",
         [&] {
             fs::create_directory(dir.file("real"));
             writeFile(dir.file("real/b.json"), "old");
             fs::create_symlink("real/b.json", dir.file("link.json"));
             return std::string("link.json");
         },
         "",
         [&](const Outcome&) {
             EXPECT_TRUE(isLink("link.json"));
             EXPECT_TRUE(file("real/b.json") == bundle);
         }},
        {"a dangling link gets its target created",
         [&] {
             fs::create_symlink("real/new.json", dir.file("dangling.json"));
             return std::string("dangling.json");
         },
         "",
         [&](const Outcome&) {
             EXPECT_TRUE(isLink("dangling.json"));
             EXPECT_TRUE(file("real/new.json") == bundle);
         }},
        {"a directory is refused", [&] { return std::string("real"); }, "IsDir",
         [](const Outcome&) {}},
    };
    for (const auto& c : cases) {
        const std::string output = c.prepare();
        const Outcome o = tool(
            {"backup-export", "--db", "s.db", "--workspace-id", "default", "--output", output});
        if (c.error.empty()) {
            EXPECT_EQ(o.status, 0) << c.label << "\n" << o.err;
        } else {
            expectFailure(o, c.error, c.label);
        }
        SCOPED_TRACE(c.label);
        c.check(o);
    }
    // Every --output goes through the same writer: the LinkML bundle to a linked /dev/null.
    fs::copy_file(kFixtures + "/linkml/shop.yaml", dir.file("shop.yaml"));
    const Outcome linkml = tool({"ontology-compile-linkml", "--workspace-id", "w", "--ontology-id",
                                 "w::shop", "--input", "shop.yaml", "--output", "null.json"});
    EXPECT_EQ(linkml.status, 0) << linkml.err;
    EXPECT_TRUE(isLink("null.json"));
}

// ---------------------------------------------------------------------------------------------
// File paths in requests and options

TEST_F(EdgesCli, FilePathsInRequestsAndOptions) {
    fs::create_directory(dir.file("schemas"));
    writeFile(dir.file("a.nt"), "<http://ex.org/s> <http://ex.org/p> <http://ex.org/o> .\n");
    writeFile(dir.file("a.yaml"), "id: https://ex.org/a\nname: a\nclasses:\n  Thing: {}\n");
    backend_process::Backend server(dir.file("q.sqlite"), dir.file("backend.log"));
    test_support::HttpClient client(server.port(), 60s);
    const auto body = [](const std::string& path) {
        return json({{"workspace_id", "w"}, {"ontology_id", "w::o"}, {"input_path", path}}).dump();
    };
    // The path of a real file, then a NUL, then the rest of the text.
    const std::string with_nul = dir.file("a.nt") + std::string(1, '\0') + "/../etc/passwd";
    const std::string with_nul_yaml = dir.file("a.yaml") + std::string(1, '\0') + "x";
    const std::string bad_request_invalid_arguments =
        R"({"ok":false,"error":{"code":"bad_request","message":"InvalidArguments"})";
    const struct {
        std::string label;
        std::string route;
        std::string body;
        int status;
        std::string reply_start;
    } requests[] = {
        {"import: a NUL in the path", "ontology/import", body(with_nul), 400,
         bad_request_invalid_arguments},
        {"compile: a NUL in the path", "ontology/compile-linkml", body(with_nul_yaml), 400,
         bad_request_invalid_arguments},
        {"import: a directory", "ontology/import", body(dir.file("schemas")), 500,
         R"({"error":"IsDir"})"},
        {"compile: a directory", "ontology/compile-linkml", body(dir.file("schemas")), 500,
         R"({"error":"IsDir"})"},
    };
    for (const auto& r : requests) {
        const test_support::HttpReply reply = client.post("/api/loomcore/" + r.route, r.body);
        EXPECT_EQ(reply.status, r.status) << r.label << ": " << reply.body;
        EXPECT_TRUE(reply.body.starts_with(r.reply_start)) << r.label << ": " << reply.body;
    }
    EXPECT_EQ(
        test_support::sqliteShell(dir.file("q.sqlite"),
                                  "SELECT count(*) FROM ontologies WHERE ontology_id = 'w::o'"),
        "0");

    const struct {
        std::string label;
        bool backend;
        std::vector<std::string> args;
        std::string error;
    } commands[] = {
        {"ontology-compile-linkml on a directory",
         false,
         {"ontology-compile-linkml", "--workspace-id", "w", "--ontology-id", "w::o", "--input",
          "/etc"},
         "IsDir"},
        {"ontology-import on a directory",
         false,
         {"ontology-import", "--db", "t.db", "--workspace-id", "w", "--ontology-id", "w::o",
          "--input", "/etc"},
         "IsDir"},
        {"a database directory that cannot be made",
         true,
         {"--addr", "127.0.0.1:0", "--init-only", "--db", "/proc/nonexist/x.sqlite"},
         "FileNotFound"},
    };
    for (const auto& c : commands) {
        expectFailure(c.backend ? backend(c.args) : tool(c.args), c.error, c.label);
    }
}

// ---------------------------------------------------------------------------------------------
// API keys: redacted however short and however a JSON body spells them

TEST_F(EdgesCli, EchoedKeysNeverReachTheDiagnostics) {
    const struct {
        std::string label;
        std::string key;
        std::string echoed; // the key as the provider's error body writes it
        std::string secret; // a part of the key that must appear nowhere
    } cases[] = {
        {"a 7-byte key", "Zq7-k9x", "Zq7-k9x", "Zq7-k9x"},
        {"a slash escaped", "sk/Zq7w9x3v", R"(sk\/Zq7w9x3v)", "Zq7w9x3v"},
        {"\\u escapes", "Zq7w9x3v-41", R"(\u005Aq7w9x3v\u002d41)", "q7w9x3v"},
    };
    for (const auto& c : cases) {
        fake_llm::FakeProvider fake(
            {fake_llm::reply(401, R"({"error":{"message":"bad key )" + c.echoed + R"("}})")});
        const Outcome o =
            tool({"document-profile", "--content", "hello", "--llm-provider", "openai",
                  "--base-url", fake.baseUrl(), "--model", "m", "--api-key", c.key});
        expectFailure(o, "HttpRequestFailed", c.label);
        EXPECT_NE(o.err.find("LLM HTTP request failed: status=401"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("LLM_HTTP_FAILURE_JSON="), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find(c.secret), std::string::npos) << c.label << "\n" << o.err;
        EXPECT_EQ(o.err.find(c.echoed), std::string::npos) << c.label << "\n" << o.err;
        EXPECT_NE(o.err.find("bad key [redacted]"), std::string::npos) << c.label << "\n" << o.err;
    }
}

// ---------------------------------------------------------------------------------------------
// Converter command templates: a file name reaches the command as data, wherever it stands

TEST_F(EdgesCli, TemplatePlaceholdersCarryTheFileNameAsData) {
    // The real binary with the templates users wrote; the shell table of the normalisation rules
    // runs every hostile name through every quoting context.
    const std::vector<std::string> hostile = {"plain.pdf",          "a b.pdf",
                                              "it's.pdf",           "say \"hi\".pdf",
                                              "x;touch pwned;.pdf", "$(touch pwned2).pdf",
                                              "`touch pwned3`.pdf", "back\\slash.pdf",
                                              "-lead.pdf",          "a*?.pdf",
                                              "{input}.pdf"};
    const std::vector<std::string> plain = {"plain.pdf", "a b.pdf", "sub dir/a  b.pdf"};
    fs::create_directory(dir.file("sub dir"));
    // The name as the template receives it: a relative name that begins with "-" comes as "./-".
    const auto arg = [](const std::string& name) {
        return name.starts_with("-") ? "./" + name : name;
    };
    const auto pdf_bytes = [&](const std::string& name) { return file(name); };
    const auto pdf_text = [](const std::string&) {
        return std::string(
            "Quarterly report of the harbour office\nShips counted in March: 412\n\n\f");
    };
    const auto printed = [&](const std::string& name) { return arg(name) + "|"; };
    const struct {
        std::string label;
        std::string command;
        const std::vector<std::string>& names;
        std::function<std::string(const std::string&)> want;
    } templates[] = {
        {"bare", "cat {input} > {output_text}", hostile, pdf_bytes},
        {"in double quotes", "cat \"{input}\" > \"{output_text}\"", hostile, pdf_bytes},
        {"in single quotes", "cat '{input}' > '{output_text}'", hostile, pdf_bytes},
        {"bare in $(...) in double quotes", "pdftotext \"$(realpath {input})\" \"{output_text}\"",
         hostile, pdf_text},
        {"bare in $(...) in printf's double quotes",
         "printf \"%s|\" \"$(printf %s {input})\" > {output_text}", hostile, printed},
        {"bare in backquotes in double quotes",
         "printf \"%s|\" \"`printf %s {input}`\" > {output_text}", hostile, printed},
        {"in double quotes in $(...) in double quotes",
         "pdftotext \"$(realpath \"{input}\")\" \"{output_text}\"", plain, pdf_text},
        {"in double quotes in two substitutions",
         "cd \"$(dirname \"{input}\")\" && pdftotext \"$(basename \"{input}\")\" \"{output_text}\"",
         plain, pdf_text},
    };
    int run_number = 0;
    for (const auto& t : templates) {
        for (const std::string& name : t.names) {
            const std::string label = t.label + ": " + name;
            // An absolute output directory, so that a template may change directory.
            const std::string out = dir.file("out " + std::to_string(run_number++));
            if (!exists(name)) {
                fs::copy_file(kFixtures + "/documents/text.pdf", dir.file(name));
            }
            const Outcome o = tool({"document-normalize", "--input", name, "--output-dir", out,
                                    "--pdf-backend", "deepseek", "--deepseek-command", t.command});
            EXPECT_EQ(o.status, 0) << label << "\n" << o.err;
            EXPECT_EQ(readFile(out + "/deepseek-output.md"), t.want(name)) << label;
            for (const std::string marker : {"pwned", "pwned2", "pwned3"}) {
                EXPECT_FALSE(exists(marker)) << label;
                EXPECT_FALSE(fs::exists(out + "/" + marker)) << label;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Numbers, texts and documents

TEST_F(EdgesCli, NumbersTextsAndDocuments) {
    writeFile(dir.file("bad.csv"), "\xff"
                                   "a,b\n1,2\n");
    writeFile(dir.file("p.json"), R"({"document_kind":"technical","recommended_splitter":)"
                                  R"("technical_structure","structure_markers":["heading"],)"
                                  R"("confidence":0.75})");
    test_support::buildAcmeFixture(dir.file("acme.db"));
    writeFile(dir.file("cov.json"), R"({"counts":{"buildings":1}})");
    fake_llm::FakeProvider fake;
    const std::string model_answer =
        R"({"entities_raw":[{"external_id":"b1","entity_type":"building","name":"B1",)"
        R"("confidence":0.50,"metadata_json":{"a":1E2,"b":1.0,"c":1e300,"d":-0.0,"e":7}}]})";
    fake.setHandler([&](const fake_llm::Request&) {
        return fake_llm::reply(
            200,
            json({{"choices", {{{"message", {{"role", "assistant"}, {"content", model_answer}}}}}}})
                .dump(),
            {{"content-type", "application/json"}});
    });
    const std::string euro = "\xe2\x82\xac";
    const struct {
        std::string label;
        std::vector<std::string> args;
        std::string error; // empty: success
        std::function<void(const Outcome&)> check;
    } cases[] = {
        {"a profile of a header that is not UTF-8 is JSON",
         {"structured-import-profile", "--input", "bad.csv", "--output", "profile.json"},
         "",
         [&](const Outcome&) {
             EXPECT_EQ(file("profile.json"),
                       R"({"path":"bad.csv","row_count":1,"columns":[{"name":[255,97],)"
                       R"("non_empty":1},{"name":"b","non_empty":1}]})");
         }},
        {"--max-ratio below the smallest double reads as 0",
         {"structured-import-audit-orphans", "--db", "o.db", "--workspace-id", "w1", "--max-ratio",
          "1e-400"},
         "",
         [](const Outcome& o) {
             EXPECT_EQ(o.out, R"({"orphan_entities":0,"tagged_entities":0,"orphan_ratio":0,)"
                              R"("within_threshold":true,"max_ratio":0})"
                              "\n");
         }},
        {"--max-ratio too large for a double",
         {"structured-import-audit-orphans", "--db", "o.db", "--workspace-id", "w1", "--max-ratio",
          "1e400"},
         "ValueOutOfRange",
         [](const Outcome&) {}},
        {"--max-ratio inf",
         {"structured-import-audit-orphans", "--db", "o.db", "--workspace-id", "w1", "--max-ratio",
          "inf"},
         "InvalidArguments",
         [](const Outcome&) {}},
        {"the middle piece is cut from the unsnapped start",
         {"document-profile", "--content", euro + euro + euro + euro, "--sample-chars", "6",
          "--dry-run"},
         "",
         [&](const Outcome& o) {
             EXPECT_NE(o.out.find("[MIDDLE]\\n" + euro + "\\n\\n[END]\\n" + euro),
                       std::string::npos)
                 << o.out;
         }},
        {"a single-batch envelope writes reals plainly",
         {"document-business-extract", "--db", "acme.db", "--workspace-id", "acme-corp",
          "--collection-id", "c1", "--ontology-id", "acme-corp::syndic", "--expected-coverage-json",
          "cov.json", "--llm-provider", "openai", "--base-url", fake.baseUrl(), "--model", "m",
          "--api-key", "sk-numbers-key-0123456789"},
         "",
         [](const Outcome& o) {
             EXPECT_NE(o.out.find(R"("confidence":0.5,"metadata_json":{"a":100,"b":1,"c":1)" +
                                  std::string(300, '0') + R"(,"d":-0,"e":7})"),
                       std::string::npos)
                 << o.out;
         }},
        {"an enqueued doc id above 2^63 - 1",
         {"document-profile-enqueue", "--db", "queue.db", "--content-file", "bad.csv",
          "--workspace-id", "w", "--collection-id", "c", "--doc-id", "18446744073709551615"},
         "ValueOutOfRange",
         [&](const Outcome&) { EXPECT_FALSE(exists("queue.db")); }},
        // Last: from here on ".env" is a directory that no command can read.
        {"a mock profile needs no .env",
         {"document-profile", "--content", "hello", "--mock-profile-json", "p.json"},
         "",
         [&](const Outcome& o) { EXPECT_EQ(o.out, file("p.json") + "\n"); }},
    };
    for (const auto& c : cases) {
        if (c.label == "a mock profile needs no .env") {
            fs::create_directory(dir.file(".env"));
        }
        const Outcome o = tool(c.args);
        if (c.error.empty()) {
            EXPECT_EQ(o.status, 0) << c.label << "\n" << o.err;
        } else {
            expectFailure(o, c.error, c.label);
        }
        SCOPED_TRACE(c.label);
        c.check(o);
    }
}

} // namespace
