// Strict JSON reader throughput on a generated document of about 1 MB: an array of records shaped
// like the backend's request bodies and the bundle's rows (integers, floats, escaped and non-ASCII
// text, nested arrays and objects). Bytes/s is the parse speed; items/s counts records.
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "support/std_hash_collisions.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

struct Document {
    std::string text;
    std::int64_t records = 0;
};

const Document& document() {
    static const Document doc = [] {
        Document d;
        std::mt19937_64 rng(20240611);
        std::uniform_int_distribution<std::int64_t> id(0, std::int64_t{1} << 53);
        std::uniform_real_distribution<double> score(-1000.0, 1000.0);
        const char* words[] = {"alpha",       "beta",         "gamma", "delta\n",
                               "caf\xc3\xa9", "\"quoted\"",   "east",  "north",
                               "tab\t",       "\xe2\x82\xac", "x"};
        json_writer::Writer writer(d.text);
        writer.beginArray();
        while (d.text.size() < 1'000'000) {
            writer.beginObject();
            writer.key("id");
            writer.integer(id(rng));
            writer.key("workspace_id");
            writer.string("ws-" + std::to_string(rng() % 100));
            writer.key("score");
            writer.floating(score(rng));
            writer.key("active");
            writer.boolean(rng() % 2 == 0);
            writer.key("note");
            if (rng() % 4 == 0) {
                writer.null();
            } else {
                std::string note;
                for (int i = 0; i < 8; ++i) {
                    note += words[rng() % std::size(words)];
                    note += ' ';
                }
                writer.string(note);
            }
            writer.key("tags");
            writer.beginArray();
            for (std::uint64_t i = rng() % 5; i > 0; --i) {
                writer.string(words[rng() % std::size(words)]);
            }
            writer.endArray();
            writer.key("metadata");
            writer.beginObject();
            writer.key("rank");
            writer.integer(static_cast<int>(rng() % 1000));
            writer.key("source");
            writer.string("import");
            writer.endObject();
            writer.endObject();
            ++d.records;
        }
        writer.endArray();
        return d;
    }();
    return doc;
}

void BM_Parse(benchmark::State& state) {
    const Document& doc = document();
    for (auto _ : state) {
        json_reader::Value root = json_reader::parse(doc.text);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
    state.SetItemsProcessed(state.iterations() * doc.records);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Parse plus typing every record through ObjectReader, as an endpoint or a bundle section does.
void BM_ParseAndRead(benchmark::State& state) {
    const Document& doc = document();
    for (auto _ : state) {
        const json_reader::Value root = json_reader::parse(doc.text);
        std::int64_t sum = 0;
        for (const json_reader::Value& record : root.items) {
            json_reader::ObjectReader reader(record);
            sum += reader.int64("id");
            sum += static_cast<std::int64_t>(reader.text("workspace_id").size());
            sum += static_cast<std::int64_t>(reader.number("score"));
            sum += reader.boolean("active") ? 1 : 0;
            sum += static_cast<std::int64_t>(reader.optionalText("note").value_or("").size());
            sum += static_cast<std::int64_t>(reader.value("tags").items.size());
            sum += static_cast<std::int64_t>(reader.value("metadata").members.size());
            reader.finish();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
    state.SetItemsProcessed(state.iterations() * doc.records);
}
BENCHMARK(BM_ParseAndRead)->Unit(benchmark::kMillisecond);

// A body of the SQL endpoint whose one parameter object has `count` 16-byte member names, all
// sharing one std::hash<std::string> value (colliding) or drawn at random: the repeated-name
// check must cost the same for both. The random one is the anchor; the ratio is what counts.
std::string sqlBodyWithKeys(std::size_t count, bool colliding) {
    std::string body = R"({"sql":"select 1","params":[{)";
    bool first = true;
    for (const std::string& key : std_hash_collisions::keys(count, colliding)) {
        body += first ? "\"" : ",\"";
        body += key;
        body += "\":0";
        first = false;
    }
    return body + "}]}";
}

void parseKeys(benchmark::State& state, bool colliding) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string body = sqlBodyWithKeys(count, colliding);
    for (auto _ : state) {
        json_reader::Value root = json_reader::parse(body);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

void BM_ParseRandomKeys(benchmark::State& state) {
    parseKeys(state, false);
}
BENCHMARK(BM_ParseRandomKeys)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_ParseCollidingKeys(benchmark::State& state) {
    parseKeys(state, true);
}
BENCHMARK(BM_ParseCollidingKeys)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

} // namespace
