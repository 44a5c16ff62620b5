// Table readers: CSV throughput on a generated file just under the 64 MiB limit (20 columns,
// quoted cells holding commas, doubled quotes and line breaks) beside libcsv building the same
// rows of strings, and JSON table files beside a RapidJSON DOM parse of the same bytes.
//
// Besides bytes/s, each case reports `peak_per_input_MiB`: the most heap memory held at once
// during one read, divided by the input size in MiB. Every allocation of the process (operator
// new, libcsv's and RapidJSON's malloc) is counted through the malloc family defined below.
#include "base/fd_io.hpp"
#include "structured_import/structured_import.hpp"

#include <benchmark/benchmark.h>
#include <csv.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Heap accounting: glibc's own entry points do the work, these only keep the live total and its
// peak. Sizes are the usable sizes, so a block is counted the same on the way in and out.

extern "C" {
// The wrappers below must call these names, because a call to plain malloc or free from inside
// them would come back to the wrapper and recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);
}

namespace {

// Both totals are constant-initialised, so they are already usable by allocations made before
// main, while other static objects are still being constructed.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// Adds a new block to the live total and raises the peak if the total passes it. A null pointer,
// meaning a failed allocation, changes nothing. fetch_add returns the value before the addition,
// so the block's size is added once more to get the new total: 1000 live plus a block of 24 gives
// 1024.
void added(void* ptr) {
    if (ptr) {
        const std::int64_t now =
            g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(ptr))) +
            static_cast<std::int64_t>(malloc_usable_size(ptr));
        std::int64_t peak = g_peak.load(std::memory_order_relaxed);
        // A failed exchange reloads peak with the current value, so the loop ends once this thread
        // has stored its total or another thread has stored one at least as high. The peak
        // therefore never drops here.
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
}

// Must run while the block is still allocated, since its size is read from the block itself. The
// peak is left alone because a release cannot raise it.
void removed(void* ptr) {
    if (ptr) {
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(ptr)));
    }
}

} // namespace

extern "C" {
void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    added(p);
    return p;
}
void* calloc(std::size_t count, std::size_t size) {
    void* p = __libc_calloc(count, size);
    added(p);
    return p;
}
void* realloc(void* ptr, std::size_t size) {
    // The old size has to be taken off before the call, which may free or move the block. A null
    // ptr subtracts nothing, so realloc used as malloc is counted correctly.
    removed(ptr);
    void* p = __libc_realloc(ptr, size);
    // A failed realloc keeps the old block.
    added(p ? p : (size == 0 ? nullptr : ptr));
    return p;
}
void* memalign(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    added(p);
    return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    // Goes through the memalign wrapper, which does the counting; calling added() here too would
    // count the block twice.
    return memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = memalign(alignment, size);
    // The error is the return value, and *out is left untouched when the allocation fails.
    if (!p) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
void free(void* ptr) {
    removed(ptr);
    __libc_free(ptr);
}
}

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Starts a peak measurement at the current live total.
std::int64_t peakStart() {
    // Whatever is live now, such as the generated input, becomes the baseline that reportPeak
    // subtracts. A case that wants its input buffer counted has to allocate it after this call.
    const std::int64_t live = g_live.load();
    g_peak.store(live);
    return live;
}

// Both operands are bytes, so the result is a plain ratio: a peak 192 MiB above the start for a 64
// MiB input gives 3. Each call overwrites the counter, so the value shown comes from the last
// iteration. The peak is a high-water mark, so memory freed before this call still counts.
void reportPeak(benchmark::State& state, std::int64_t start, std::size_t input_bytes) {
    state.counters["peak_per_input_MiB"] =
        static_cast<double>(g_peak.load() - start) / static_cast<double>(input_bytes);
}

// ---------------------------------------------------------------------------------------------
// Generated inputs

std::string csvText() {
    // The fixed seed gives every run of the program the same cells, so results can be compared
    // between runs.
    std::mt19937_64 rng(20241214);
    const char* words[] = {"alpha", "beta", "Gamma", "delta", "caf\xc3\xa9", "north", "x"};
    std::string text;
    for (int c = 0; c < 20; ++c) {
        text += "col" + std::to_string(c) + (c + 1 < 20 ? "," : "\r\n");
    }
    // A little under the limit, so the file reader takes it.
    const std::size_t target = structured_import::kMaxTableFileBytes - 256 * 1024;
    // The size is checked only between rows, so the text can pass the target by one row. The
    // longest cell is 23 bytes, which keeps a row under 500 bytes, far less than the 256 KiB
    // margin.
    while (text.size() < target) {
        for (int c = 0; c < 20; ++c) {
            switch (rng() % 6) {
            case 0:
                text += std::to_string(rng() % 1000000);
                break;
            case 1:
                text += std::to_string(rng() % 10000) + "." + std::to_string(rng() % 100);
                break;
            case 2:
                text += "\"";
                text += words[rng() % std::size(words)];
                text += ", ";
                text += words[rng() % std::size(words)];
                text += "\"";
                break;
            case 3:
                // Reads as two lines, the second being: line "two". Of the three closing quotes,
                // the first two are one doubled quote and the last ends the cell. The bare line
                // feed inside the quotes must not end the record.
                text += "\"line one\nline \"\"two\"\"\"";
                break;
            case 4:
                text += " ";
                text += words[rng() % std::size(words)];
                text += " ";
                break;
            default:
                break; // an empty cell
            }
            text += c + 1 < 20 ? "," : "\r\n";
        }
    }
    return text;
}

std::string jsonTableText() {
    std::mt19937_64 rng(20241215);
    // The doubled backslashes leave JSON escapes in the text, so a parser has to decode a line
    // feed and quotation marks instead of copying those strings as they stand.
    const char* words[] = {"alpha", "beta", "Gamma", "delta\\n", "caf\xc3\xa9", "\\\"q\\\"", "x"};
    std::string text = "[";
    while (text.size() < 16 * 1024 * 1024) {
        // At size 1 only the opening bracket has been written, so the first object gets no comma
        // before it.
        if (text.size() > 1) {
            text += ',';
        }
        text += '{';
        for (int c = 0; c < 20; ++c) {
            if (c > 0) {
                text += ',';
            }
            text += "\"col" + std::to_string(c) + "\":";
            switch (rng() % 5) {
            case 0:
                text += std::to_string(rng() % 1000000);
                break;
            case 1:
                text += std::to_string(rng() % 10000) + "." + std::to_string(rng() % 100);
                break;
            case 2:
                text += "\"";
                text += words[rng() % std::size(words)];
                text += "\"";
                break;
            case 3:
                text += rng() % 2 ? "true" : "false";
                break;
            default:
                text += "null";
                break;
            }
        }
        text += '}';
    }
    text += ']';
    return text;
}

// One generated file per run of the program, removed at exit.
struct InputFile {
    std::string path;
    // Kept beside the file so that the in-memory cases parse exactly what the file cases read, and
    // so that its size can serve as the divisor for both.
    std::string bytes;
    // The destructor deletes the file, so a copy going out of scope would remove it while the
    // original was still in use.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    InputFile(const std::string& name, std::string content) : bytes(std::move(content)) {
        // The process id keeps two runs at the same time from overwriting or deleting each other's
        // file.
        path = (std::filesystem::temp_directory_path() /
                ("quellfin_tabular_bench_" + std::to_string(::getpid()) + "_" + name))
                   .string();
        fd_io::writeFileAtomically(path, bytes);
    }
    ~InputFile() { std::filesystem::remove(path); }
};

// The first call generates, writes and parses the table. The cases call this before their timing
// loop, so none of that work is timed.
const InputFile& csvFile() {
    static const InputFile file("table.csv", csvText());
    // The first reader to run would otherwise also pay for growing the heap to the table's size,
    // which every later one finds ready.
    static const std::size_t warm = structured_import::parseCsv(file.bytes).rows.size();
    benchmark::DoNotOptimize(warm);
    return file;
}

const InputFile& jsonFile() {
    static const InputFile file("table.json", jsonTableText());
    return file;
}

// ---------------------------------------------------------------------------------------------
// CSV

void BM_CsvReadFile(benchmark::State& state) {
    const InputFile& file = csvFile();
    for (auto _ : state) {
        // The previous iteration's table was destroyed at the end of the loop body, so it is not
        // part of this baseline. That destruction does fall within the measured time.
        const std::int64_t start = peakStart();
        const structured_import::CsvTable table = structured_import::readCsvFile(file.path);
        benchmark::DoNotOptimize(table.rows.size());
        reportPeak(state, start, file.bytes.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes.size()));
}
BENCHMARK(BM_CsvReadFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CsvParseInMemory(benchmark::State& state) {
    const InputFile& file = csvFile();
    for (auto _ : state) {
        const std::int64_t start = peakStart();
        // The input was allocated before peakStart, so the peak covers only what parsing itself
        // allocates, unlike in the file-reading cases.
        const structured_import::CsvTable table = structured_import::parseCsv(file.bytes);
        benchmark::DoNotOptimize(table.rows.size());
        reportPeak(state, start, file.bytes.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes.size()));
}
BENCHMARK(BM_CsvParseInMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

// libcsv with its callbacks filling the same shape: headers, then rows of owned strings.
struct LibcsvSink {
    std::vector<std::string> fields;
    std::vector<std::vector<std::string>> rows;
};

void libcsvField(void* data, std::size_t size, void* sink) {
    // The characters sit in a buffer that libcsv reuses for the next field, so they must be copied
    // here.
    static_cast<LibcsvSink*>(sink)->fields.emplace_back(static_cast<const char*>(data), size);
}

void libcsvRow(int, void* sink) {
    auto* s = static_cast<LibcsvSink*>(sink);
    const std::size_t width = s->fields.size();
    s->rows.push_back(std::move(s->fields));
    // A moved-from vector has no guaranteed contents, so it is reset before reuse. Reserving the
    // finished row's width, 20 for this file, spares the next row repeated growth.
    s->fields = {};
    s->fields.reserve(width);
}

void BM_LibcsvParseInMemory(benchmark::State& state) {
    const InputFile& file = csvFile();
    for (auto _ : state) {
        const std::int64_t start = peakStart();
        csv_parser parser;
        csv_init(&parser, 0);
        LibcsvSink sink;
        csv_parse(&parser, file.bytes.data(), file.bytes.size(), libcsvField, libcsvRow, &sink);
        // Hands over a last field or row that no line end has closed. It needs the parser's
        // buffer, so it must come before csv_free.
        csv_fini(&parser, libcsvField, libcsvRow, &sink);
        csv_free(&parser);
        benchmark::DoNotOptimize(sink.rows.size());
        reportPeak(state, start, file.bytes.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes.size()));
}
BENCHMARK(BM_LibcsvParseInMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LibcsvReadFile(benchmark::State& state) {
    const InputFile& file = csvFile();
    for (auto _ : state) {
        const std::int64_t start = peakStart();
        // Allocated after peakStart and alive until the iteration ends, so the file's text adds at
        // least 1 to the reported ratio on top of the rows.
        const std::string bytes = fd_io::readWholeFile(file.path);
        csv_parser parser;
        csv_init(&parser, 0);
        LibcsvSink sink;
        // csv_parse returns how many bytes it consumed; fewer than it was given means it stopped
        // at an error. SkipWithError does not leave the loop body, so the parser is still finished
        // and freed below.
        if (csv_parse(&parser, bytes.data(), bytes.size(), libcsvField, libcsvRow, &sink) !=
            bytes.size()) {
            state.SkipWithError(csv_strerror(csv_error(&parser)));
        }
        csv_fini(&parser, libcsvField, libcsvRow, &sink);
        csv_free(&parser);
        benchmark::DoNotOptimize(sink.rows.size());
        reportPeak(state, start, file.bytes.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes.size()));
}
BENCHMARK(BM_LibcsvReadFile)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---------------------------------------------------------------------------------------------
// JSON tables

void BM_JsonTableReadFile(benchmark::State& state) {
    const InputFile& file = jsonFile();
    for (auto _ : state) {
        const std::int64_t start = peakStart();
        const structured_import::TabularBundle bundle =
            structured_import::readTabularBundle(file.path);
        // front() requires the bundle to hold at least one table; the input is a single top-level
        // array of objects.
        benchmark::DoNotOptimize(bundle.tables.front().table.rows.size());
        reportPeak(state, start, file.bytes.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes.size()));
}
BENCHMARK(BM_JsonTableReadFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RapidJsonDomReadFile(benchmark::State& state) {
    const InputFile& file = jsonFile();
    for (auto _ : state) {
        const std::int64_t start = peakStart();
        const std::string bytes = fd_io::readWholeFile(file.path);
        rapidjson::Document document;
        // Parses from a const buffer rather than in place, so the file's text and the document
        // tree are in memory together and both count towards the peak.
        document.Parse(bytes.data(), bytes.size());
        if (document.HasParseError()) {
            state.SkipWithError("RapidJSON refused the document");
        }
        // Size() is the number of elements in the top-level array, that is, the number of
        // generated rows.
        benchmark::DoNotOptimize(document.Size());
        reportPeak(state, start, file.bytes.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes.size()));
}
BENCHMARK(BM_RapidJsonDomReadFile)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
