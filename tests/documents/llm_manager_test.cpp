// The manager end to end against the fake provider: the bytes each wire sends (path, headers,
// body), the replies it reads, provider selection and capabilities, embeddings, configuration
// resolved from the environment and ".env", and many threads on one manager.
#include "base/errors.hpp"
#include "documents/llm/http_client.hpp"
#include "documents/llm/llm_provider.hpp"
#include "documents/llm/manager.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace llm_manager_test {
namespace {

using fake_llm::FakeProvider;
using llm::manager::Manager;
using llm::types::Capability;
using llm::types::ChatOptions;
using llm::types::Message;
using llm::types::ProviderConfig;
using llm::types::ProviderKind;
using test_support::errorOf;

// Names the provider "p", which managerOf and the selection tests use as the default name. Chat
// and embeddings are both allowed unless the caller narrows them.
ProviderConfig providerAt(const std::string& base_url, ProviderKind kind, std::string model,
                          std::vector<Capability> capabilities = {Capability::chat,
                                                                  Capability::embeddings}) {
    ProviderConfig provider;
    provider.name = "p";
    provider.base_url = base_url;
    provider.model = std::move(model);
    provider.kind = kind;
    provider.capabilities = std::move(capabilities);
    provider.max_response_bytes = 4194304;
    return provider;
}

// The default name is fixed to "p", so the argument has to keep the name providerAt gave it, or
// calls end in ProviderNotFound.
Manager managerOf(ProviderConfig provider) {
    return Manager({{std::move(provider)}, "p"});
}

// An empty optional sets nothing, and the OpenAI wire then leaves the member out of the body, as
// the deepseek row shows.
ChatOptions optionsOf(std::optional<float> temperature, std::optional<std::uint32_t> max_tokens,
                      bool json_mode) {
    ChatOptions options;
    options.temperature = temperature;
    options.max_tokens = max_tokens;
    options.json_mode = json_mode;
    return options;
}

TEST(LlmManagerRequests, BytesOnEachWire) {
    struct Case {
        const char* name;
        std::string base_suffix;
        ProviderKind kind;
        std::string model;
        std::vector<Message> messages;
        ChatOptions options;
        std::string path;
        std::string body;
    };
    const std::vector<Message> system_user = {{"system", "S", {}}, {"user", "U", {}}};
    // The same options give different bodies: gpt-4.1-mini gets temperature and max_tokens, while
    // gpt-5 gets max_completion_tokens and no temperature. Anthropic takes the two system
    // messages, joined by a blank line, in a member of their own, and max_tokens becomes 1024 when
    // none is set; its json_mode leaves no trace in the body. Gemini sends the system text under
    // the role "user" and turns "assistant" into "model".
    const Case cases[] = {
        {"openai", "/v1", ProviderKind::openai, "gpt-4.1-mini", system_user,
         optionsOf(0.2f, 800, true), "/v1/chat/completions",
         R"({"model":"gpt-4.1-mini","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
         R"("temperature":0.2,"max_tokens":800,"response_format":{"type":"json_object"}})"},
        {"openai reasoning model", "/v1", ProviderKind::openai, "gpt-5", system_user,
         optionsOf(0.2f, 800, true), "/v1/chat/completions",
         R"({"model":"gpt-5","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
         R"("max_completion_tokens":800,"response_format":{"type":"json_object"}})"},
        {"deepseek posts like openai",
         "",
         ProviderKind::deepseek,
         "d",
         {{"user", "U", {}}},
         optionsOf(std::nullopt, std::nullopt, false),
         "/v1/chat/completions",
         R"({"model":"d","messages":[{"role":"user","content":"U"}]})"},
        {"anthropic",
         "/v1/",
         ProviderKind::anthropic,
         "M",
         {{"system", "A", {}}, {"system", "B", {}}, {"user", "Q", {}}},
         optionsOf(std::nullopt, std::nullopt, true),
         "/v1/messages",
         R"({"model":"M","max_tokens":1024,"system":"A\n\nB","messages":[{"role":"user","content":"Q"}]})"},
        {"gemini",
         "//",
         ProviderKind::gemini,
         "M",
         {{"system", "S", {}}, {"user", "U", {}}, {"assistant", "A", {}}},
         optionsOf(0.5f, 256, false),
         "/models/M:generateContent",
         R"({"contents":[{"role":"user","parts":[{"text":"S"}]},{"role":"user","parts":[{"text":"U"}]},)"
         R"({"role":"model","parts":[{"text":"A"}]}],"generationConfig":{"temperature":0.5,"maxOutputTokens":256}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider fake;
        // Suffixes differ to cover how paths are joined: trailing slashes are dropped, an existing
        // "/v1" is not doubled, and the deepseek row with no suffix gets "/v1" added. Gemini's
        // path is appended without a version part.
        ProviderConfig provider = providerAt(fake.baseUrl() + c.base_suffix, c.kind, c.model);
        provider.api_key = "key-12345678";
        const llm::types::ChatResponse response = managerOf(provider).chat(c.messages, c.options);
        // The fake answers "ok" in whichever shape the request calls for, so this also shows that
        // the reply format of this kind was read.
        EXPECT_EQ(response.content, "ok");
        const std::vector<fake_llm::Request> log = fake.requests();
        // One chat makes exactly one request, and the indexing below needs that entry to exist.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].path, c.path);
        EXPECT_EQ(log[0].body, c.body);
        EXPECT_EQ(log[0].header("content-type"), "application/json");
        switch (c.kind) {
        case ProviderKind::anthropic:
            EXPECT_EQ(log[0].header("anthropic-version"), "2023-06-01");
            EXPECT_EQ(log[0].header("x-api-key"), "key-12345678");
            // The Anthropic key travels in x-api-key and must not be repeated as a bearer token.
            EXPECT_FALSE(log[0].header("authorization"));
            break;
        case ProviderKind::gemini:
            EXPECT_EQ(log[0].header("x-goog-api-key"), "key-12345678");
            // The Gemini key belongs in its header and must not show up in the request path.
            EXPECT_EQ(log[0].path.find("key"), std::string::npos);
            break;
        // Reached by the openai and deepseek rows, which share the bearer header.
        default:
            EXPECT_EQ(log[0].header("authorization"), "Bearer key-12345678");
        }
    }
}

TEST(LlmManagerRequests, EveryOtherKindPostsLikeOpenAi) {
    for (const ProviderKind kind :
         {ProviderKind::openai_compatible, ProviderKind::openai, ProviderKind::openrouter,
          ProviderKind::ollama, ProviderKind::vllm, ProviderKind::llama_cpp,
          ProviderKind::deepseek}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // A new fake for each kind keeps at(0) pointing at the request of the kind under test.
        FakeProvider fake;
        // The base already ends in "/v1" behind another path part, and the version must not be
        // appended again.
        ProviderConfig provider = providerAt(fake.baseUrl() + "/api/v1", kind, "m");
        // An empty key is still sent, as "Bearer " with nothing after it.
        provider.api_key = "";
        EXPECT_EQ(managerOf(provider).chat({{"user", "U", {}}}, {}).content, "ok");
        const fake_llm::Request request = fake.requests().at(0);
        EXPECT_EQ(request.path, "/api/v1/chat/completions");
        EXPECT_EQ(request.body, R"({"model":"m","messages":[{"role":"user","content":"U"}]})");
        EXPECT_EQ(request.header("authorization"), "Bearer ");
    }
}

TEST(LlmManagerRequests, EmbeddingsOnBothWires) {
    struct Case {
        ProviderKind kind;
        std::optional<std::string> embedding_model;
        std::string path;
        std::string body;
        const char* key_header;
    };
    // embedding_model wins over the chat model, which serves when there is none: the first row has
    // "m" as its chat model, the others have "chat-model", yet the bodies all name "m". An
    // Anthropic provider posts embeddings in the OpenAI form with a bearer header, unlike its
    // chats. Gemini gets one inner request per text.
    const Case cases[] = {
        {ProviderKind::openai_compatible, std::nullopt, "/v1/embeddings",
         R"({"model":"m","input":["a","b"]})", "authorization"},
        {ProviderKind::anthropic, "m", "/v1/embeddings", R"({"model":"m","input":["a","b"]})",
         "authorization"},
        {ProviderKind::gemini, "m", "/models/m:batchEmbedContents",
         R"({"requests":[{"model":"m","content":{"parts":[{"text":"a"}]}},)"
         R"({"model":"m","content":{"parts":[{"text":"b"}]}}]})",
         "x-goog-api-key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FakeProvider fake;
        ProviderConfig provider =
            providerAt(fake.baseUrl(), c.kind, c.embedding_model ? "chat-model" : "m");
        provider.embedding_model = c.embedding_model;
        provider.api_key = "key-12345678";
        const llm::types::EmbeddingResponse response = managerOf(provider).embedTexts({"a", "b"});
        // Two texts go out and the fake returns one vector; the number of vectors is passed on as
        // received, not held against the number of texts.
        ASSERT_EQ(response.vectors.size(), 1u);
        EXPECT_EQ(response.vectors[0].values, (std::vector<float>{0.5f, 1.0f}));
        const std::vector<fake_llm::Request> log = fake.requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].path, c.path);
        EXPECT_EQ(log[0].body, c.body);
        EXPECT_TRUE(log[0].header(c.key_header));
    }
    // No texts still posts once.
    FakeProvider fake;
    EXPECT_TRUE(managerOf(providerAt(fake.baseUrl(), ProviderKind::openai, "m"))
                    .embedTexts({})
                    .vectors.size() == 1);
    EXPECT_EQ(fake.requests().at(0).body, R"({"model":"m","input":[]})");
}

TEST(LlmManagerReplies, ShapesReadThroughTheWholeFlow) {
    struct Case {
        const char* name;
        ProviderKind kind;
        std::string reply;
        std::optional<Error> error;
        std::string content;
        std::size_t tool_calls;
    };
    // A null content reads as empty text, but null tool_calls is InvalidResponse. An empty list is
    // accepted as Anthropic content and refused as OpenAI choices or Gemini candidates. Tool-call
    // arguments can be a string or an object. Anthropic text blocks are joined in order, "a" and
    // "b" to "ab", and the tool_use block between them is passed over without being counted as a
    // tool call.
    const Case cases[] = {
        {"null content and two tool calls", ProviderKind::openai,
         R"({"choices":[{"message":{"content":null,"tool_calls":[)"
         R"({"id":"1","function":{"name":"f","arguments":"{}"}},{"id":"2","function":{"name":"g","arguments":{}}}]}}]})",
         std::nullopt, "", 2},
        {"empty choices", ProviderKind::openai, R"({"choices":[]})", Error::InvalidResponse, "", 0},
        {"null tool calls", ProviderKind::openai,
         R"({"choices":[{"message":{"content":"x","tool_calls":null}}]})", Error::InvalidResponse,
         "", 0},
        {"repeated member", ProviderKind::openai, R"({"choices":[],"choices":[]})",
         Error::DuplicateField, "", 0},
        {"anthropic text, tool use, text", ProviderKind::anthropic,
         R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t"},{"type":"text","text":"b"}]})",
         std::nullopt, "ab", 0},
        {"anthropic empty content", ProviderKind::anthropic, R"({"content":[]})", std::nullopt, "",
         0},
        {"gemini empty candidates", ProviderKind::gemini, R"({"candidates":[]})",
         Error::InvalidResponse, "", 0},
        {"gemini number text", ProviderKind::gemini,
         R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})", Error::InvalidResponse, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider fake({fake_llm::reply(200, c.reply)});
        const Manager manager = managerOf(providerAt(fake.baseUrl(), c.kind, "m"));
        const std::vector<Message> messages = {{"user", "U", {}}};
        // Rows that expect an error end here, since a chat that throws leaves no response to
        // inspect.
        if (c.error) {
            EXPECT_EQ(errorOf([&] { manager.chat(messages, {}); }), *c.error);
            continue;
        }
        const llm::types::ChatResponse response = manager.chat(messages, {});
        EXPECT_EQ(response.content, c.content);
        EXPECT_EQ(response.tool_calls.size(), c.tool_calls);
        // raw_json keeps the reply byte for byte, including what the parsed members leave out.
        EXPECT_EQ(response.raw_json, c.reply);
    }

    // The replies are handed out in order, one per request, so the three embedTexts calls below
    // must stay in this order.
    FakeProvider fake(
        {fake_llm::reply(200, "not json"),
         fake_llm::reply(200, R"({"data":[{"embedding":["0.5"]}]})"),
         fake_llm::reply(200, R"({"data":[{"embedding":[123456789012345678901234567890]}]})")});
    const Manager manager = managerOf(providerAt(fake.baseUrl(), ProviderKind::openai, "m"));
    const std::optional<Error> not_json = errorOf([&] { manager.embedTexts({"a"}); });
    ASSERT_TRUE(not_json);
    // Text that is not JSON at all is told apart from JSON of the wrong shape, which the next call
    // reports as InvalidResponse.
    EXPECT_NE(*not_json, Error::InvalidResponse);
    EXPECT_EQ(errorOf([&] { manager.embedTexts({"a"}); }), Error::InvalidResponse);
    // The 30-digit number is far beyond 64-bit integers but within the range of a float, so it is
    // read as the nearest value instead of being refused.
    EXPECT_EQ(manager.embedTexts({"a"}).vectors.at(0).values.at(0),
              static_cast<float>(123456789012345678901234567890.0));
}

TEST(LlmManagerSelection, ProvidersAndCapabilities) {
    FakeProvider fake;
    // Three providers with different gaps: the default "p" can chat but not embed, "json" offers
    // json_output alone, and the one with the empty name offers nothing.
    ProviderConfig chat_only =
        providerAt(fake.baseUrl(), ProviderKind::openai, "m", {Capability::chat});
    ProviderConfig json_only =
        providerAt(fake.baseUrl(), ProviderKind::openai, "m", {Capability::json_output});
    json_only.name = "json";
    ProviderConfig none = providerAt(fake.baseUrl(), ProviderKind::openai, "m", {});
    none.name = "";
    const Manager manager({{chat_only, json_only, none}, "p"});
    const std::vector<Message> messages = {{"user", "U", {}}};

    EXPECT_EQ(manager.getProvider(std::nullopt)->name, "p");
    EXPECT_EQ(manager.getProvider("json")->name, "json");
    // An empty name is looked up like any other and does not mean the default. Names are
    // case-sensitive, so "P" finds nothing.
    EXPECT_EQ(manager.getProvider("")->name, "");
    EXPECT_FALSE(manager.getProvider("P"));

    ChatOptions unknown;
    unknown.provider = "missing";
    EXPECT_EQ(errorOf([&] { manager.chat(messages, unknown); }), Error::ProviderNotFound);
    ChatOptions named;
    named.provider = "json";
    // json_output does not imply chat, so this provider is refused even though it was found by
    // name.
    EXPECT_EQ(errorOf([&] { manager.chat(messages, named); }), Error::UnsupportedCapability);
    named.provider = "";
    EXPECT_EQ(errorOf([&] { manager.chat(messages, named); }), Error::UnsupportedCapability);
    // Embeddings go to the default provider "p", which lacks that capability.
    EXPECT_EQ(errorOf([&] { manager.embedTexts({"a"}); }), Error::UnsupportedCapability);
    // A default name that matches no provider gives the same error with an empty list as with a
    // list that holds "p" when "q" is wanted.
    EXPECT_EQ(errorOf([&] { Manager({{}, "p"}).chat(messages, {}); }), Error::ProviderNotFound);
    EXPECT_EQ(errorOf([&] {
                  Manager({{chat_only}, "q"}).embedTexts({});
              }),
              Error::ProviderNotFound);
    // The refusals above must come before anything is sent. The chat that follows shows that they
    // leave the manager usable.
    EXPECT_EQ(fake.requestCount(), 0u);
    EXPECT_EQ(manager.chat(messages, {}).content, "ok");
}

TEST(LlmManagerSelection, AnthropicVersionFromTheConfiguration) {
    FakeProvider fake;
    ProviderConfig provider = providerAt(fake.baseUrl(), ProviderKind::anthropic, "m");
    // A configured version replaces the 2023-06-01 that is sent when none is set.
    provider.anthropic_version = "2099-01-01";
    managerOf(provider).chat({{"user", "U", {}}}, {});
    EXPECT_EQ(fake.requests().at(0).header("anthropic-version"), "2099-01-01");
    // No key was set here, so the header is left out altogether, in contrast to the empty bearer
    // key sent on the OpenAI wire above.
    EXPECT_FALSE(fake.requests().at(0).header("x-api-key"));
}

TEST(LlmManagerConcurrency, EightThreadsEachGetTheirOwnReply) {
    FakeProvider fake;
    fake.setHandler([](const fake_llm::Request& request) {
        // Answers with the user text it was sent, so a crossed reply shows.
        const std::size_t at = request.body.find("\"content\":\"");
        // The marker "content":" is 11 characters long, so the text begins at at + 11 and runs to
        // the next quote; from "content":"t3" this takes t3. It relies on the texts t0 to t7
        // having no quotes or escapes.
        const std::string text =
            request.body.substr(at + 11, request.body.find('"', at + 11) - at - 11);
        return fake_llm::reply(200,
                               R"({"choices":[{"message":{"content":"re-)" + text + R"("}}]})");
    });
    // One const manager serves all the threads, and the handler is in place before the first of
    // them starts.
    const Manager manager = managerOf(providerAt(fake.baseUrl(), ProviderKind::openai, "m"));
    // Sized before the threads start, so each thread writes an element of its own: no lock is
    // needed and nothing is reallocated.
    std::vector<std::string> replies(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // i is captured by value because the loop goes on changing it while threads run. The rest
        // is captured by reference and stays alive until after the joins.
        threads.emplace_back([&, i] {
            replies[i] = manager.chat({{"user", "t" + std::to_string(i), {}}}, {}).content;
        });
    }
    // Joining makes the writes to replies visible here and has to come before the comparisons.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i], "re-t" + std::to_string(i));
    }
    EXPECT_EQ(fake.requestCount(), 8u);
}

TEST(LlmManagerConfiguration, EnvironmentAndDotEnvReachTheFake) {
    FakeProvider fake;
    test_support::TempDir dir;
    const std::string dotenv = dir.file(".env");
    // The first line has spaces around "=" and a quoted value, the second has neither; both forms
    // must be read.
    test_support::writeFile(dotenv, "LC_DOCUMENTS_LLM_BASE_URL = \"" + fake.baseUrl() +
                                        "/v1\"\nOPENAI_API_KEY=k-file\n");
    // OPENAI_API_KEY is given twice, and k-env from the environment wins over k-file, as the
    // bearer header below shows. The base address exists only in the file, so the two sources are
    // merged.
    const llm_provider::LoadedEnvValues loaded =
        llm_provider::loadEnvValues({{"OPENAI_API_KEY", "k-env"}}, dotenv);
    const llm_provider::Resolved resolved = llm_provider::resolve({}, loaded.values);
    const ProviderConfig& config = resolved.config;
    // Using config.name as the default makes the lookup succeed whatever name resolve gave the
    // provider.
    Manager({{config}, config.name}).chat({{"system", "S", {}}, {"user", "U", {}}}, {});
    const fake_llm::Request request = fake.requests().at(0);
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("authorization"), "Bearer k-env");
    // Neither source names a model, so the body must carry the default one.
    EXPECT_NE(request.body.find(R"("model":"gpt-4.1-mini")"), std::string::npos);

    // A .env file that does not exist is no error and adds no values. Once the provider is
    // anthropic, the base address is taken from ANTHROPIC_BASE_URL.
    const llm_provider::Resolved anthropic = llm_provider::resolve(
        {}, llm_provider::loadEnvValues({{"LC_DOCUMENTS_LLM_PROVIDER", "anthropic"},
                                         {"ANTHROPIC_BASE_URL", fake.baseUrl()}},
                                        dir.file("absent.env"))
                .values);
    // The lookup under "default" works because resolve gives the provider that name here. The fake
    // is the one used above, so this request sits at index 1.
    Manager({{anthropic.config}, "default"}).chat({{"user", "U", {}}}, {});
    EXPECT_EQ(fake.requests().at(1).path, "/v1/messages");
    EXPECT_EQ(fake.requests().at(1).header("anthropic-version"), "2023-06-01");
}

TEST(LlmManagerFailures, HttpFailureReachesTheCallerRecorded) {
    FakeProvider fake({fake_llm::reply(400, R"({"error":"bad"})")});
    const Manager manager = managerOf(providerAt(fake.baseUrl(), ProviderKind::gemini, "m"));
    // The failure is both raised and logged, so standard error is captured around the call to
    // compare the line with its status and body.
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { manager.chat({{"user", "U", {}}}, {}); }), Error::HttpRequestFailed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "LLM HTTP request failed: status=400 body={\"error\":\"bad\"}\n");
    // The status is still readable after the exception has been caught.
    EXPECT_EQ(llm::http_client::lastHttpStatus(), 400);
    // The record outlives the call that failed, so it is cleared to keep it out of later checks.
    llm::http_client::clearLastHttpFailure();
}

} // namespace
} // namespace llm_manager_test
