/*
 * Checks the HTTP request-head parser in two parts. A table of heads, each naming the fields
 * expected or marked as refused, drives one parameterised test through parseRequestHead. Separate
 * tests cover header lookup and findHeadEnd, which works on raw bytes and reports where a head
 * stops. The last test joins the two: it cuts the bytes at the offset found and hands that piece
 * to the parser, which must refuse it.
 */
#include "backend/server/http_app_head.hpp"
#include "base/errors.hpp"

#include <gtest/gtest.h>

namespace http_app_head_test {
using http_app::Method;
using http_app::parseRequestHead;
using http_app::RequestHead;
using http_app::Version;

namespace {

// Rows fill this by position, so field order matters. Defaults describe a bare HTTP/1.1 GET of
// "/", letting a row stop at its last unusual value. When valid is false, the fields after it are
// not read.
struct HeadCase {
    const char* name;
    std::string head;
    bool valid;
    Method method = Method::GET;
    Version version = Version::Http11;
    std::string target = "/";
    // Depends on both version and Connection header: HTTP/1.1 stays open unless a "close" token
    // appears in any case, even in a list, while HTTP/1.0 closes unless keep-alive is asked for.
    bool keep_alive = true;
    // Empty means no length was given, which is distinct from a length of 0; the chunked row
    // expects it empty.
    std::optional<std::uint64_t> content_length = std::nullopt;
    bool chunked = false;
};

// Each header passed in must bring its own CRLF, because only the request line's and the final
// blank line's are added here. With no headers, "GET / HTTP/1.1" becomes that text followed by
// CRLF CRLF.
std::string h(std::string_view request_line, std::string_view headers = "") {
    return std::string(request_line) + "\r\n" + std::string(headers) + "\r\n";
}

const std::vector<HeadCase>& headCases() {
    // Rows holding a NUL byte build their string with an explicit length (17 and 8), since
    // construction from a plain literal would stop at the NUL and test a shorter head.
    static const std::vector<HeadCase> cases = {
        {"plain_get", h("GET / HTTP/1.1", "Host: x\r\n"), true},
        {"head_10", h("HEAD /a?b=c HTTP/1.0"), true, Method::HEAD, Version::Http10, "/a?b=c",
         false},
        {"keep_alive_10", h("GET / HTTP/1.0", "Connection: Keep-Alive\r\n"), true, Method::GET,
         Version::Http10, "/", true},
        {"close_11", h("GET / HTTP/1.1", "connection: upgrade, CLOSE\r\n"), true, Method::GET,
         Version::Http11, "/", false},
        {"empty_target", h("GET  HTTP/1.1"), true, Method::GET, Version::Http11, ""},
        {"content_length", h("POST /x HTTP/1.1", "Content-Length: 12\r\n"), true, Method::POST,
         Version::Http11, "/x", true, 12},
        {"repeated_equal_length",
         h("PUT /x HTTP/1.1", "Content-Length: 3\r\ncontent-length: 3\r\n"), true, Method::PUT,
         Version::Http11, "/x", true, 3},
        {"chunked", h("PATCH /x HTTP/1.1", "Transfer-Encoding: Chunked\r\n"), true, Method::PATCH,
         Version::Http11, "/x", true, std::nullopt, true},
        {"high_bytes_in_target", h("GET /\xff\xfe HTTP/1.1"), true, Method::GET, Version::Http11,
         "/\xff\xfe"},
        {"value_spaces_trimmed", h("OPTIONS * HTTP/1.1", "X-A: \t v \t\r\n"), true, Method::OPTIONS,
         Version::Http11, "*"},

        {"lowercase_method", h("get / HTTP/1.1"), false},
        {"unknown_method", h("BREW / HTTP/1.1"), false},
        {"http_2", h("GET / HTTP/2.0"), false},
        {"http_09", h("GET /"), false},
        {"no_version", h("GET"), false},
        {"space_in_target", h("GET /a b HTTP/1.1"), false},
        {"nul_in_target", h(std::string("GET /a\0b HTTP/1.1", 17)), false},
        {"tab_in_target", h("GET /a\tb HTTP/1.1"), false},
        {"del_in_target", h("GET /a\x7f HTTP/1.1"), false},
        {"escape_in_target", h("GET /a\x1b[31m HTTP/1.1"), false},
        {"bare_lf_in_header", h("GET / HTTP/1.1", "A: b\nC: d\r\n"), false},
        {"bare_cr_in_header", h("GET / HTTP/1.1", "A: b\rC: d\r\n"), false},
        {"obs_fold", h("GET / HTTP/1.1", "A: b\r\n c\r\n"), false},
        {"no_colon", h("GET / HTTP/1.1", "Host x\r\n"), false},
        {"empty_name", h("GET / HTTP/1.1", ": x\r\n"), false},
        {"space_before_colon", h("GET / HTTP/1.1", "Host : x\r\n"), false},
        {"control_in_value", h("GET / HTTP/1.1", std::string("A: b\0c\r\n", 8)), false},
        {"bad_length", h("POST / HTTP/1.1", "Content-Length: 1x\r\n"), false},
        {"negative_length", h("POST / HTTP/1.1", "Content-Length: -1\r\n"), false},
        {"conflicting_lengths", h("POST / HTTP/1.1", "Content-Length: 1\r\nContent-Length: 2\r\n"),
         false},
        {"length_and_chunked",
         h("POST / HTTP/1.1", "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n"), false},
        {"gzip_coding", h("POST / HTTP/1.1", "Transfer-Encoding: gzip\r\n"), false},
        {"two_hosts", h("GET / HTTP/1.1", "Host: a\r\nHost: b\r\n"), false},
        {"no_blank_line", "GET / HTTP/1.1\r\n", false},
        {"empty", "", false},
    };
    return cases;
}

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, ParsesOrRefuses) {
    const HeadCase& c = GetParam();
    if (!c.valid) {
        try {
            parseRequestHead(c.head);
            // FAIL returns from the test body, so an accepted head is reported once.
            FAIL() << "accepted";
        } catch (const Failure& f) {
            // Every refusal carries the same code, so a row proves that its head is refused, not
            // which rule refused it.
            EXPECT_EQ(f.code(), Error::HttpHeadersInvalid);
        }
        return;
    }
    const RequestHead head = parseRequestHead(c.head);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.version, c.version);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.keep_alive, c.keep_alive);
    EXPECT_EQ(head.content_length, c.content_length);
    EXPECT_EQ(head.chunked, c.chunked);
}

// The row's name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RequestHeadTest, ::testing::ValuesIn(headCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestHead, HeaderLookupIgnoresCaseAndKeepsFirst) {
    const auto head = parseRequestHead(h("GET / HTTP/1.1", "X-One:  a b \r\nx-one: c\r\n"));
    // Outer spaces are trimmed while the inner one stays, and the second x-one is ignored rather
    // than joined on.
    EXPECT_EQ(head.header("X-ONE"), "a b");
    EXPECT_FALSE(head.header("x-two").has_value());
}

TEST(RequestHead, HeadEndIsTheFirstBlankLine) {
    // The offset lies just past the blank line: 14 bytes of request line plus CRLF CRLF make 18,
    // leaving "GET" unread.
    EXPECT_EQ(http_app::findHeadEnd("GET / HTTP/1.1\r\n\r\nGET"), 18u);
    EXPECT_FALSE(http_app::findHeadEnd("GET / HTTP/1.1\r\n").has_value());
    // Bare line feeds after the head belong to the body or the next request.
    EXPECT_EQ(http_app::findHeadEnd("GET / HTTP/1.1\r\nA: b\r\n\r\nx\n\ny"), 24u);
}

TEST(RequestHead, BareLineFeedEndsAMalformedHeadAtOnce) {
    // A client that ends its lines with bare line feeds never sends CRLF CRLF: the head ends at
    // the first such line feed, and the parser refuses what it got.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"GET /health HTTP/1.1\n\n", 21},
        {"GET /health HTTP/1.1\n", 21},
        {"GET / HTTP/1.1\r\nHost: x\n\r\n", 24},
        {"GET / HTTP/1.1\r\n\n", 17},
        {"\n", 1},
    };
    for (const auto& [bytes, end] : cases) {
        const auto found = http_app::findHeadEnd(bytes);
        // Asserted, not merely expected, because the offset is dereferenced below.
        ASSERT_EQ(found, end) << bytes;
        try {
            parseRequestHead(std::string_view(bytes).substr(0, *found));
            ADD_FAILURE() << "accepted: " << bytes;
        } catch (const Failure& f) {
            EXPECT_EQ(f.code(), Error::HttpHeadersInvalid) << bytes;
        }
    }
    // A carriage return whose line feed has not arrived yet is no bare line feed.
    EXPECT_FALSE(http_app::findHeadEnd("GET / HTTP/1.1\r").has_value());
}

} // namespace
} // namespace http_app_head_test
