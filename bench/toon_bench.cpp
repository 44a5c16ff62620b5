// The TOON encoder on three generated trees: a "graph_traverse" document of 10k rows built by the
// real producer (stored metadata JSON in every other row, so many rows carry quoted and escaped
// text), a list of 20k mixed strings (plain words, strings that only need quotes, strings that
// need escapes) and a "graph_traverse" document of 12 rows, the size of a typical reply. Each is
// paired with the same tree written as compact JSON by the JSON writer, the other text format every
// reply goes through.
//
// Then the decoder on a document nested some levels deep that ends in 1M lines of one space,
// 250 levels beside one: the blank lines should cost the same however deep the last block.
#include "base/json_writer.hpp"
#include "graph/graph_sqlite_toon.hpp"
#include "graph/graph_sqlite_traverse.hpp"
#include "toon/decoder.hpp"
#include "toon/encoder.hpp"
#include "toon/value.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using toon::value::Tag;
using toon::value::Value;

Value traverseDocument(std::uint32_t count) {
    std::mt19937 rng(20240611);
    const char* const types[] = {"company", "person", "entity", "product"};
    std::vector<graph_sqlite::TraverseRow> rows;
    for (std::uint32_t i = 0; i < count; ++i) {
        graph_sqlite::TraverseRow row;
        row.node_id = "entity_" + std::to_string(i);
        row.node_label = i % 3 == 0 ? "Label of " + std::to_string(i) : row.node_id;
        row.node_type = types[rng() % 4];
        row.metadata_json = i % 2 == 0 ? "{}"
                                       : R"({"label":"Label of )" + std::to_string(i) +
                                             R"(","node_type":"company","note":"a\\b"})";
        if (i > 0) {
            row.edge_label = "rel_" + std::to_string(rng() % 16);
        }
        row.depth = i == 0 ? 0 : 1 + rng() % 3;
        for (std::size_t k = 0; k <= row.depth; ++k) {
            row.path.push_back("entity_" + std::to_string(rng() % 10'000));
        }
        rows.push_back(std::move(row));
    }
    graph_sqlite::TraverseResult result{std::move(rows), false};
    return graph_sqlite::buildTraverseResultValue(
        "entity_0", graph_sqlite::TraverseDirection::outbound, result);
}

Value mixedStrings() {
    std::mt19937 rng(20240612);
    Value::Array items;
    for (int i = 0; i < 20'000; ++i) {
        std::string text;
        const int words = 1 + static_cast<int>(rng() % 8);
        const unsigned kind = rng() % 3; // plain, quoted, escaped
        for (int w = 0; w < words; ++w) {
            if (w > 0) {
                text += kind == 0 ? "_" : " ";
            }
            for (unsigned k = 0; k < 3 + rng() % 7; ++k) {
                text += static_cast<char>('a' + rng() % 26);
            }
            if (kind == 2 && w % 3 == 1) {
                text += rng() % 2 == 0 ? "\"q\"" : "\\\n";
            }
        }
        items.push_back(Value::string(std::move(text)));
    }
    Value::Object fields;
    fields.push_back({"items", Value::array(std::move(items))});
    return Value::object(std::move(fields));
}

void writeJson(json_writer::Writer& out, const Value& value) {
    switch (value.tag()) {
    case Tag::null:
        out.null();
        return;
    case Tag::bool_:
        out.boolean(value.asBool());
        return;
    case Tag::string:
        out.string(value.asString());
        return;
    case Tag::integer:
        out.integer(value.asInteger());
        return;
    case Tag::float_:
        out.floating(value.asFloat());
        return;
    case Tag::array:
        out.beginArray();
        for (const Value& item : value.asArray()) {
            writeJson(out, item);
        }
        out.endArray();
        return;
    case Tag::object:
        out.beginObject();
        for (const auto& field : value.asObject()) {
            out.key(field.key);
            writeJson(out, field.value);
        }
        out.endObject();
        return;
    }
}

const Value& tree(std::int64_t which) {
    static const Value traverse = traverseDocument(10'000);
    static const Value strings = mixedStrings();
    static const Value small = traverseDocument(12);
    return which == 0 ? traverse : which == 1 ? strings : small;
}

const char* treeName(std::int64_t which) {
    return which == 0 ? "traverse document" : which == 1 ? "mixed strings" : "12-row document";
}

void BM_ToonEncode(benchmark::State& state) {
    const Value& value = tree(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = toon::encoder::encodeAlloc(value);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetLabel(treeName(state.range(0)));
}
BENCHMARK(BM_ToonEncode)->ArgName("tree")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_JsonWriterSameTree(benchmark::State& state) {
    const Value& value = tree(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        json_writer::Writer writer(text);
        writeJson(writer, value);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetLabel(treeName(state.range(0)));
}
BENCHMARK(BM_JsonWriterSameTree)
    ->ArgName("tree")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

// `levels` lists, each holding one object that holds the next, then 1M lines of one space.
std::string nestedWithBlankTail(std::int64_t levels) {
    std::string text;
    for (std::int64_t level = 0; level < levels; ++level) {
        text += std::string(static_cast<std::size_t>(4 * level), ' ') + "l[1]:\n";
        text += std::string(static_cast<std::size_t>(4 * level + 2), ' ') + "-\n";
    }
    text += std::string(static_cast<std::size_t>(4 * levels), ' ') + "x: 1\n";
    for (int line = 0; line < 1000000; ++line) {
        text += " \n";
    }
    return text;
}

void BM_ToonDecodeBlankTail(benchmark::State& state) {
    const std::string text = nestedWithBlankTail(state.range(0));
    for (auto _ : state) {
        const Value tree = toon::decoder::decodeAlloc(text);
        benchmark::DoNotOptimize(&tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToonDecodeBlankTail)
    ->ArgName("levels")
    ->Arg(1)
    ->Arg(250)
    ->Unit(benchmark::kMillisecond);

} // namespace
