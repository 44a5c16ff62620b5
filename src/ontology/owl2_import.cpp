// The N-Triples line splitter and term parser, the stable ids, local names and the metadata
// documents of the import. Nothing here touches the database.
#include "ontology/owl2_import.hpp"

#include "base/ascii.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "base/wyhash.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace owl2_import {

std::string_view label(TermKind kind) {
    switch (kind) {
    case TermKind::iri:
        return "iri";
    case TermKind::blank:
        return "blank";
    case TermKind::literal:
        return "literal";
    }
    // Reached only by a TermKind value outside the three enumerators, since the switch returns for
    // each of them.
    return "iri";
}

void skipSpaces(std::string_view line, std::size_t& index) noexcept {
    while (index < line.size() && ascii::isSpace(line[index])) {
        ++index;
    }
}

namespace {

// The bytes of a language tag, so "en-GB" is taken whole while a space or a dot ends the tag.
bool isTagByte(char c) noexcept {
    return ascii::isAlnum(c) || c == '-';
}

// `index` is on the opening "<"; returns the bytes up to the first ">" and moves past it.
std::string_view takeIri(std::string_view line, std::size_t& index) {
    // The search starts behind the "<", so "<>" yields an empty IRI rather than an error.
    const std::size_t close = line.find('>', index + 1);
    if (close == std::string_view::npos) {
        raise(Error::UnclosedIri);
    }
    const std::string_view iri = line.substr(index + 1, close - index - 1);
    index = close + 1;
    return iri;
}

// Expects `index` on the opening quote. Decodes into `out` while advancing the local `i`, then
// reads an optional tag or datatype. `index` moves only through the last assignment, so a raise
// leaves it on the quote, with `out` partly overwritten.
void parseLiteral(std::string_view line, std::size_t& index, Term& out) {
    out.kind = TermKind::literal;
    out.value.clear();
    out.datatype.reset();
    out.language.reset();
    std::size_t i = index + 1;
    for (;;) {
        if (i >= line.size()) {
            raise(Error::UnclosedLiteral);
        }
        const char c = line[i];
        if (c == '"') {
            ++i;
            break;
        }
        if (c != '\\') {
            // Copy the run up to the next quote or backslash in one step.
            const std::size_t stop = line.find_first_of("\"\\", i);
            // Without a further quote or backslash the run takes the rest of the line, and the
            // next round raises UnclosedLiteral.
            const std::size_t end = stop == std::string_view::npos ? line.size() : stop;
            out.value.append(line.substr(i, end - i));
            i = end;
            continue;
        }
        // A backslash as the last byte has nothing to escape; this test also guards the read of
        // `line[i + 1]` below.
        if (i + 1 >= line.size()) {
            raise(Error::InvalidEscape);
        }
        const char escaped = line[i + 1];
        switch (escaped) {
        case 't':
            out.value.push_back('\t');
            break;
        case 'r':
            out.value.push_back('\r');
            break;
        case 'n':
            out.value.push_back('\n');
            break;
        default:
            out.value.push_back(escaped);
            break;
        }
        i += 2;
    }
    if (i < line.size() && line[i] == '@') {
        // The tag may be empty: for "a"@ followed by a space, `end` stays at i + 1 and `language`
        // is present but holds no bytes.
        std::size_t end = i + 1;
        while (end < line.size() && isTagByte(line[end])) {
            ++end;
        }
        out.language.emplace(line.substr(i + 1, end - i - 1));
        i = end;
    } else if (line.substr(i, 2) == "^^") {
        i += 2;
        // takeIri skips the byte at its index without looking at it, so the "<" has to be
        // confirmed here.
        if (i >= line.size() || line[i] != '<') {
            raise(Error::InvalidDatatype);
        }
        out.datatype.emplace(takeIri(line, i));
    }
    index = i;
}

} // namespace

void parseTerm(std::string_view line, std::size_t& index, Term& out) {
    skipSpaces(line, index);
    if (index >= line.size()) {
        raise(Error::UnexpectedEnd);
    }
    const char first = line[index];
    if (first == '<') {
        const std::string_view iri = takeIri(line, index);
        out.kind = TermKind::iri;
        out.value.assign(iri);
        // `out` may still hold the datatype or language of an earlier literal, because callers
        // reuse one Term; each branch has to clear both.
        out.datatype.reset();
        out.language.reset();
        return;
    }
    // The label itself isn't checked: a bare "_:" is accepted as a blank node whose value is "_:".
    if (first == '_' && index + 1 < line.size() && line[index + 1] == ':') {
        std::size_t end = index + 2;
        // Stopping at the dot lets "_:b1." parse with no space before the final dot. It also cuts
        // "_:a.b" to "_:a", after which the caller meets ".b".
        while (end < line.size() && !ascii::isSpace(line[end]) && line[end] != '.') {
            ++end;
        }
        out.kind = TermKind::blank;
        out.value.assign(line.substr(index, end - index));
        out.datatype.reset();
        out.language.reset();
        index = end;
        return;
    }
    if (first == '"') {
        parseLiteral(line, index, out);
        return;
    }
    raise(Error::InvalidTerm);
}

Term parseTerm(std::string_view line, std::size_t& index) {
    Term term;
    parseTerm(line, index, term);
    return term;
}

// Each parseTerm call continues where the previous one left `index`, so the order of the calls is
// the grammar. A raise leaves `out` partly filled, with `source_line` still that of the earlier
// line.
void parseNTripleLine(std::string_view line, Triple& out) {
    std::size_t index = 0;
    parseTerm(line, index, out.subject);
    if (out.subject.kind == TermKind::literal) {
        raise(Error::InvalidSubject);
    }
    // The predicate goes through the same term slot as the object; only its text is kept.
    parseTerm(line, index, out.object);
    if (out.object.kind != TermKind::iri) {
        raise(Error::InvalidPredicate);
    }
    // Swapping instead of copying lets both strings keep their storage in circulation. The old
    // predicate text now in the object slot is overwritten by the next parseTerm.
    out.predicate.swap(out.object.value);
    parseTerm(line, index, out.object);
    skipSpaces(line, index);
    if (index >= line.size() || line[index] != '.') {
        raise(Error::ExpectedDot);
    }
    ++index;
    skipSpaces(line, index);
    if (index < line.size()) {
        raise(Error::TrailingContent);
    }
    out.source_line.assign(line);
}

Triple parseNTripleLine(std::string_view line) {
    Triple triple;
    parseNTripleLine(line, triple);
    return triple;
}

// LineReader strips only the LF, so this is what removes the CR of a CRLF line.
std::string_view trimLine(std::string_view line) noexcept {
    return ascii::trim(line, " \t\r");
}

bool isSkippedLine(std::string_view trimmed) noexcept {
    // The empty test must come first, as front() on an empty view is undefined. An untrimmed " #
    // note" would not count as a comment.
    return trimmed.empty() || trimmed.front() == '#';
}

// ---------------------------------------------------------------------------------------------
// Reading lines

std::size_t FdSource::read(char* dst, std::size_t size) {
    const ssize_t n = fd_io::readSome(fd_, dst, size);
    // The sign has to be tested before the cast below, which would turn -1 into a huge count.
    if (n < 0) {
        raise(Error::ReadFailed, std::strerror(errno));
    }
    return static_cast<std::size_t>(n);
}

std::size_t StringSource::read(char* dst, std::size_t size) {
    const std::size_t n = std::min(size, text_.size());
    std::memcpy(dst, text_.data(), n);
    // Dropping the consumed bytes makes a later call continue after them, and return 0 once the
    // text is used up, which readers take as the end.
    text_.remove_prefix(n);
    return n;
}

LineReader::LineReader(ByteSource& source, std::size_t buffer_size)
    : source_(source), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

// Unread bytes lie in [begin_, end_) of the buffer. Each round looks for an LF there, else hands
// out the rest at the end of the stream, else moves the partial line forward and reads more. The
// move overwrites earlier bytes, which is why a returned view lasts only until the next call.
std::optional<std::string_view> LineReader::next() {
    std::size_t scanned = begin_;
    for (;;) {
        const char* base = buffer_.data();
        const void* lf = std::memchr(base + scanned, '\n', end_ - scanned);
        if (lf != nullptr) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
            const std::string_view line(base + begin_, at - begin_);
            begin_ = at + 1;
            return line;
        }
        if (eof_) {
            if (begin_ == end_) {
                return std::nullopt;
            }
            const std::string_view line(base + begin_, end_ - begin_);
            begin_ = end_;
            return line;
        }
        // Keep the partial line at the front so the buffer's whole size is available to it.
        if (begin_ > 0) {
            std::memmove(buffer_.data(), base + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        // The bytes kept so far hold no LF, so the next search covers only what the read adds.
        scanned = end_;
        // With a 4-byte buffer, "abc" and its LF fit, but "abcd" fills it without an LF and
        // raises. The check also keeps the read below from being asked for 0 bytes, whose result
        // of 0 would look like the end.
        if (end_ == buffer_.size()) {
            raise(Error::StreamTooLong);
        }
        const std::size_t n = source_.read(buffer_.data() + end_, buffer_.size() - end_);
        // A full buffer is refused before the end of the stream is known, so a final line
        // without LF is held to the same bound as one with it.
        eof_ = n == 0;
        end_ += n;
    }
}

// ---------------------------------------------------------------------------------------------
// Ids, names, metadata

std::uint64_t stableId(std::string_view kind, std::initializer_list<std::string_view> parts) {
    static constexpr char kZero[1] = {'\0'};
    const std::string_view separator(kZero, 1);
    wyhash::Hasher hasher(0);
    hasher.update(kind);
    hasher.update(separator);
    for (const std::string_view part : parts) {
        hasher.update(part);
        hasher.update(separator);
    }
    // Clearing the top bit keeps the id non-negative as a signed 64-bit integer, the range of an
    // SQLite INTEGER.
    const std::uint64_t id = hasher.final() & 0x7fffffffffffffffULL;
    return id == 0 ? 1 : id;
}

std::string_view localName(std::string_view iri) noexcept {
    const std::size_t separator = iri.find_last_of("#/:");
    if (separator == std::string_view::npos || separator + 1 == iri.size()) {
        return iri;
    }
    return iri.substr(separator + 1);
}

std::string localNameAlloc(std::string_view iri) {
    return std::string(localName(iri));
}

std::string iriMetadata(std::string_view iri) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("iri");
    writer.string(iri);
    writer.endObject();
    return out;
}

std::string lineMetadata(std::uint64_t line) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("line");
    writer.integer(line);
    writer.endObject();
    return out;
}

namespace {

// Replaces whatever `key` held, so claimName can reuse one string for its three attempts. The zero
// byte keeps type "ab" with name "c" apart from type "a" with name "bc".
void appendKey(std::string& key, std::string_view entity_type, std::string_view name) {
    key.assign(entity_type);
    key.push_back('\0');
    key.append(name);
}

// Whether `key` is free or already held by `entity_id`; a free key is claimed for it.
bool takeKey(NameMap& names, const std::string& key, std::uint64_t entity_id, Claim& claim) {
    const auto found = names.find(std::string_view(key));
    if (found == names.end()) {
        names.emplace(key, entity_id);
        claim.claimed_key = key;
        return true;
    }
    // An entity that meets its own earlier claim gets the same name again, and `claimed_key` stays
    // empty because nothing new was registered.
    return found->second == entity_id;
}

} // namespace

// Tries three names in turn. If another id holds "Person" for the type, a `suffix_id` of 255 gives
// "Person__ff"; if that is held too, the IRI is used without asking. The outcome depends on the
// claims already in `names`, so the order of calls matters.
Claim claimName(NameMap& names, std::string_view entity_type, std::string_view iri,
                std::uint64_t entity_id, std::uint64_t suffix_id) {
    Claim claim;
    const std::string_view local = localName(iri);
    std::string key;
    appendKey(key, entity_type, local);
    if (takeKey(names, key, entity_id, claim)) {
        claim.name.assign(local);
        return claim;
    }
    std::string candidate(local);
    candidate += "__";
    // Sixteen digits hold any 64-bit value in hex, so to_chars cannot run out of room.
    char hex[16];
    const auto converted = std::to_chars(hex, hex + sizeof hex, suffix_id, 16);
    candidate.append(hex, converted.ptr);
    appendKey(key, entity_type, candidate);
    if (takeKey(names, key, entity_id, claim)) {
        claim.name = std::move(candidate);
        return claim;
    }
    appendKey(key, entity_type, iri);
    // Unlike takeKey, this overwrites an existing holder, so the last step always yields a name.
    names.insert_or_assign(key, entity_id);
    claim.claimed_key = key;
    claim.name.assign(iri);
    return claim;
}

std::string rawRelationExternalId(std::string_view subject, std::string_view predicate,
                                  std::string_view object) {
    std::string id;
    // The 6 counts the angle brackets, two around each of the three parts.
    id.reserve(subject.size() + predicate.size() + object.size() + 6);
    id += '<';
    id += subject;
    id += "><";
    id += predicate;
    id += "><";
    id += object;
    id += '>';
    return id;
}

// ---------------------------------------------------------------------------------------------
// Buffered output

BufferedFdSink::BufferedFdSink(int fd, std::size_t buffer_size)
    : fd_(fd), capacity_(std::max<std::size_t>(buffer_size, 1)) {
    buffer_.reserve(capacity_);
}

// With capacity 8 and 5 bytes held, 4 more cause a flush and are then buffered, while 8 more are
// written directly after the flush. Flushing first keeps the output in order.
void BufferedFdSink::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > capacity_) {
        flush();
        if (bytes.size() >= capacity_) {
            if (fd_io::writeAll(fd_, bytes) != 0) {
                raise(Error::WriteFailed, std::strerror(errno));
            }
            return;
        }
    }
    buffer_.append(bytes);
}

void BufferedFdSink::flush() {
    if (buffer_.empty()) {
        return;
    }
    const int err = fd_io::writeAll(fd_, buffer_);
    // Cleared before the error is raised, so a failed flush drops its bytes and a later one cannot
    // send again a part already written.
    buffer_.clear();
    if (err != 0) {
        raise(Error::WriteFailed, std::strerror(err));
    }
}

} // namespace owl2_import
