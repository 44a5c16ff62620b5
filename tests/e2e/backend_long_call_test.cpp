// One function call of client SQL at the largest input the limits allow: a value of 256 MiB less a
// little (the length limit client SQL runs under), a LIKE or GLOB pattern of 49,999 bytes (one
// under SQLite's pattern limit), needles and character sets as long as the statement's memory
// lets them be, printf precisions as large as they can be written, full-text queries of thousands
// of phrases. SQLite's own instr, replace, trim, LIKE, GLOB, printf and full-text functions would
// each take from seconds to hours on these; the hang-up watch cannot stop them, as it acts between
// virtual machine steps. Each one here answers, or is refused, quickly, on a read connection and
// on the writer, and the backend stays healthy after.
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace backend_long_call_test {
namespace {

using namespace std::chrono_literals;
using backend_process::HttpClient;
using backend_process::HttpReply;
using nlohmann::json;

// Text of `count` copies of the one-character text `unit` (an SQL expression), after `prefix` and
// before `suffix` (SQL texts without an 'x'), made in linear time by replacing each character of a
// short run with a long one. `count` is taken to a multiple of 1000.
std::string repeated(const std::string& unit, std::size_t count, const std::string& prefix = "''",
                     const std::string& suffix = "''") {
    return "replace(" + prefix + " || printf('%.*c', 1000, 'x') || " + suffix +
           ", 'x', replace(printf('%.*c', " + std::to_string(count / 1000) + ", 'x'), 'x', " +
           unit + "))";
}

// A value may be 256 MiB long, but a text that one function makes and another reads is copied
// once to gain its terminator, and one statement may take 512 MiB: 200,000,000 bytes is about the
// longest input a call can be handed, with room for its other arguments.
constexpr std::size_t kLongest = 200'000'000;

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// The pattern '%' + n copies of `piece` + `tail`, as SQL text.
std::string pattern(const std::string& head, const std::string& piece, std::size_t n,
                    const std::string& tail) {
    std::string out = head;
    for (std::size_t i = 0; i < n; ++i) {
        out += piece;
    }
    return out + tail;
}

// The 65,536 code points from U+10000 to U+1FFFF, in order: the last one is the one SQLite's trim
// finds after comparing all the others.
const std::string kLongSet = "(WITH RECURSIVE c(i) AS (SELECT 65536 UNION ALL SELECT i + 1 FROM c "
                             "WHERE i < 131071) SELECT group_concat(char(i), '') FROM c)";

struct Row {
    std::string name;
    std::string sql;
    int status;
    // What the reply's body holds: the rows as JSON for an answer, a piece of the error for a
    // refusal.
    std::string expected;
};

std::vector<Row> worstCases() {
    const std::string a = repeated("'a'", kLongest);
    // Half as long where the call keeps a copy of its input beside its output, so that both fit
    // the statement's memory.
    const std::string half = repeated("'a'", kLongest / 2);
    const std::string needle = repeated("'a'", kLongest / 8, "''", "'b'");
    const std::string last = "char(131071)";
    const std::string like_literal = pattern("%", "a", 49'996, "b%");
    const std::string like_escaped = pattern("%", "a", 49'994, "\\%b%");
    const std::string like_one_word = pattern("%", "a_", 31, "b%");
    const std::string like_many_words = pattern("%", "a_", 24'998, "b%");
    const std::string glob_literal = pattern("*", "a", 49'996, "b*");
    const std::string glob_classes = pattern("*", "[a-c]", 60, "d*");
    const std::string glob_many_words = pattern("*", "[ab]?", 9'999, "c*");
    return {
        // A needle an eighth as long as the haystack, equal to it but for its last character.
        {"instr", "SELECT instr(" + a + ", " + needle + ")", 200, "[[0]]"},
        {"instr on blobs", "SELECT instr(CAST(" + half + " AS BLOB), CAST(" + needle + " AS BLOB))",
         200, "[[0]]"},
        {"replace", "SELECT length(replace(" + half + ", " + needle + ", 'x'))", 200,
         "[[100000000]]"},
        {"like", "SELECT " + a + " LIKE " + quoted(like_literal), 200, "[[0]]"},
        {"like with escape", "SELECT " + a + " LIKE " + quoted(like_escaped) + " ESCAPE '\\'", 200,
         "[[0]]"},
        {"like with '_' in one word", "SELECT " + a + " LIKE " + quoted(like_one_word), 200,
         "[[0]]"},
        // A piece of 49,996 '_' and letters: neither matcher finishes within its bound.
        {"like with '_' throughout", "SELECT " + a + " LIKE " + quoted(like_many_words), 500,
         "LIKE or GLOB pattern too complex"},
        {"glob", "SELECT " + a + " GLOB " + quoted(glob_literal), 200, "[[0]]"},
        {"glob with classes", "SELECT " + a + " GLOB " + quoted(glob_classes), 200, "[[0]]"},
        {"glob with classes throughout", "SELECT " + a + " GLOB " + quoted(glob_many_words), 500,
         "LIKE or GLOB pattern too complex"},
        // 50,000,000 characters of four bytes, all of them the set's last character.
        {"ltrim",
         "SELECT length(ltrim(" + repeated(last, kLongest / 4, "''", "'z'") + ", " + kLongSet +
             "))",
         200, "[[1]]"},
        {"rtrim",
         "SELECT length(rtrim(" + repeated(last, kLongest / 4, "'z'", "''") + ", " + kLongSet +
             "))",
         200, "[[1]]"},
        {"trim", "SELECT length(trim(" + repeated(last, kLongest / 4) + ", " + kLongSet + "))", 200,
         "[[0]]"},
        // printf and format stop where the length limit refuses their output, answering NULL as
        // SQLite's own does once it has run (for about 20 s, the first); a run of copies that
        // cannot fit is refused before the accumulator grows one copy at a time towards the
        // limit (after a text of 11 bytes its doublings stop short of it).
        {"printf with a precision past the limit", "SELECT printf('%.*c', 2147483647, 'x')", 200,
         "[[null]]"},
        {"printf with a text, then a precision past the limit",
         "SELECT printf('abcdefghijk%.*c', 2147483647, 'x')", 200, "[[null]]"},
        {"format repeating a long precision",
         "SELECT format('" + pattern("", "%.300000000c", 10, "") + "')", 200, "[[null]]"},
        {"printf that fits, then does not",
         "SELECT length(printf('%.200000000c%.200000000c', 'x', 'y'))", 200, "[[null]]"},
        // A float whose trailing zeros are trimmed renders every digit of its precision however
        // few it keeps: a call may ask for 2^24 such digits, which one precision of 10^8 passes,
        // and a million precisions of 8,191 (SQLite's own takes 10 s over them) too.
        {"printf with long float precisions",
         "SELECT printf('%!.100000000f|%.100000000g', 0.25, 1.5)", 500,
         "printf() or format() float precisions too large"},
        {"printf with a million long float precisions",
         "SELECT length(printf(replace(hex(zeroblob(1000000)), '00', '%.8191g')))", 500,
         "printf() or format() float precisions too large"},
        // The writer runs the same functions (the first is the issue's own example).
        {"instr on the writer",
         "CREATE TABLE slow AS SELECT instr(" + repeated("'a'", 2'000'000) + ", " +
             repeated("'a'", 1'000'000, "''", "'b'") + ") AS r",
         200, ""},
        {"printf on the writer",
         "CREATE TABLE slow_printf AS SELECT printf('%.*c', 2147483647, 'x') AS r", 200, ""},
        {"like on the writer",
         "CREATE TABLE slow_like AS SELECT " + a + " LIKE " + quoted(like_literal) + " AS r", 200,
         ""},
    };
}

// Runs each row in turn on the backend `served` and checks its reply and that it came quickly.
void expectEachAnswersQuickly(const backend_process::ServedDatabase& served, HttpClient& client,
                              const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const double cpu_before = backend_process::processCpuSeconds(served.pid());
        const HttpReply reply = client.post("/api/loomcore/sql", json{{"sql", row.sql}}.dump());
        const double spent = backend_process::processCpuSeconds(served.pid()) - cpu_before;
        EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
        if (row.status == 200 && !row.expected.empty()) {
            EXPECT_EQ(json::parse(reply.body)["rows"].dump(), row.expected)
                << row.name << ": " << reply.body;
        } else {
            EXPECT_NE(reply.body.find(row.expected), std::string::npos)
                << row.name << ": " << reply.body;
        }
        // The backend's processor time, the time to make the inputs (for most worst cases a
        // quarter of a gigabyte of text) included: on a busy machine the wall clock counts the
        // other work too. A release build takes about a second a row, the sanitizer build
        // several times that; SQLite's own functions would take from half a minute to hours.
        ASSERT_GE(cpu_before, 0) << "no processor time for the backend";
        EXPECT_LT(spent, 20) << row.name;
    }
    EXPECT_EQ(client.get("/health").status, 200);
}

TEST(BackendLongCall, EveryWorstCaseAnswersQuicklyAndTheBackendStaysHealthy) {
    backend_process::ServedDatabase served("long.sqlite");
    served.start({"--max-conns", "2"});
    HttpClient client(served.port(), 120s);
    expectEachAnswersQuickly(served, client, worstCases());
}

// A MATCH of 3,000 copies of one term over a row of 2,000 tokens. The full-text functions that
// read the row's matches through its instance list scan every phrase for each of the 6,000,000
// matches: FTS3's offsets and matchinfo, FTS5's highlight, and SQLite's own bm25, called or
// behind the rank column, would each take from half a minute to minutes in one call. And a NEAR
// of 6,400 copies of a term over a row of 100 of them on a table that names its tokenizer, which
// FTS5 would spend 35 s on before any check could run: past the tokenizer's bound, refused.
TEST(BackendLongCall, FullTextFunctionsOverAQueryOfManyPhrasesAnswerQuickly) {
    backend_process::ServedDatabase served("long_fts.sqlite");
    served.start({"--max-conns", "2"});
    HttpClient client(served.port(), 120s);
    for (const char* setup :
         {"CREATE VIRTUAL TABLE f3 USING fts4(a)", "CREATE VIRTUAL TABLE f5 USING fts5(a)",
          "INSERT INTO f3 SELECT trim(replace(printf('%.*c', 2000, 'x'), 'x', "
          "'a ')) RETURNING length(a)",
          "INSERT INTO f5 SELECT a FROM f3",
          "CREATE VIRTUAL TABLE n5 USING fts5(a, tokenize='unicode61')",
          "INSERT INTO n5 SELECT trim(replace(printf('%.*c', 100, 'x'), 'x', 'a '))"}) {
        ASSERT_EQ(client.post("/api/loomcore/sql", json{{"sql", setup}}.dump()).status, 200)
            << setup;
    }
    std::string terms;
    for (int i = 0; i < 3000; ++i) {
        terms += "a ";
    }
    const std::string f3 = " FROM f3 WHERE f3 MATCH '" + terms + "'";
    const std::string f5 = " FROM f5 WHERE f5 MATCH '" + terms + "'";
    std::string near = " FROM n5 WHERE n5 MATCH 'NEAR(";
    for (int i = 0; i < 6400; ++i) {
        near += "a ";
    }
    near += ", 100000)'";
    const std::string refused = "not authorized to use function: ";
    expectEachAnswersQuickly(
        served, client,
        {
            {"offsets", "SELECT length(offsets(f3))" + f3, 400, refused + "offsets"},
            {"matchinfo", "SELECT length(matchinfo(f3, 'pcnals'))" + f3, 400,
             refused + "matchinfo"},
            {"highlight", "SELECT length(highlight(f5, 0, '[', ']'))" + f5, 400,
             refused + "highlight"},
            {"bm25", "SELECT bm25(f5) < 0" + f5, 200, "[[1]]"},
            {"rank", "SELECT rowid" + f5 + " ORDER BY rank", 200, "[[1]]"},
            {"highlight behind rank",
             "SELECT length(rank)" + f5 + " AND rank MATCH 'highlight(0, ''['', '']'')'", 500,
             refused + "highlight"},
            // The writer runs the same functions.
            {"offsets on the writer", "CREATE TABLE slow_offsets AS SELECT offsets(f3) AS r" + f3,
             400, refused + "offsets"},
            {"bm25 on the writer", "CREATE TABLE slow_bm25 AS SELECT bm25(f5) AS r" + f5, 200, ""},
            {"rank on the writer",
             "CREATE TABLE slow_rank AS SELECT rank AS r" + f5 + " ORDER BY rank", 200, ""},
            {"near", "SELECT count(*)" + near, 500, "query aborted"},
            {"near on the writer", "CREATE TABLE slow_near AS SELECT count(*) AS r" + near, 500,
             "query aborted"},
        });
}

} // namespace
} // namespace backend_long_call_test
