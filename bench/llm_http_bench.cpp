// The LLM HTTP client against the in-process fake provider on 127.0.0.1: whole `post` round trips
// (a fresh libcurl handle per call, as every model call makes) beside a bare libcurl loop on one
// reused handle, and the decoding of a 4 MiB compressed reply.
#include "documents/llm/http_client.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <random>
#include <stdexcept>

namespace {

namespace http = llm::http_client;

const std::vector<http::Header> kJson = {{"content-type", "application/json"}};
constexpr std::string_view kBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

// The provider starts before the loop and serves all iterations, so its start-up is not timed.
void BM_PostRoundTrip(benchmark::State& state) {
    fake_llm::FakeProvider fake;
    const std::string url = fake.baseUrl() + "/v1/chat/completions";
    for (auto _ : state) {
        benchmark::DoNotOptimize(http::post(url, kBody, kJson, {}));
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is used because the calling thread spends part of a round trip waiting, which
// its CPU time would leave out.
BENCHMARK(BM_PostRoundTrip)->UseRealTime();

// libcurl takes any return value other than the full byte count as a write error and aborts the
// transfer. With no callback set it would print the reply to stdout.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// The floor: libcurl alone, one handle kept across requests, no reply kept.
void BM_BareCurlReusedHandle(benchmark::State& state) {
    http::initialiseForProcess();
    fake_llm::FakeProvider fake;
    const std::string url = fake.baseUrl() + "/v1/chat/completions";
    CURL* handle = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // libcurl stores the pointer without copying the body; `kBody` views a string literal, which
    // stays valid for all requests.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, kBody.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
    for (auto _ : state) {
        // Options stay set on the handle between calls, and it can keep its connection open for
        // the next request.
        if (curl_easy_perform(handle) != CURLE_OK) {
            state.SkipWithError("request failed");
            // `SkipWithError` does not leave the loop by itself. Breaking out, rather than
            // returning, still reaches the clean-up below.
            break;
        }
    }
    // The handle only refers to the header list, so the list is freed after the last request.
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCurlReusedHandle)->UseRealTime();

// A 4 MiB reply of digits and commas (an embedding-like body), compressed by the named tool.
std::string compressedReply(const char* tool, std::size_t& plain_size) {
    std::mt19937 random(42);
    std::string plain = R"({"data":[{"embedding":[)";
    // A pass adds at most 2 + 8 + 1 = 11 bytes and the tail 5, so the 16 bytes held back keep the
    // text just below 4 MiB.
    while (plain.size() < 4 * 1024 * 1024 - 16) {
        plain += "0.";
        plain += std::to_string(random() % 100000000);
        plain += ',';
    }
    // The leading 0 follows the last comma, which keeps the array valid JSON.
    plain += "0]}]}";
    plain_size = plain.size();
    const test_support::TempDir dir;
    const std::string path = dir.file("reply.json");
    test_support::writeFile(path, plain);
    test_support::ProcessSpec spec;
    // `-c` sends the compressed data to stdout, where it is picked up as `outcome.out`.
    spec.argv = {std::string("/usr/bin/") + tool, "-c", path};
    const test_support::Outcome outcome = test_support::run(spec);
    if (outcome.status != 0) {
        throw std::runtime_error(std::string(tool) + " failed");
    }
    return outcome.out;
}

void decodeReply(benchmark::State& state, const char* tool, const char* encoding) {
    std::size_t plain_size = 0;
    const std::string compressed = compressedReply(tool, plain_size);
    fake_llm::FakeProvider fake;
    // The handler captures by reference; `compressed` is declared before `fake` and so outlives
    // it.
    fake.setHandler([&](const fake_llm::Request&) {
        return fake_llm::reply(200, compressed, {{"content-encoding", encoding}});
    });
    const http::RequestOptions options{8 * 1024 * 1024, {}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(http::post(fake.baseUrl(), kBody, kJson, options));
    }
    // Counts decoded bytes, not those sent, so gzip and zstd are rated on the same amount of
    // output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_size));
    state.counters["compressed_bytes"] = static_cast<double>(compressed.size());
}

void BM_DecodeGzip4MiB(benchmark::State& state) {
    decodeReply(state, "gzip", "gzip");
}
BENCHMARK(BM_DecodeGzip4MiB)->UseRealTime();

void BM_DecodeZstd4MiB(benchmark::State& state) {
    decodeReply(state, "zstd", "zstd");
}
BENCHMARK(BM_DecodeZstd4MiB)->UseRealTime();

} // namespace
