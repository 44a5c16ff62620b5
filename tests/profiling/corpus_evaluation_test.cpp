// The offline corpus evaluation: path joining and the committed corpus, every case of which must
// meet its expectations. The "corpus-eval" command runs in
// tests/tool/tool_cmd_search_eval_test.cpp.
#include "profiling/corpus_evaluation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corpus_evaluation_test {
namespace {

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
        EXPECT_GT(r.chunk_total, 0U) << name;
        EXPECT_EQ(r.chunk_matched, r.chunk_total) << name;
        EXPECT_EQ(r.overall_score, 1.0) << name;
    }
}

} // namespace
} // namespace corpus_evaluation_test
