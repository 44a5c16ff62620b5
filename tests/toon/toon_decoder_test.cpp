#include "toon/decoder.hpp"

#include "base/errors.hpp"
#include "support/test_support.hpp"
#include "toon/encoder.hpp"
#include "toon/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace toon::value {
// Failure messages show trees as TOON text where the encoder can write them.
void PrintTo(const Value& value, std::ostream* os) {
    try {
        *os << "\n" << toon::encoder::encodeAlloc(value) << "\n";
    } catch (const Failure& failure) {
        *os << "<tree the encoder refuses: " << failure.what() << ">";
    }
}
} // namespace toon::value

namespace toon_decoder_test {
namespace {

using toon::decoder::decodeAlloc;
using toon::decoder::parseScalar;
using toon::value::Tag;
using toon::value::Value;

Value str(std::string text) {
    return Value::string(std::move(text));
}
Value obj(Value::Object fields) {
    return Value::object(std::move(fields));
}
Value arr(Value::Array items) {
    return Value::array(std::move(items));
}
Value i64(std::int64_t n) {
    return Value::integer(n);
}

// The error's name, or "ok" when the text decodes.
std::string decodeError(const std::string& text) {
    try {
        decodeAlloc(text);
    } catch (const Failure& failure) {
        return std::string(errorName(failure.code()));
    }
    return "ok";
}

TEST(ToonDecoderErrors, EveryErrorHasAFailingInput) {
    const struct {
        const char* name;
        std::string text;
        Error error;
    } cases[] = {
        {"first line indented", "  a: 1", Error::UnexpectedIndent},
        {"line under a key without value", "a:\n  b: 1", Error::UnexpectedIndent},
        {"line deeper than the object", "a: 1\n    b: 2", Error::UnexpectedIndent},
        {"row two levels down", "t[1]{a}:\n    1", Error::UnexpectedIndent},
        {"list item two levels down", "l[1]:\n    - 1", Error::UnexpectedIndent},
        {"line deeper than a list item's object", "l[1]:\n  -\n    a: 1\n      b: 2",
         Error::UnexpectedIndent},
        {"no colon", "just words", Error::InvalidFieldLine},
        {"colon only inside quotes", "\"a:b\" c", Error::InvalidFieldLine},
        {"count not a number", "a[x]:", Error::InvalidArrayHeader},
        {"empty count", "a[]:", Error::InvalidArrayHeader},
        {"negative count", "a[-1]:", Error::InvalidArrayHeader},
        {"count with a leading underscore", "a[_1]:", Error::InvalidArrayHeader},
        {"count too large", "a[99999999999999999999999]:", Error::InvalidArrayHeader},
        {"unclosed column list", "a[1]{x,y:", Error::InvalidArrayHeader},
        {"row with too few cells", "t[1]{a,b}:\n  1", Error::InvalidTabularRow},
        {"row with too many cells", "t[1]{a}:\n  1,2", Error::InvalidTabularRow},
        {"fewer rows than the count", "t[2]{a}:\n  1", Error::ArrayLengthMismatch},
        {"more rows than the count", "t[1]{a}:\n  1\n  2", Error::ArrayLengthMismatch},
        {"fewer items than the count", "l[2]:\n  - 1", Error::ArrayLengthMismatch},
        {"items under a count of 0", "l[0]:\n  - 1", Error::ArrayLengthMismatch},
        {"list line without hyphen", "l[1]:\n  x", Error::ExpectedListItem},
        {"hyphen glued to the value", "l[1]:\n  -x", Error::InvalidListItem},
        {"hyphen and TAB", "l[1]:\n  -\tx", Error::InvalidListItem},
        {"lone quote value", "k: \"", Error::InvalidQuotedString},
        {"unclosed quoted value", "k: \"abc", Error::InvalidQuotedString},
        {"unknown escape", "k: \"a\\q\"", Error::InvalidQuotedString},
        {"escape cut by the end", "k: \"a\\", Error::InvalidQuotedString},
        {"bad escape in a key", "\"a\\u\": 1", Error::InvalidQuotedString},
        {"bad escape in a cell", "t[1]{a}:\n  \"\\x\"", Error::InvalidQuotedString},
        {"bad escape in a list item", "l[1]:\n  - \"\\x\"", Error::InvalidQuotedString},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeError(c.text), errorName(c.error)) << c.name;
    }
}

TEST(ToonDecoderStructure, DocumentsAndTheirTrees) {
    const struct {
        const char* name;
        std::string text;
        Value tree;
    } cases[] = {
        {"empty text", "", obj({})},
        {"only line feeds", "\n\n\n", obj({})},
        {"blank lines of spaces", "   \n \n", obj({})},
        {"CR LF line ends", "a: 1\r\nb: x\r\n", obj({{"a", i64(1)}, {"b", str("x")}})},
        {"one space is level 0", " a: 1", obj({{"a", i64(1)}})},
        {"key without value is an empty object", "k:\nn: 2", obj({{"k", obj({})}, {"n", i64(2)}})},
        {"duplicate keys stay in order", "a: 1\na: 2", obj({{"a", i64(1)}, {"a", i64(2)}})},
        {"quoted key with a colon", "\"a:b\": c", obj({{"a:b", str("c")}})},
        {"value with a colon", "a: b: c", obj({{"a", str("b: c")}})},
        {"values on the header line are no header", "n[2]: a,b", obj({{"n[2]", str("a,b")}})},
        {"count 0 without lines", "e[0]:\nx: 1", obj({{"e", arr({})}, {"x", i64(1)}})},
        {"comma delimiter", "t[2]{a,b}:\n  1,x\n  2,\"y,z\"",
         obj({{"t", arr({obj({{"a", i64(1)}, {"b", str("x")}}),
                         obj({{"a", i64(2)}, {"b", str("y,z")}})})}})},
        {"escaped quote does not close a quoted cell", "t[1]{a,b}:\n  \"x\\\",y\",2",
         obj({{"t", arr({obj({{"a", str("x\",y")}, {"b", i64(2)}})})}})},
        {"pipe delimiter", "t[1|]{a|b}:\n  1|x,y",
         obj({{"t", arr({obj({{"a", i64(1)}, {"b", str("x,y")}})})}})},
        {"tab delimiter with spaces trimmed", "t[1\t]{a\tb}:\n  1 \t a b ",
         obj({{"t", arr({obj({{"a", i64(1)}, {"b", str("a b")}})})}})},
        {"empty cells", "t[1]{a,b}:\n  ,",
         obj({{"t", arr({obj({{"a", str("")}, {"b", str("")}})})}})},
        {"text after the header brackets is ignored", "t[1]xyz:\n  - 1",
         obj({{"t", arr({i64(1)})}})},
        {"count with plus and underscore",
         "l[+1_0]:\n  - 0\n  - 1\n  - 2\n  - 3\n  - 4\n  - 5\n"
         "  - 6\n  - 7\n  - 8\n  - 9",
         obj({{"l", arr({i64(0), i64(1), i64(2), i64(3), i64(4), i64(5), i64(6), i64(7), i64(8),
                         i64(9)})}})},
        {"list item keeps spaces after the marker", "l[1]:\n  -  a",
         obj({{"l", arr({str(" a")})}})},
        {"empty list item", "l[1]:\n  - ", obj({{"l", arr({str("")})}})},
        {"object items", "l[2]:\n  -\n    a: 1\n    b: x\n  -\n    a: 2",
         obj({{"l", arr({obj({{"a", i64(1)}, {"b", str("x")}}), obj({{"a", i64(2)}})})}})},
        {"empty object item then a scalar", "l[2]:\n  -\n\n  - 7",
         obj({{"l", arr({obj({}), i64(7)})}})},
        {"array inside a list item has the empty key",
         "[1\t]:\n  -\n    [2\t]:\n      - 1\n      - 2",
         obj({{"", arr({obj({{"", arr({i64(1), i64(2)})}})})}})},
        {"tabular block inside a list item", "l[1]:\n  -\n    t[1]{x}:\n      5\n    k: v",
         obj({{"l", arr({obj({{"t", arr({obj({{"x", i64(5)}})})}, {"k", str("v")}})})}})},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(decodeAlloc(c.text), c.tree) << c.name;
        } catch (const Failure& failure) {
            ADD_FAILURE() << c.name << ": " << failure.what() << " " << failure.detail();
        }
    }
}

TEST(ToonDecoderTyping, ScalarsAreTypedByTheirUnquotedText) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::string text;
        Value value;
    } cases[] = {
        {"true", Value::boolean(true)},
        {"false", Value::boolean(false)},
        {"null", Value::null()},
        {"TRUE", str("TRUE")},
        {"Null", str("Null")},
        {"\"true\"", Value::boolean(true)},
        {"\"42\"", i64(42)},
        {"42", i64(42)},
        {"-7", i64(-7)},
        {"+7", i64(7)},
        {"1_000", i64(1000)},
        {"_1", str("_1")},
        {"1_", str("1_")},
        {"9223372036854775807", i64(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", i64(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", Value::floating(9223372036854775808.0)},
        {"0.5", Value::floating(0.5)},
        {".5", Value::floating(0.5)},
        {"5.", Value::floating(5.0)},
        {"-2.5e-3", Value::floating(-0.0025)},
        {"1E3", Value::floating(1000.0)},
        {"1_0.2_5", Value::floating(10.25)},
        {"0x10", Value::floating(16.0)},
        {"0x1.8p1", Value::floating(3.0)},
        {"inf", Value::floating(inf)},
        {"-Infinity", Value::floating(-inf)},
        {"1e400", Value::floating(inf)},
        {"1e", str("1e")},
        {"1.2.3", str("1.2.3")},
        {".", str(".")},
        {"0x", str("0x")},
        {"12abc", str("12abc")},
        {"\"a b\"", str("a b")},
        {"\"x\" trailing text", str("x")},
        {"\"tab\\there\"", str("tab\there")},
        {"plain words", str("plain words")},
        {"", str("")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseScalar(c.text), c.value) << c.text;
    }
    const Value nan = parseScalar("nan");
    ASSERT_EQ(nan.tag(), Tag::float_);
    EXPECT_TRUE(std::isnan(nan.asFloat()));
    // The same typing applies in every position: values, list items and cells.
    EXPECT_EQ(decodeAlloc("k: \"12\"\nl[1]:\n  - \"null\"\nt[1]{c}:\n  \"false\""),
              obj({{"k", i64(12)},
                   {"l", arr({Value::null()})},
                   {"t", arr({obj({{"c", Value::boolean(false)}})})}}));
}

// Rows as the encoder writes them read back unchanged, for every value whose text does not
// spell another type (those come back typed by design, see the typing test).
TEST(ToonDecoderRoundTrip, TabularDocumentsReadBackToTheSameRows) {
    const char* const texts[] = {
        "plain",
        "two words",
        "tab\there",
        "line\nbreak",
        "cr\rhere",
        "\"quoted\" start",
        "ends with a quote\"",
        "back\\slash",
        "\\",
        "\"",
        "",
        "-",
        "caf\xc3\xa9",
        "key: value",
        "[1]",
        "{x}",
        "a,b|c",
        "#hash",
        "  padded  ",
    };
    Value::Array rows;
    std::int64_t id = std::numeric_limits<std::int64_t>::min();
    for (const char* text : texts) {
        rows.push_back(obj({{"id", i64(id)},
                            {"name", str(text)},
                            {"score", Value::floating(-0.125)},
                            {"ok", Value::boolean(id % 2 == 0)},
                            {"note", Value::null()}}));
        id = id / 3 + 7;
    }
    const Value tree = obj({{"kind", str("round_trip")},
                            {"rows", arr(rows)},
                            {"tags", arr({str("a b"), str("c\"d"), str("x")})},
                            {"empty", arr({})},
                            {"weird key [x]", arr({obj({{"col}1", i64(1)}, {"-", str("v")}})})}});
    const std::string text = toon::encoder::encodeAlloc(tree);
    ASSERT_NE(text.find("rows[19\t]{id\tname\tscore\tok\tnote}:"), std::string::npos) << text;
    EXPECT_EQ(decodeAlloc(text), tree) << text;
}

TEST(ToonDecoderMendedFaults, QuotedCellIsUnquotedOnce) {
    // The cell's value itself begins with a quotation mark; a second unquoting would read it
    // as the quoted token "a" and drop the rest.
    const std::string text = "t[1\t]{c\td}:\n  \"\\\"a\\\" b\"\t\"\\\"\"";
    EXPECT_EQ(decodeAlloc(text),
              obj({{"t", arr({obj({{"c", str("\"a\" b")}, {"d", str("\"")}})})}}));
}

TEST(ToonDecoderMendedFaults, BlankLineInsideABlock) {
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        // Rows after the blank line would have been dropped, silently when the count matched
        // the rows before it.
        {"tabular, count covers the rows before", "t[1]{a}:\n  1\n\n  2", "InvalidTabularRow"},
        {"tabular, count covers all rows", "t[2]{a}:\n  1\n\n  2", "InvalidTabularRow"},
        {"tabular, blank of spaces", "t[2]{a}:\n  1\n   \n  2", "InvalidTabularRow"},
        {"list, count covers the items before", "l[1]:\n  - 1\n\n  - 2", "ExpectedListItem"},
        {"list, count covers all items", "l[2]:\n  - 1\n\n  - 2", "ExpectedListItem"},
        {"tabular, blank at the end of the block", "t[1]{a}:\n  1\n\nb: 2", "ok"},
        {"list, blank at the end of the block", "l[1]:\n  - 1\n  \nb: 2", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeError(c.text), c.error) << c.name;
    }
    EXPECT_EQ(decodeAlloc("t[1]{a}:\n  1\n\nb: 2"),
              obj({{"t", arr({obj({{"a", i64(1)}})})}, {"b", i64(2)}}));
}

TEST(ToonDecoderMendedFaults, BracketsAndBracesInsideQuotedNames) {
    // The encoder quotes keys and column names holding brackets or braces; those quotes must
    // hide them from the header reader.
    const Value tree = obj({{"a[b", arr({str("x")})},
                            {"c[d]", obj({})},
                            {"t", arr({obj({{"e}f", i64(1)}, {"g{h", i64(2)}})})}});
    const std::string text = toon::encoder::encodeAlloc(tree);
    EXPECT_EQ(text, "\"a[b\"[1\t]:\n  - x\n\"c[d]\":\nt[1\t]{\"e}f\"\t\"g{h\"}:\n  1\t2");
    EXPECT_EQ(decodeAlloc(text), tree);
}

// Blocks step over runs of blank lines whole when they look for their end (the decoder knows the
// next non-blank line of every line; the cost of the runs is in `toon_bench`): blank lines after
// the innermost block of a nested document, or between members, leave the tree as it is.
TEST(ToonDecoderMendedFaults, BlankLineRunsLeaveTheTreeAsItIs) {
    const std::string nested = "a[2]:\n"
                               "  -\n"
                               "    b[1]:\n"
                               "      -\n"
                               "        c: 1\n"
                               "        d: x\n"
                               "    e: 2\n"
                               "  -\n"
                               "    f[1]:\n"
                               "      -\n"
                               "        g: 3";
    const std::string blanks = "\n \n\n      \n" + std::string(500, '\n') + "  ";
    const Value tree = decodeAlloc(nested);
    EXPECT_EQ(decodeAlloc(nested + blanks), tree);
    EXPECT_EQ(decodeAlloc(blanks + "\n" + nested + blanks), tree);
    const std::string members = "x: 1\ny: 2\nz: 3";
    EXPECT_EQ(decodeAlloc("x: 1" + blanks + "\ny: 2" + blanks + "\nz: 3" + blanks),
              decodeAlloc(members));
}

// A nested document that ends in many lines of spaces: every level looked at each of those lines
// again to find where its block ends, so the work grew with depth times lines. The decoder
// cannot be deeper than 512 levels, so that product is bounded by a factor of the lines; the
// test keeps the lines and makes the document 250 times deeper: the old decoder took four times
// as long, against the same time now.
TEST(ToonDecoderMendedFaults, BlankLinesCostTheSameAtAnyDepth) {
    const auto seconds = [](std::size_t pairs) {
        // Each pair is a list holding one object that holds the next: two levels.
        std::string text;
        for (std::size_t pair = 0; pair < pairs; ++pair) {
            text += std::string(4 * pair, ' ') + "l[1]:\n";
            text += std::string(4 * pair + 2, ' ') + "-\n";
        }
        text += std::string(4 * pairs, ' ') + "x: 1\n";
        for (int line = 0; line < 200000; ++line) {
            text += " \n";
        }
        Value tree;
        const double spent = test_support::threadCpuSeconds([&] { tree = decodeAlloc(text); });
        EXPECT_EQ(tree.asObject().size(), 1U);
        return spent;
    };
    // A spell of load on a busy machine may slow one size's runs of an attempt; it seldom lasts
    // through three, where the old decoder's growth of four stays above the bound in every one.
    double growth = test_support::cpuGrowth(seconds, 1, 250);
    for (int attempt = 1; attempt < 3 && growth >= 2.0; ++attempt) {
        growth = std::min(growth, test_support::cpuGrowth(seconds, 1, 250));
    }
    EXPECT_LT(growth, 2.0) << "blank lines are looked at again by every enclosing block";
}

// Each list of objects takes the decoder one call deeper, so the nesting of the input decided how
// much machine stack it used: a table file of 64 MB reached some 4000 levels. Documents the system
// writes nest a few levels; 512 is the depth the JSON reader allows too.
TEST(ToonDecoderMendedFaults, NestingIsBounded) {
    // `pairs` lists, each holding one object that holds the next list: two levels per pair.
    const auto nested = [](std::size_t pairs) {
        std::string text;
        for (std::size_t pair = 0; pair < pairs; ++pair) {
            text += std::string(4 * pair, ' ') + "l[1]:\n";
            text += std::string(4 * pair + 2, ' ') + "-\n";
        }
        return text + std::string(4 * pairs, ' ') + "x: 1";
    };
    EXPECT_EQ(decodeError(nested(256)), "ok");
    EXPECT_EQ(decodeError(nested(257)), "Overflow");
    EXPECT_EQ(decodeError(nested(1000)), "Overflow");
}

// Every row of a tabular block is an object holding its own copy of each column name, so a long
// name over many short rows turned a file of 1 MB into 2 GB of keys.
TEST(ToonDecoderMendedFaults, ColumnNamesAreNotCopiedWithoutBound) {
    const auto table = [](std::size_t columns, std::size_t name_bytes, std::size_t rows) {
        std::string header;
        std::string row;
        for (std::size_t column = 0; column < columns; ++column) {
            header += (column > 0 ? "," : "") + std::string(name_bytes - 1, 'c') +
                      static_cast<char>('a' + column % 26);
            row += column > 0 ? ",1" : "1";
        }
        std::string text = "t[" + std::to_string(rows) + "]{" + header + "}:";
        for (std::size_t line = 0; line < rows; ++line) {
            text += "\n  " + row;
        }
        return text;
    };
    // Wide tables with long names over short cells stay readable.
    EXPECT_EQ(decodeError(table(40, 60, 300)), "ok");
    // So do small files whose copies stay under the floor of 16 MiB (10 MB from 13 KB here).
    EXPECT_EQ(decodeError(table(1, 10000, 1000)), "ok");
    EXPECT_EQ(decodeError(table(1, 100000, 1000)), "Overflow");
    EXPECT_EQ(decodeError(table(100, 1000, 500)), "Overflow");
}

} // namespace
} // namespace toon_decoder_test
