// The LLM wire formats: rendering a request with a 1 MiB message on each wire beside the JSON
// writer writing the same string alone, and reading a 4 MiB chat reply and a reply of 100
// vectors of 1536 numbers beside `json_reader::parse` of the same bodies.
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/llm/anthropic_client.hpp"
#include "documents/llm/gemini_client.hpp"
#include "documents/llm/openai_compat_chat.hpp"
#include "documents/llm/openai_compat_embeddings.hpp"

#include <benchmark/benchmark.h>
#include <random>

namespace {

// 1 MiB of prose-like text with the odd quote and line feed to escape, fixed seed.
std::string megabyteMessage() {
    // The engine's raw output is reduced with % and not through a standard distribution, so the
    // text comes out the same with every standard library.
    std::mt19937 random(7);
    std::string text;
    while (text.size() < 1024 * 1024) {
        // Of the 40 picks, 0 gives a line feed and 1 a quote, so about one byte in twenty needs
        // escaping. The rest wrap over the alphabet: 2 gives 'c', 25 gives 'z', 26 gives 'a' and
        // 39 gives 'n'. Each pass adds one byte, so the text ends at exactly 1,048,576 bytes.
        const unsigned pick = random() % 40;
        text.push_back(pick == 0 ? '\n' : pick == 1 ? '"' : static_cast<char>('a' + pick % 26));
    }
    return text;
}

// The three rendering benchmarks share this request, so their figures differ by the wire format
// and not by the input.
llm::types::ChatRequest bigRequest() {
    llm::types::ChatRequest request;
    request.messages = {{"system", "You are a careful extractor.", {}},
                        {"user", megabyteMessage(), {}}};
    request.temperature = 0.2f;
    request.max_tokens = 800;
    request.json_mode = true;
    return request;
}

void BM_RenderWriterAlone(benchmark::State& state) {
    const std::string text = megabyteMessage();
    for (auto _ : state) {
        // A new string for each iteration keeps the buffer's growth in the timed work; a reused
        // one would keep the capacity of the round before.
        std::string out;
        json_writer::Writer w(out);
        w.string(text);
        benchmark::DoNotOptimize(out);
    }
    // Counts the bytes before escaping, the same 1 MiB the rendering benchmarks count, so the
    // rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RenderWriterAlone);

void BM_RenderOpenAi(benchmark::State& state) {
    const llm::types::ChatRequest request = bigRequest();
    for (auto _ : state) {
        benchmark::DoNotOptimize(llm::openai_compat::chat::renderRequest("gpt-4.1-mini", request));
    }
    // Only the user message is counted; the system message and the JSON around it are left out.
    // The figure must follow the size in megabyteMessage if that changes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1024 * 1024));
}
BENCHMARK(BM_RenderOpenAi);

void BM_RenderAnthropic(benchmark::State& state) {
    const llm::types::ChatRequest request = bigRequest();
    for (auto _ : state) {
        benchmark::DoNotOptimize(llm::anthropic::client::renderMessagesRequest("m", request));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1024 * 1024));
}
BENCHMARK(BM_RenderAnthropic);

void BM_RenderGemini(benchmark::State& state) {
    const llm::types::ChatRequest request = bigRequest();
    for (auto _ : state) {
        benchmark::DoNotOptimize(llm::gemini::client::renderGenerateContentRequest(request));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1024 * 1024));
}
BENCHMARK(BM_RenderGemini);

// Builds the nesting choices[0].message.content and no other fields, so nearly all of the body is
// one long string.
std::string chatReply() {
    std::string text;
    const std::string message = megabyteMessage();
    json_writer::Writer w(text);
    w.beginObject();
    w.key("choices");
    w.beginArray();
    w.beginObject();
    w.key("message");
    w.beginObject();
    w.key("content");
    // Four copies make 4 MiB before escaping. Each line feed and quote grows when escaped, so the
    // body is larger than that, and the readers report body.size() instead of a fixed figure.
    w.string(message + message + message + message);
    w.endObject();
    w.endObject();
    w.endArray();
    w.endObject();
    return text;
}

std::string vectorsReply() {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::string text;
    json_writer::Writer w(text);
    w.beginObject();
    w.key("data");
    w.beginArray();
    for (int v = 0; v < 100; ++v) {
        w.beginObject();
        w.key("index");
        w.integer(v);
        w.key("embedding");
        w.beginArray();
        for (int i = 0; i < 1536; ++i) {
            // Narrowed to float first, so the numbers written carry single precision, not the full
            // digits of the double that was drawn.
            w.floating(static_cast<float>(value(random)));
        }
        w.endArray();
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return text;
}

void BM_ReadChatReply(benchmark::State& state) {
    const std::string body = chatReply();
    for (auto _ : state) {
        benchmark::DoNotOptimize(llm::openai_compat::chat::parseResponse(body));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadChatReply);

// Rebuilds the same bytes as BM_ReadChatReply, since the seed is fixed, which lets the two rates
// be set side by side.
void BM_ReadChatReplyParserAlone(benchmark::State& state) {
    const std::string body = chatReply();
    for (auto _ : state) {
        benchmark::DoNotOptimize(json_reader::parse(body));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadChatReplyParserAlone);

void BM_ReadVectors(benchmark::State& state) {
    const std::string body = vectorsReply();
    for (auto _ : state) {
        benchmark::DoNotOptimize(llm::openai_compat::embeddings::parseResponse(body));
    }
    // 100 vectors of 1536 numbers are 153,600 items per iteration. These factors repeat the loop
    // bounds in vectorsReply and must change with them.
    state.SetItemsProcessed(state.iterations() * 100 * 1536);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadVectors);

void BM_ReadVectorsParserAlone(benchmark::State& state) {
    const std::string body = vectorsReply();
    for (auto _ : state) {
        benchmark::DoNotOptimize(json_reader::parse(body));
    }
    state.SetItemsProcessed(state.iterations() * 100 * 1536);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadVectorsParserAlone);

} // namespace
