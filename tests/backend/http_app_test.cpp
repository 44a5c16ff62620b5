/*
 * Checks the HTTP backend in widening circles: first pure functions that turn query strings,
 * targets, headers and errors into values or bytes, then whole applications started on throwaway
 * SQLite files. Failures are compared as values, because errorOf runs a callable and yields the
 * Error it raised, or nothing when it succeeded. The start-up cases share optionsFor for their
 * settings, and some reopen the database on a separate connection to see what a start left on
 * disk. Log output goes to stderr, so a capture has to exist before the application is started.
 * The last cases drive connection slots and body reading directly, without a client connecting
 * over the network.
 */
#include "backend/http_app.hpp"
#include "backend/routes/http_app_helpers.hpp"
#include "backend/routes/http_app_routes.hpp"
#include "backend/server/http_app_connection.hpp"
#include "backend/server/http_app_reply.hpp"
#include "backend/server/http_app_static.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "store/facet_sqlite.hpp"
#include "support/test_support.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>

namespace http_app_test {
using namespace http_app;

namespace {

using test_support::errorOf;

// Values are decoded but keys are compared in raw form, so "a%3Db" is not found under "a=b". A
// repeated key yields its first value from queryValue and the values in order from queryValues. A
// key without "=" counts as present with an empty value, which is distinct from being absent.
TEST(QueryHelpers, LookupAndDecoding) {
    EXPECT_EQ(queryValue("a=1&b=x+y%21", "b"), "x y!");
    EXPECT_EQ(queryValue("a=1&b=x+y%21", "a"), "1");
    EXPECT_FALSE(queryValue("a=1&b=x+y%21", "c").has_value());
    EXPECT_EQ(queryValues("edge_label=A&edge_label=B", "edge_label"),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(queryValue("edge_label=A&edge_label=B", "edge_label"), "A");
    EXPECT_EQ(queryValue("flag", "flag"), "");
    EXPECT_EQ(queryValue("&&a=1&", "a"), "1");
    EXPECT_FALSE(queryValue("a%3Db=1", "a=b").has_value());
    EXPECT_EQ(queryValue("x=%2B", "x"), "+");
    EXPECT_EQ(queryValue("x=%25", "x"), "%");
    // The explicit length of 2 is needed because the decoded value contains a NUL byte, which
    // would end an ordinary C string after one character.
    EXPECT_EQ(queryValue("x=%ff%00", "x"), std::string("\xff\0", 2));
    EXPECT_EQ(errorOf([] { decodeQueryComponent("%4"); }), Error::BadRequest);
    EXPECT_EQ(errorOf([] { decodeQueryComponent("%zz"); }), Error::BadRequest);
}

// An escape needs two hex digits, in either case, wherever it stands: "%g0" is refused although it
// sits in a key rather than in a value.
TEST(QueryHelpers, EncodingCheckOfTheRequestLoop) {
    for (const char* ok : {"", "a=%41", "a=%4a%4B", "plain"}) {
        EXPECT_FALSE(errorOf([&] { validateQueryEncoding(ok); })) << ok;
    }
    for (const char* bad : {"start=%zz", "a=%4", "a=%", "%g0"}) {
        EXPECT_EQ(errorOf([&] { validateQueryEncoding(bad); }), Error::BadRequest) << bad;
    }
}

TEST(QueryHelpers, NumbersBooleansAndWorkspaceIds) {
    EXPECT_EQ(parseQueryInt<std::uint32_t>("12"), 12u);
    // Underscores are accepted between digits only, so "1_000" reads as 1000 while "_1" and "1_"
    // further down are refused.
    EXPECT_EQ(parseQueryInt<std::uint32_t>("1_000"), 1000u);
    EXPECT_EQ(parseQueryInt<std::uint32_t>("+5"), 5u);
    // The lowest 64-bit value has a magnitude one above the highest positive one, so a parser that
    // builds the positive number first and then negates it would overflow here.
    EXPECT_EQ(parseQueryInt<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parseQueryInt<std::uint8_t>("255"), 255);
    // The range comes from the template type: for eight unsigned bits 255 passes above, while 256
    // and -1 are errors instead of wrapping round.
    for (const char* bad : {"-1", "abc", "", "_1", "1_", "256"}) {
        EXPECT_EQ(errorOf([&] { parseQueryInt<std::uint8_t>(bad); }), Error::BadRequest) << bad;
    }
    EXPECT_TRUE(parseBoolQuery("YES"));
    EXPECT_TRUE(parseBoolQuery("1"));
    // Unrecognised words read as false and raise no error, so a misspelt flag behaves like one
    // that is switched off.
    EXPECT_FALSE(parseBoolQuery("on"));
    EXPECT_FALSE(parseBoolQuery("0"));

    // The words for "no workspace" are matched without regard to case, and empty text means the
    // same.
    for (const char* none : {"NULL", "Nil", ""}) {
        EXPECT_FALSE(canonicalizeOptionalWorkspaceId(std::string_view(none)).has_value()) << none;
    }
    // Canonical form is lower case with the accent dropped and the space turned into a hyphen.
    EXPECT_EQ(canonicalizeOptionalWorkspaceId(std::string_view("Mon Équipe")), "mon-equipe");
    EXPECT_EQ(canonicalizeRequiredWorkspaceId("NULL"), "null");
    EXPECT_EQ(errorOf([] { canonicalizeRequiredWorkspaceId(""); }), Error::BadRequest);
    // Text that is present but unusable as a name gives InvalidWorkspaceId, while empty text gives
    // BadRequest, so callers can tell the two apart.
    EXPECT_EQ(errorOf([] { canonicalizeRequiredWorkspaceId("--"); }), Error::InvalidWorkspaceId);
}

// The one reading of a route's "workspace_id": the required form refuses an absent or empty
// key and keeps null and nil as names; the optional form reads those as no workspace.
TEST(QueryHelpers, WorkspaceOfTheQuery) {
    using Optional = std::variant<std::optional<std::string>, Error>;
    using Required = std::variant<std::string, Error>;
    // Each query is read in both forms, and each expectation is a variant holding either the value
    // or the Error that must be raised.
    struct Case {
        const char* query;
        Optional optional;
        Required required;
    };
    // The longest query passes through both stages: "+" becomes a space and %C3%89 the UTF-8 bytes
    // of É, giving "Mon Équipe", which is then canonicalized to "mon-equipe".
    const Case cases[] = {
        {"", std::nullopt, Error::BadRequest},
        {"workspace_id=", std::nullopt, Error::BadRequest},
        {"workspace_id=NULL", std::nullopt, "null"},
        {"workspace_id=nil", std::nullopt, "nil"},
        {"a=1&workspace_id=Mon+%C3%89quipe", "mon-equipe", "mon-equipe"},
        {"workspace_id=--", Error::InvalidWorkspaceId, Error::InvalidWorkspaceId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The alternative held by the variant selects the check. An optional result of nullopt is
        // a value and not an error, so it takes the else branch.
        if (const auto* error = std::get_if<Error>(&c.optional)) {
            EXPECT_EQ(errorOf([&] { optionalQueryWorkspace(c.query); }), *error);
        } else {
            EXPECT_EQ(optionalQueryWorkspace(c.query), std::get<0>(c.optional));
        }
        if (const auto* error = std::get_if<Error>(&c.required)) {
            EXPECT_EQ(errorOf([&] { requiredQueryWorkspace(c.query); }), *error);
        } else {
            EXPECT_EQ(requiredQueryWorkspace(c.query), std::get<0>(c.required));
        }
    }
}

// Blank raw text becomes an empty object and the newline after the second object is dropped, so
// the array stays valid JSON. Bytes that are not valid UTF-8 cannot form a JSON string and are
// written as an array of their numbers, here 255 and 0.
TEST(JsonHelpers, RawObjectAndStrings) {
    std::string out;
    json_writer::Writer w(out);
    w.beginArray();
    writeRawJsonObject(w, "   ");
    writeRawJsonObject(w, "{\"a\":1}\n");
    w.optionalString(std::nullopt);
    w.string(std::string_view("\xff\0", 2));
    w.endArray();
    EXPECT_EQ(out, R"([{},{"a":1},null,[255,0]])");
}

TEST(Replies, ErrorBodiesAndStatuses) {
    EXPECT_EQ(
        errorBody(400, "BadRequest", "/p", "q=%zz"),
        R"({"ok":false,"error":{"code":"bad_request","message":"BadRequest"},"path":"/p","query":"q=%zz"})");
    // The path falls back to byte numbers in the same way: "/" is 47 and the stray byte is 255.
    // The empty query is still written as a string.
    EXPECT_EQ(
        errorBody(400, "x", "/\xff", ""),
        R"({"ok":false,"error":{"code":"bad_request","message":"x"},"path":[47,255],"query":""})");
    // A 404 has a shorter body with only the message, and the path and query passed in are left
    // out.
    EXPECT_EQ(errorBody(404, "NotFound", "/p", ""), R"({"error":"NotFound"})");
    EXPECT_EQ(statusForError(Error::InvalidWorkspaceId), 400);
    EXPECT_EQ(statusForError(Error::UnsupportedQuery), 400);
    EXPECT_EQ(statusForError(Error::Forbidden), 403);
    EXPECT_EQ(statusForError(Error::WorkspaceMismatch), 403);
    EXPECT_EQ(statusForError(Error::MethodNotAllowed), 405);
    EXPECT_EQ(statusForError(Error::PrepareFailed), 500);
    // Pins the byte length of the busy reply, so an edit that changes its size has to change this
    // number too.
    EXPECT_EQ(kBusyReply.size(), 176u);
}

TEST(Replies, HeaderOrderKeepAliveAndHead) {
    const std::vector<std::pair<std::string_view, std::string_view>> headers{
        {"content-type", "t"}, {"cache-control", "no-store"}};
    EXPECT_EQ(formatReply(Version::Http11, 200, true, "ab", headers, false),
              "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-type: t\r\ncache-control: "
              "no-store\r\n\r\nab");
    // With the last argument true the body is withheld, yet content-length still says 2, as a
    // reply to HEAD should describe what GET would send.
    EXPECT_EQ(formatReply(Version::Http11, 404, false, "ab", headers, true),
              "HTTP/1.1 404 Not Found\r\nconnection: close\r\ncontent-length: 2\r\ncontent-type: "
              "t\r\ncache-control: no-store\r\n\r\n");
    EXPECT_EQ(formatReply(Version::Http10, 200, true, "", {}, false),
              "HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 0\r\n\r\n");
    // A status without a known reason phrase keeps the space after the code, which the status
    // line's grammar requires.
    EXPECT_EQ(formatReply(Version::Http10, 599, false, "", {}, false),
              "HTTP/1.0 599 \r\ncontent-length: 0\r\n\r\n");
}

TEST(Routing, TargetsAndArtifactIds) {
    EXPECT_FALSE(parseTarget("").has_value());
    // Only the first "?" separates path from query; later ones belong to the query.
    EXPECT_EQ(parseTarget("/a?b?c")->query, "b?c");
    EXPECT_EQ(parseTarget("/a?")->query, "");
    EXPECT_EQ(parseTarget("/a")->path, "/a");

    const std::string_view prefix = "/api/loomcore/quellfin/artifact/";
    EXPECT_EQ(artifactRouteId(std::string(prefix) + "a1", ""), "a1");
    EXPECT_EQ(artifactRouteId(std::string(prefix) + "a1/events", "/events"), "a1");
    EXPECT_EQ(artifactRouteId(std::string(prefix) + "a1/refresh", "/refresh"), "a1");
    // The id between prefix and suffix must be non-empty and free of slashes. That keeps "a/b"
    // from passing as an id, and "/events" straight after the prefix from matching with an empty
    // one.
    EXPECT_FALSE(artifactRouteId(std::string(prefix), "").has_value());
    EXPECT_FALSE(artifactRouteId(std::string(prefix) + "a/b", "").has_value());
    EXPECT_FALSE(artifactRouteId(std::string(prefix) + "/events", "/events").has_value());
    EXPECT_FALSE(artifactRouteId(std::string(prefix) + "a/b/events", "/events").has_value());
    // This path is shorter than the prefix, so the length has to be considered before anything is
    // cut off the front.
    EXPECT_FALSE(artifactRouteId("/api/loomcore/quellfin/artifac", "").has_value());
}

TEST(StaticFiles, PathResolutionAndTypes) {
    // A path whose last segment has no extension gets index.html, which lets a page address such
    // as /graph/explorer load the front end. Two dots in a row are refused even inside a name, as
    // in "/a..b.txt", and so is a path without a leading slash.
    const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
        {"/", "index.html"},         {"/graph/explorer", "index.html"},
        {"/assets/", "index.html"},  {"/assets/app.js", "assets/app.js"},
        {"//x.css", "/x.css"},       {"/../etc/passwd", std::nullopt},
        {"/a..b.txt", std::nullopt}, {"", std::nullopt},
        {"x.css", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(resolveStaticPath(path), expected) << path;
    }
    EXPECT_EQ(mimeTypeForPath("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mimeTypeForPath("a/app.js"), "application/javascript; charset=utf-8");
    EXPECT_EQ(mimeTypeForPath("f.woff2"), "font/woff2");
    // Extensions are matched exactly and with regard to case, so "DATA.JSON" and the near misses
    // "a.mjs" and "page.htm" get the generic binary type.
    for (const char* other : {"a.mjs", "page.htm", "DATA.JSON", "noext"}) {
        EXPECT_EQ(mimeTypeForPath(other), "application/octet-stream") << other;
    }
}

TEST(RequestGuards, HostOriginAndBearer) {
    // The whole 127.x.x.x range counts as loopback, with or without a port, and the host name may
    // carry a trailing dot.
    for (const char* host : {"localhost", "LOCALHOST:8091", "localhost.", "127.0.0.1",
                             "127.1.2.3:80", "[::1]", "[::1]:8091"}) {
        EXPECT_TRUE(isLoopbackHostHeader(host)) << host;
    }
    // The complete host must match, not just its beginning: "127.0.0.1.evil.example" starts like a
    // loopback address but is an ordinary DNS name. The octal spelling 0177.0.0.1 is refused as
    // well, although some address parsers read it as 127.0.0.1.
    for (const char* host : {"evil.example", "evil.example:8091", "127.0.0.1.evil.example",
                             "128.0.0.1", "[::2]", "[::1]x", "localhost.evil", "", "0177.0.0.1"}) {
        EXPECT_FALSE(isLoopbackHostHeader(host)) << host;
    }
    EXPECT_TRUE(originMatchesHost("http://127.0.0.1:8091", std::string_view("127.0.0.1:8091")));
    // Scheme and host are compared without regard to case, since both are case-insensitive in
    // URLs.
    EXPECT_TRUE(originMatchesHost("HTTP://LocalHost:1", std::string_view("localhost:1")));
    EXPECT_FALSE(originMatchesHost("http://evil.example", std::string_view("127.0.0.1:8091")));
    EXPECT_FALSE(originMatchesHost("null", std::string_view("127.0.0.1:8091")));
    // Without a Host header there is nothing to compare with, so the origin does not match.
    EXPECT_FALSE(originMatchesHost("http://127.0.0.1:8091", std::nullopt));

    EXPECT_TRUE(bearerMatches(std::string_view("Bearer s3cret"), "s3cret"));
    EXPECT_TRUE(bearerMatches(std::string_view("bearer  s3cret"), "s3cret"));
    // The scheme word ignores case and may be followed by several spaces, but at least one is
    // required. The token must match in full: one character fewer or one more both fail.
    for (const char* bad :
         {"Bearer s3cre", "Bearer s3cret2", "Bearer ", "Basic s3cret", "s3cret", "Bearers3cret"}) {
        EXPECT_FALSE(bearerMatches(std::string_view(bad), "s3cret")) << bad;
    }
    EXPECT_FALSE(bearerMatches(std::nullopt, "s3cret"));
}

// ---------------------------------------------------------------------------------------------
// Bootstrap

LoomcoreHttpOptions optionsFor(const std::string& db_path, std::string label = "Label",
                               std::string addr = "127.0.0.1:0") {
    // The default address uses port 0, which asks the system for any free port, so runs in
    // parallel do not collide on a fixed one.
    LoomcoreHttpOptions o;
    o.addr_text = std::move(addr);
    o.db_path = db_path;
    // The label is copied rather than moved because the next line still reads it to build the
    // description.
    o.default_workspace.label = label;
    o.default_workspace.description = label + " description";
    return o;
}

// Field order matters: defaultWorkspace fills this aggregate by position from the columns of its
// SELECT.
struct WorkspaceRow {
    std::string id, workspace_id, domain_profile, domain_profile_json, label, description;
};

// Reads through a fresh connection, so it sees what was committed to the file and not the state of
// a running application. The second step must find no row, which also shows that a repeated start
// did not insert a duplicate.
WorkspaceRow defaultWorkspace(const std::string& db_path) {
    auto db = facet_sqlite::Database::open(db_path);
    facet_sqlite::Statement stmt(db, "SELECT id, workspace_id, domain_profile, "
                                     "domain_profile_json, label, description FROM workspaces");
    stmt.stepRow();
    WorkspaceRow row{stmt.columnText(0), stmt.columnText(1), stmt.columnText(2),
                     stmt.columnText(3), stmt.columnText(4), stmt.columnText(5)};
    EXPECT_FALSE(stmt.step()) << "exactly one workspace row";
    return row;
}

TEST(Bootstrap, CreatesDirectorySchemaWalAndDefaultWorkspaceThenRefreshesLabel) {
    test_support::TempDir dir;
    const std::string db_path = dir.file("nested/data/q.sqlite");
    {
        // The block ends the application's life before the row is read below, and the capture
        // precedes the start because the ready line is written during it.
        test_support::StderrCapture capture;
        auto app = LoomcoreHttpApp::initWithOptions(optionsFor(db_path, "Acme"));
        EXPECT_EQ(capture.take(),
                  "info(loomcore_http): standalone sqlite ready at " + db_path + "\n");
        facet_sqlite::Statement mode(app->writer.db(), "PRAGMA journal_mode");
        mode.stepRow();
        EXPECT_EQ(mode.columnText(0), "wal");
    }
    auto row = defaultWorkspace(db_path);
    EXPECT_EQ(row.id, "default");
    EXPECT_EQ(row.workspace_id, "default");
    EXPECT_EQ(row.domain_profile, R"({"domain":"quellfin"})");
    EXPECT_EQ(row.domain_profile_json, R"({"domain":"quellfin"})");
    EXPECT_EQ(row.label, "Acme");
    EXPECT_EQ(row.description, "Acme description");

    {
        test_support::StderrCapture capture;
        // The returned application is discarded at once. A second start on the same file must
        // update label and description in the existing row.
        LoomcoreHttpApp::initWithOptions(optionsFor(db_path, "Other"));
    }
    row = defaultWorkspace(db_path);
    EXPECT_EQ(row.label, "Other");
    EXPECT_EQ(row.description, "Other description");
}

// The directory "d" does not exist beforehand and a successful start would create it, so its
// absence shows that the address is checked before the file system is touched.
TEST(Bootstrap, BadAddressNeverTouchesTheDatabase) {
    test_support::TempDir dir;
    const std::string db_path = dir.file("d/q.sqlite");
    EXPECT_EQ(errorOf([&] { LoomcoreHttpApp::initWithOptions(optionsFor(db_path, "x", "")); }),
              Error::InvalidAddress);
    EXPECT_FALSE(std::filesystem::exists(dir.file("d")));
}

TEST(Bootstrap, WarnsAboutForeignKeyViolations) {
    test_support::TempDir dir;
    const std::string db_path = dir.file("q.sqlite");
    {
        auto db = facet_sqlite::Database::open(db_path);
        // Enforcement is switched off so that both inserts succeed. The values 1 and 2 have no row
        // in parent, which makes the two violations reported below.
        db.exec("PRAGMA foreign_keys = OFF; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                "CREATE TABLE child(p INTEGER REFERENCES parent(id));"
                "INSERT INTO child VALUES (1), (2);");
    }
    test_support::StderrCapture capture;
    LoomcoreHttpApp::initWithOptions(optionsFor(db_path));
    // Searches for the warning instead of comparing the whole output, because a start writes other
    // lines too.
    EXPECT_NE(capture.take().find("warning(loomcore_http): database has 2 pre-existing foreign key "
                                  "violations; affected parent deletes will fail (set "
                                  "LOOMCORE_SQLITE_FOREIGN_KEYS=off to bypass)\n"),
              std::string::npos);
}

// Start-up puts back a stopword that is missing, which fires what client SQL planted on their
// table before any request: held to the writer's rules, a trigger that reads what client SQL may
// not, or calls what no connection of the backend runs, fails the start and copies nothing.
TEST(Bootstrap, PlantedTriggersRunUnderTheWritersRules) {
    const struct {
        const char* name;
        const char* copied;
    } cases[] = {
        {"a refused read", "SELECT sql FROM sqlite_stmt"},
        {"a refused function", "SELECT json_patch('{}', '{}')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string db_path = dir.file("q.sqlite");
        {
            // The first start creates the schema, including the stopword table that the next block
            // alters.
            test_support::StderrCapture capture;
            LoomcoreHttpApp::initWithOptions(optionsFor(db_path));
        }
        {
            auto db = facet_sqlite::Database::open(db_path);
            // Appending "~" to one word makes the original missing without deleting a row, so the
            // next start has to insert it again. That insert is what fires the trigger created
            // next; it listens for inserts, so this UPDATE would not set it off.
            db.exec("CREATE TABLE loot(v); UPDATE bm25_stopwords SET word = word || '~' WHERE "
                    "rowid = (SELECT min(rowid) FROM bm25_stopwords)");
            db.exec(std::string("CREATE TRIGGER planted AFTER INSERT ON bm25_stopwords BEGIN "
                                "INSERT INTO loot ") +
                    c.copied + "; END");
        }
        test_support::StderrCapture capture;
        // Any error is accepted, since the two cases may be refused in different ways; what counts
        // is that the start fails.
        EXPECT_NE(errorOf([&] { LoomcoreHttpApp::initWithOptions(optionsFor(db_path)); }),
                  std::nullopt);
        auto db = facet_sqlite::Database::open(db_path);
        // Had the json_patch trigger been allowed to run and commit, its SELECT would have left
        // one row here, so zero shows that nothing was kept.
        EXPECT_EQ(test_support::scalar(db, "SELECT count(*) FROM loot"), 0);
    }
}

// The vector search cache keeps a connection of its own for the backend's life. Opened while
// another file stood at the path (renamed over it and back), it is refused as the backend's other
// connections are, instead of building every later matrix from that file's pages read through the
// served file's log.
TEST(Bootstrap, TheVectorCacheConnectionOpensOnlyTheServedFile) {
    test_support::TempDir dir;
    const std::string db_path = dir.file("q.sqlite");
    const auto app = LoomcoreHttpApp::initWithOptions(optionsFor(db_path));
    // Creating a table makes SQLite write real pages, so the substitute is a genuine database. The
    // temporary connection closes at the end of the statement, before the file is renamed.
    facet_sqlite::Database::open(dir.file("other.sqlite")).exec("CREATE TABLE o(x)");
    // The hard link gives the served file a second name. Without it the rename below would remove
    // its only name, and it could not be put back.
    ASSERT_EQ(::link(db_path.c_str(), dir.file("kept.sqlite").c_str()), 0);
    std::filesystem::rename(dir.file("other.sqlite"), db_path);
    EXPECT_EQ(errorOf([&] { app->vectors.snapshot(10, 3); }), Error::OpenFailed);
    std::filesystem::rename(dir.file("kept.sqlite"), db_path);
    // The path names the original file again, yet moved() still reports true: once a swap has been
    // noticed it is not forgotten, and the snapshot after this is refused too.
    EXPECT_TRUE(app->writer.file().moved());
    EXPECT_EQ(errorOf([&] { app->vectors.snapshot(10, 3); }), Error::OpenFailed);
}

TEST(Slots, CountStaysWithinTheLimit) {
    test_support::TempDir dir;
    auto options = optionsFor(dir.file("q.sqlite"));
    options.max_connections = 2;
    test_support::StderrCapture capture;
    auto app = LoomcoreHttpApp::initWithOptions(options);
    Listener& slots = app->listener;
    EXPECT_TRUE(slots.tryAcquireConnectionSlot());
    EXPECT_TRUE(slots.tryAcquireConnectionSlot());
    EXPECT_FALSE(slots.tryAcquireConnectionSlot());
    slots.releaseConnectionSlot();
    slots.releaseConnectionSlot();
    // One release more than there were acquisitions. The count must stop at 0, because an unsigned
    // counter going below it would wrap to a huge number and the acquisition at the end would be
    // refused.
    slots.releaseConnectionSlot();
    EXPECT_EQ(slots.activeConnections(), 0u);
    EXPECT_TRUE(slots.tryAcquireConnectionSlot());
}

TEST(PostBody, LengthRulesContinueAndShortBodies) {
    test_support::TempDir dir;
    auto options = optionsFor(dir.file("q.sqlite"));
    // A limit this small lets the table hit it exactly: "sixteen bytes!!!" is 16 bytes and passes,
    // while a declared length of 17 is refused.
    options.max_body_bytes = 16;
    test_support::StderrCapture capture;
    auto app = LoomcoreHttpApp::initWithOptions(options);

    // An empty error means the read must succeed; interim is what the peer should receive while
    // the body is being read.
    struct Case {
        const char* name;
        std::string headers;
        std::string sent;
        bool close_after;
        std::optional<Error> error;
        std::string body;
        std::string interim;
    };
    // The refused lengths 0 and 17 come with no body bytes and an open peer, so the verdict has to
    // come from the headers alone; waiting for data would hang.
    const std::vector<Case> cases = {
        {"whole_body", "Content-Length: 11\r\n", "hello world", false, {}, "hello world", ""},
        {"continue_first",
         "Content-Length: 2\r\nExpect: 100-continue\r\n",
         "ok",
         false,
         {},
         "ok",
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"no_length", "", "x", false, Error::BadRequest, "", ""},
        {"zero_length", "Content-Length: 0\r\n", "", false, Error::BadRequest, "", ""},
        {"chunked", "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\n\r\n", false,
         Error::BadRequest, "", ""},
        {"at_the_limit",
         "Content-Length: 16\r\n",
         "sixteen bytes!!!",
         false,
         {},
         "sixteen bytes!!!",
         ""},
        {"one_above_limit", "Content-Length: 17\r\n", "", false, Error::RequestTooLarge, "", ""},
        {"peer_closes_early", "Content-Length: 10\r\n", "short", true, Error::EndOfStream, "", ""},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Connection connection(fds[0]);
        // The body is written before anything reads it, which works on one thread because these
        // few bytes fit in the socket's buffer.
        ASSERT_EQ(::write(fds[1], c.sent.data(), c.sent.size()),
                  static_cast<ssize_t>(c.sent.size()));
        // Ending the peer's writing side gives the reader end of stream after 5 of the 10 promised
        // bytes. With the socket left open it would wait for the rest.
        if (c.close_after) {
            ::shutdown(fds[1], SHUT_WR);
        }
        // Only the body travels through the socket; the head is parsed from text, as if it had
        // already been read.
        const RequestHead head = parseRequestHead("POST /x HTTP/1.1\r\n" + c.headers + "\r\n");
        RouteRequest request{head, "/x", "", {}, &connection, 0, false};
        // Declared outside the lambda so that it stays empty when the read throws, which is what
        // the failing cases expect.
        std::string body;
        EXPECT_EQ(errorOf([&] { body = app->context().readPostBody(request); }), c.error) << c.name;
        EXPECT_EQ(body, c.body) << c.name;
        if (!c.error) {
            // The consumed count is checked only after success, so nothing is promised about its
            // value after a failure.
            EXPECT_EQ(request.body_consumed, c.body.size()) << c.name;
        }
        std::string interim(64, '\0');
        ::shutdown(fds[0], SHUT_WR);
        // The writing side was shut down just before, so this read returns 0 when no interim reply
        // was sent instead of blocking. The "100 Continue" reply is 25 bytes and fits easily in
        // the 64 reserved.
        const ssize_t n = ::read(fds[1], interim.data(), interim.size());
        // A failed read returns -1, which must not reach resize as a huge unsigned size, so it is
        // treated as empty.
        interim.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_EQ(interim, c.interim) << c.name;
        ::close(fds[1]);
    }
}

} // namespace
} // namespace http_app_test
