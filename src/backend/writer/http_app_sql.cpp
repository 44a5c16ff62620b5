#include "backend/writer/http_app_sql.hpp"

#include "backend/server/http_app_connection.hpp"
#include "backend/server/http_app_head.hpp"
#include "backend/server/http_app_reply.hpp"
#include "backend/writer/client_sql_policy.hpp"
#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_writer.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <sqlite3.h>

namespace http_app {
namespace {

using facet_sqlite::Database;
using json_reader::Kind;
using json_reader::Value;

bool isSqlSpace(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// The exact unsigned value of a JSON number lexeme that denotes a whole number, also when it is
// written with a fraction or an exponent ("3.0", "30e-1"). InvalidNumber for malformed text or a
// fraction, Overflow for a negative or too large value.
std::uint64_t integralLexemeToU64(std::string_view lexeme) {
    // Stricter than a decimal text: no '+', and a digit on both sides of a point.
    const std::size_t point = lexeme.find('.');
    const bool digit_before =
        point != std::string_view::npos && point > 0 && ascii::isDigit(lexeme[point - 1]);
    const bool digit_after = point != std::string_view::npos && point + 1 < lexeme.size() &&
                             ascii::isDigit(lexeme[point + 1]);
    if ((!lexeme.empty() && lexeme.front() == '+') ||
        (point != std::string_view::npos && !(digit_before && digit_after))) {
        raise(Error::InvalidNumber);
    }
    const decimal::Signed whole = decimal::wholeNumber(lexeme, UINT64_MAX, 0);
    decimal::raiseOnProblem(whole.problem, Error::InvalidNumber);
    return whole.magnitude;
}

int bindJsonParam(sqlite3_stmt* stmt, int index, const Value& value) {
    switch (value.kind) {
    case Kind::null_value:
        return sqlite3_bind_null(stmt, index);
    case Kind::boolean:
        return sqlite3_bind_int64(stmt, index, value.boolean ? 1 : 0);
    case Kind::number: {
        const std::string& lexeme = value.text;
        if (const auto integer = json_reader::integerOf(lexeme)) {
            return sqlite3_bind_int64(stmt, index, *integer);
        }
        // Fractions, exponents and integers beyond 64 bits; strtod gives the infinities for
        // numbers beyond the finite doubles.
        return sqlite3_bind_double(stmt, index, std::strtod(lexeme.c_str(), nullptr));
    }
    case Kind::string:
        return sqlite3_bind_text64(stmt, index, value.text.data(), value.text.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
    case Kind::array:
    case Kind::object: {
        std::string text;
        json_writer::Writer w(text);
        json_reader::write(w, value);
        return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
    }
    }
    return SQLITE_MISUSE;
}

// "0x" and two lower-case hex digits a byte, as a JSON string. Only ASCII letters and digits:
// written into place, with nothing to escape or check, and without a copy beside the reply.
void writeHexBlob(json_writer::Writer& w, const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string& out = w.rawInPlace();
    const std::size_t at = out.size();
    growth_watch::reserveFor(out, 4 + size * 2);
    out.resize(at + 4 + size * 2, '"');
    char* text = out.data() + at;
    text[1] = '0';
    text[2] = 'x';
    char* digits = text + 3;
    for (std::size_t i = 0; i < size; ++i) {
        digits[2 * i] = kHex[bytes[i] >> 4];
        digits[2 * i + 1] = kHex[bytes[i] & 0x0f];
    }
}

// A statement's rows are held to the bound of every reply.
static_assert(kClientSqlReplyBytes == kLargestReplyBytes);

// What a reply's buffer first holds: a point read's reply with its room for the row.
constexpr std::size_t kFirstReplyBytes = 2048;

[[noreturn]] void raiseReplyTooLarge(std::size_t limit) {
    raise(Error::ResponseTooLarge, "the rows pass " + std::to_string(limit) + " bytes of reply");
}

// A statement stopped by its bounds answers as a reply past its bound does, or as memory that ran
// out: SQLite refused to make a value longer than any reply may hold (SQLITE_TOOBIG), or the
// statement's memory budget ran out (SQLITE_NOMEM).
void raiseWhenPastBounds(int rc, std::size_t limit) {
    switch (rc & 0xff) {
    case SQLITE_TOOBIG:
        raise(Error::ResponseTooLarge,
              "a value passes " + std::to_string(limit) + " bytes, the most a reply may hold");
    case SQLITE_NOMEM:
        raise(Error::OutOfMemory, "the statement passed its memory budget");
    default:
        return;
    }
}

// The rows of a reply as they are gathered. The buffer never grows before the reply budget has
// let it take the memory: the room of every value is asked for before it is written, and a buffer
// that cannot have it is never allocated. The end of the reply is reserved with every value, so
// that a value that fills the buffer leaves room for the brackets and counts after it. The buffer
// grows by doubling but never past what the rows may take, so the largest reply holds the bound
// and not twice it. A value that would carry the rows past their bound is refused before it is
// written, and a build whose client has hung up stops.
class ReplyRows {
  public:
    // `body` holds the reply up to its rows; `limit` bounds what the rows may take.
    ReplyRows(std::string& body, std::size_t limit, std::function<bool()> gone)
        : body_(body), start_(body.size()), limit_(limit), gone_(std::move(gone)) {}

    std::size_t size() const { return body_.size() - start_; }

    // Makes room for `bytes` more bytes of rows (`exact`: the bytes about to be written, else a
    // bound on them). Raises ResponseTooLarge when the rows have passed the limit, or would with
    // exactly `bytes` more, ServerOverloaded when the budget has no room for the buffer they
    // need, and ConnectionResetByPeer once the client has gone (looked at every MiB of rows).
    void reserve(std::size_t bytes, bool exact) {
        const std::size_t rows = size();
        if (rows > limit_ || (exact && bytes > limit_ - rows)) {
            raiseReplyTooLarge(limit_);
        }
        if (rows >= next_check_) {
            checkClient();
        }
        if (bytes + kReplyEndBytes > body_.capacity() - body_.size()) {
            grow(bytes);
        }
    }

  private:
    static constexpr std::size_t kCheckBytes = std::size_t{1} << 20;
    // `"changes":` and `"last_insert_rowid":` with their numbers, the closing brackets, and the
    // room the writer asks for the largest of them.
    static constexpr std::size_t kReplyEndBytes = 512;

    void checkClient() {
        if (gone_ && gone_()) {
            raise(Error::ConnectionResetByPeer, "client hung up while its rows were gathered");
        }
        next_check_ = size() + kCheckBytes;
    }

    void grow(std::size_t bytes) {
        const std::size_t needed = body_.size() + bytes + kReplyEndBytes;
        // Doubling, but never past what the rows and the end of the reply may take, nor past the
        // largest reply of any route.
        const std::size_t most =
            std::min(start_ + limit_ + kReplyEndBytes, growth_watch::largestBuffer());
        growth_watch::growTo(body_, std::max(needed, std::min(2 * body_.capacity(), most)));
    }

    std::string& body_;
    std::size_t start_;
    std::size_t limit_;
    std::function<bool()> gone_;
    std::size_t next_check_ = kCheckBytes;
};

// Writes column `col` of the current row, after a separator of `separator` bytes, once its room
// is made: exact for a long text or a blob, whose encoding may be several times its length (a
// control byte takes six), and a bound for a number (a double written positionally takes up to
// about 330 characters) and for a short text, which is not worth a pass of its own before it is
// written. Each value is read from SQLite once.
void writeColumnValue(ReplyRows& rows, json_writer::Writer& w, sqlite3_stmt* stmt, int col,
                      std::size_t separator) {
    // Up to this length a text's room is its worst case, six bytes a byte.
    constexpr int kShortText = 4096;
    switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
        rows.reserve(separator + 20, false);
        w.integer(static_cast<std::int64_t>(sqlite3_column_int64(stmt, col)));
        return;
    case SQLITE_FLOAT: {
        rows.reserve(separator + 330, false);
        const double value = sqlite3_column_double(stmt, col);
        // JSON has no number for the infinities (SQLite stores no NaN, but it would fare alike).
        if (std::isfinite(value)) {
            w.floating(value);
        } else {
            w.null();
        }
        return;
    }
    case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_column_text(stmt, col);
        const int size = sqlite3_column_bytes(stmt, col);
        if (text == nullptr) {
            if (size > 0) {
                raise(Error::OutOfMemory);
            }
            rows.reserve(separator + 2, true);
            w.string({});
            return;
        }
        const std::string_view value(reinterpret_cast<const char*>(text),
                                     static_cast<std::size_t>(size));
        if (size <= kShortText) {
            rows.reserve(separator + 6 * value.size() + 2, false);
        } else {
            rows.reserve(separator + json_writer::compactTextBytes(value), true);
        }
        w.string(value);
        return;
    }
    case SQLITE_BLOB: {
        const void* blob = sqlite3_column_blob(stmt, col);
        const int size = sqlite3_column_bytes(stmt, col);
        if (blob == nullptr || size <= 0) {
            rows.reserve(separator + 4, true);
            w.null();
            return;
        }
        rows.reserve(separator + 2 * static_cast<std::size_t>(size) + 4, true);
        writeHexBlob(w, static_cast<const unsigned char*>(blob), static_cast<std::size_t>(size));
        return;
    }
    default:
        rows.reserve(separator + 4, true);
        w.null();
        return;
    }
}

// The success reply, in two halves around its rows.
void beginOkSqlReply(json_writer::Writer& w, const std::vector<std::string>& columns) {
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key("columns");
    w.beginArray();
    for (const auto& name : columns) {
        w.string(name);
    }
    w.endArray();
    w.key("rows");
}

void endOkSqlReply(json_writer::Writer& w, std::int64_t changes, std::int64_t last_insert_rowid) {
    w.key("changes");
    w.integer(changes);
    w.key("last_insert_rowid");
    w.integer(last_insert_rowid);
    w.endObject();
}

Response okSqlReply(const std::vector<std::string>& columns, std::string_view rows_json,
                    std::int64_t changes, std::int64_t last_insert_rowid) {
    std::string body;
    json_writer::Writer w(body);
    beginOkSqlReply(w, columns);
    w.raw(rows_json);
    endOkSqlReply(w, changes, last_insert_rowid);
    return jsonResponse(200, std::move(body));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// SQL text helpers

bool isSqlBoundary(char c) {
    return ascii::isSpace(c) || c == '(' || c == ';';
}

bool startsWithSqlKeyword(std::string_view text, std::string_view keyword) {
    if (!ascii::startsWithIgnoringCase(text, keyword)) {
        return false;
    }
    return text.size() == keyword.size() || isSqlBoundary(text[keyword.size()]);
}

bool startsWithSqlIdent(std::string_view text, std::string_view name) {
    text = trimSqlLeft(text);
    if (const auto dot = text.find('.'); dot != std::string_view::npos) {
        const auto stop = text.find_first_of("\t\n\r (");
        if (stop == std::string_view::npos || stop > dot) {
            text.remove_prefix(dot + 1);
        }
    }
    return startsWithSqlKeyword(text, name);
}

std::string_view trimSqlLeft(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSqlSpace(text[i])) {
        ++i;
    }
    return text.substr(i);
}

std::string_view trimSqlPrefix(std::string_view text) {
    text = trimSqlLeft(text);
    while (text.size() >= 2) {
        std::size_t end;
        if (text[0] == '-' && text[1] == '-') {
            end = text.find('\n', 2);
            if (end == std::string_view::npos) {
                return {};
            }
            end += 1;
        } else if (text[0] == '/' && text[1] == '*') {
            end = text.find("*/", 2);
            if (end == std::string_view::npos) {
                return {};
            }
            end += 2;
        } else {
            break;
        }
        text = trimSqlLeft(text.substr(end));
    }
    return text;
}

namespace {

// Calls fn(rest of the text) at every byte that starts a statement, by the counting rules of
// `countSqlStatements`.
template <typename Fn> void forEachStatementStart(std::string_view text, Fn&& fn) {
    bool in_single = false;
    bool in_double = false;
    bool in_statement = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_single) {
            in_single = c != '\'';
            continue;
        }
        if (in_double) {
            in_double = c != '"';
            continue;
        }
        if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
            const auto nl = text.find('\n', i + 2);
            if (nl == std::string_view::npos) {
                return;
            }
            i = nl - 1; // the line feed is scanned next
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const auto close = text.find("*/", i + 2);
            if (close == std::string_view::npos) {
                return;
            }
            i = close + 1;
            continue;
        }
        if (ascii::isSpace(c)) {
            continue;
        }
        if (c == ';') {
            in_statement = false;
            continue;
        }
        if (!in_statement) {
            fn(text.substr(i));
        }
        in_statement = true;
        in_single = c == '\'';
        in_double = c == '"';
    }
}

} // namespace

std::size_t countSqlStatements(std::string_view text) {
    std::size_t count = 0;
    forEachStatementStart(text, [&](std::string_view) { ++count; });
    return count;
}

// Splits statements the way SQLite does: unlike the counting rule above, a CREATE TRIGGER body
// ("BEGIN ...; ...; END") stays one statement, so a trigger is not taken for a transaction.
bool hasTransactionControlStatement(std::string_view sql) {
    static constexpr std::string_view kKeywords[] = {"begin", "commit",    "rollback",
                                                     "end",   "savepoint", "release"};
    std::size_t tokens = 0;
    std::size_t words = 0;
    std::string_view first_word;
    std::string_view second_word;
    bool trigger = false;
    bool last_is_end = false;
    // CASE expressions open inside a trigger's body: their END ends no trigger.
    std::size_t open_cases = 0;
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (ascii::isSpace(c)) {
            ++i;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const auto nl = sql.find('\n', i + 2);
            i = nl == std::string_view::npos ? sql.size() : nl + 1;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const auto close = sql.find("*/", i + 2);
            i = close == std::string_view::npos ? sql.size() : close + 2;
        } else if (c == ';') {
            if (!trigger || last_is_end) {
                tokens = 0;
                words = 0;
                trigger = false;
                open_cases = 0;
            }
            last_is_end = false;
            ++i;
        } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            const auto end = sql.find(close, i + 1);
            i = end == std::string_view::npos ? sql.size() : end + 1;
            ++tokens;
            last_is_end = false;
        } else if (ascii::isSqlWordByte(c)) {
            const std::size_t start = i;
            while (i < sql.size() && ascii::isSqlWordByte(sql[i])) {
                ++i;
            }
            const std::string_view word = sql.substr(start, i - start);
            if (tokens == 0) {
                for (const auto keyword : kKeywords) {
                    if (ascii::equalsIgnoringCase(word, keyword)) {
                        return true;
                    }
                }
            }
            ++tokens;
            ++words;
            if (words == 1) {
                first_word = word;
            } else if (words == 2) {
                second_word = word;
                trigger = ascii::equalsIgnoringCase(first_word, "create") &&
                          ascii::equalsIgnoringCase(word, "trigger");
            } else if (words == 3) {
                trigger = trigger || (ascii::equalsIgnoringCase(first_word, "create") &&
                                      (ascii::equalsIgnoringCase(second_word, "temp") ||
                                       ascii::equalsIgnoringCase(second_word, "temporary")) &&
                                      ascii::equalsIgnoringCase(word, "trigger"));
            }
            if (ascii::equalsIgnoringCase(word, "case")) {
                ++open_cases;
                last_is_end = false;
            } else if (ascii::equalsIgnoringCase(word, "end") && open_cases > 0) {
                --open_cases;
                last_is_end = false;
            } else {
                last_is_end = ascii::equalsIgnoringCase(word, "end");
            }
        } else {
            ++tokens;
            last_is_end = false;
            ++i;
        }
    }
    return false;
}

bool isReadOnlySql(std::string_view trimmed) {
    if (startsWithSqlKeyword(trimmed, "select") || startsWithSqlKeyword(trimmed, "explain")) {
        return true;
    }
    if (!startsWithSqlKeyword(trimmed, "pragma")) {
        return false;
    }
    const std::string_view rest = trimSqlLeft(trimmed.substr(6));
    if (rest.find('=') != std::string_view::npos) {
        return false;
    }
    for (const auto name : {"table_info", "table_xinfo", "index_list", "index_info",
                            "foreign_key_list", "database_list"}) {
        if (startsWithSqlIdent(rest, name)) {
            return true;
        }
    }
    return false;
}

bool shouldUseWriterLane(std::string_view sql, std::size_t param_count) {
    if (param_count == 0 && countSqlStatements(sql) > 1) {
        return true;
    }
    const std::string_view trimmed = trimSqlPrefix(sql);
    if (trimmed.empty()) {
        return false;
    }
    return !isReadOnlySql(trimmed);
}

// ---------------------------------------------------------------------------------------------
// Request record

SqlRequest parseSqlRequestBody(std::string_view body) {
    const Value root = json_reader::parse(body);
    json_reader::ObjectReader reader(root);
    SqlRequest out;
    // Only "session_id" and "commit" may be null; a null text or list is a value of the wrong
    // kind, not an absent one.
    if (reader.has("sql")) {
        out.sql = json_reader::asText(reader.value("sql"));
    }
    if (reader.has("params")) {
        const Value& params = reader.value("params");
        if (params.kind != Kind::array) {
            raise(Error::UnexpectedToken);
        }
        out.params = params.items;
    }
    if (const Value* id = reader.optionalValue("session_id"); id && !id->isNull()) {
        // Clients hold ids in all sorts of number types: 3, 3.0 and "3" all name session 3.
        if (id->kind != Kind::number && id->kind != Kind::string) {
            raise(Error::UnexpectedToken);
        }
        out.session_id = integralLexemeToU64(id->text);
    }
    out.commit = reader.optionalBoolean("commit");
    reader.finish();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Running client SQL

namespace {

// On the writer connection each SQLite failure turned into a reply is also counted and recorded.
void countWriterFailure(HeldWriter* writer, std::string_view operation, Error error,
                        std::optional<std::string_view> message = std::nullopt) {
    if (writer != nullptr) {
        writer->countFailure(operation, error, message);
    }
}

// Whether `sql` compiles on `db` as its schema stands now; the connection's error state is then
// that of this prepare.
bool compilesNow(const Database& db, std::string_view sql) {
    sqlite3_stmt* probe = nullptr;
    const int rc =
        sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &probe, nullptr);
    sqlite3_finalize(probe);
    return rc == SQLITE_OK;
}

// Which connection runs a statement, and so what it may answer there.
enum class Lane {
    // The writer, in or out of a session: whatever the statement does, it answers.
    writer,
    // The read lane by the keyword rule: answers its own failures; hands a statement that writes
    // (or a script) on to the writer lane by returning nothing.
    read,
    // The read lane trying a statement the keyword rule sent to the writer: answers only a
    // statement that SQLite confirms reads; for anything else (a script, a failed prepare, a
    // write) it returns nothing and the writer lane answers as it always has.
    read_if_read_only,
};

// The reply to text SQLite would leave unread: what a prepare that stops short answers.
Response unreadSqlTextResponse(HeldWriter* writer) {
    countWriterFailure(writer, "prepare", Error::UnsupportedMultiStatement);
    return sqliteErrorReply({SQLITE_OK, SQLITE_OK, sqlite3_errstr(SQLITE_OK)}, 400, "prepare",
                            Error::UnsupportedMultiStatement);
}

// Whether `sql` holds a NUL byte followed by more than blanks and comments. SQLite reads a text
// no further than its first NUL: a script would run the statements before it and report success
// for statements after it that never ran.
bool holdsTextAfterNul(std::string_view sql) {
    const std::size_t nul = sql.find('\0');
    return nul != std::string_view::npos && !trimSqlPrefix(sql.substr(nul + 1)).empty();
}

// A script, statement after statement as sqlite3_exec runs one, with each statement's text shown
// to the policy while it is prepared and run (ClientStatementText). Raises as Database::exec does,
// with the same line.
void execClientScript(const Database& db, std::string_view sql) {
    const std::string owned(sql);
    sqlite3* const handle = db.handle();
    const char* const end = owned.c_str() + owned.size();
    const char* rest = owned.c_str();
    int rc = SQLITE_OK;
    while (rc == SQLITE_OK && *rest != '\0') {
        const ClientStatementText text(
            std::string_view(rest, static_cast<std::size_t>(end - rest)));
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        rc = sqlite3_prepare_v2(handle, rest, -1, &stmt, &tail);
        if (rc != SQLITE_OK) {
            break;
        }
        if (stmt != nullptr) {
            do {
                rc = sqlite3_step(stmt);
            } while (rc == SQLITE_ROW);
            // The statement's own error, which the finalize returns and leaves on the connection.
            rc = sqlite3_finalize(stmt);
        }
        rest = tail;
        while (ascii::isSpace(*rest)) {
            ++rest;
        }
    }
    if (rc != SQLITE_OK) {
        const char* message = sqlite3_errmsg(handle);
        std::string detail = message != nullptr ? message : "";
        diagnostics::plainLine("sqlite exec failed: " + detail + "\n");
        raise(facet_sqlite::failureError(handle, Error::ExecFailed), std::move(detail));
    }
}

// `reply_limit` bounds the reply, every value the statement makes and so what SQLite may allocate
// for it (client_sql_policy.hpp).
std::optional<Response> runClientSql(const Database& db, std::string_view sql,
                                     const std::vector<Value>& params, Lane lane,
                                     HeldWriter* writer, std::size_t reply_limit,
                                     std::function<bool()> gone) {
    const ClientSqlLimits limits(db, reply_limit);
    if (params.empty() && countSqlStatements(sql) >= 2) {
        if (lane != Lane::writer) {
            return std::nullopt;
        }
        try {
            execClientScript(db, sql);
        } catch (const Failure& failure) {
            raiseWhenPastBounds(sqlite3_errcode(db.handle()), reply_limit);
            countWriterFailure(writer, "exec", failure.code());
            return sqliteErrorResponse(db, 500, "exec", failure.code());
        }
        return okSqlReply({}, "[]", db.changes(), db.lastInsertRowid());
    }

    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        raise(Error::RequestTooLarge);
    }
    // The one statement is the first of the text, whenever SQLite compiles it.
    const ClientStatementText text(sql);
    // What a statement that does not compile answers.
    auto prepareFailure = [&]() -> std::optional<Response> {
        if (lane == Lane::read_if_read_only) {
            return std::nullopt;
        }
        if ((sqlite3_errcode(db.handle()) & 0xff) == SQLITE_NOMEM) {
            raise(Error::OutOfMemory, "the statement passed its memory budget");
        }
        countWriterFailure(writer, "prepare", Error::PrepareFailed);
        return sqliteErrorResponse(db, 400, "prepare", Error::PrepareFailed);
    };
    // Kept on the read lane's connections, whose clients send the same texts again and again;
    // finalised (after the reply that may read the connection's error state has been built) on
    // the writer. A kept statement comes back reset and without the last client's values.
    std::optional<facet_sqlite::Statement> prepared;
    try {
        prepared.emplace(db, sql, facet_sqlite::Statement::Reuse::keep);
    } catch (const Failure& failure) {
        if (failure.code() != Error::PrepareFailed) {
            throw;
        }
        return prepareFailure();
    }
    sqlite3_stmt* const stmt = prepared->raw();
    // SQLite keeps the text it compiled, which ends where it stopped reading.
    const char* compiled = sqlite3_sql(stmt);
    const std::size_t used = compiled != nullptr ? std::strlen(compiled) : sql.size();
    if (used < sql.size() && !trimSqlPrefix(sql.substr(used)).empty()) {
        if (lane == Lane::read_if_read_only) {
            return std::nullopt;
        }
        return unreadSqlTextResponse(writer);
    }
    // The keyword rule is only a first guess; SQLite's own verdict decides whether the statement
    // may run on a read connection.
    if (lane != Lane::writer && sqlite3_stmt_readonly(stmt) == 0) {
        return std::nullopt;
    }

    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = i < static_cast<std::size_t>(INT_MAX) ? static_cast<int>(i + 1) : INT_MAX;
        if (bindJsonParam(stmt, index, params[i]) != SQLITE_OK) {
            countWriterFailure(writer, "bind", Error::BindFailed);
            return sqliteErrorResponse(db, 400, "bind", Error::BindFailed);
        }
    }

    // A statement whose schema changed since it was prepared (a kept one on a read connection,
    // or any whose table another connection altered meanwhile) is compiled again by its first
    // step: only then does its column list describe what runs, and a failure of that step with
    // the codes a compile fails with may be the failure a fresh prepare meets, which answers as
    // one. It is that failure only when the fresh prepare fails with the step's own error: a
    // statement that ran and failed may leave the connection's schema as it made it until the
    // request's transaction ends (an ALTER TABLE ADD COLUMN whose check of the existing rows
    // failed leaves its column, and compiled again it meets "duplicate column name").
    int step_rc = sqlite3_step(stmt);
    raiseWhenPastBounds(step_rc, reply_limit);
    if (const int primary = step_rc & 0xff; primary == SQLITE_ERROR || primary == SQLITE_AUTH) {
        const SqliteErrorState state = captureSqliteError(db);
        if (!compilesNow(db, sql)) {
            const SqliteErrorState compiled = captureSqliteError(db);
            if (compiled.extended_code == state.extended_code &&
                compiled.message == state.message) {
                return prepareFailure();
            }
        }
        countWriterFailure(writer, "step", Error::StepFailed, state.message);
        return sqliteErrorReply(state, 500, "step", Error::StepFailed);
    }
    const int column_count = sqlite3_column_count(stmt);
    std::vector<std::string> columns;
    columns.reserve(static_cast<std::size_t>(column_count));
    for (int col = 0; col < column_count; ++col) {
        const char* name = sqlite3_column_name(stmt, col);
        if (name == nullptr) {
            raise(Error::StepFailed, "column name");
        }
        columns.emplace_back(name);
    }

    // The rows are written into the reply as they come: gathered apart and then copied into it,
    // they would be held twice. Room for the head and a short row from the start, so that a
    // small reply does not grow a dozen times.
    std::string body;
    growth_watch::growTo(body, kFirstReplyBytes);
    json_writer::Writer w(body);
    beginOkSqlReply(w, columns);
    ReplyRows rows(body, reply_limit, std::move(gone));
    // The brackets of the rows and of each row, and the comma before each row and value.
    rows.reserve(2, false);
    w.beginArray();
    for (; step_rc == SQLITE_ROW; step_rc = sqlite3_step(stmt)) {
        rows.reserve(3, false);
        w.beginArray();
        for (int col = 0; col < column_count; ++col) {
            writeColumnValue(rows, w, stmt, col, col > 0 ? 1 : 0);
        }
        w.endArray();
    }
    if (rows.size() > reply_limit) {
        raiseReplyTooLarge(reply_limit);
    }
    w.endArray();
    raiseWhenPastBounds(step_rc, reply_limit);
    if (step_rc != SQLITE_DONE) {
        countWriterFailure(writer, "step", Error::StepFailed);
        return sqliteErrorResponse(db, 500, "step", Error::StepFailed);
    }
    endOkSqlReply(w, db.changes(), db.lastInsertRowid());
    return jsonResponse(200, std::move(body));
}

// Whether the request is a script (several statements without params).
bool isScript(const SqlRequest& request) {
    return request.params.empty() && countSqlStatements(request.sql) >= 2;
}

// VACUUM cannot run inside a transaction, so outside a session a script holding one runs
// statement by statement. (Inside a session it fails whatever is done.)
bool holdsVacuum(std::string_view sql) {
    bool vacuum = false;
    forEachStatementStart(sql, [&](std::string_view rest) {
        vacuum = vacuum || startsWithSqlKeyword(rest, "vacuum");
    });
    return vacuum;
}

// Whether the request runs, outside a session, inside a transaction of the backend's, so that a
// request that fails leaves nothing of itself written. In autocommit mode SQLite commits a
// statement's changes whatever follows them: a script's earlier statements when a later one
// fails, the rows an INSERT ... RETURNING made before its reply passed its bound, what an ON
// CONFLICT FAIL statement changed before its failure. VACUUM cannot run inside a transaction, and
// a PRAGMA only reports or does maintenance (a checkpoint, which a transaction would keep from
// its work), with a reply of a few rows.
bool runsInOwnTransaction(const SqlRequest& request) {
    if (holdsVacuum(request.sql)) {
        return false;
    }
    return isScript(request) || !startsWithSqlKeyword(trimSqlPrefix(request.sql), "pragma");
}

// Inside a session only the request's own statements are undone, under this savepoint.
constexpr std::string_view kClientSqlSavepoint = "quellfin_client_sql";

// The client SQL on the writer, under the client SQL policy while it runs; the lane watches its
// client. The transaction (or, inside a session, the savepoint) round it is the backend's own,
// begun and ended outside the policy, which refuses transaction control to client SQL; whatever
// ends the request without a reply of 200, an error it raises included, undoes all of it.
Response executeOnWriter(HeldWriter& writer, const SqlRequest& request, std::size_t reply_limit) {
    const Database& db = writer.db();
    // Inside a session the writer is in the session's transaction already.
    const bool in_session = !db.inAutocommit();
    if (!in_session && !runsInOwnTransaction(request)) {
        ClientSqlScope scope(db);
        return executeSql(db, request.sql, request.params, &writer, reply_limit);
    }
    // A single statement answers the failure of the BEGIN or of the COMMIT round it as the failure
    // of its step, where SQLite meets the same failure in autocommit mode (a busy file, a deferred
    // foreign key).
    const bool script = isScript(request);
    auto failedReply = [&](const Failure& failure) {
        const std::string_view operation = script ? "exec" : "step";
        const Error error = script ? failure.code() : Error::StepFailed;
        Response reply = sqliteErrorResponse(db, 500, operation, error);
        writer.countFailure(operation, error);
        return reply;
    };
    // Dropped without a commit, either guard undoes the request. A failed undo is not reported:
    // outside a session the lane finds the writer still inside a transaction and rolls it back;
    // inside one, a transaction SQLite has already ended is the lane's to notice.
    std::optional<facet_sqlite::NestedTransaction> request_write;
    try {
        request_write.emplace(db, kClientSqlSavepoint, facet_sqlite::NestedTransaction::Options{});
    } catch (const Failure& failure) {
        return failedReply(failure);
    }
    Response reply;
    {
        ClientSqlScope scope(db);
        reply = executeSql(db, request.sql, request.params, &writer, reply_limit);
    }
    if (reply.status != 200) {
        return reply;
    }
    try {
        request_write->commit();
    } catch (const Failure& failure) {
        // Read before the guard's undo replaces the connection's error.
        return failedReply(failure);
    }
    return reply;
}

// The request on a pooled read connection; nothing when the lane hands it on to the writer.
std::optional<Response> runOnReadLane(const SqlRequest& request, const SqlLanes& lanes, Lane lane) {
    ReadConnectionPool::Lease lease = lanes.reads.acquire();
    std::optional<Response> reply;
    {
        ClientHangUpWatch watch(lease.db(), lanes.client_fd);
        const int client_fd = lanes.client_fd;
        reply =
            runClientSql(lease.db(), request.sql, request.params, lane, nullptr, lanes.reply_limit,
                         [client_fd] { return client_fd >= 0 && clientHungUp(client_fd); });
    }
    // A SQLite error may leave more than its statement behind (an interrupted or failed read can
    // end with the connection in any state); only a connection that answered cleanly serves
    // again.
    if (!reply || reply->status == 200) {
        lease.keep();
    }
    return reply;
}

// A statement the keyword rule sends to the writer is worth trying on the read lane unless it is
// a script, which the read lane never runs, or a PRAGMA, which must report the writer's own
// settings.
bool mayMoveToReadLane(const SqlRequest& request) {
    if (request.params.empty() && countSqlStatements(request.sql) >= 2) {
        return false;
    }
    return !startsWithSqlKeyword(trimSqlPrefix(request.sql), "pragma");
}

} // namespace

Response executeSql(const Database& db, std::string_view sql, const std::vector<Value>& params,
                    HeldWriter* writer, std::size_t reply_limit) {
    std::function<bool()> gone;
    if (writer != nullptr) {
        gone = [writer] { return writer->clientGone(); };
    }
    return *runClientSql(db, sql, params, Lane::writer, writer, reply_limit, std::move(gone));
}

// ---------------------------------------------------------------------------------------------
// The endpoint

Response runSqlRequest(const SqlRequest& request, const SqlLanes& lanes) {
    if (request.session_id) {
        // An unknown session answers 404 whatever its statement.
        lanes.writer.session(*request.session_id);
    }
    // Judged by the text alone, before any lane runs a statement of it.
    if (holdsTextAfterNul(request.sql)) {
        return unreadSqlTextResponse(nullptr);
    }
    if (request.session_id) {
        if (hasTransactionControlStatement(request.sql)) {
            raise(Error::BadRequest, "transaction control inside a session");
        }
        return lanes.writer.run({.name = "sql.session.query", .session_id = request.session_id},
                                lanes.client_fd, [&](HeldWriter& writer) {
                                    return executeOnWriter(writer, request, lanes.reply_limit);
                                });
    }
    const bool writer_by_keyword = shouldUseWriterLane(request.sql, request.params.size());
    if (!writer_by_keyword) {
        if (auto reply = runOnReadLane(request, lanes, Lane::read)) {
            return std::move(*reply);
        }
    }
    if (hasTransactionControlStatement(request.sql)) {
        raise(Error::BadRequest, "transaction control on the writer lane");
    }
    // A read the keyword rule misjudges (WITH ... SELECT, VALUES) would otherwise hold the writer,
    // and every fact write behind it, for as long as it runs.
    if (writer_by_keyword && mayMoveToReadLane(request)) {
        if (auto reply = runOnReadLane(request, lanes, Lane::read_if_read_only)) {
            return std::move(*reply);
        }
    }
    return lanes.writer.run({.name = "sql"}, lanes.client_fd, [&](HeldWriter& writer) {
        return executeOnWriter(writer, request, lanes.reply_limit);
    });
}

} // namespace http_app
