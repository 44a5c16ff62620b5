// The offline corpus evaluation of the chunking policy: fixture files in, one scored result per
// case out.
#include "profiling/corpus_evaluation.hpp"

#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "documents/chunker.hpp"
#include "documents/chunking_policy.hpp"
#include "documents/corpus_profile.hpp"
#include "documents/document_normalize.hpp"
#include "documents/llm/llm_provider.hpp"
#include "profiling/profile.hpp"

namespace tool {

// Joins the parts without doubling a slash that is already there: "fixtures/", "legal_article" and
// "source.txt" give "fixtures/legal_article/source.txt". With an empty directory the result is the
// relative path "legal_article/source.txt".
std::string fixturePath(std::string_view fixtures_dir, std::string_view case_name,
                        std::string_view file_name) {
    std::string path;
    for (const std::string_view part : {fixtures_dir, case_name, file_name}) {
        if (part.empty()) {
            continue;
        }
        // The emptiness test keeps back() off an empty string and keeps a leading slash from being
        // added to the first part.
        if (!path.empty() && path.back() != '/') {
            path += '/';
        }
        path += part;
    }
    return path;
}

std::vector<corpus_eval::ChunkExpectation> loadOptionalChunkExpectations(const std::string& path) {
    std::string text;
    try {
        // The expectations quote pieces of the case's document, so they are held to its limit.
        text = fd_io::readWholeFile(path, fd_io::kFileErrors,
                                    document_normalize::kMaxDocumentTextBytes);
    } catch (const Failure& failure) {
        // Chunk expectations are optional for a case, so a missing file counts as an empty list. A
        // file that is present but unreadable or over the limit still ends the evaluation instead
        // of passing as a case without expectations.
        if (failure.code() == Error::FileNotFound) {
            return {};
        }
        throw;
    }
    // Parsing stays outside the try block, so an error in the file's content goes straight to the
    // caller.
    return corpus_eval::parseChunkExpectations(text);
}

// Runs one case from files to scores: the expected profile is fed to the chunking policy, the
// resulting decision cuts the source, and the chunks are compared with the expected ones.
// source.txt and expected_profile.json are required, so a missing one raises, while
// expected_chunks.json may be absent.
CorpusEvalCaseResult evalCorpusCase(std::string_view fixtures_dir, std::string_view case_name) {
    const std::string source =
        fd_io::readWholeFile(fixturePath(fixtures_dir, case_name, "source.txt"), fd_io::kFileErrors,
                             document_normalize::kMaxDocumentTextBytes);
    // The expected profile stands where the model's reply would, so it has the reply's limit.
    const corpus_profile::DocumentProfile profile = corpus_profile::parseJson(
        fd_io::readWholeFile(fixturePath(fixtures_dir, case_name, "expected_profile.json"),
                             fd_io::kFileErrors, llm_provider::kMaxResponseBytes));
    const chunking_policy::ChunkingDecision decision = chunking_policy::decide(profile);
    const std::vector<chunker::Chunk> chunks = chunkByDecision(source, decision);
    const std::vector<corpus_eval::ChunkExpectation> expectations =
        loadOptionalChunkExpectations(fixturePath(fixtures_dir, case_name, "expected_chunks.json"));

    // The profile the case is chunked with is its expected profile, so the profile part always
    // matches; it is still computed, so a change of the comparison shows here.
    const corpus_eval::EvalSummary summary =
        corpus_eval::summarize(profile, profile, chunks, expectations);
    CorpusEvalCaseResult result;
    result.case_name = std::string(case_name);
    // The splitter is stored as a view of the name that corpus_profile::name returns, whereas the
    // case name is copied into the result.
    result.splitter = corpus_profile::name(decision.profile);
    result.chunk_count = chunks.size();
    result.profile_matched = summary.profile.matched;
    result.profile_total = summary.profile.total;
    // With nothing to compare the score is 0.0, which avoids dividing zero by zero; 3 matches out
    // of 4 give 0.75. The casts keep this from being an integer division.
    result.profile_score = summary.profile.total == 0
                               ? 0.0
                               : static_cast<double>(summary.profile.matched) /
                                     static_cast<double>(summary.profile.total);
    result.chunk_matched = summary.chunks.matched;
    result.chunk_total = summary.chunks.total;
    result.chunk_score = summary.chunks.ratio();
    result.overall_score = summary.overall();
    result.specialized_splitter = decision.requires_specialized_splitter;
    return result;
}

// Prints the case results in the order given, after their mean score. The mean weighs the cases
// equally, whatever their number of chunks or profile fields: overall scores of 1.0 and 0.5 give
// 0.75.
std::string corpusEvalJson(std::span<const CorpusEvalCaseResult> results) {
    double sum = 0.0;
    for (const CorpusEvalCaseResult& r : results) {
        sum += r.overall_score;
    }
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("case_count");
    w.integer(results.size());
    w.key("overall_score");
    // An empty result list prints 0.0, since 0.0 / 0 would be NaN, for which JSON has no number.
    w.floating(results.empty() ? 0.0 : sum / static_cast<double>(results.size()));
    w.key("cases");
    w.beginArray();
    for (const CorpusEvalCaseResult& r : results) {
        w.beginObject();
        w.key("case_name");
        w.string(r.case_name);
        w.key("splitter");
        w.string(r.splitter);
        w.key("specialized_splitter");
        w.boolean(r.specialized_splitter);
        w.key("chunk_count");
        w.integer(r.chunk_count);
        w.key("profile_matched");
        w.integer(r.profile_matched);
        w.key("profile_total");
        w.integer(r.profile_total);
        w.key("profile_score");
        w.floating(r.profile_score);
        w.key("chunk_matched");
        w.integer(r.chunk_matched);
        w.key("chunk_total");
        w.integer(r.chunk_total);
        w.key("chunk_score");
        w.floating(r.chunk_score);
        w.key("overall_score");
        w.floating(r.overall_score);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return out;
}

} // namespace tool
