// The bundle writer, the readers and the summary, all driven by the field tables.
//
// Reading goes through the one JSON reader's cursor: each object is read straight into its record
// as the text is walked (numbers typed from their lexemes, no depth limit, repeated names allowed
// because an unknown key may occur any number of times), so no tree of the document is ever
// built. Members are taken in document order, so of two faults in one object the earlier one is
// reported.
#include "bundles/collections_io.hpp"

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "base/json_fields.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "bundles/collections_io_fields.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <system_error>

#include <sys/mman.h>

// GCC ships the header of its quadruple-precision library; clang uses the same library without
// it.
#if __has_include(<quadmath.h>)
#include <quadmath.h>
#else
extern "C" {
__extension__ __float128 strtoflt128(const char*, char**);
__extension__ __float128 truncq(__float128);
__extension__ int isinfq(__float128);
}
#endif

namespace collections_io {

// GCC's quadruple-precision type; __extension__ keeps the strict standard mode quiet about it.
__extension__ typedef __float128 Quad;

namespace detail {
std::int64_t readIntegerText(std::string_view text);
double readFloatText(std::string_view text);
float readFloat32Text(std::string_view text);
} // namespace detail

namespace {

using json_reader::Kind;

// ---------------------------------------------------------------------------------------------
// Reading

using json_reader::Cursor;

// A number token or a string token stands for a number; `scratch` holds a string's decoded text.
std::string_view numberText(Cursor& in, std::string& scratch) {
    const Kind kind = in.peek();
    if (kind == Kind::number) {
        return in.number();
    }
    if (kind != Kind::string) {
        raise(Error::UnexpectedToken);
    }
    in.string(scratch);
    return scratch;
}

void readText(Cursor& in, std::string& out) {
    const Kind kind = in.peek();
    if (kind == Kind::string) {
        in.string(out);
        return;
    }
    if (kind != Kind::array) {
        raise(Error::UnexpectedToken);
    }
    out.clear();
    std::string scratch;
    in.enterArray();
    while (in.nextItem()) {
        const std::int64_t byte = detail::readIntegerText(numberText(in, scratch));
        if (byte < 0 || byte > 255) {
            raise(Error::Overflow, "byte value outside 0 to 255");
        }
        out.push_back(static_cast<char>(static_cast<unsigned char>(byte)));
    }
}

// A fact's `embedding`: an array is its vector, each value a number (or a string holding one, as
// for any real); a text is what its older `embedding` column holds. A writer before vectors were
// carried wrote that text as an array of byte values where it was not UTF-8; nothing but SQL writes
// the column, and such an array now reads as a vector.
void readFactEmbedding(Cursor& in, FactEmbedding& out) {
    if (in.peek() != Kind::array) {
        std::string text;
        readText(in, text);
        out = std::move(text);
        return;
    }
    FactVector values;
    std::string scratch;
    in.enterArray();
    while (in.nextItem()) {
        values.push_back(detail::readFloat32Text(numberText(in, scratch)));
    }
    out = std::move(values);
}

// Memory straight from the kernel and straight back to it: a block released is memory the
// process no longer holds. The C library would keep freed blocks of a mebibyte for later, so the
// blocks of a section already moved would stay resident beside the list they were moved into.
template <typename T> struct KernelPages {
    using value_type = T;
    KernelPages() = default;
    template <typename U> explicit KernelPages(const KernelPages<U>&) noexcept {}
    T* allocate(std::size_t n) {
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { ::munmap(p, n * sizeof(T)); }
    friend bool operator==(const KernelPages&, const KernelPages&) noexcept { return true; }
};

// The rows of a section are read into blocks of a mebibyte and moved into one list of the exact
// length at the end, each block released as soon as it is moved: a list grown row by row would
// hold its old and its new storage at once on every growth, up to twice the section at the peak.
template <typename Row, typename Item>
void readSection(Cursor& in, std::vector<Row>& out, const Item& item) {
    constexpr std::size_t kRowsPerBlock = std::max<std::size_t>(1, (1U << 20) / sizeof(Row));
    using Block = std::vector<Row, KernelPages<Row>>;
    std::vector<Block> blocks;
    std::size_t rows = 0;
    in.enterArray();
    while (in.nextItem()) {
        if (blocks.empty() || blocks.back().size() == kRowsPerBlock) {
            blocks.emplace_back().reserve(kRowsPerBlock);
        }
        item(in, blocks.back().emplace_back());
        ++rows;
    }
    out.clear();
    out.reserve(rows);
    for (Block& block : blocks) {
        std::move(block.begin(), block.end(), std::back_inserter(out));
        Block().swap(block);
    }
}

// The bundle's value rules for the field-table reader: texts as strings or byte arrays, integers
// and reals as numbers or strings holding one, sections read in blocks.
struct BundleRules {
    static std::string notAnObject() { return {}; }
    static std::string duplicate(std::string_view key) {
        return "member " + std::string(key) + " given twice";
    }
    static std::string missing(std::string_view key) {
        return "member " + std::string(key) + " missing";
    }

    static void readLeaf(Cursor& in, std::string& out) { readText(in, out); }
    static void readLeaf(Cursor& in, bool& out) { out = in.boolean(); }
    static void readLeaf(Cursor& in, std::int64_t& out) {
        std::string scratch;
        out = detail::readIntegerText(numberText(in, scratch));
    }
    static void readLeaf(Cursor& in, double& out) {
        std::string scratch;
        out = detail::readFloatText(numberText(in, scratch));
    }
    static void readLeaf(Cursor& in, FactEmbedding& out) { readFactEmbedding(in, out); }

    template <typename Row, typename Item>
    static void readList(Cursor& in, std::vector<Row>& out, const Item& item) {
        if (in.peek() != Kind::array) {
            raise(Error::UnexpectedToken);
        }
        readSection(in, out, item);
    }
};

} // namespace

namespace detail {

// Text without ".", "e", "E" (and other than "-0") is a decimal integer with optional sign and
// '_' between digits. Anything else goes through a 128-bit float, which holds every 64-bit integer
// exactly, so "4.0" and "1e3" read as 4 and 1000 while "4.5" is refused.
std::int64_t readIntegerText(std::string_view text) {
    const bool float_form = text == "-0" || text.find_first_of(".eE") != std::string_view::npos;
    if (!float_form) {
        const decimal::Signed parsed = decimal::parseInt64(text);
        decimal::raiseOnProblem(parsed.problem);
        return parsed.value();
    }
    if (!decimal::isDecimalText(text)) {
        raise(Error::InvalidCharacter, "not a number");
    }
    const std::string copy(text);
    const Quad value = strtoflt128(copy.c_str(), nullptr);
    if (isinfq(value)) {
        raise(Error::Overflow);
    }
    if (value != truncq(value)) {
        raise(Error::InvalidNumber, "integer with a fraction");
    }
    // -2^63 and 2^63, both exact in a 128-bit float.
    const Quad lower = static_cast<Quad>(INT64_MIN);
    const Quad upper = -lower;
    if (value < lower || value >= upper) {
        raise(Error::Overflow);
    }
    return static_cast<std::int64_t>(value);
}

double readFloatText(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (ascii::equalsIgnoringCase(body, "inf") || ascii::equalsIgnoringCase(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (ascii::equalsIgnoringCase(body, "nan")) {
        // The sign bit is kept: the writer tells "-nan" from "nan".
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    }
    // `text` still holds the sign taken off `body`: one sign at most, then the decimal number.
    if (!decimal::isDecimalText(text)) {
        raise(Error::InvalidCharacter, "not a number");
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone here; strtod rounds to infinity or towards zero as
        // the nearest double does.
        const std::string copy(body);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        raise(Error::InvalidCharacter, "not a number");
    }
    return negative ? -value : value;
}

// A value of a 32-bit vector: read as a real, then rounded to the nearest 32-bit float, as a fact
// write rounds the values it is sent. A finite value beyond the 32-bit floats would round to an
// infinity that no stored vector holds.
float readFloat32Text(std::string_view text) {
    const double value = readFloatText(text);
    // Doubles from here up round to infinity as a float (the halfway point rounds to even, which
    // is infinity); checked before the cast, which would be undefined.
    static const double kFloatOverflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    if (std::isfinite(value) && std::fabs(value) >= kFloatOverflow) {
        raise(Error::Overflow, "vector value beyond the 32-bit floats");
    }
    return static_cast<float>(value);
}

} // namespace detail

void writeBundleJson(const Bundle& bundle, std::string& out) {
    json_writer::Writer writer(out, json_writer::Mode::Indented);
    fields::writeRecord(writer, bundle);
}

ParsedBundle parseBundleJson(std::string_view text) {
    ParsedBundle parsed;
    try {
        Cursor in(text);
        json_fields::readRecord<BundleRules>(in, parsed.value);
        in.finish();
    } catch (const Failure&) {
        // A fault of the text as JSON outranks a fault of its values wherever each lies, as when
        // the whole text was parsed before any value was typed: the text is checked whole, and
        // only when it is well-formed JSON does the value's fault stand.
        Cursor check(text);
        check.skip();
        check.finish();
        throw;
    }
    return parsed;
}

BundleSummary summarizeBundle(const Bundle& b) {
    BundleSummary summary;
    summary.kind = b.kind;
    summary.schema_version = b.schema_version;
    summary.scope_kind = b.scope.kind;
    summary.workspace_id = b.scope.workspace_id;
    summary.collection_id = b.scope.collection_id;
    summary.workspace_count = b.workspaces.size();
    summary.collection_count = b.collections.size();
    summary.ontology_count = b.ontologies.size();
    summary.ontology_value_count = b.ontology_values.size();
    summary.document_count = b.documents_raw.size();
    summary.chunk_count = b.chunks_raw.size();
    summary.facet_table_count = b.facet_tables.size();
    if (b.facet_tables.size() == 1) {
        const FacetTableRow& table = b.facet_tables.front();
        if (table.table_id < 0) {
            raise(Error::ValueOutOfRange, "negative facet table id");
        }
        summary.facet_table_id = static_cast<std::uint64_t>(table.table_id);
        summary.facet_collection_id = table.collection_id;
    }
    summary.relation_property_count = b.relation_properties_raw.size();
    summary.answer_artifact_count = b.loomcore_answer_artifacts.size();
    summary.answer_event_count = b.loomcore_answer_events.size();
    if (b.exported_with) {
        summary.exported_loomcore_version = b.exported_with->loomcore_version;
    }
    return summary;
}

BundleSummary summarizeBundleJson(std::string_view text) {
    return summarizeBundle(parseBundleJson(text).value);
}

} // namespace collections_io
