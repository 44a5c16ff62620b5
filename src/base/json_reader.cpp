// Which error each kind of bad input raises. Callers and users see only the name, so the same
// fault must always give the same name.
//
// clang-format off
// | input                                                                 | error                |
// |-----------------------------------------------------------------------|----------------------|
// | empty text, or only white space                                       | UnexpectedEndOfInput |
// | text ending inside a value: an open array or object, or a string,     | UnexpectedEndOfInput |
// |   escape, literal, number or UTF-8 sequence cut short ("tru", "1e+")  |                      |
// | anything but white space after the one value                          | SyntaxError          |
// | a byte no token may start or continue with: comments, single quotes,  | SyntaxError          |
// |   NaN/Infinity, "+1", ".5", leading zeros ("01"), "1.e3", "True",     |                      |
// |   a trailing comma, a missing comma or colon, a key that is no text,  |                      |
// |   a byte order mark, any byte 0x80-0xFF outside a string              |                      |
// | in a string: a raw byte below 0x20, an unknown escape, a \u escape    | SyntaxError          |
// |   without four hex digits, a lone surrogate escape, malformed UTF-8   |                      |
// |   (overlong, encoded surrogate, above U+10FFFF, stray continuation)   |                      |
// | arrays and objects nested deeper than `max_depth`                     | Overflow             |
// | one object naming a member twice (unless the options allow it)        | DuplicateField       |
// | typing: a value of the wrong JSON kind, null included                 | UnexpectedToken      |
// | typing: an integer asked for, the number has a fraction or exponent   | InvalidNumber        |
// | typing: an integer outside the asked range (negative for unsigned),   | Overflow             |
// |   a byte outside 0-255, a float beyond the double range               |                      |
// | typing: a float too small for a double                                | none: reads as zero  |
// | record: a required member absent                                      | MissingField         |
// | record: a member the caller asks for appears twice in the object      | DuplicateField       |
// | record: a member never asked for, at `finish`                         | UnknownField         |
// clang-format on
//
// A lone surrogate escape (a high one not followed by a low one, or a low one alone) is refused
// rather than passed through: decoded text is then always well-formed UTF-8, so the writer puts
// every parsed string back as a JSON string.
#include "base/json_reader.hpp"
#include "base/ascii.hpp"
#include "base/decimal.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "base/text_hash.hpp"
#include "base/utf8_cut.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace json_reader {

namespace {

using Members = std::vector<std::pair<std::string, Value>>;

// What a string byte needs: copy it as is, stop the plain run (quotation mark, backslash, control
// byte), or check a UTF-8 sequence.
enum ByteClass : std::uint8_t { plain, stop, multibyte };

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
    std::array<std::uint8_t, 256> classes{};
    for (std::size_t c = 0; c < 256; ++c) {
        if (c < 0x20 || c == '"' || c == '\\') {
            classes[c] = stop;
        } else if (c >= 0x80) {
            classes[c] = multibyte;
        } else {
            classes[c] = plain;
        }
    }
    return classes;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

// Below this many members a linear scan finds a repeated name faster than hashing.
constexpr std::size_t kIndexedObjectSize = 16;

// Open-addressing set of member positions, so that a repeated name is found in constant time in
// large objects. It stores positions rather than names because the member vector moves its
// strings when it grows. The names are the client's choice, so the hash is the keyed one: with a
// public hash, names chosen to share one value would form one probe run that every insert walks.
class KeyIndex {
  public:
    // Adds members[position]; false when an earlier member has the same name.
    bool insert(const Members& members, std::size_t position) {
        if ((count_ + 1) * 2 > slots_.size()) {
            grow(members);
        }
        const std::string& key = members[position].first;
        std::size_t slot = hash(key) & (slots_.size() - 1);
        while (slots_[slot] != 0) {
            if (members[slots_[slot] - 1].first == key) {
                return false;
            }
            slot = (slot + 1) & (slots_.size() - 1);
        }
        slots_[slot] = position + 1;
        ++count_;
        return true;
    }

  private:
    static std::size_t hash(const std::string& key) { return text_hash::Hash{}(key); }

    void grow(const Members& members) {
        std::vector<std::size_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
        for (std::size_t entry : old) {
            if (entry != 0) {
                std::size_t slot = hash(members[entry - 1].first) & (slots_.size() - 1);
                while (slots_[slot] != 0) {
                    slot = (slot + 1) & (slots_.size() - 1);
                }
                slots_[slot] = entry;
            }
        }
    }

    // Position + 1; 0 marks an empty slot.
    std::vector<std::size_t> slots_;
    std::size_t count_ = 0;
};

} // namespace

namespace detail {

// The byte-level rules of JSON text that every reader here shares: white space, literals, the
// number grammar and strings with their escapes and UTF-8 checks. It works on a borrowed text.
class Lexer {
  public:
    explicit Lexer(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  protected:
    [[noreturn]] void fail(Error code) const {
        raise(code, "at byte " + std::to_string(p_ - begin_));
    }

    void needMore() const {
        if (p_ == end_) {
            fail(Error::UnexpectedEndOfInput);
        }
    }

    void skipWhitespace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    void literal(std::string_view word) {
        for (char expected : word) {
            needMore();
            if (*p_ != expected) {
                fail(Error::SyntaxError);
            }
            ++p_;
        }
    }

    void digits() {
        needMore();
        if (!ascii::isDigit(*p_)) {
            fail(Error::SyntaxError);
        }
        while (p_ != end_ && ascii::isDigit(*p_)) {
            ++p_;
        }
    }

    // Checks the number grammar and returns the lexeme; its value is looked at only when typed.
    std::string_view numberLexeme() {
        const char* start = p_;
        if (*p_ == '-') {
            ++p_;
            needMore();
        }
        if (*p_ == '0') {
            ++p_;
        } else {
            digits();
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            digits();
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            needMore();
            if (*p_ == '+' || *p_ == '-') {
                ++p_;
            }
            digits();
        }
        return {start, static_cast<std::size_t>(p_ - start)};
    }

    // The next byte of a multi-byte sequence, which must lie in [low, high].
    void continuation(unsigned char low, unsigned char high) {
        needMore();
        const auto c = static_cast<unsigned char>(*p_);
        if (c < low || c > high) {
            fail(Error::SyntaxError);
        }
        ++p_;
    }

    // Steps over one well-formed UTF-8 sequence of two to four bytes.
    void utf8Sequence() {
        const auto lead = static_cast<unsigned char>(*p_);
        if (lead < 0xC2 || lead > 0xF4) {
            fail(Error::SyntaxError);
        }
        ++p_;
        if (lead < 0xE0) {
            continuation(0x80, 0xBF);
        } else if (lead < 0xF0) {
            continuation(lead == 0xE0 ? 0xA0 : 0x80, lead == 0xED ? 0x9F : 0xBF);
            continuation(0x80, 0xBF);
        } else {
            continuation(lead == 0xF0 ? 0x90 : 0x80, lead == 0xF4 ? 0x8F : 0xBF);
            continuation(0x80, 0xBF);
            continuation(0x80, 0xBF);
        }
    }

    unsigned hex4() {
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            needMore();
            const char c = *p_;
            const int digit = ascii::hexValue(c);
            if (digit < 0) {
                fail(Error::SyntaxError);
            }
            code = code * 16 + static_cast<unsigned>(digit);
            ++p_;
        }
        return code;
    }

    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // The part of a \u escape after the "u"; a surrogate pair becomes one code point.
    void unicodeEscape(std::string& out) {
        unsigned code = hex4();
        if (code >= 0xDC00 && code <= 0xDFFF) {
            fail(Error::SyntaxError);
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            needMore();
            if (*p_ != '\\') {
                fail(Error::SyntaxError);
            }
            ++p_;
            needMore();
            if (*p_ != 'u') {
                fail(Error::SyntaxError);
            }
            ++p_;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                fail(Error::SyntaxError);
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, code);
    }

    // Decodes a string whose opening quotation mark has been taken, up to and including the
    // closing one. Plain runs are appended in one piece.
    void readString(std::string& out) {
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                const std::uint8_t cls = kByteClasses[static_cast<unsigned char>(*p_)];
                if (cls == plain) {
                    ++p_;
                } else if (cls == multibyte) {
                    utf8Sequence();
                } else {
                    break;
                }
            }
            out.append(run, p_);
            needMore();
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return;
            }
            if (c != '\\') {
                fail(Error::SyntaxError);
            }
            ++p_;
            needMore();
            const char letter = *p_++;
            if (letter == 'u') {
                unicodeEscape(out);
                continue;
            }
            const std::optional<char> byte = shortEscapeByte(letter);
            if (!byte) {
                --p_;
                fail(Error::SyntaxError);
            }
            out += *byte;
        }
    }

    const char* begin_;
    const char* p_;
    const char* end_;
};

} // namespace detail

namespace {

// One open array or object. `value` points into its parent's items or members, which cannot
// grow (and so cannot move it) until this container is closed.
struct Frame {
    Value* value;
    KeyIndex keys;
};

// Reads the text in one pass without recursion, so the depth of the input never reaches the
// machine stack; only `max_depth` bounds it.
class Parser : detail::Lexer {
  public:
    Parser(std::string_view text, const ParseOptions& options) : Lexer(text), options_(options) {}

    Value run() {
        Value root;
        readInto(root);
        return root;
    }

  private:
    void readInto(Value& root) {
        Value* target = &root;
        while (target != nullptr) {
            skipWhitespace();
            needMore();
            switch (*p_) {
            case '{':
                open(*target, Kind::object);
                skipWhitespace();
                needMore();
                if (*p_ == '}') {
                    ++p_;
                    stack_.pop_back();
                    break;
                }
                target = beginMember();
                continue;
            case '[':
                open(*target, Kind::array);
                skipWhitespace();
                needMore();
                if (*p_ == ']') {
                    ++p_;
                    stack_.pop_back();
                    break;
                }
                target = &target->items.emplace_back();
                continue;
            case '"':
                ++p_;
                target->kind = Kind::string;
                readString(target->text);
                break;
            case 't':
                literal("true");
                target->kind = Kind::boolean;
                target->boolean = true;
                break;
            case 'f':
                literal("false");
                target->kind = Kind::boolean;
                break;
            case 'n':
                literal("null");
                break;
            default:
                readNumber(*target);
                break;
            }
            target = nextTarget();
        }
    }

    void open(Value& value, Kind kind) {
        if (stack_.size() >= options_.max_depth) {
            fail(Error::Overflow);
        }
        ++p_;
        value.kind = kind;
        stack_.push_back(Frame{&value, {}});
    }

    // After a complete value: closes the containers that end here and returns where the next
    // value goes, or null once the top-level value is complete.
    Value* nextTarget() {
        for (;;) {
            skipWhitespace();
            if (stack_.empty()) {
                if (p_ != end_) {
                    fail(Error::SyntaxError);
                }
                return nullptr;
            }
            needMore();
            Frame& top = stack_.back();
            const char c = *p_;
            if (top.value->kind == Kind::array) {
                if (c == ',') {
                    ++p_;
                    return &top.value->items.emplace_back();
                }
                if (c == ']') {
                    ++p_;
                    stack_.pop_back();
                    continue;
                }
            } else {
                if (c == ',') {
                    ++p_;
                    skipWhitespace();
                    needMore();
                    return beginMember();
                }
                if (c == '}') {
                    ++p_;
                    stack_.pop_back();
                    continue;
                }
            }
            fail(Error::SyntaxError);
        }
    }

    // Reads a member name and its colon; returns the slot for the member's value.
    Value* beginMember() {
        if (*p_ != '"') {
            fail(Error::SyntaxError);
        }
        ++p_;
        Frame& top = stack_.back();
        Members& members = top.value->members;
        auto& member = members.emplace_back();
        readString(member.first);
        if (!options_.allow_duplicate_members) {
            checkNewKey(top);
        }
        skipWhitespace();
        needMore();
        if (*p_ != ':') {
            fail(Error::SyntaxError);
        }
        ++p_;
        return &member.second;
    }

    void checkNewKey(Frame& frame) const {
        const Members& members = frame.value->members;
        const std::size_t last = members.size() - 1;
        if (last < kIndexedObjectSize) {
            for (std::size_t i = 0; i < last; ++i) {
                if (members[i].first == members[last].first) {
                    fail(Error::DuplicateField);
                }
            }
            if (last + 1 == kIndexedObjectSize) {
                for (std::size_t i = 0; i <= last; ++i) {
                    frame.keys.insert(members, i);
                }
            }
        } else if (!frame.keys.insert(members, last)) {
            fail(Error::DuplicateField);
        }
    }

    void readNumber(Value& value) {
        value.text.assign(numberLexeme());
        value.kind = Kind::number;
    }

    const ParseOptions& options_;
    std::vector<Frame> stack_;
};

// The lexeme of a number that must be an integer.
std::string_view integerLexeme(const Value& value) {
    if (value.kind != Kind::number) {
        raise(Error::UnexpectedToken, "expected an integer");
    }
    if (value.text.find_first_of(".eE") != std::string::npos) {
        raise(Error::InvalidNumber, "not an integer: " + value.text);
    }
    return value.text;
}

// Whether a number that does not fit a double is too large rather than too small: the decimal
// exponent of its leading significant digit decides, since only values beyond 1e308 or below
// 1e-323 fall outside.
bool beyondDoubleRange(std::string_view lexeme) {
    std::size_t i = lexeme.empty() || lexeme[0] != '-' ? 0 : 1;
    long long lead = 0;
    bool found = false;
    long long integer_digits = 0;
    for (; i < lexeme.size() && ascii::isDigit(lexeme[i]); ++i) {
        if (found || lexeme[i] != '0') {
            found = true;
            ++integer_digits;
        }
    }
    if (found) {
        lead = integer_digits - 1;
    }
    if (i < lexeme.size() && lexeme[i] == '.') {
        long long position = 0;
        for (++i; i < lexeme.size() && ascii::isDigit(lexeme[i]); ++i) {
            ++position;
            if (!found && lexeme[i] != '0') {
                found = true;
                lead = -position;
            }
        }
    }
    long long exponent = 0;
    if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
        ++i;
        const bool negative = i < lexeme.size() && lexeme[i] == '-';
        if (i < lexeme.size() && (lexeme[i] == '-' || lexeme[i] == '+')) {
            ++i;
        }
        // Saturating: any exponent this large is far outside the double range either way.
        for (; i < lexeme.size() && ascii::isDigit(lexeme[i]); ++i) {
            if (exponent < 1'000'000'000) {
                exponent = exponent * 10 + (lexeme[i] - '0');
            }
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    return lead + exponent >= 0;
}

// A member name for a log line: at most 64 bytes, cut before the character that crosses the
// limit rather than inside it.
std::string printableKey(std::string_view key) {
    constexpr std::size_t kShown = 64;
    std::string out;
    json_writer::appendEscapedString(out, key.substr(0, utf8_cut::startAtOrBefore(key, kShown)));
    return out;
}

} // namespace

namespace {

bool hasChildren(const Value& value) {
    return !value.items.empty() || !value.members.empty();
}

// Moves the children that have children of their own to `pending`, so that destroying `value`
// recurses at most one level.
void detachNested(Value& value, std::vector<Value>& pending) {
    for (Value& item : value.items) {
        if (hasChildren(item)) {
            pending.push_back(std::move(item));
        }
    }
    for (auto& member : value.members) {
        if (hasChildren(member.second)) {
            pending.push_back(std::move(member.second));
        }
    }
}

} // namespace

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

// Trees may be as deep as the parse allowed. Shallow trees are destroyed the ordinary way, which
// is the fastest; below a fixed depth the rest is taken apart level by level, so the machine stack
// never holds more than that many levels.
Value::~Value() {
    thread_local std::size_t depth = 0;
    constexpr std::size_t kRecursiveLevels = 256;
    if (depth < kRecursiveLevels) {
        ++depth;
        items.clear();
        members.clear();
        --depth;
        return;
    }
    try {
        std::vector<Value> pending;
        detachNested(*this, pending);
        while (!pending.empty()) {
            Value value = std::move(pending.back());
            pending.pop_back();
            detachNested(value, pending);
        }
    } catch (...) {
        // Out of memory for the work list: whatever is still attached is destroyed recursively.
    }
}

const Value* Value::find(std::string_view key) const {
    if (kind != Kind::object) {
        return nullptr;
    }
    for (const auto& [name, value] : members) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

Value parse(std::string_view text, const ParseOptions& options) {
    return Parser(text, options).run();
}

bool isValid(std::string_view text) {
    try {
        parse(text);
        return true;
    } catch (const Failure&) {
        return false;
    }
}

void checkStoredJson(std::string_view text, StoredJsonKinds kinds) {
    Kind kind = Kind::null_value;
    try {
        kind = parse(text).kind;
    } catch (const Failure& failure) {
        if (failure.code() == Error::OutOfMemory) {
            throw;
        }
        throw StoredJsonRefusal(failure.code(), failure.detail());
    }
    const bool taken = kinds == StoredJsonKinds::any || (kind == Kind::object) ||
                       (kinds == StoredJsonKinds::object_or_array && kind == Kind::array);
    if (!taken) {
        throw StoredJsonRefusal(Error::UnexpectedToken, kinds == StoredJsonKinds::object
                                                            ? "expected a JSON object"
                                                            : "expected a JSON object or array");
    }
}

// The cursor follows the parser's steps exactly, only spread over the caller's calls, so that a
// text fails at the same byte with the same error under either.
struct Cursor::Impl : detail::Lexer {
    // One entry per open container: whether it is an object and whether a value was read in it.
    enum Open : std::uint8_t { object_first, object_next, array_first, array_next };

    explicit Impl(std::string_view text) : Lexer(text) {}

    using Lexer::literal;
    using Lexer::numberLexeme;
    using Lexer::p_;
    using Lexer::readString;

    Kind peek() {
        skipWhitespace();
        needMore();
        switch (*p_) {
        case '{':
            return Kind::object;
        case '[':
            return Kind::array;
        case '"':
            return Kind::string;
        case 't':
        case 'f':
            return Kind::boolean;
        case 'n':
            return Kind::null_value;
        default:
            return Kind::number;
        }
    }

    void expect(Kind kind) {
        if (peek() != kind) {
            raise(Error::UnexpectedToken, "at byte " + std::to_string(p_ - begin_));
        }
    }

    void enter(Kind kind) {
        expect(kind);
        ++p_;
        stack_.push_back(kind == Kind::object ? object_first : array_first);
    }

    bool nextMember(std::string& key) {
        std::uint8_t& top = stack_.back();
        skipWhitespace();
        needMore();
        if (*p_ == '}') {
            ++p_;
            stack_.pop_back();
            return false;
        }
        if (top == object_next) {
            if (*p_ != ',') {
                fail(Error::SyntaxError);
            }
            ++p_;
            skipWhitespace();
            needMore();
        }
        if (*p_ != '"') {
            fail(Error::SyntaxError);
        }
        ++p_;
        key.clear();
        readString(key);
        skipWhitespace();
        needMore();
        if (*p_ != ':') {
            fail(Error::SyntaxError);
        }
        ++p_;
        top = object_next;
        return true;
    }

    bool nextItem() {
        std::uint8_t& top = stack_.back();
        skipWhitespace();
        needMore();
        if (*p_ == ']') {
            ++p_;
            stack_.pop_back();
            return false;
        }
        if (top == array_next) {
            if (*p_ != ',') {
                fail(Error::SyntaxError);
            }
            ++p_;
        }
        top = array_next;
        return true;
    }

    // Moves on inside the innermost open container; false once it has closed.
    bool next(std::string& scratch) {
        const std::uint8_t top = stack_.back();
        return top == object_first || top == object_next ? nextMember(scratch) : nextItem();
    }

    void skip() {
        const std::size_t base = stack_.size();
        std::string scratch;
        for (;;) {
            switch (peek()) {
            case Kind::object:
            case Kind::array:
                enter(peek());
                if (next(scratch)) {
                    continue;
                }
                break;
            case Kind::string:
                ++p_;
                scratch.clear();
                readString(scratch);
                break;
            case Kind::boolean:
                literal(*p_ == 't' ? "true" : "false");
                break;
            case Kind::null_value:
                literal("null");
                break;
            case Kind::number:
                numberLexeme();
                break;
            }
            // After a complete value: close what ends here, or stop at the next value.
            bool more = false;
            while (stack_.size() > base && !(more = next(scratch))) {
            }
            if (!more) {
                return;
            }
        }
    }

    void finish() {
        skipWhitespace();
        if (p_ != end_) {
            fail(Error::SyntaxError);
        }
    }

    std::vector<std::uint8_t> stack_;
};

Cursor::Cursor(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;

Kind Cursor::peek() {
    return impl_->peek();
}

void Cursor::enterObject() {
    impl_->enter(Kind::object);
}

bool Cursor::nextMember(std::string& key) {
    return impl_->nextMember(key);
}

void Cursor::enterArray() {
    impl_->enter(Kind::array);
}

bool Cursor::nextItem() {
    return impl_->nextItem();
}

void Cursor::string(std::string& out) {
    impl_->expect(Kind::string);
    ++impl_->p_;
    out.clear();
    impl_->readString(out);
}

std::string_view Cursor::number() {
    impl_->expect(Kind::number);
    return impl_->numberLexeme();
}

bool Cursor::boolean() {
    impl_->expect(Kind::boolean);
    const bool value = *impl_->p_ == 't';
    impl_->literal(value ? "true" : "false");
    return value;
}

void Cursor::null() {
    impl_->expect(Kind::null_value);
    impl_->literal("null");
}

void Cursor::skip() {
    impl_->skip();
}

void Cursor::finish() {
    impl_->finish();
}

void writeStoredJson(json_writer::Writer& writer, std::string_view text, std::string_view subject,
                     std::string_view log_scope) {
    const std::string_view trimmed = ascii::trim(text, ascii::kJsonBlanks);
    if (trimmed.empty()) {
        writer.raw("{}");
        return;
    }
    bool json = true;
    try {
        parse(trimmed, {.allow_duplicate_members = true});
    } catch (const Failure& failure) {
        if (failure.code() == Error::OutOfMemory) {
            throw;
        }
        json = false;
    }
    if (!json) {
        constexpr std::string_view kNotJson = "stored JSON text is not valid JSON; answered as {}";
        diagnostics::warning(subject.empty() ? std::string(kNotJson)
                                             : std::string(subject) + ": " + std::string(kNotJson),
                             log_scope);
        writer.raw("{}");
        return;
    }
    writer.raw(trimmed);
}

std::string asText(const Value& value) {
    if (value.kind == Kind::string) {
        return value.text;
    }
    if (value.kind != Kind::array) {
        raise(Error::UnexpectedToken, "expected text");
    }
    std::string bytes;
    bytes.reserve(value.items.size());
    for (const Value& item : value.items) {
        const std::int64_t byte = asInt64(item);
        if (byte < 0 || byte > 255) {
            raise(Error::Overflow, "byte value out of range: " + item.text);
        }
        bytes += static_cast<char>(static_cast<unsigned char>(byte));
    }
    return bytes;
}

bool writtenAsInteger(std::string_view lexeme) noexcept {
    return lexeme.find_first_of(".eE") == std::string_view::npos;
}

std::optional<std::int64_t> integerOf(std::string_view lexeme) noexcept {
    if (!writtenAsInteger(lexeme)) {
        return std::nullopt;
    }
    std::int64_t integer = 0;
    const char* const end = lexeme.data() + lexeme.size();
    const auto [stop, ec] = std::from_chars(lexeme.data(), end, integer);
    if (ec != std::errc() || stop != end) {
        return std::nullopt;
    }
    return integer;
}

std::optional<std::int64_t> integerOf(const Value& value) noexcept {
    return value.kind == Kind::number ? integerOf(value.text) : std::nullopt;
}

std::int64_t asInt64(const Value& value) {
    const std::string_view text = integerLexeme(value);
    std::int64_t result = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (ec == std::errc::result_out_of_range) {
        raise(Error::Overflow, "integer out of range: " + value.text);
    }
    if (ec != std::errc() || end != text.data() + text.size()) {
        raise(Error::InvalidNumber, "not an integer: " + value.text);
    }
    return result;
}

std::uint64_t asUint64(const Value& value) {
    std::string_view text = integerLexeme(value);
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    std::uint64_t result = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (ec == std::errc::result_out_of_range) {
        raise(Error::Overflow, "integer out of range: " + value.text);
    }
    if (ec != std::errc() || end != text.data() + text.size()) {
        raise(Error::InvalidNumber, "not an integer: " + value.text);
    }
    // "-0" is zero; any other negative value lies below the unsigned range.
    if (negative && result != 0) {
        raise(Error::Overflow, "negative integer: " + value.text);
    }
    return result;
}

double asDouble(const Value& value) {
    if (value.kind != Kind::number) {
        raise(Error::UnexpectedToken, "expected a number");
    }
    const std::string& text = value.text;
    // from_chars also takes "inf" and "nan", which are no JSON numbers.
    if (text.empty() || (text[0] != '-' && !ascii::isDigit(text[0]))) {
        raise(Error::InvalidNumber, "not a number: " + text);
    }
    double result = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (ec == std::errc::result_out_of_range) {
        if (beyondDoubleRange(text)) {
            raise(Error::Overflow, "number out of range: " + text);
        }
        // Too small for a double: the nearest double is a zero.
        return text[0] == '-' ? -0.0 : 0.0;
    }
    if (ec != std::errc() || end != text.data() + text.size()) {
        raise(Error::InvalidNumber, "not a number: " + text);
    }
    return result;
}

bool asBool(const Value& value) {
    if (value.kind != Kind::boolean) {
        raise(Error::UnexpectedToken, "expected true or false");
    }
    return value.boolean;
}

namespace {

constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

// The position of the member named `key`; a record field named twice is refused even when the
// parse allowed repeated names.
std::size_t locate(const Value& object, std::string_view key) {
    std::size_t found = kAbsent;
    for (std::size_t i = 0; i < object.members.size(); ++i) {
        if (object.members[i].first == key) {
            if (found != kAbsent) {
                raise(Error::DuplicateField, printableKey(key));
            }
            found = i;
        }
    }
    return found;
}

} // namespace

ObjectReader::ObjectReader(const Value& object, bool ignore_unknown)
    : object_(object), ignore_unknown_(ignore_unknown) {
    if (object.kind != Kind::object) {
        raise(Error::UnexpectedToken, "expected an object");
    }
    seen_.assign(object.members.size(), false);
}

ObjectReader::ObjectReader(const Value& object, ObjectReaderOptions options)
    : ObjectReader(object, options.ignore_unknown) {
    integers_from_strings_ = options.integers_from_strings;
    whole_numbers_as_integers_ = options.whole_numbers_as_integers;
}

namespace {

// A number lexeme with a fraction or exponent turned into the integer lexeme of its value when
// that value is whole; the lexeme unchanged when it has neither. Raises InvalidNumber for a value
// with a fractional part and Overflow for one past every 64-bit integer; the typed reads check
// their own range afterwards.
std::string wholeNumberLexeme(const std::string& text) {
    if (text.find_first_of(".eE") == std::string::npos) {
        return text;
    }
    const decimal::Signed whole = decimal::wholeNumber(text, UINT64_MAX, UINT64_MAX);
    if (whole.problem == decimal::Problem::fraction ||
        whole.problem == decimal::Problem::invalid_character) {
        raise(Error::InvalidNumber, "not an integer: " + text);
    }
    if (whole.problem == decimal::Problem::overflow) {
        raise(Error::Overflow, "integer out of range: " + text);
    }
    std::string digits = std::to_string(whole.magnitude);
    return whole.negative && whole.magnitude != 0 ? "-" + digits : digits;
}

} // namespace

Value ObjectReader::integerValue(const Value& found) const {
    if (whole_numbers_as_integers_ && found.kind == Kind::number) {
        Value typed;
        typed.kind = Kind::number;
        typed.text = wholeNumberLexeme(found.text);
        return typed;
    }
    if (!integers_from_strings_ || found.kind != Kind::string) {
        return found;
    }
    const std::string& text = found.text;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    bool number = !text.empty() && !blank(text.front()) && !blank(text.back());
    Value typed;
    if (number) {
        try {
            typed = parse(text);
            number = typed.kind == Kind::number;
        } catch (const Failure&) {
            number = false;
        }
    }
    if (!number) {
        raise(Error::InvalidNumber, "not an integer: " + printableKey(text));
    }
    if (whole_numbers_as_integers_) {
        typed.text = wholeNumberLexeme(typed.text);
    }
    return typed;
}

bool ObjectReader::has(std::string_view key) const {
    return object_.find(key) != nullptr;
}

const Value& ObjectReader::value(std::string_view key) {
    const std::size_t position = locate(object_, key);
    if (position == kAbsent) {
        raise(Error::MissingField, printableKey(key));
    }
    seen_[position] = true;
    return object_.members[position].second;
}

const Value* ObjectReader::optionalValue(std::string_view key) {
    const std::size_t position = locate(object_, key);
    if (position == kAbsent) {
        return nullptr;
    }
    seen_[position] = true;
    const Value& found = object_.members[position].second;
    return found.isNull() ? nullptr : &found;
}

std::string ObjectReader::text(std::string_view key) {
    return asText(value(key));
}

std::int64_t ObjectReader::int64(std::string_view key) {
    return asInt64(integerValue(value(key)));
}

std::uint64_t ObjectReader::uint64(std::string_view key) {
    return asUint64(integerValue(value(key)));
}

double ObjectReader::number(std::string_view key) {
    return asDouble(value(key));
}

bool ObjectReader::boolean(std::string_view key) {
    return asBool(value(key));
}

std::optional<std::string> ObjectReader::optionalText(std::string_view key) {
    const Value* found = optionalValue(key);
    return found == nullptr ? std::nullopt : std::optional<std::string>(asText(*found));
}

std::optional<std::int64_t> ObjectReader::optionalInt64(std::string_view key) {
    const Value* found = optionalValue(key);
    return found == nullptr ? std::nullopt
                            : std::optional<std::int64_t>(asInt64(integerValue(*found)));
}

std::optional<std::uint64_t> ObjectReader::optionalUint64(std::string_view key) {
    const Value* found = optionalValue(key);
    return found == nullptr ? std::nullopt
                            : std::optional<std::uint64_t>(asUint64(integerValue(*found)));
}

std::optional<double> ObjectReader::optionalNumber(std::string_view key) {
    const Value* found = optionalValue(key);
    return found == nullptr ? std::nullopt : std::optional<double>(asDouble(*found));
}

std::optional<bool> ObjectReader::optionalBoolean(std::string_view key) {
    const Value* found = optionalValue(key);
    return found == nullptr ? std::nullopt : std::optional<bool>(asBool(*found));
}

void ObjectReader::finish() const {
    if (ignore_unknown_) {
        return;
    }
    for (std::size_t i = 0; i < seen_.size(); ++i) {
        if (!seen_[i]) {
            raise(Error::UnknownField, printableKey(object_.members[i].first));
        }
    }
}

void write(json_writer::Writer& w, const Value& value) {
    switch (value.kind) {
    case Kind::null_value:
        w.null();
        break;
    case Kind::boolean:
        w.boolean(value.boolean);
        break;
    case Kind::number:
        w.raw(value.text);
        break;
    case Kind::string:
        w.string(value.text);
        break;
    case Kind::array:
        w.beginArray();
        for (const Value& item : value.items) {
            write(w, item);
        }
        w.endArray();
        break;
    case Kind::object:
        w.beginObject();
        for (const auto& [name, member] : value.members) {
            w.key(name);
            write(w, member);
        }
        w.endObject();
        break;
    }
}

} // namespace json_reader
