// "corpus-eval" in-process on small fixture trees: the printed scores, cases without
// expectations, the option and file errors, path joining, and the committed corpus.
#include "base/errors.hpp"
#include "profiling/corpus_evaluation.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tool_corpus_eval_test {
namespace {

using test_support::errorOf;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::writeFile;

// A legal profile below leaves out "language" and is still accepted, while one with only
// "document_kind" is rejected with MissingField.
constexpr std::string_view kTechnicalProfile =
    R"({"document_kind":"technical","language":"en","structure_markers":["#"],)"
    R"("recommended_splitter":"technical_structure"})";

class CorpusEval : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(root + "/technical_doc/source.txt", "# A\ntext one\n## B\ntext two\n");
        writeFile(root + "/technical_doc/expected_profile.json", kTechnicalProfile);
        // In the raw strings "\n" stays a JSON escape for the parser to decode, whereas in
        // source.txt it is already a real newline. The entries cover a left-out strategy, a named
        // one and an explicit null. The second and last name different strategies for text of the
        // same section, and the score test counts on exactly one miss.
        writeFile(root + "/technical_doc/expected_chunks.json",
                  R"([{"contains":"text one"},{"contains":"## B","strategy":"structure_aware"},)"
                  R"({"contains":"# A\ntext one","strategy":null},)"
                  R"({"contains":"text two","strategy":"paragraph"}])");
    }

    std::string run(std::vector<std::string> args) {
        // The views point into the strings of args, which is taken by value and so outlives the
        // command call.
        std::vector<std::string_view> views(args.begin(), args.end());
        // Descriptor 1 is standard output, so despite the type's name this captures the printed
        // result. It must exist before the command runs.
        StderrCapture out(1);
        tool::runCorpusEvalCommand(views);
        return out.take();
    }
    // Returns the error the command ended with. An empty optional never equals an Error, so a
    // command that unexpectedly succeeds also fails the caller's comparison.
    std::optional<Error> failure(std::vector<std::string> args) {
        std::vector<std::string_view> views(args.begin(), args.end());
        StderrCapture out(1);
        const std::optional<Error> error = errorOf([&] { tool::runCorpusEvalCommand(views); });
        // A failing command must leave standard output empty, with no partial JSON.
        EXPECT_EQ(out.take(), "");
        return error;
    }

    // dir must stay declared before root, whose initializer uses it; members are initialized in
    // declaration order.
    TempDir dir;
    std::string root = dir.file("corpus");
};

// The overall score is the mean of both parts: 3 of 4 chunks give 0.75, 6 of 6 profile checks give
// 1, and (1 + 0.75) / 2 = 0.875.
TEST_F(CorpusEval, OneCaseWithThreeOfFourExpectationsMet) {
    EXPECT_EQ(run({"--fixtures", root, "--case", "technical_doc"}),
              R"({"case_count":1,"overall_score":0.875,"cases":[{"case_name":"technical_doc",)"
              R"("splitter":"technical_structure","specialized_splitter":false,"chunk_count":2,)"
              R"("profile_matched":6,"profile_total":6,"profile_score":1,"chunk_matched":3,)"
              R"("chunk_total":4,"chunk_score":0.75,"overall_score":0.875}]})"
              "\n");
    // The last "--fixtures" counts.
    EXPECT_EQ(run({"--fixtures", "/nowhere", "--case", "technical_doc", "--fixtures", root}),
              run({"--case", "technical_doc", "--fixtures", root}));
}

TEST_F(CorpusEval, WithoutExpectationsTheProfileAloneScores) {
    std::filesystem::remove(root + "/technical_doc/expected_chunks.json");
    const tool::CorpusEvalCaseResult r = tool::evalCorpusCase(root, "technical_doc");
    // With no expectations the chunk score is 0 but stays out of the mean, otherwise the overall
    // score would be 0.5 instead of 1.
    EXPECT_EQ(r.chunk_total, 0U);
    EXPECT_EQ(r.chunk_score, 0.0);
    EXPECT_EQ(r.overall_score, 1.0);
    EXPECT_NE(run({"--fixtures", root, "--case", "technical_doc"})
                  .find(R"("chunk_matched":0,"chunk_total":0,"chunk_score":0,"overall_score":1})"),
              std::string::npos);
}

TEST_F(CorpusEval, LegalProfilesGoToTheLegalChunker) {
    writeFile(root + "/legal_article/source.txt",
              "Intro.\nArticle 1\nFirst.\nArticle 2\nSecond.\n");
    writeFile(root + "/legal_article/expected_profile.json",
              R"({"document_kind":"legal_text","structure_markers":["Article"],)"
              R"("recommended_splitter":"legal_article"})");
    writeFile(root + "/legal_article/expected_chunks.json",
              R"([{"contains":"Article 2\nSecond.","strategy":"legal_article"}])");
    const tool::CorpusEvalCaseResult r = tool::evalCorpusCase(root, "legal_article");
    EXPECT_EQ(r.splitter, "legal_article");
    EXPECT_TRUE(r.specialized_splitter);
    EXPECT_EQ(r.chunk_count, 3U);
    EXPECT_EQ(r.chunk_matched, 1U);
}

TEST_F(CorpusEval, OptionAndFileErrors) {
    // An unknown case name is an argument error even though the root exists; a known name under a
    // missing root is a file error.
    EXPECT_EQ(failure({"--fixtures", root, "--case", "nope"}), Error::InvalidArguments);
    EXPECT_EQ(failure({"--fixtures", root, "--case"}), Error::InvalidArguments);
    EXPECT_EQ(failure({"--fixture", root}), Error::InvalidArguments);
    // Every case is needed without "--case"; the first missing one stops the command.
    EXPECT_EQ(failure({"--fixtures", root}), Error::FileNotFound);
    EXPECT_EQ(failure({"--fixtures", dir.file("missing"), "--case", "technical_doc"}),
              Error::FileNotFound);

    struct Broken {
        std::string file;
        std::string content;
        Error error;
    };
    for (const Broken& b : std::vector<Broken>{
             {"expected_chunks.json", R"([{"strategy":"paragraph"}])", Error::MissingField},
             {"expected_chunks.json", "[", Error::UnexpectedEndOfInput},
             {"expected_profile.json", R"({"document_kind":"technical"})", Error::MissingField},
             {"expected_profile.json", "not json", Error::SyntaxError}}) {
        // A fresh tree for each row keeps one row's broken file from affecting the next.
        TempDir other;
        const std::string base = other.file("c");
        writeFile(base + "/technical_doc/source.txt", "text");
        writeFile(base + "/technical_doc/expected_profile.json", kTechnicalProfile);
        // Written last so that a profile row replaces the valid profile. Those rows have no
        // expected_chunks.json, which is allowed, so only the broken file can cause the error.
        writeFile(base + "/technical_doc/" + b.file, b.content);
        EXPECT_EQ(failure({"--fixtures", base, "--case", "technical_doc"}), b.error) << b.content;
    }
    // An expectations path that exists but cannot be read as a file is not "no expectations".
    std::filesystem::remove(root + "/technical_doc/expected_chunks.json");
    // The file had to be removed first, as a directory cannot be created over it.
    std::filesystem::create_directory(root + "/technical_doc/expected_chunks.json");
    EXPECT_EQ(failure({"--fixtures", root, "--case", "technical_doc"}), Error::IsDir);
}

// Empty parts add no slash, so "r", "" and "b" give "r/b", and an empty root keeps the path
// relative. A root already ending in a slash gets no second one, and "/" stays absolute.
TEST(CorpusEvalPaths, JoinedWithOneSlash) {
    struct Case {
        std::string_view root, name, file, expected;
    };
    for (const Case& c : {Case{"fixtures/corpus_eval", "legal_article", "source.txt",
                               "fixtures/corpus_eval/legal_article/source.txt"},
                          Case{"/tmp/x/", "a", "b", "/tmp/x/a/b"}, Case{"", "a", "b", "a/b"},
                          Case{"r", "", "b", "r/b"}, Case{"/", "a", "b", "/a/b"}}) {
        EXPECT_EQ(tool::fixturePath(c.root, c.name, c.file), c.expected);
    }
}

TEST(CorpusEvalCommitted, EveryCaseMeetsItsExpectations) {
    const std::string root = std::string(QUELLFIN_SOURCE_DIR) + "/fixtures/corpus_eval";
    for (const std::string_view name : tool::kCorpusEvalCases) {
        const tool::CorpusEvalCaseResult r = tool::evalCorpusCase(root, name);
        // Without this check a case lacking expectations would pass unnoticed: 0 matched equals 0
        // total, and the overall score would come from the profile alone.
        EXPECT_GT(r.chunk_total, 0U) << name;
        EXPECT_EQ(r.chunk_matched, r.chunk_total) << name;
        EXPECT_EQ(r.overall_score, 1.0) << name;
    }
}

} // namespace
} // namespace tool_corpus_eval_test
