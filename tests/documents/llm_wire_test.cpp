// The three wire formats as pure functions: endpoint URLs, request bodies byte for byte, and the
// reply readers' acceptance and refusal rules.
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "documents/llm/anthropic_client.hpp"
#include "documents/llm/gemini_client.hpp"
#include "documents/llm/openai_compat_chat.hpp"
#include "documents/llm/openai_compat_embeddings.hpp"
#include "documents/llm/openai_compat_endpoints.hpp"
#include "support/test_support.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace llm_wire_test {
namespace {

using llm::types::ChatRequest;
using llm::types::ContentPart;
using llm::types::InlineData;
using llm::types::Message;
using llm::types::ToolChoice;
namespace chat = llm::openai_compat::chat;
namespace endpoints = llm::openai_compat::endpoints;
namespace anthropic = llm::anthropic::client;
namespace gemini = llm::gemini::client;
namespace embeddings = llm::openai_compat::embeddings;

using test_support::errorOf;

// Sets the messages only. Everything else keeps its default, so a rendered body shows just the
// keys that a test switched on itself, plus those the wire always writes.
ChatRequest requestOf(std::vector<Message> messages) {
    ChatRequest request;
    request.messages = std::move(messages);
    return request;
}

// Runs the same base URL through all three wires, since each one completes it differently.
TEST(LlmUrls, JoinRulesOfEachWire) {
    struct Case {
        std::string base;
        std::string openai_chat;
        std::string anthropic;
        std::string gemini;
    };
    const Case cases[] = {
        {"http://h/v1", "http://h/v1/chat/completions", "http://h/v1/messages",
         "http://h/v1/models/M:generateContent"},
        {"http://h/v1///", "http://h/v1/chat/completions", "http://h/v1/messages",
         "http://h/v1/models/M:generateContent"},
        {"http://h:8080", "http://h:8080/v1/chat/completions", "http://h:8080/v1/messages",
         "http://h:8080/models/M:generateContent"},
        {"http://h/api/v1", "http://h/api/v1/chat/completions", "http://h/api/v1/messages",
         "http://h/api/v1/models/M:generateContent"},
        {"http://h/v1/chat/completions/", "http://h/v1/chat/completions",
         "http://h/v1/chat/completions/v1/messages",
         "http://h/v1/chat/completions/models/M:generateContent"},
        {"http://h/v1/messages//", "http://h/v1/messages/v1/chat/completions",
         "http://h/v1/messages", "http://h/v1/messages/models/M:generateContent"},
        {"http://h/V1", "http://h/V1/v1/chat/completions", "http://h/V1/v1/messages",
         "http://h/V1/models/M:generateContent"},
        {"", "/v1/chat/completions", "/v1/messages", "/models/M:generateContent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(endpoints::completionUrl(c.base), c.openai_chat);
        EXPECT_EQ(anthropic::messagesUrl(c.base), c.anthropic);
        EXPECT_EQ(gemini::modelUrl(c.base, "M", "generateContent"), c.gemini);
    }
    EXPECT_EQ(endpoints::embeddingsUrl("http://h/v1/"), "http://h/v1/embeddings");
    // The model name goes in unchanged behind the fixed "models/", so a name that brings the
    // prefix along shows it twice.
    EXPECT_EQ(gemini::modelUrl("http://h", "models/m", "batchEmbedContents"),
              "http://h/models/models/m:batchEmbedContents");
}

// Compares whole strings, so the order of the keys is part of what is checked: model, messages,
// temperature, token limit, response format.
TEST(OpenAiBody, KeysInOrderAndReasoningModels) {
    ChatRequest request = requestOf({{"system", "S", {}}, {"user", "U", {}}});
    request.temperature = 0.2f;
    request.max_tokens = 800;
    request.json_mode = true;
    EXPECT_EQ(chat::renderRequest("gpt-4.1-mini", request),
              R"({"model":"gpt-4.1-mini","messages":[{"role":"system","content":"S"},)"
              R"({"role":"user","content":"U"}],"temperature":0.2,"max_tokens":800,)"
              R"("response_format":{"type":"json_object"}})");
    // For these models the same request loses its temperature, and the limit of 800 moves from
    // "max_tokens" to "max_completion_tokens". The other keys stay as they were.
    for (const char* model : {"gpt-5", "gpt-5-mini", "o1", "o3-mini", "o4-x"}) {
        SCOPED_TRACE(model);
        EXPECT_EQ(chat::renderRequest(model, request),
                  std::string(R"({"model":")") + model +
                      R"(","messages":[{"role":"system","content":"S"},)"
                      R"({"role":"user","content":"U"}],"max_completion_tokens":800,)"
                      R"("response_format":{"type":"json_object"}})");
    }
    // The name is judged from its start and in lower case: "openai/gpt-5" has a prefix in front,
    // "GPT-5" differs in case, and "gpt-4o" merely contains an "o".
    for (const char* model : {"gpt-4o", "openai/gpt-5", "GPT-5", "qwen/qwen3-coder-next"}) {
        EXPECT_FALSE(chat::usesReasoningChatFields(model)) << model;
    }
    // Unset options leave no key behind, whereas "messages" is written even when it is empty.
    EXPECT_EQ(chat::renderRequest("m", requestOf({})), R"({"model":"m","messages":[]})");
}

// The value has to be printed as a float. Widened to double first, 0.2f would come out as
// 0.20000000298023224. Whole numbers carry no decimal point, and 1e-7 is written out in digits,
// not with an exponent.
TEST(OpenAiBody, TemperatureIsTheShortest32BitForm) {
    const std::pair<float, const char*> cases[] = {
        {0.2f, "0.2"}, {1.0f, "1"}, {0.0f, "0"}, {0.7f, "0.7"}, {1e-7f, "0.0000001"}};
    for (const auto& [value, text] : cases) {
        ChatRequest request;
        request.temperature = value;
        EXPECT_EQ(chat::renderRequest("m", request),
                  std::string(R"({"model":"m","messages":[],"temperature":)") + text + "}");
    }
}

// Covers every kind of content part and tool choice in the OpenAI wire. Once a message has parts,
// its plain content "H" no longer appears in the body.
TEST(OpenAiBody, PartsToolsAndToolChoice) {
    Message user{"user", "H", {}};
    user.parts.push_back(ContentPart::text("t"));
    user.parts.push_back(ContentPart::imageUrl({"http://i/x.png", "low"}));
    // Inline data becomes a data URI: "image/png" and "B64" give "data:image/png;base64,B64".
    // Without a detail value the "detail" key is left out.
    user.parts.push_back(ContentPart::imageBase64({"image/png", "B64", std::nullopt}));
    // Audio passes its media type on as "format" and its data without a URI. The detail values of
    // the audio and file parts do not reach the body.
    user.parts.push_back(ContentPart::audioBase64({"audio/wav", "AU", "high"}));
    user.parts.push_back(ContentPart::fileBase64({"application/pdf", "PD", "x"}));
    ChatRequest request = requestOf({user});
    // The parameters are JSON text already and go in as a value, not as a quoted string. A missing
    // description drops its key.
    request.tools.push_back({"f", std::nullopt, R"({"type":"object"})"});
    request.tools.push_back({"g", "does g", "{}"});
    request.tool_choice = ToolChoice{ToolChoice::Named{"f"}};
    EXPECT_EQ(
        chat::renderRequest("m", request),
        R"({"model":"m","messages":[{"role":"user","content":[)"
        R"({"type":"text","text":"t"},)"
        R"({"type":"image_url","image_url":{"url":"http://i/x.png","detail":"low"}},)"
        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,B64"}},)"
        R"({"type":"input_audio","input_audio":{"data":"AU","format":"audio/wav"}},)"
        R"({"type":"file","file":{"file_data":"data:application/pdf;base64,PD"}}]}],)"
        R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}},)"
        R"({"type":"function","function":{"name":"g","description":"does g","parameters":{}}}],)"
        R"("tool_choice":{"type":"function","function":{"name":"f"}}})");

    // Auto, None and Required render as plain strings, while a named tool needs an object. The
    // request has no tools here, so the choice is written regardless of them.
    const std::pair<ToolChoice, const char*> choices[] = {
        {ToolChoice{ToolChoice::Auto{}}, R"("auto")"},
        {ToolChoice{ToolChoice::None{}}, R"("none")"},
        {ToolChoice{ToolChoice::Required{}}, R"("required")"},
        {ToolChoice{ToolChoice::Named{"n"}}, R"({"type":"function","function":{"name":"n"}})"}};
    for (const auto& [choice, text] : choices) {
        ChatRequest plain;
        plain.tool_choice = choice;
        EXPECT_EQ(chat::renderRequest("m", plain),
                  std::string(R"({"model":"m","messages":[],"tool_choice":)") + text + "}");
    }
}

TEST(OpenAiBody, DataUriWithQuoteStaysValidJson) {
    // The quote and line feed in the media type and the backslash in the data each need escaping
    // inside a JSON string. Pasting the URI together unescaped would break the body.
    Message user{"user", "", {ContentPart::imageBase64({"image/\"png\n", "AB\\C", std::nullopt})}};
    const std::string body = chat::renderRequest("m", requestOf({user}));
    // ASSERT, because the lookups below follow pointers and make sense only on a body that parses.
    ASSERT_TRUE(json_reader::isValid(body)) << body;
    const json_reader::Value root = json_reader::parse(body);
    // Reading the URL back must give the original characters, which shows that the escaping is
    // neither missing nor applied twice.
    EXPECT_EQ(root.find("messages")
                  ->items[0]
                  .find("content")
                  ->items[0]
                  .find("image_url")
                  ->find("url")
                  ->text,
              "data:image/\"png\n;base64,AB\\C");
    // The parameters are inserted as they are, so an empty string would leave the key without a
    // value. It is refused while rendering.
    EXPECT_EQ(errorOf([] {
                  ChatRequest request;
                  request.tools.push_back({"f", std::nullopt, ""});
                  chat::renderRequest("m", request);
              }),
              Error::InvalidArguments);
}

// A lone 0xFF byte is never valid UTF-8 and cannot stand in a JSON string. The content turns into
// an array of byte values instead, here [255], and no error is raised.
TEST(OpenAiBody, InvalidUtf8TextBecomesByteArray) {
    const std::string body = chat::renderRequest("m", requestOf({{"user", "\xff", {}}}));
    EXPECT_EQ(body, R"({"model":"m","messages":[{"role":"user","content":[255]}]})");
}

// Arguments may arrive in two forms. A string is unescaped and otherwise kept, including the
// blanks in { "k" : 1 }. An object is written out again as compact text, where 1.50 keeps its
// digits instead of becoming 1.5. The second call has no "type", which is accepted.
TEST(OpenAiReply, ToolCallsAndContent) {
    const std::string body =
        R"({"id":"x","choices":[{"message":{"content":null,"tool_calls":[)"
        R"({"id":"a","type":"function","function":{"name":"f","arguments":"{ \"k\" : 1 }"}},)"
        R"({"id":"b","function":{"name":"g","arguments":{"k": [1.50, true, null, "s"]}}}]}}],)"
        R"("usage":{"total_tokens":3}})";
    const llm::types::ChatResponse response = chat::parseResponse(body);
    // A null content, usual beside tool calls, reads as an empty string.
    EXPECT_EQ(response.content, "");
    EXPECT_EQ(response.raw_json, body);
    ASSERT_EQ(response.tool_calls.size(), 2u);
    EXPECT_EQ(response.tool_calls[0], (llm::types::ToolCall{"a", "f", R"({ "k" : 1 })"}));
    EXPECT_EQ(response.tool_calls[1],
              (llm::types::ToolCall{"b", "g", R"({"k":[1.50,true,null,"s"]})"}));

    // Only the first choice is read: the second has no message at all, and yet the reply is
    // accepted.
    const llm::types::ChatResponse plain =
        chat::parseResponse(R"({"choices":[{"message":{"content":"hi"}},{"x":1}]})");
    EXPECT_EQ(plain.content, "hi");
    EXPECT_TRUE(plain.tool_calls.empty());
    // Content that is not a string counts as empty and is no error, unlike the wrong shapes in the
    // next test.
    EXPECT_EQ(chat::parseResponse(R"({"choices":[{"message":{"content":7}}]})").content, "");
}

// Replies that are valid JSON of the wrong shape give InvalidResponse, whereas trouble in the JSON
// itself keeps the reader's own error. "tool_calls" may be absent, but null is refused. A call
// without an id or without arguments fails the whole reply and is not skipped.
TEST(OpenAiReply, MisshapenRepliesAreRefused) {
    const std::pair<const char*, Error> cases[] = {
        {R"({"choices":[]})", Error::InvalidResponse},
        {R"([])", Error::InvalidResponse},
        {R"({"choices":{}})", Error::InvalidResponse},
        {R"({"choices":[1]})", Error::InvalidResponse},
        {R"({"choices":[{"message":"m"}]})", Error::InvalidResponse},
        {R"({"choices":[{"message":{"tool_calls":null}}]})", Error::InvalidResponse},
        {R"({"choices":[{"message":{"tool_calls":[1]}}]})", Error::InvalidResponse},
        {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})",
         Error::InvalidResponse},
        {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f"}}]}}]})",
         Error::InvalidResponse},
        {R"({"choices":[{"message":{"tool_calls":[{"id":1,"function":{"name":"f","arguments":1}}]}}]})",
         Error::InvalidResponse},
        {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", Error::DuplicateField},
        {"not json", Error::UnexpectedToken},
    };
    for (const auto& [body, error] : cases) {
        SCOPED_TRACE(body);
        const std::optional<Error> got = errorOf([&] { chat::parseResponse(body); });
        // ASSERT, because the optional is dereferenced just below.
        ASSERT_TRUE(got.has_value());
        // UnexpectedToken in the table stands for any error of the JSON reader. The check asks
        // only that the failure was not reported as a wrong shape.
        if (error == Error::UnexpectedToken) {
            EXPECT_NE(*got, Error::InvalidResponse); // the JSON reader's own name
        } else {
            EXPECT_EQ(got, error);
        }
    }
}

// Anthropic takes system text in a field of its own, so system messages leave the list and are
// joined by a blank line: "A" and "B" give "A\n\nB". The body carries "max_tokens" even when the
// request sets none, with 1024 as the default.
TEST(AnthropicBody, SystemTextRolesAndDefaults) {
    const ChatRequest request =
        requestOf({{"system", "A", {}}, {"system", "B", {}}, {"user", "Q", {}}});
    EXPECT_EQ(
        anthropic::renderMessagesRequest("M", request),
        R"({"model":"M","max_tokens":1024,"system":"A\n\nB","messages":[{"role":"user","content":"Q"}]})");

    struct Case {
        std::vector<Message> messages;
        std::string system;
    };
    // The separator depends on the position, not on whether there is text: an empty first message
    // followed by "B" still gives "\n\nB". A system message with parts contributes its text parts,
    // joined without a separator, and ignores its plain content and the image.
    const Case systems[] = {
        {{{"system", "", {}}, {"system", "B", {}}}, "\n\nB"},
        {{{"system", "", {}}, {"system", "", {}}}, "\n\n"},
        {{{"system", "", {}}}, ""},
        {{{"system",
           "ignored",
           {ContentPart::text("x"), ContentPart::imageUrl({"u", {}}), ContentPart::text("y")}}},
         "xy"},
    };
    for (const Case& c : systems) {
        EXPECT_EQ(anthropic::collectSystemMessages(requestOf(c.messages)), c.system);
    }
    // With the system message taken out nothing remains, so a user message with empty content
    // fills the list. The empty system text itself produces no "system" key.
    EXPECT_EQ(anthropic::renderMessagesRequest("M", requestOf({{"system", "", {}}})),
              R"({"model":"M","max_tokens":1024,"messages":[{"role":"user","content":""}]})");

    // Only the exact name "assistant" keeps that role. "Assistant", "tool" and unknown names are
    // all sent as "user".
    ChatRequest roles = requestOf(
        {{"tool", "t", {}}, {"Assistant", "c", {}}, {"assistant", "a", {}}, {"other", "o", {}}});
    // Zero is a value that was set, so it is written and not replaced by 1024.
    roles.max_tokens = 0;
    roles.temperature = 0.5f;
    // This wire writes nothing for JSON mode or tools: the expected body shows no trace of either.
    roles.json_mode = true;
    roles.tools.push_back({"f", std::nullopt, "{}"});
    EXPECT_EQ(anthropic::renderMessagesRequest("M", roles),
              R"({"model":"M","max_tokens":0,"temperature":0.5,"messages":[)"
              R"({"role":"user","content":"t"},{"role":"user","content":"c"},)"
              R"({"role":"assistant","content":"a"},{"role":"user","content":"o"}]})");
}

// Audio and file parts are replaced by a fixed text block in the same position, so the number and
// order of the blocks match the parts. An empty text part still yields a block. The detail values
// of both images are dropped.
TEST(AnthropicBody, ContentParts) {
    Message user{"user", "H", {}};
    user.parts.push_back(ContentPart::imageUrl({"http://i", "high"}));
    user.parts.push_back(ContentPart::audioBase64({"audio/wav", "AU", std::nullopt}));
    user.parts.push_back(ContentPart::imageBase64({"image/png", "B", "d"}));
    user.parts.push_back(ContentPart::text(""));
    user.parts.push_back(ContentPart::fileBase64({"application/pdf", "F", std::nullopt}));
    EXPECT_EQ(anthropic::renderMessagesRequest("M", requestOf({user})),
              R"({"model":"M","max_tokens":1024,"messages":[{"role":"user","content":[)"
              R"({"type":"image","source":{"type":"url","url":"http://i"}},)"
              R"({"type":"text","text":"[unsupported media part omitted]"},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"B"}},)"
              R"({"type":"text","text":""},)"
              R"({"type":"text","text":"[unsupported media part omitted]"}]}]})");
}

// Joins the text of the usable blocks, here "a" and "b", with nothing between them. Objects of
// another type, without a type, or whose text is missing or not a string are skipped. A tool_use
// block does not become a tool call.
TEST(AnthropicReply, TextBlocksOnly) {
    const std::string body =
        R"({"id":"m","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","input":{}},)"
        R"({"type":"text"},{"type":"text","text":3},{"text":"x"},{"type":"text","text":"b"}],"usage":{}})";
    const llm::types::ChatResponse response = anthropic::parseMessagesResponse(body);
    EXPECT_EQ(response.content, "ab");
    EXPECT_TRUE(response.tool_calls.empty());
    EXPECT_EQ(response.raw_json, body);
    EXPECT_EQ(anthropic::parseMessagesResponse(R"({"content":[]})").content, "");
    // Leniency ends at the outer shape: the root must be an object, "content" must be an array,
    // and its elements must be objects.
    for (const char* bad : {R"({"content":{}})", R"({})", R"({"content":[1]})", R"("s")"}) {
        EXPECT_EQ(errorOf([&] { anthropic::parseMessagesResponse(bad); }), Error::InvalidResponse)
            << bad;
    }
}

// Gemini names the other side "model", so "assistant" is renamed. A system message is sent as an
// ordinary user turn. JSON mode leaves no trace in the body.
TEST(GeminiBody, RolesPartsAndGenerationConfig) {
    ChatRequest request =
        requestOf({{"system", "S", {}}, {"user", "U", {}}, {"assistant", "A", {}}});
    request.temperature = 0.5f;
    request.max_tokens = 256;
    request.json_mode = true;
    EXPECT_EQ(
        gemini::renderGenerateContentRequest(request),
        R"({"contents":[{"role":"user","parts":[{"text":"S"}]},{"role":"user","parts":[{"text":"U"}]},)"
        R"({"role":"model","parts":[{"text":"A"}]}],"generationConfig":{"temperature":0.5,"maxOutputTokens":256}})");

    // Each setting has to open "generationConfig" by itself, without a stray comma or an empty
    // neighbour. With neither set, the object is left out entirely, as the bare request below
    // shows.
    ChatRequest temperature_only = requestOf({{"user", "", {}}});
    temperature_only.temperature = 0.5f;
    EXPECT_EQ(
        gemini::renderGenerateContentRequest(temperature_only),
        R"({"contents":[{"role":"user","parts":[{"text":""}]}],"generationConfig":{"temperature":0.5}})");
    ChatRequest tokens_only;
    tokens_only.max_tokens = 256;
    EXPECT_EQ(gemini::renderGenerateContentRequest(tokens_only),
              R"({"contents":[],"generationConfig":{"maxOutputTokens":256}})");
    EXPECT_EQ(gemini::renderGenerateContentRequest({}), R"({"contents":[]})");

    Message user{"user", "ignored", {}};
    user.parts.push_back(ContentPart::imageUrl({"http://i/a.png", "high"}));
    user.parts.push_back(ContentPart::audioBase64({"audio/wav", "AU", std::nullopt}));
    user.parts.push_back(ContentPart::text("t"));
    EXPECT_EQ(gemini::renderGenerateContentRequest(requestOf({user})),
              R"({"contents":[{"role":"user","parts":[)"
              R"({"fileData":{"mimeType":"image/*","fileUri":"http://i/a.png"}},)"
              R"({"inlineData":{"mimeType":"audio/wav","data":"AU"}},{"text":"t"}]}]})");
}

// Takes the texts of the first candidate only: "a" and "b" are joined, and the "z" of the second
// is left out. A part without text, such as a function call, is skipped. An empty parts list is a
// valid, empty answer.
TEST(GeminiReply, FirstCandidateTexts) {
    const std::string body =
        R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{}},{"text":"b"}]},)"
        R"("finishReason":"STOP"},{"content":{"parts":[{"text":"z"}]}}]})";
    EXPECT_EQ(gemini::parseGenerateContentResponse(body).content, "ab");
    EXPECT_EQ(gemini::parseGenerateContentResponse(body).raw_json, body);
    EXPECT_EQ(gemini::parseGenerateContentResponse(R"({"candidates":[{"content":{"parts":[]}}]})")
                  .content,
              "");
    // Stricter than the Anthropic reader in one point: a text that is present but not a string
    // fails the reply, where the other skips the block. An empty candidates list or missing parts
    // fail as well.
    for (const char* bad :
         {R"({"candidates":[]})", R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})",
          R"({"candidates":[{"content":{}}]})", R"({"candidates":[1]})",
          R"({"candidates":[{"content":{"parts":[1]}}]})", R"([])"}) {
        EXPECT_EQ(errorOf([&] { gemini::parseGenerateContentResponse(bad); }),
                  Error::InvalidResponse)
            << bad;
    }
}

// The OpenAI wire sends one list of inputs, while the Gemini wire wraps every text in a request of
// its own that repeats the model. No texts at all still gives a valid body with an empty list.
TEST(EmbeddingBodies, BothWires) {
    EXPECT_EQ(embeddings::renderRequest("m", {"a", "b"}), R"({"model":"m","input":["a","b"]})");
    EXPECT_EQ(embeddings::renderRequest("m", {}), R"({"model":"m","input":[]})");
    EXPECT_EQ(gemini::renderBatchEmbedRequest("m", {"a", "b"}),
              R"({"requests":[{"model":"m","content":{"parts":[{"text":"a"}]}},)"
              R"({"model":"m","content":{"parts":[{"text":"b"}]}}]})");
    EXPECT_EQ(gemini::renderBatchEmbedRequest("m", {}), R"({"requests":[]})");
}

// Vectors keep the order in which the reply lists them: the entry with index 1 comes first and
// stays first, so the "index" field does not sort them.
TEST(EmbeddingReplies, VectorsInReplyOrderAndNumberConversion) {
    const std::string body =
        R"({"data":[{"index":1,"embedding":[1,0.25,123456789012345678901234567890]},)"
        R"({"index":0,"embedding":[-2,1e400,9007199254740993]}],"model":"m"})";
    const llm::types::EmbeddingResponse response = embeddings::parseResponse(body);
    ASSERT_EQ(response.vectors.size(), 2u);
    EXPECT_EQ(response.raw_json, body);
    // The 30-digit integer is beyond 64 bits. It must arrive as the nearest large float and
    // neither overflow nor be refused.
    EXPECT_EQ(response.vectors[0].values,
              (std::vector<float>{1.0f, 0.25f, static_cast<float>(1.2345678901234568e29)}));
    EXPECT_EQ(response.vectors[1].values[0], -2.0f);
    // 1e400 is beyond even a double. It becomes infinity and does not fail the reply.
    EXPECT_TRUE(std::isinf(response.vectors[1].values[1]));
    // Straight from the integer: through a double, 2^53 + 1 would round twice.
    EXPECT_EQ(response.vectors[1].values[2], static_cast<float>(9007199254740993LL));

    // An empty list of values is kept as an empty vector, so the count still matches the reply.
    const llm::types::EmbeddingResponse gemini_reply =
        gemini::parseBatchEmbedResponse(R"({"embeddings":[{"values":[0.5]},{"values":[]}]})");
    ASSERT_EQ(gemini_reply.vectors.size(), 2u);
    EXPECT_EQ(gemini_reply.vectors[0].values, std::vector<float>{0.5f});
    EXPECT_TRUE(gemini_reply.vectors[1].values.empty());

    // Numbers are not guessed from other types: the string "0.5" and null both fail the whole
    // reply, and so does an embedding that is not an array.
    for (const char* bad :
         {R"({"data":[{"embedding":["0.5"]}]})", R"({"data":{}})", R"({"data":[1]})",
          R"({"data":[{"embedding":{}}]})", R"({"data":[{"embedding":[null]}]})", R"([])"}) {
        EXPECT_EQ(errorOf([&] { embeddings::parseResponse(bad); }), Error::InvalidResponse) << bad;
    }
    // The Gemini reader keeps the same rule for strings, and also refuses an entry without
    // "values", although an empty list was accepted above.
    for (const char* bad :
         {R"({"embeddings":[{"values":["0.5"]}]})", R"({})", R"({"embeddings":[{}]})"}) {
        EXPECT_EQ(errorOf([&] { gemini::parseBatchEmbedResponse(bad); }), Error::InvalidResponse)
            << bad;
    }
}

} // namespace
} // namespace llm_wire_test
