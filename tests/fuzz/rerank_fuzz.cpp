// libFuzzer target for the search rerank: the reply reader, the applying of its scores and the
// prompt. The input is split at its first two NUL bytes into a query, a document text and a
// reply; the first byte also sets how many bytes of the document the prompt shows.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target rerank_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/rerank_fuzz -max_total_time=120 corpus
//
// It checks that the reader fails only with the system's own error, that applied scores lie in
// 0..1 and the reorder keeps the rerank order, and that every candidate line of the prompt is one
// JSON object on its own line, whatever bytes the query and the document hold.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "contextual_search/contextual_search.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

const facet_sqlite::Database& database() {
    static const facet_sqlite::Database db = [] {
        facet_sqlite::Database opened = facet_sqlite::Database::openInMemory();
        opened.applyStandaloneSchema();
        return opened;
    }();
    return db;
}

std::string_view nextPart(std::string_view& rest) {
    const std::size_t cut = rest.find('\0');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t max_doc_chars = 1 + data[0] % 32;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view query = nextPart(rest);
    const std::string_view document = nextPart(rest);
    const std::string_view reply = rest;

    std::vector<tool::ContextualSearchMatch> candidates = {
        {1, 2.0, 0.5, 1.25, std::nullopt},
        {2, 1.0, 0.0, 0.5, std::nullopt},
        {3, 0.0, 0.25, 0.125, std::nullopt},
    };

    try {
        const tool::RerankResponse parsed = tool::parseRerankResponse(reply);
        const std::size_t applied = tool::applyRerankScores(candidates, parsed.scores);
        if (applied > parsed.scores.size()) {
            std::abort();
        }
        tool::sortContextualMatchesByRerank(candidates);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const double r = candidates[i].rerank_score.value_or(0.0);
            if (r < 0.0 || r > 1.0) {
                std::abort();
            }
            if (i > 0 && candidates[i - 1].rerank_score.value_or(0.0) < r) {
                std::abort();
            }
        }
    } catch (const Failure&) {
        // A malformed reply fails with the reader's error; that is the expected outcome.
    }

    const facet_sqlite::Database& db = database();
    db.exec("DELETE FROM search_documents");
    facet_sqlite::Statement insert(
        db, "INSERT INTO search_documents(table_id, doc_id, content) VALUES (1, ?1, ?2)");
    insert.bindInt64(1, 2).bindText(2, document);
    insert.stepDone();
    const std::string prompt = tool::buildRerankPrompt(db, 1, query, candidates, max_doc_chars);

    std::vector<std::string_view> lines;
    std::string_view text = prompt;
    for (std::size_t cut = text.find('\n'); cut != std::string_view::npos; cut = text.find('\n')) {
        lines.push_back(text.substr(0, cut));
        text.remove_prefix(cut + 1);
    }
    lines.push_back(text);
    // Query line, heading, the one candidate whose document exists, the reply format.
    if (lines.size() != 4 || !lines[0].starts_with("Query: ") ||
        lines[1] != "Candidates JSON lines:" || lines[3] != tool::kRerankPromptTail) {
        std::abort();
    }
    static_cast<void>(json_reader::parse(lines[0].substr(7)));
    const json_reader::Value line = json_reader::parse(lines[2]);
    if (line.kind != json_reader::Kind::object || line.members.size() != 5) {
        std::abort();
    }
    const json_reader::Value* content = line.find("content");
    if (content == nullptr || json_reader::asText(*content).size() > max_doc_chars) {
        std::abort();
    }
    return 0;
}
