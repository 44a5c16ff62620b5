// LinkML interchange: compiling a generated schema near the reader's 4 MiB limit, against libyaml
// parsing the same bytes into events in the same run (the cost of a real YAML parser that builds
// nothing), and exporting a large stored ontology.
#include "ontology/linkml_interchange.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/process.hpp"

#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using facet_sqlite::Database;

// The two fields are filled together: `definitions` is the item count behind the rates of the
// benchmarks that run on `text`, so it has to follow what the generator really writes.
struct GeneratedSchema {
    std::string text;
    std::size_t definitions = 0;
};

// Classes, slots and enums in the proportions of real schemas, with the keys the reader keeps and
// some it skips, grown until the text is just under the reader's limit.
GeneratedSchema generateSchema() {
    // The fixed seed and plain `%` draws, in place of a library distribution, give the same text
    // on every run, so timings from different runs compare the same input.
    std::mt19937_64 rng(20261214);
    GeneratedSchema out;
    std::string& t = out.text;
    t = "id: https://example.org/bench\nname: bench\nversion: 1.0.0\nprefixes:\n"
        "  ex: https://example.org/bench/\n  schema: http://schema.org/\ndefault_prefix: ex\n"
        "imports:\n  - linkml:types\n";
    // The loop tests the size before it adds a round, so the last round can pass the budget. A
    // round is well under 1 KB, and the 4096 bytes held back absorb that overshoot and keep the
    // text within the limit.
    const std::size_t budget = linkml_interchange::kMaxSchemaFileBytes - 4096;
    // Each section grows in its own string, because one round adds to several of them while a
    // top-level YAML key should appear just once. They are joined after the loop.
    std::string classes = "classes:\n";
    std::string slots = "slots:\n";
    std::string enums = "enums:\n";
    std::size_t n = 0;
    while (t.size() + classes.size() + slots.size() + enums.size() < budget) {
        const std::string id = std::to_string(n);
        // The remainder lies in 0..n, so `is_a` names a class that exists once this round is
        // written. The slot ranges below draw in the same way.
        classes += "  Class" + id + ":\n    is_a: Class" + std::to_string(rng() % (n + 1)) +
                   "\n    class_uri: schema:C" + id + "\n    description: Class number " + id +
                   " of the generated \"bench\" schema\n    slots:\n      - slot" + id +
                   "\n    annotations:\n      quellfin.layer: domain\n";
        // Rounds 0, 4, 8 and so on get a `string` range and the others point at a class, so a
        // quarter of the slots hold plain values.
        slots += "  slot" + id + ":\n    domain: Class" + id + "\n    range: " +
                 (n % 4 == 0 ? std::string("string") : "Class" + std::to_string(rng() % (n + 1))) +
                 "\n    multivalued: true\n";
        // One class and one slot.
        out.definitions += 2;
        if (n % 8 == 0) {
            enums += "  Enum" + id + ":\n    permissible_values:\n";
            for (int v = 0; v < 6; ++v) {
                enums += "      value_" + std::to_string(v) + ":\n        meaning: ex:v" +
                         std::to_string(v) + "\n";
            }
            // The enum itself plus its six values. Rounds 0 to 7 therefore add 8 * 2 + 7 = 23
            // definitions.
            out.definitions += 7;
        }
        ++n;
    }
    t += classes + slots + enums;
    return out;
}

// Builds the schema on the first call and hands out the same object afterwards, so the compile,
// read and libyaml benchmarks work on identical bytes and their rates can be set side by side.
const GeneratedSchema& schema() {
    static const GeneratedSchema generated = generateSchema();
    return generated;
}

// Times the whole way from a path on disk to the bundle. The file is written once, ahead of the
// loop, so producing it is not part of the measured time.
void BM_CompileLinkml(benchmark::State& state) {
    const test_support::TempDir dir;
    const std::string path = dir.file("bench.yaml");
    test_support::writeFile(path, schema().text);
    // Each result dies with its iteration, so the two sizes are copied out here for the counters.
    // They describe one compilation, not a sum over iterations.
    std::size_t triples = 0;
    std::size_t bundle_bytes = 0;
    for (auto _ : state) {
        const auto result = linkml_interchange::compileLinkmlToBundle(
            {.input_path = path, .workspace_id = "w", .ontology_id = "w::bench"});
        triples = result.triple_count;
        bundle_bytes = result.bundle_json.size();
        benchmark::DoNotOptimize(result.bundle_json.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * schema().definitions));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * schema().text.size()));
    state.counters["triples"] = static_cast<double>(triples);
    state.counters["bundle_bytes"] = static_cast<double>(bundle_bytes);
    state.counters["input_bytes"] = static_cast<double>(schema().text.size());
}
BENCHMARK(BM_CompileLinkml)->Unit(benchmark::kMillisecond);

// The reader alone, without the file read, the loader or the compiler.
void BM_ReadLinkmlText(benchmark::State& state) {
    for (auto _ : state) {
        // The text is passed in directly and "bench.yaml" is only a name here: this benchmark
        // writes no such file.
        const auto parsed = linkml_interchange::parseSchemaText("bench.yaml", schema().text);
        benchmark::DoNotOptimize(parsed.classes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * schema().definitions));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * schema().text.size()));
}
BENCHMARK(BM_ReadLinkmlText)->Unit(benchmark::kMillisecond);

// The compiler alone, on a schema already read.
void BM_CompileParsedSchema(benchmark::State& state) {
    // Parsing happens before the loop and so stays out of the timing; each iteration compiles the
    // same const schema.
    const auto parsed = linkml_interchange::parseSchemaText("bench.yaml", schema().text);
    for (auto _ : state) {
        const auto result = linkml_interchange::compileSchema(
            parsed, {.input_path = "bench.yaml", .workspace_id = "w", .ontology_id = "w::bench"});
        benchmark::DoNotOptimize(result.bundle_json.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * schema().definitions));
}
BENCHMARK(BM_CompileParsedSchema)->Unit(benchmark::kMillisecond);

// Pulls events one at a time until the stream ends and drops each at once. The item rate uses the
// schema's definitions, not the events, so that it lines up with the reader's rate.
void BM_LibyamlParseEvents(benchmark::State& state) {
    const std::string& text = schema().text;
    std::size_t events = 0;
    for (auto _ : state) {
        // A parser runs through its input once, so each iteration needs a new one.
        yaml_parser_t parser;
        if (yaml_parser_initialize(&parser) == 0) {
            throw std::runtime_error("yaml_parser_initialize failed");
        }
        // libyaml keeps this pointer and does not copy the bytes. The text lives in a
        // function-local static, so it outlasts the parser.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        // Reset per pass, so the counter reports the events of one parse whatever the number of
        // iterations.
        events = 0;
        for (;;) {
            yaml_event_t event;
            if (yaml_parser_parse(&parser, &event) == 0) {
                // The parser is a C struct without a destructor, so it must be released by hand
                // before the throw.
                yaml_parser_delete(&parser);
                throw std::runtime_error("libyaml rejected the generated schema");
            }
            // The type is read first because `yaml_event_delete` clears the event. The end event
            // is still counted before the loop stops.
            const bool end = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
            ++events;
            if (end) {
                break;
            }
        }
        yaml_parser_delete(&parser);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * schema().definitions));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_LibyamlParseEvents)->Unit(benchmark::kMillisecond);

// 10k entity types, 10k edge types and 100k values (100 dimensions of 1000), in one file.
void BM_ExportLinkmlFromDb(benchmark::State& state) {
    const test_support::TempDir dir;
    const Database db = Database::open(dir.file("export.sqlite"));
    db.applyStandaloneSchema();
    {
        // One transaction covers all the inserts; otherwise SQLite would commit each statement
        // separately and the setup would take far longer. The block closes it before timing
        // starts.
        facet_sqlite::Transaction tx(db);
        collections_sqlite::ensureWorkspace(db, {.workspace_id = "w"});
        collections_sqlite::ensureOntology(
            db, {.ontology_id = "w::big", .workspace_id = "w", .name = "big"});
        for (int i = 0; i < 10000; ++i) {
            const std::string type = "type_" + std::to_string(i);
            // For i = 7 the row is `type_7` while its metadata says `Type7`, so the stored name
            // and the LinkML class name differ. Edge types do the same with `edge_7` and `edge7`.
            const std::string metadata = R"({"linkml_class":"Type)" + std::to_string(i) +
                                         R"(","class_uri":"https://example.org/T)" +
                                         std::to_string(i) + R"(","abstract":false})";
            collections_sqlite::ensureEntityType(db, {.ontology_id = "w::big",
                                                      .entity_type = type,
                                                      .label = "Label " + std::to_string(i),
                                                      .metadata_json = metadata});
            const std::string edge = "edge_" + std::to_string(i);
            const std::string slot_metadata =
                R"({"linkml_slot":"edge)" + std::to_string(i) + R"(","quellfin":{}})";
            // The source is the entity type added just above and the target is `type_0` from the
            // first round, so both ends already exist when the edge type goes in.
            collections_sqlite::ensureEdgeType(db, {.ontology_id = "w::big",
                                                    .edge_type = edge,
                                                    .source_entity_type = type,
                                                    .target_entity_type = "type_0",
                                                    .metadata_json = slot_metadata});
        }
        for (int d = 0; d < 100; ++d) {
            const std::string dimension = "dimension_" + std::to_string(d);
            collections_sqlite::ensureDimension(
                db, {.ontology_id = "w::big", .namespace_ = "ns", .dimension = dimension});
            for (int v = 0; v < 1000; ++v) {
                const std::string value = "value_" + std::to_string(v);
                // Ids run from 1 to 1000 and start again in each dimension, so a `value_id` is
                // unique only together with its dimension.
                collections_sqlite::ensureValue(db,
                                                {.ontology_id = "w::big",
                                                 .namespace_ = "ns",
                                                 .dimension = dimension,
                                                 .value = value,
                                                 .value_id = static_cast<std::uint32_t>(v + 1)});
            }
        }
        tx.commit();
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string yaml = linkml_interchange::exportLinkmlFromDb(db, "w::big");
        bytes = yaml.size();
        benchmark::DoNotOptimize(yaml.data());
    }
    // 10,000 entity types + 10,000 edge types + 100 * 1000 values = 120,000; the 100 dimensions
    // are not counted.
    state.SetItemsProcessed(state.iterations() * 120000);
    state.counters["yaml_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportLinkmlFromDb)->Unit(benchmark::kMillisecond);

} // namespace
