// The profiling building blocks: the job and sidecar readers, file listing, the bounded document
// context and synthetic ids, and contextual retrieval against the fake provider on loopback
// (context requests, embedding batches, the rows a contextual document leaves and what a failure
// leaves). The "--include-ext" filter of the commands runs in tests/tool/tool_cmd_profile_test.cpp.
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/corpus_profile.hpp"
#include "profiling/profile.hpp"
#include "search/search_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace profile_test {
namespace {

namespace fs = std::filesystem;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;
using test_support::TempDir;
using test_support::text;

// ---------------------------------------------------------------------------------------------
// Jobs and sidecars

TEST(ProfileJob, WritesAllSevenMembersAndReadsThemBack) {
    // Left unset, the optional members are printed as null instead of being dropped, and
    // sample_chars and language show the struct's own defaults.
    tool::DocumentProfileJob job;
    job.content_path = "d/b.md";
    job.source_ref = "d/b.md";
    EXPECT_EQ(tool::documentProfileJobJson(job),
              R"({"content_path":"d/b.md","source_ref":"d/b.md","sample_chars":12000,)"
              R"("workspace_id":null,"collection_id":null,"doc_id":null,"language":"english"})");
    job.workspace_id = "w";
    job.collection_id = "c";
    // The largest value of 64 bits. It must travel as plain digits: a reader that went through a
    // double, which keeps 53 significant bits, would hand back another number.
    job.doc_id = 18446744073709551615ULL;
    job.language = "fr";
    job.sample_chars = 7;
    const std::string json = tool::documentProfileJobJson(job);
    EXPECT_EQ(json, R"({"content_path":"d/b.md","source_ref":"d/b.md","sample_chars":7,)"
                    R"("workspace_id":"w","collection_id":"c","doc_id":18446744073709551615,)"
                    R"("language":"fr"})");
    const tool::DocumentProfileJob back = tool::parseDocumentProfileJob(json);
    EXPECT_EQ(back.workspace_id, "w");
    EXPECT_EQ(back.collection_id, "c");
    EXPECT_EQ(back.doc_id, 18446744073709551615ULL);
    EXPECT_EQ(back.language, "fr");
    EXPECT_EQ(back.sample_chars, 7U);
}

TEST(ProfileJob, ReaderDefaultsAndErrors) {
    const tool::DocumentProfileJob minimal =
        tool::parseDocumentProfileJob(R"({"source_ref":"s","content_path":"p","extra":[1,{}]})");
    EXPECT_EQ(minimal.content_path, "p");
    EXPECT_EQ(minimal.sample_chars, 12000U);
    EXPECT_FALSE(minimal.workspace_id || minimal.collection_id || minimal.doc_id);
    EXPECT_EQ(minimal.language, "english");

    // The doc_id rows fail for three reasons: "x" is no number, 1.5 is no integer, and -1 is an
    // integer that an unsigned id cannot hold. The last row lacks both source_ref and the closing
    // brace and reports the end of input, so required members are looked for after the object has
    // been read through.
    const struct {
        std::string_view json;
        Error error;
    } cases[] = {
        {R"({"source_ref":"s"})", Error::MissingField},
        {R"({"content_path":"p"})", Error::MissingField},
        {R"({"content_path":"p","source_ref":"s","content_path":"q"})", Error::DuplicateField},
        {R"({"content_path":"p","source_ref":"s","doc_id":"x"})", Error::UnexpectedToken},
        {R"({"content_path":"p","source_ref":"s","doc_id":1.5})", Error::InvalidNumber},
        {R"({"content_path":"p","source_ref":"s","doc_id":-1})", Error::Overflow},
        {R"({"content_path":1,"source_ref":"s"})", Error::UnexpectedToken},
        {R"(["content_path"])", Error::UnexpectedToken},
        {R"({"content_path":"p")", Error::UnexpectedEndOfInput},
    };
    for (const auto& c : cases) {
        const auto error = errorOf([&] { tool::parseDocumentProfileJob(c.json); });
        ASSERT_TRUE(error.has_value()) << c.json;
        EXPECT_EQ(errorName(*error), errorName(c.error)) << c.json;
    }
}

// The reader steps over the sidecar's other members, here a string and a boolean. A null counts as
// unset, while a repeated member or a wrong type is refused with the same errors as in a job.
TEST(ProfileJob, SidecarTakesOnlyItsTwoMembers) {
    const tool::NormalizedSidecar full = tool::parseNormalizedSidecar(
        R"({"source_path":"orig/c.html","output_path":"x","language":"fr","split":true})");
    EXPECT_EQ(full.source_path, "orig/c.html");
    EXPECT_EQ(full.language, "fr");
    const tool::NormalizedSidecar nulls =
        tool::parseNormalizedSidecar(R"({"source_path":null,"language":null})");
    EXPECT_FALSE(nulls.source_path || nulls.language);
    EXPECT_EQ(errorOf([] { tool::parseNormalizedSidecar(R"({"language":"a","language":"b"})"); }),
              Error::DuplicateField);
    EXPECT_EQ(errorOf([] { tool::parseNormalizedSidecar(R"({"language":3})"); }),
              Error::UnexpectedToken);
    EXPECT_TRUE(errorOf([] { tool::parseNormalizedSidecar("not json"); }).has_value());
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(ProfileFiles, ListingSkipsLinksAndSortsByBytes) {
    const TempDir dir;
    const std::string root = dir.file("d");
    test_support::writeFile(root + "/b.md", "b");
    test_support::writeFile(root + "/sub/a.txt", "a");
    // The name starts with the byte C3. Compared as unsigned bytes it sorts after the ASCII names;
    // compared as signed chars it would come first. The expected order by first differing byte is
    // Z (5A), b (62), s (73), C3.
    test_support::writeFile(root + "/\xc3\xa9.md", "e");
    test_support::writeFile(root + "/Z.md", "z");
    test_support::writeFile(dir.file("outside/o.md"), "o");
    // Both links lead to things that exist, so a walk that followed them would list link.md and
    // linkdir/o.md as well.
    fs::create_symlink(root + "/b.md", root + "/link.md");
    fs::create_directory_symlink(dir.file("outside"), root + "/linkdir");
    std::vector<std::string> paths;
    tool::collectRegularFilesRecursive(root + "/", paths);
    tool::sortStringsAscending(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{root + "/Z.md", root + "/b.md", root + "/sub/a.txt",
                                               root + "/\xc3\xa9.md"}));

    std::vector<std::string> prefixes = {"ab", "a", "b", "a"};
    tool::sortStringsAscending(prefixes);
    EXPECT_EQ(prefixes, (std::vector<std::string>{"a", "a", "ab", "b"}));

    // The list belongs to the caller and may already hold paths. A root that does not exist raises
    // FileNotFound and leaves the earlier entries as they were.
    std::vector<std::string> kept = {"earlier"};
    EXPECT_EQ(errorOf([&] { tool::collectRegularFilesRecursive(dir.file("missing"), kept); }),
              Error::FileNotFound);
    EXPECT_EQ(kept, std::vector<std::string>{"earlier"});
}

// ---------------------------------------------------------------------------------------------
// Bounded context and synthetic ids

TEST(ContextualRetrieval, BoundedDocumentContext) {
    // The letters run through the alphabet so that slices from different places differ: offset 0
    // is an a, offset 950 an o, since 950 mod 26 is 14. With one repeated letter a wrong tail
    // would still compare equal.
    std::string doc(1000, 'x');
    for (std::size_t i = 0; i < doc.size(); ++i) {
        doc[i] = static_cast<char>('a' + i % 26);
    }
    const std::string marker = "\n\n[...document truncated for contextual retrieval...]\n\n";
    // A limit of 0 means no limit, and a text exactly as long as the limit comes back whole. At 40
    // the result is a plain head without the marker.
    EXPECT_EQ(tool::boundedDocumentContext(doc, 0), doc);
    EXPECT_EQ(tool::boundedDocumentContext(doc, 1000), doc);
    EXPECT_EQ(tool::boundedDocumentContext(doc, 40), doc.substr(0, 40));
    // The limit counts the bytes kept from the document, half from each end, and the marker comes
    // on top: 50 + 55 + 50 = 155 bytes. A caller that needs a hard bound on the result has to
    // allow for those 55 bytes.
    const std::string hundred = tool::boundedDocumentContext(doc, 100);
    EXPECT_EQ(hundred, doc.substr(0, 50) + marker + doc.substr(950));
    EXPECT_EQ(hundred.size(), 155U);

    // "é" is two bytes. Each cut that would split it moves back to its first byte.
    const std::string e = "\xc3\xa9";
    const std::string prefix_case = std::string(39, 'a') + e + "tail";
    EXPECT_EQ(tool::boundedDocumentContext(prefix_case, 40), std::string(39, 'a'));
    // Head of 32 bytes ends inside the é at bytes 31-32; the tail of 32 bytes starts inside the
    // é at bytes 67-68 of a 100-byte text and so begins one byte earlier.
    const std::string split =
        std::string(31, 'h') + e + std::string(34, 'm') + e + std::string(31, 't');
    ASSERT_EQ(split.size(), 100U);
    // Both cuts move towards the start of the text. The head shrinks from 32 bytes to 31 and the
    // tail grows from 32 to 33, so the kept text is still 64 bytes here.
    const std::string cut = tool::boundedDocumentContext(split, 64);
    EXPECT_EQ(cut, std::string(31, 'h') + marker + e + std::string(31, 't'));
    // Valid UTF-8 goes out as a JSON string, never as an array of bytes.
    std::string written;
    json_writer::Writer(written).string(cut);
    EXPECT_EQ(written.front(), '"');
}

// An id is the document id shifted left by the number of chunk bits, with the chunk index in the
// low bits: document 3, chunk 5 and 8 bits give 3 * 256 + 5 = 773. Either part is refused when it
// does not fit, because a cut-off bit would make two chunks share one id.
TEST(ContextualRetrieval, SyntheticIds) {
    // In the rows that hold an id the error is a filler that the loop never reads. The rows sit on
    // the edges: 255 fits into 8 bits and 256 does not, 0 bits leave room for chunk 0 alone,
    // UINT64_MAX >> 8 is the last document id that 8 bits allow, and document 1 with 63 bits fills
    // the whole range.
    const struct {
        std::uint64_t doc_id;
        std::uint64_t chunk_index;
        unsigned bits;
        std::optional<std::uint64_t> id;
        Error error;
    } cases[] = {
        {3, 5, 8, 773, Error::InvalidArguments},
        {3, 255, 8, 1023, Error::InvalidArguments},
        {3, 256, 8, std::nullopt, Error::ChunkIndexExceedsChunkBits},
        {7, 0, 0, 7, Error::InvalidArguments},
        {7, 1, 0, std::nullopt, Error::ChunkIndexExceedsChunkBits},
        {UINT64_MAX >> 8, 1, 8, (UINT64_MAX & ~0xFFULL) | 1, Error::InvalidArguments},
        {(UINT64_MAX >> 8) + 1, 0, 8, std::nullopt, Error::DocIdExceedsChunkBits},
        {1, (1ULL << 63) - 1, 63, UINT64_MAX, Error::InvalidArguments},
    };
    for (const auto& c : cases) {
        if (c.id) {
            EXPECT_EQ(tool::chunkSyntheticId(c.doc_id, c.chunk_index, c.bits), *c.id) << c.doc_id;
        } else {
            EXPECT_EQ(errorOf([&] { tool::chunkSyntheticId(c.doc_id, c.chunk_index, c.bits); }),
                      c.error)
                << c.doc_id << " " << c.chunk_index;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Against the fake provider

// Answers chat requests with a fixed context and embedding requests with one vector per input
// (its first value the input's position), unless told to drop one or to answer the last input
// with a vector of its own.
struct ContextFake {
    // The handler captures this and reads the reply settings at each request. A test may therefore
    // change them between calls, but the object must stay where it was built, neither copied nor
    // moved. The body runs after the members below are initialised, so the handler finds them
    // ready.
    ContextFake() {
        fake.setHandler([this](const fake_llm::Request& request) {
            if (request.path.ends_with("/chat/completions")) {
                return fake_llm::reply(200, R"({"choices":[{"message":{"role":"assistant",)"
                                            R"("content":")" +
                                                context_reply + R"("}}]})");
            }
            if (request.path.ends_with("/embeddings")) {
                const json_reader::Value body = json_reader::parse(request.body);
                std::size_t inputs = body.find("input")->items.size();
                if (short_by_one) {
                    --inputs;
                }
                std::string data = R"({"data":[)";
                // The numbering starts at 0 again in each request, so a vector's first value tells
                // its place in the batch and not in the whole run. The second value, 0.25, is
                // exact in binary, which lets tests compare floats and stored bytes for equality.
                for (std::size_t i = 0; i < inputs; ++i) {
                    data += (i > 0 ? "," : "") + std::string(R"({"embedding":)") +
                            (last_vector && i + 1 == inputs ? *last_vector
                                                            : "[" + std::to_string(i) + ",0.25]") +
                            "}";
                }
                return fake_llm::reply(200, data + "]}");
            }
            return fake_llm::reply(404, "{}");
        });
    }

    // A complete set with which contextual retrieval succeeds; tests spoil one option to provoke a
    // failure. The chunk bits stay at their default, which the stored ids show to be 8: chunk 0 of
    // document 3 becomes 3 * 256 = 768.
    tool::ContextualRetrievalOptions options() const {
        tool::ContextualRetrievalOptions o;
        o.enabled = true;
        o.base_url = fake.baseUrl() + "/v1";
        o.model = "ctx-model";
        o.embedding_base_url = fake.baseUrl() + "/v1";
        o.embedding_model = "emb-model";
        o.search_table_id = 5;
        o.max_doc_chars = 60000;
        o.max_tokens = 180;
        return o;
    }

    std::vector<fake_llm::Request> requests(std::string_view suffix) const {
        std::vector<fake_llm::Request> out;
        for (auto& r : fake.requests()) {
            if (r.path.ends_with(suffix)) {
                out.push_back(r);
            }
        }
        return out;
    }

    fake_llm::FakeProvider fake;
    // The text is pasted unescaped into a JSON string, so it has to be written as JSON: the
    // doubled backslash yields the escape for a newline. The blanks and the newline around the
    // sentence are trimmed before it is stored.
    std::string context_reply = "  Amends the lease act. \\n";
    bool short_by_one = false;
    std::optional<std::string> last_vector;
};

// 130 texts make batches of 64, 64 and 2. The vectors come back as one list in the order of the
// texts: text 64 is the first of batch two, so its vector starts with 0, and text 129 is the
// second of batch three, so its vector starts with 1.
TEST(ContextualRetrieval, EmbeddingBatchesOf64AndCountsChecked) {
    ContextFake f;
    std::vector<std::string> texts;
    for (int i = 0; i < 130; ++i) {
        texts.push_back("t" + std::to_string(i));
    }
    const auto vectors = tool::embedContextualTexts(texts, f.options());
    ASSERT_EQ(vectors.size(), 130U);
    EXPECT_EQ(vectors[64], (std::vector<float>{0.0F, 0.25F}));
    EXPECT_EQ(vectors[129], (std::vector<float>{1.0F, 0.25F}));
    std::vector<std::size_t> sizes;
    for (const auto& r : f.requests("/embeddings")) {
        const json_reader::Value body = json_reader::parse(r.body);
        EXPECT_EQ(body.find("model")->text, "emb-model");
        sizes.push_back(body.find("input")->items.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 2}));

    // With no texts the result is empty and default options will do; with texts a missing model is
    // refused, as the next case shows.
    EXPECT_TRUE(tool::embedContextualTexts({}, {}).empty());
    tool::ContextualRetrievalOptions no_model = f.options();
    no_model.embedding_model.reset();
    EXPECT_EQ(errorOf([&] { tool::embedContextualTexts(texts, no_model); }),
              Error::InvalidArguments);
    // The first batch already fails: 64 inputs are answered with 63 vectors. Were the counts not
    // compared, texts could be paired with the wrong vectors.
    f.short_by_one = true;
    EXPECT_EQ(errorOf([&] { tool::embedContextualTexts(texts, f.options()); }),
              Error::InvalidResponse);
    // A vector that no search can use (empty, or a value beyond the 32-bit range) is refused
    // before any chunk is stored with it.
    f.short_by_one = false;
    for (const std::string_view bad : {"[]", "[0,1e39]"}) {
        // The value 1e39 is a valid double but lies beyond the largest float, about 3.4e38. As the
        // bad vector is the last of its batch, checking just the first one would miss it.
        f.last_vector = std::string(bad);
        EXPECT_EQ(errorOf([&] { tool::embedContextualTexts(texts, f.options()); }),
                  Error::InvalidResponse)
            << bad;
    }
}

constexpr std::string_view kAmendmentProfile =
    R"({"document_kind":"legal_amendment","recommended_splitter":"legal_amendment",)"
    R"("structure_markers":["article"],"confidence":0.9})";
constexpr std::string_view kTwoArticles =
    "Article 1 replaces a word.\n\nArticle 2 repeals a rule.\n";

// Each test gets its own fake provider and schema database and files document 3 of collection c.
// With 8 chunk bits, chunk i is row 768 + i of the search table, which the queries below rely on.
class ContextualPersist : public ::testing::Test {
  protected:
    ContextualPersist() : db_(test_support::schemaDb()) {
        prepareStore();
        job_.content_path = "d/a.md";
        job_.source_ref = "d/a.md";
        job_.workspace_id = "w";
        job_.collection_id = "c";
        job_.doc_id = 3;
    }

    // Runs the whole path for the job and returns the number of chunks written. The profile text
    // is read twice, into a typed profile and as a plain JSON value, because the call takes both.
    std::uint32_t persist(const tool::ContextualRetrievalOptions& options,
                          std::string_view body = kTwoArticles) {
        const auto profile = corpus_profile::parseJson(kAmendmentProfile);
        const auto value = json_reader::parse(kAmendmentProfile);
        return tool::persistProfiledDocument(db_, job_, body, profile, value, options).chunk_count;
    }

    std::int64_t documentRows() { return scalar(db_, "SELECT count(*) FROM documents_raw"); }

    // The search table 5 the options name is a facet table of the job's workspace.
    void prepareStore() {
        collections_sqlite::ensureWorkspace(db_, {"w"});
        db_.exec("INSERT INTO table_semantics(table_id, workspace_id, table_name) "
                 "VALUES (5, 'w', 'chunks');"
                 "INSERT INTO facet_tables VALUES (5, 'public', 'chunks', 16)");
    }

    ContextFake fake_;
    facet_sqlite::Database db_;
    tool::DocumentProfileJob job_;
};

TEST_F(ContextualPersist, StoresContextsSearchRowsAndVectors) {
    EXPECT_EQ(persist(fake_.options()), 2U);
    const auto chats = fake_.requests("/chat/completions");
    ASSERT_EQ(chats.size(), 2U);
    const json_reader::Value first = json_reader::parse(chats[0].body);
    EXPECT_EQ(first.find("response_format"), nullptr);
    EXPECT_EQ(first.find("max_tokens")->text, "180");
    EXPECT_EQ(first.find("temperature")->text, "0");
    const auto& messages = first.find("messages")->items;
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].find("content")->text, tool::contextSystemText());
    // The document stands in the prompt whole, as its 54 bytes are far below the limit of 60000,
    // while the chunk appears trimmed. The language reads unknown although the job's is english,
    // so it is not taken from the job.
    EXPECT_EQ(messages[1].find("content")->text,
              "<document_context source=\"d/a.md\" kind=\"legal_amendment\" language=\"unknown\" "
              "splitter=\"legal_amendment\">\n" +
                  std::string(kTwoArticles) +
                  "\n</document_context>\n\n<chunk index=\"0\" strategy=\"legal_amendment\">\n"
                  "Article 1 replaces a word.\n</chunk>\n\nWrite 50-100 tokens of context to "
                  "prepend before this chunk for contextual embeddings and contextual BM25.");

    const auto embeddings = fake_.requests("/embeddings");
    ASSERT_EQ(embeddings.size(), 1U);
    // The value is copied because the parsed tree it is found in ends with this statement; a
    // pointer or reference kept into it would dangle.
    const json_reader::Value inputs = *json_reader::parse(embeddings[0].body).find("input");
    ASSERT_EQ(inputs.items.size(), 2U);
    EXPECT_EQ(inputs.items[1].text, "Amends the lease act.\n\nArticle 2 repeals a rule.");

    EXPECT_EQ(lines(db_, "SELECT table_id, doc_id, content, language FROM search_documents "
                         "ORDER BY doc_id"),
              (std::vector<std::string>{
                  "5|768|'Amends the lease act.\n\nArticle 1 replaces a word.'|'english'",
                  "5|769|'Amends the lease act.\n\nArticle 2 repeals a rule.'|'english'"}));
    // The blobs are 32-bit floats with the low byte first: 0.25 is 3E800000 and is stored as
    // 0000803E, 1.0 is 3F800000 and is stored as 0000803F. The first half of each blob is the
    // position in the batch, so row 769 must start with 1.0.
    EXPECT_EQ(lines(db_, "SELECT doc_id, dimensions, hex(embedding_blob) FROM search_embeddings "
                         "ORDER BY doc_id"),
              (std::vector<std::string>{"768|2|'000000000000803E'", "769|2|'0000803F0000803E'"}));
    EXPECT_EQ(lines(db_, "SELECT chunk_index, dim, hex(embedding_blob) FROM chunks_raw_vector "
                         "ORDER BY chunk_index"),
              (std::vector<std::string>{"0|2|'000000000000803E'", "1|2|'0000803F0000803E'"}));
    // The metadata keeps the full contextual text next to the bare context, so the chunk itself
    // records what was filed in the search table for it. The 54 is the length of the document text
    // given to the model.
    EXPECT_EQ(text(db_, "SELECT metadata_json FROM chunks_raw WHERE chunk_index = 1"),
              R"({"pipeline":"document_profile_worker","splitter_profile":"legal_amendment",)"
              R"("rationale":"keep amendment/repeal/replace operations as coherent chunks",)"
              R"("contextual_retrieval":{"enabled":true,"method":"llm_chunk_context",)"
              R"("context":"Amends the lease act.","contextualized_content":"Amends the lease )"
              R"(act.\n\nArticle 2 repeals a rule.","doc_context_chars":54}})");
    // The chunk row keeps the text as cut, never the contextualised one.
    EXPECT_EQ(text(db_, "SELECT content FROM chunks_raw WHERE chunk_index = 0"),
              "Article 1 replaces a word.");
}

TEST_F(ContextualPersist, WhitespaceContextGivesLeadingBlankLine) {
    // The escapes are doubled because the reply is pasted into JSON, where they stand for a tab, a
    // carriage return and a newline. Trimmed, the context is empty; that is no error, and the
    // separator is still put before the chunk.
    fake_.context_reply = " \\t\\r\\n ";
    persist(fake_.options());
    EXPECT_EQ(text(db_, "SELECT content FROM search_documents WHERE doc_id = 768"),
              "\n\nArticle 1 replaces a word.");
}

// The context a model writes is stored, indexed and exported; one that quotes the key it was
// sent with must leave the key behind.
TEST_F(ContextualPersist, AContextQuotingTheKeyIsStoredWithoutIt) {
    fake_.context_reply = "Sent with sk-Zq7w9x3v-ctx.";
    tool::ContextualRetrievalOptions options = fake_.options();
    options.api_key = "sk-Zq7w9x3v-ctx";
    persist(options);
    // The key gives way to a fixed mark and the rest of the sentence stays, down to the full stop.
    // Search table, metadata and embedding request are each checked, so the removal has to come
    // before all three.
    EXPECT_EQ(text(db_, "SELECT content FROM search_documents WHERE doc_id = 768"),
              "Sent with [redacted].\n\nArticle 1 replaces a word.");
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM chunks_raw WHERE metadata_json LIKE '%Zq7w9x3v%'"),
              0);
    for (const auto& request : fake_.requests("/embeddings")) {
        EXPECT_EQ(request.body.find("Zq7w9x3v"), std::string::npos);
    }
}

TEST_F(ContextualPersist, ManyChunksAreEmbeddedInBatchesOf64) {
    std::string body;
    for (int i = 1; i <= 130; ++i) {
        body += "Article " + std::to_string(i) + " x.\n";
    }
    EXPECT_EQ(persist(fake_.options(), body), 130U);
    EXPECT_EQ(fake_.requests("/chat/completions").size(), 130U);
    std::vector<std::size_t> sizes;
    for (const auto& r : fake_.requests("/embeddings")) {
        sizes.push_back(json_reader::parse(r.body).find("input")->items.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 2}));
    // Vector i belongs to chunk i: the fake numbers each batch's vectors from 0.
    EXPECT_EQ(lines(db_, "SELECT doc_id, hex(substr(embedding_blob, 1, 4)) FROM search_embeddings "
                         "WHERE doc_id IN (768, 832, 897) ORDER BY doc_id"),
              (std::vector<std::string>{"768|'00000000'", "832|'00000000'", "897|'0000803F'"}));
    // The three rows sampled above are chunks 0, 64 and 129, as 832 = 768 + 64 and 897 = 768 +
    // 129: the first of batch one, the first of batch two and the second of batch three. The count
    // shows that the others have a vector as well.
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM chunks_raw_vector"), 130);
}

// Profiled again into fewer chunks, a document takes the contextual documents of the chunks past
// the new end out of the search table, and only those: a document at one of their ids whose text
// another writer replaced, the same contextual text that a chunk of another collection records,
// and the document's rows in another search table stay, and the index left is the one a rebuild
// makes. Without contextual retrieval the run writes nothing to the search table and removes
// nothing from it.
TEST_F(ContextualPersist, FewerChunksTakeOnlyTheirOwnSearchDocumentsAlong) {
    constexpr std::string_view kFourArticles =
        "Article 1 a.\n\nArticle 2 b.\n\nArticle 3 c.\n\nArticle 4 d.\n";
    using Ids = std::vector<std::string>;
    // The last two members list what must be left. The cases start from ids 768 to 771. With one
    // new chunk 768 is written again, 769 goes, 770 stays because its text was replaced, and 771
    // stays because collection c2 records the same text. With no chunk 768 goes as well.
    const struct {
        std::string_view name;
        std::string_view text;
        bool contextual;
        Ids table5;
        Ids chunks;
    } cases[] = {
        {"one chunk", "Article 1 new.\n", true, {"768", "770", "771"}, {"0"}},
        {"no chunk", "", true, {"770", "771"}, {}},
        {"one chunk, no contextual retrieval",
         "Article 1 new.\n",
         false,
         {"768", "769", "770", "771"},
         {"0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db_ = test_support::schemaDb();
        prepareStore();
        ASSERT_EQ(persist(fake_.options(), kFourArticles), 4U);
        // An earlier run indexed chunk 1 in the workspace's search table 6.
        db_.exec("INSERT INTO table_semantics(table_id, workspace_id, table_name) "
                 "VALUES (6, 'w', 'old');"
                 "INSERT INTO facet_tables VALUES (6, 'public', 'old', 16)");
        // Copies the text from table 5, so it has to run after the first persist and before the
        // second, which may remove row 769 there.
        search_sqlite::syncSearchDocument(
            db_, 6, 769,
            text(db_, "SELECT content FROM search_documents WHERE table_id = 5 AND doc_id = 769"),
            "english");
        // Another writer replaced the text at chunk 2's id.
        search_sqlite::syncSearchDocument(db_, 5, 770, "plain text", "english");
        // Document 3 of collection c2 records chunk 3's contextual text for its own chunk 3.
        collections_sqlite::ensureCollection(
            db_, {.workspace_id = "w", .collection_id = "c2", .name = "c2"});
        // The copy brings metadata_json along, where the contextual text is recorded. Both chunks
        // map to id 771, since the id is made of document and chunk alone and does not tell
        // collections apart.
        db_.exec("INSERT INTO documents_raw(workspace_id, collection_id, doc_id, content) "
                 "VALUES ('w', 'c2', 3, 'copy');"
                 "INSERT INTO chunks_raw(workspace_id, collection_id, doc_id, chunk_index, "
                 "content, metadata_json) SELECT workspace_id, 'c2', doc_id, chunk_index, "
                 "content, metadata_json FROM chunks_raw WHERE collection_id = 'c' AND "
                 "chunk_index = 3");

        tool::ContextualRetrievalOptions options = fake_.options();
        options.enabled = c.contextual;
        EXPECT_EQ(persist(options, c.text), c.chunks.size());
        EXPECT_EQ(lines(db_, "SELECT doc_id FROM search_documents WHERE table_id = 5 "
                             "ORDER BY doc_id"),
                  c.table5);
        EXPECT_EQ(lines(db_, "SELECT doc_id FROM search_embeddings WHERE table_id = 5 "
                             "ORDER BY doc_id"),
                  c.table5);
        EXPECT_EQ(lines(db_, "SELECT table_id, doc_id FROM search_documents WHERE table_id <> 5"),
                  Ids{"6|769"});
        EXPECT_EQ(lines(db_, "SELECT chunk_index FROM chunks_raw WHERE collection_id = 'c' "
                             "ORDER BY chunk_index"),
                  c.chunks);
        EXPECT_EQ(lines(db_, "SELECT chunk_index FROM chunks_raw_vector ORDER BY chunk_index"),
                  c.chunks);
        // Taken before the rebuild, which writes these rows anew. Equal lists mean that the
        // removals took the index entries along and left none behind.
        const std::vector<std::string> incremental = test_support::searchIndexDerivedRows(db_);
        search_sqlite::rebuildSearchArtifacts(db_);
        EXPECT_EQ(test_support::searchIndexDerivedRows(db_), incremental);
    }
}

// The contextual documents of a shortened document's tail are found by key: the tail's chunk
// range, each chunk's id in the search table, and each other collection's chunk at that index.
TEST(ContextualRetrieval, OwnContextualDocumentsAreFoundByKey) {
    const facet_sqlite::Database db = test_support::schemaDb();
    const std::string sql(tool::kOwnContextualIdsFromSql);
    // Each entry names an alias of the statement and the index with the key columns it must use.
    // The terms in brackets matter: a search on workspace_id alone could use the same index and
    // still read the whole workspace. Renaming an alias in the statement means changing it here
    // too.
    const test_support::IndexedPlan plans[] = {
        {sql, "c",
         "sqlite_autoindex_chunks_raw_1 (workspace_id=? AND collection_id=? AND doc_id=? AND "
         "chunk_index>? AND chunk_index<?)"},
        {sql, "s", "sqlite_autoindex_search_documents_1 (table_id=? AND doc_id=?)"},
        {sql, "k", "collections_workspace_idx (workspace_id=?)"},
        {sql, "o",
         "sqlite_autoindex_chunks_raw_1 (workspace_id=? AND collection_id=? AND doc_id=? AND "
         "chunk_index=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

// Every failure before the transaction leaves no document row; one inside it rolls back.
TEST_F(ContextualPersist, FailuresLeaveNoDocument) {
    fake_.short_by_one = true;
    EXPECT_EQ(errorOf([&] { persist(fake_.options()); }), Error::InvalidResponse);
    EXPECT_EQ(documentRows(), 0);
    fake_.short_by_one = false;

    const struct {
        std::string_view name;
        // Each case spoils a single option of a set that works, so the error can come from that
        // option alone. With 0 chunk bits chunk 0 would still fit; it is chunk 1, the second
        // article, that does not.
        void (*change)(tool::ContextualRetrievalOptions&);
        Error error;
    } cases[] = {
        {"no model", [](auto& o) { o.model.reset(); }, Error::InvalidArguments},
        {"no base url", [](auto& o) { o.base_url.reset(); }, Error::InvalidArguments},
        {"no embedding url", [](auto& o) { o.embedding_base_url.reset(); },
         Error::InvalidArguments},
        {"no table", [](auto& o) { o.search_table_id.reset(); }, Error::InvalidArguments},
        {"chunk bits 0", [](auto& o) { o.chunk_bits = 0; }, Error::ChunkIndexExceedsChunkBits},
        {"refused chat", [](auto& o) { o.base_url = "http://127.0.0.1:1/v1"; },
         Error::HttpRequestFailed},
    };
    for (const auto& c : cases) {
        tool::ContextualRetrievalOptions options = fake_.options();
        c.change(options);
        const auto error = errorOf([&] { persist(options); });
        // A refused connection is a transport error, whatever its name; it must end the call.
        if (c.error == Error::HttpRequestFailed) {
            EXPECT_TRUE(error.has_value()) << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
        EXPECT_EQ(documentRows(), 0) << c.name;
        EXPECT_EQ(scalar(db_, "SELECT (SELECT count(*) FROM search_documents) + (SELECT count(*) "
                              "FROM chunks_raw_vector) + (SELECT count(*) FROM chunks_raw)"),
                  0)
            << c.name;
        // A transaction left open would make the next case, and a caller's next write, run inside
        // it.
        EXPECT_TRUE(db_.inAutocommit()) << c.name;
    }
}

} // namespace
} // namespace profile_test
