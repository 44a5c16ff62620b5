#include "documents/chunker.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/utf8_cut.hpp"

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>

namespace chunker {

namespace {

constexpr std::size_t kNoSeparatorLeft = recursive_separators.size();
// Hard splits never cut fewer bytes than this, so that a tiny budget still makes progress over a
// four-byte character.
constexpr std::size_t kMinHardStep = 4;

// The position of the next `byte` at or after `from`, or `end`.
std::size_t findByte(std::string_view text, std::size_t from, std::size_t end, char byte) noexcept {
    if (from >= end) {
        return end;
    }
    const void* hit = std::memchr(text.data() + from, byte, end - from);
    return hit == nullptr ? end
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

std::size_t skipWhitespace(std::string_view text, std::size_t i) noexcept {
    while (i < text.size() && isWhitespaceByte(text[i])) {
        ++i;
    }
    return i;
}

std::uint32_t nextIndex(const std::vector<Chunk>& chunks) {
    // Four billion chunks would need a text of several gigabytes cut into single tokens; refuse it
    // rather than let the indexes wrap.
    if (chunks.size() >= std::numeric_limits<std::uint32_t>::max()) {
        raise(Error::Overflow, "too many chunks");
    }
    return static_cast<std::uint32_t>(chunks.size());
}

void appendChunk(std::vector<Chunk>& chunks, std::string_view text, TokenSpan span,
                 std::uint64_t tokens, Strategy strategy) {
    Chunk c;
    c.content = text.substr(span.start, span.end - span.start);
    c.offset_start = span.start;
    c.offset_end = span.end;
    c.token_count = tokens;
    c.strategy = strategyName(strategy);
    c.index = nextIndex(chunks);
    chunks.push_back(c);
}

void appendCounted(std::vector<Chunk>& chunks, std::string_view text, TokenSpan span,
                   Strategy strategy) {
    appendChunk(chunks, text, span, countTokens(text.substr(span.start, span.end - span.start)),
                strategy);
}

void appendTrimmed(std::string_view text, TokenSpan span, std::vector<TokenSpan>& out) {
    const TokenSpan trimmed = trimSpan(text, span);
    if (trimmed.start < trimmed.end) {
        out.push_back(trimmed);
    }
}

// The next token at or after `i`, moving `i` past it; false when no token is left.
bool nextToken(std::string_view text, std::size_t& i, TokenSpan& token) noexcept {
    const std::size_t n = text.size();
    while (i < n && !isWordByte(text[i])) {
        ++i;
    }
    if (i == n) {
        return false;
    }
    token.start = i;
    while (i < n && isWordByte(text[i])) {
        ++i;
    }
    token.end = i;
    return true;
}

// Windows are cut while the tokens stream by, so no list of every token is ever built: a window
// opens at each multiple of the stride and closes once it holds target_tokens tokens. Windows
// close in the order they open, so the open ones form a queue.
std::vector<Chunk> chunkFixedToken(std::string_view text, const Options& options) {
    struct OpenWindow {
        std::size_t start;
        std::uint64_t first_token;
    };
    std::vector<Chunk> chunks;
    const std::uint64_t target = options.target_tokens;
    const std::uint64_t stride = target - options.overlap_tokens;
    std::deque<OpenWindow> open;
    std::uint64_t count = 0;
    TokenSpan token;
    TokenSpan last;
    bool closed_on_last_token = false;
    for (std::size_t i = 0; nextToken(text, i, token); ++count) {
        if (count % stride == 0) {
            open.push_back({token.start, count});
        }
        closed_on_last_token = count + 1 - open.front().first_token == target;
        if (closed_on_last_token) {
            appendChunk(chunks, text, {open.front().start, token.end}, target,
                        Strategy::fixed_token);
            open.pop_front();
        }
        last = token;
    }
    // The last window is the first one to reach the final token; windows opened after it are
    // dropped, since they would only repeat its tail.
    if (!open.empty() && !closed_on_last_token) {
        appendChunk(chunks, text, {open.front().start, last.end}, count - open.front().first_token,
                    Strategy::fixed_token);
    }
    return chunks;
}

// The next sentence at or after `cursor`, moving `cursor` past its last byte; false at the end.
bool nextSentence(std::string_view text, std::size_t& cursor, TokenSpan& sentence) noexcept {
    const std::size_t n = text.size();
    cursor = skipWhitespace(text, cursor);
    if (cursor >= n) {
        return false;
    }
    const std::size_t start = cursor;
    std::size_t i = start;
    for (; i + 1 < n; ++i) {
        const char c = text[i];
        if (isSentenceTerminator(c) && isWhitespaceByte(text[i + 1])) {
            break;
        }
        if (c == '\n' && text[i + 1] == '\n') {
            break;
        }
    }
    // i is the sentence's last byte: a terminator before whitespace, the first of two line
    // feeds, or the text's last byte. The sentence starts with a non-whitespace byte, so trimming
    // leaves it non-empty.
    sentence = trimSpan(text, {start, i + 1});
    cursor = i + 1;
    return true;
}

// Sentences are packed as they are found, so no list of every sentence is built.
std::vector<Chunk> chunkSentences(std::string_view text, const Options& options) {
    std::vector<Chunk> chunks;
    std::size_t cursor = 0;
    TokenSpan sentence;
    if (!nextSentence(text, cursor, sentence)) {
        return chunks;
    }
    TokenSpan current = sentence;
    while (nextSentence(text, cursor, sentence)) {
        if (sentence.end - current.start <= options.max_chars) {
            current.end = sentence.end;
        } else {
            appendCounted(chunks, text, current, Strategy::sentence);
            current = sentence;
        }
    }
    appendCounted(chunks, text, current, Strategy::sentence);
    return chunks;
}

// A line feed followed directly by a line feed, or by a carriage return and a line feed.
bool isParagraphBreak(std::string_view text, std::size_t i) noexcept {
    if (text[i] != '\n' || i + 1 >= text.size()) {
        return false;
    }
    if (text[i + 1] == '\n') {
        return true;
    }
    return text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n';
}

std::vector<Chunk> chunkParagraphs(std::string_view text) {
    std::vector<Chunk> chunks;
    const std::size_t n = text.size();
    std::size_t cursor = 0;
    while (true) {
        cursor = skipWhitespace(text, cursor);
        if (cursor >= n) {
            break;
        }
        const std::size_t start = cursor;
        std::size_t brk = findByte(text, start, n, '\n');
        while (brk < n && !isParagraphBreak(text, brk)) {
            brk = findByte(text, brk + 1, n, '\n');
        }
        const TokenSpan paragraph = trimSpan(text, {start, brk});
        appendCounted(chunks, text, paragraph, Strategy::paragraph);
        cursor = brk;
    }
    return chunks;
}

// The position of the next occurrence of `separator` in [from, end), or `end`.
std::size_t findSeparator(std::string_view text, std::size_t from, std::size_t end,
                          std::string_view separator) noexcept {
    if (separator.size() == 1) {
        return findByte(text, from, end, separator[0]);
    }
    while (from + separator.size() <= end) {
        const std::size_t hit = findByte(text, from, end - 1, separator[0]);
        if (hit >= end - 1) {
            return end;
        }
        if (text[hit + 1] == separator[1]) {
            return hit;
        }
        from = hit + 1;
    }
    return end;
}

// Offers the trimmed piece [start, end) to `sink` unless it is only whitespace.
template <typename Sink> void offerTrimmed(std::string_view text, TokenSpan span, Sink& sink) {
    const TokenSpan trimmed = trimSpan(text, span);
    if (trimmed.start < trimmed.end) {
        sink(trimmed);
    }
}

template <typename Sink>
void hardSplit(std::string_view text, std::size_t start, std::size_t end, std::size_t max_chars,
               Sink& sink) {
    const std::size_t step = max_chars > kMinHardStep ? max_chars : kMinHardStep;
    std::size_t cursor = start;
    while (cursor < end) {
        std::size_t piece_end = end - cursor > step ? cursor + step : end;
        while (piece_end < end && piece_end > cursor + 1 &&
               utf8_cut::isContinuationByte(text[piece_end])) {
            --piece_end;
        }
        offerTrimmed(text, {cursor, piece_end}, sink);
        cursor = piece_end;
    }
}

// The recursive split, handing each piece to `sink` in text order as it is found.
template <typename Sink>
void splitInto(std::string_view text, std::size_t start, std::size_t end, std::size_t max_chars,
               std::size_t depth, Sink& sink) {
    if (start >= end) {
        return;
    }
    if (end - start <= max_chars) {
        offerTrimmed(text, {start, end}, sink);
        return;
    }
    if (depth >= kNoSeparatorLeft) {
        hardSplit(text, start, end, max_chars, sink);
        return;
    }
    const std::string_view separator = recursive_separators[depth];
    std::size_t piece_start = start;
    for (std::size_t hit = findSeparator(text, start, end, separator); hit < end;
         hit = findSeparator(text, piece_start, end, separator)) {
        // The separator stays at the end of its piece; trimming drops it when it is whitespace.
        const std::size_t piece_end = hit + separator.size();
        splitInto(text, piece_start, piece_end, max_chars, depth + 1, sink);
        piece_start = piece_end;
    }
    splitInto(text, piece_start, end, max_chars, depth + 1, sink);
}

// Merges pieces into chunks as they arrive, so that neither the pieces nor the merged spans are
// ever held in a list: a piece extends the current span while the span stays within max_chars,
// and otherwise the current span becomes a chunk and the piece starts the next one.
class Merger {
  public:
    Merger(std::string_view text, std::size_t max_chars, std::vector<Chunk>& chunks)
        : text_(text), max_chars_(max_chars), chunks_(chunks) {}

    void operator()(TokenSpan piece) {
        if (!have_current_) {
            current_ = piece;
            have_current_ = true;
        } else if (piece.end - current_.start > max_chars_) {
            appendCounted(chunks_, text_, current_, Strategy::recursive_character);
            current_ = piece;
        } else {
            current_.end = piece.end;
        }
    }

    // A final span shorter than min_chars joins the chunk before it, whatever that makes its
    // length; a text of a single span keeps it however short.
    void finish(std::size_t min_chars) {
        if (!have_current_) {
            return;
        }
        if (!chunks_.empty() && current_.end - current_.start < min_chars) {
            Chunk& last = chunks_.back();
            last.offset_end = current_.end;
            last.content = text_.substr(last.offset_start, last.offset_end - last.offset_start);
            last.token_count = countTokens(last.content);
            return;
        }
        appendCounted(chunks_, text_, current_, Strategy::recursive_character);
    }

  private:
    std::string_view text_;
    std::size_t max_chars_;
    std::vector<Chunk>& chunks_;
    TokenSpan current_;
    bool have_current_ = false;
};

bool startsWithFence(std::string_view line) noexcept {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    if (line.size() - i < 3) {
        return false;
    }
    const std::string_view rest = line.substr(i, 3);
    return rest == "```" || rest == "~~~";
}

bool isMarkdownHeading(std::string_view line) noexcept {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    std::size_t hashes = 0;
    while (i < line.size() && line[i] == '#') {
        ++hashes;
        ++i;
    }
    return hashes >= 1 && hashes <= 6 && i < line.size() && (line[i] == ' ' || line[i] == '\t');
}

std::size_t lineEnd(std::string_view text, std::size_t from) noexcept {
    return findByte(text, from, text.size(), '\n');
}

// The start of the line after the one ending at `line_end`, never past the text.
std::size_t afterLine(std::string_view text, std::size_t line_end) noexcept {
    return line_end < text.size() ? line_end + 1 : text.size();
}

std::vector<Chunk> chunkStructureAware(std::string_view text, const Options& options) {
    const std::vector<TokenSpan> sections = collectStructureSections(text);
    std::vector<Chunk> chunks;
    // At least one chunk per section but the rare whitespace-only one; growing the list into
    // fresh memory section by section costs more than the scan.
    chunks.reserve(sections.size());
    for (const TokenSpan section : sections) {
        if (section.end - section.start <= options.max_chars) {
            appendCounted(chunks, text, section, Strategy::structure_aware);
            continue;
        }
        const std::string_view body = text.substr(section.start, section.end - section.start);
        for (const Chunk& part : chunkRecursive(body, options.max_chars, options.min_chars)) {
            appendChunk(chunks, text,
                        {part.offset_start + section.start, part.offset_end + section.start},
                        part.token_count, Strategy::structure_aware);
        }
    }
    return chunks;
}

} // namespace

std::string_view strategyName(Strategy strategy) noexcept {
    switch (strategy) {
    case Strategy::fixed_token:
        return "fixed_token";
    case Strategy::sentence:
        return "sentence";
    case Strategy::paragraph:
        return "paragraph";
    case Strategy::recursive_character:
        return "recursive_character";
    case Strategy::structure_aware:
        return "structure_aware";
    case Strategy::semantic:
        return "semantic";
    case Strategy::late:
        return "late";
    }
    return "unknown";
}

std::uint64_t countTokens(std::string_view text) noexcept {
    // Counts the starts of runs: a word byte whose predecessor is not one.
    std::uint64_t count = 0;
    bool previous = false;
    for (const char c : text) {
        const bool word = isWordByte(c);
        count += static_cast<std::uint64_t>(word && !previous);
        previous = word;
    }
    return count;
}

TokenSpan trimSpan(std::string_view text, TokenSpan span) noexcept {
    while (span.start < span.end && isWhitespaceByte(text[span.start])) {
        ++span.start;
    }
    while (span.end > span.start && isWhitespaceByte(text[span.end - 1])) {
        --span.end;
    }
    return span;
}

void splitRecursive(std::string_view text, std::size_t start, std::size_t end,
                    std::size_t max_chars, std::size_t depth, std::vector<TokenSpan>& out) {
    auto append = [&out](TokenSpan piece) { out.push_back(piece); };
    splitInto(text, start, end, max_chars, depth, append);
}

std::vector<Chunk> chunkRecursive(std::string_view text, std::size_t max_chars,
                                  std::size_t min_chars) {
    std::vector<Chunk> chunks;
    Merger merger(text, max_chars, chunks);
    splitInto(text, 0, text.size(), max_chars, 0, merger);
    merger.finish(min_chars);
    return chunks;
}

std::vector<TokenSpan> collectStructureSections(std::string_view text) {
    std::vector<TokenSpan> sections;
    const std::size_t n = text.size();
    std::size_t section_start = 0;
    std::size_t cursor = 0;
    while (cursor < n) {
        const std::size_t line_start = cursor;
        const std::size_t line_end = lineEnd(text, cursor);
        const std::string_view line = text.substr(line_start, line_end - line_start);
        if (startsWithFence(line)) {
            appendTrimmed(text, {section_start, line_start}, sections);
            // Any later fence line closes the block, whichever kind opened it; an unclosed block
            // runs to the end. A closing fence on the last line without a line feed ends at the
            // text's end, not one byte past it.
            std::size_t block_end = n;
            for (std::size_t next = afterLine(text, line_end); next < n;) {
                const std::size_t next_end = lineEnd(text, next);
                if (startsWithFence(text.substr(next, next_end - next))) {
                    block_end = afterLine(text, next_end);
                    break;
                }
                next = afterLine(text, next_end);
            }
            appendTrimmed(text, {line_start, block_end}, sections);
            section_start = block_end;
            cursor = block_end;
            continue;
        }
        if (isMarkdownHeading(line)) {
            appendTrimmed(text, {section_start, line_start}, sections);
            section_start = line_start;
        }
        cursor = afterLine(text, line_end);
    }
    appendTrimmed(text, {section_start, n}, sections);
    if (sections.empty()) {
        sections.push_back({0, n});
    }
    return sections;
}

std::vector<Chunk> chunk(std::string_view text, const Options& options) {
    if (options.strategy == Strategy::fixed_token) {
        if (options.target_tokens == 0) {
            raise(Error::InvalidOptions, "fixed_token needs target_tokens above 0");
        }
        if (options.overlap_tokens >= options.target_tokens) {
            raise(Error::InvalidOptions, "overlap_tokens must be below target_tokens");
        }
    }
    switch (options.strategy) {
    case Strategy::semantic:
    case Strategy::late:
        raise(Error::InvalidOptions, "strategy " + std::string(strategyName(options.strategy)) +
                                         " has no chunking behaviour");
    default:
        break;
    }
    if (text.empty()) {
        return {};
    }
    switch (options.strategy) {
    case Strategy::fixed_token:
        return chunkFixedToken(text, options);
    case Strategy::sentence:
        return chunkSentences(text, options);
    case Strategy::paragraph:
        return chunkParagraphs(text);
    case Strategy::recursive_character:
        return chunkRecursive(text, options.max_chars, options.min_chars);
    case Strategy::structure_aware:
        return chunkStructureAware(text, options);
    case Strategy::semantic:
    case Strategy::late:
        break;
    }
    raise(Error::InvalidOptions, "unknown strategy");
}

// ---------------------------------------------------------------------------------------------
// Source facets

std::string_view stripUriScheme(std::string_view source_ref) noexcept {
    const std::size_t scheme_end = source_ref.find("://");
    if (scheme_end == std::string_view::npos) {
        return source_ref;
    }
    const std::string_view rest = source_ref.substr(scheme_end + 3);
    const std::size_t slash = rest.find('/');
    return slash == std::string_view::npos ? rest : rest.substr(slash);
}

std::string_view basename(std::string_view path) noexcept {
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> lowercaseExtension(std::string_view filename) {
    const std::size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == filename.size()) {
        return std::nullopt;
    }
    return ascii::toLower(filename.substr(dot + 1));
}

std::vector<std::string> splitDirectoryComponents(std::string_view path) {
    std::vector<std::string> prefixes;
    const std::size_t last = path.rfind('/');
    if (last == std::string_view::npos || last == 0) {
        return prefixes;
    }
    const std::string_view dirs = path.substr(0, last);
    std::string running;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find('/', start);
        if (end == std::string_view::npos) {
            end = dirs.size();
        }
        if (end > start) {
            if (!running.empty()) {
                running += '/';
            }
            running.append(dirs.substr(start, end - start));
            prefixes.push_back(running);
        }
        start = end + 1;
    }
    return prefixes;
}

collections_sqlite::FacetAssignmentRawSpec makeChunkFacet(const SourceFacetContext& ctx,
                                                          std::uint32_t chunk_index,
                                                          std::string_view dimension,
                                                          std::string_view value) {
    collections_sqlite::FacetAssignmentRawSpec row;
    row.workspace_id = ctx.workspace_id;
    row.collection_id = ctx.collection_id;
    row.target_kind = collections_sqlite::TargetKind::chunk;
    row.doc_id = ctx.doc_id;
    row.chunk_index = chunk_index;
    row.ontology_id = ctx.ontology_id;
    row.namespace_ = kSourceFacetNamespace;
    row.dimension = dimension;
    row.value = value;
    row.value_id = std::nullopt;
    row.weight = 1.0;
    row.source = kSourceFacetWriter;
    return row;
}

collections_sqlite::ChunkRawSpec chunkRow(const Chunk& chunk, std::string_view workspace_id,
                                          std::string_view collection_id, std::uint64_t doc_id,
                                          std::optional<std::string_view> language) {
    collections_sqlite::ChunkRawSpec row;
    row.workspace_id = workspace_id;
    row.collection_id = collection_id;
    row.doc_id = doc_id;
    row.chunk_index = chunk.index;
    row.content = chunk.content;
    row.language = language;
    row.offset_start = chunk.offset_start;
    row.offset_end = chunk.offset_end;
    row.strategy = chunk.strategy;
    row.token_count = chunk.token_count;
    row.parent_chunk_index = chunk.parent_chunk_index;
    return row;
}

SourceFacets deriveSourceFacets(const SourceFacetContext& ctx, const Chunk& chunk,
                                std::uint32_t total_chunks) {
    SourceFacets facets;
    const auto add = [&](std::string_view dimension, std::string_view value) {
        facets.rows.push_back(makeChunkFacet(ctx, chunk.index, dimension, value));
    };
    const auto own = [&](std::string text) -> std::string_view {
        return facets.arena.emplace_back(std::move(text));
    };
    if (ctx.source_ref) {
        const std::string_view path = stripUriScheme(*ctx.source_ref);
        add("path", path);
        const std::string_view filename = basename(path);
        if (!filename.empty()) {
            add("filename", filename);
            if (auto extension = lowercaseExtension(filename)) {
                add("extension", own(std::move(*extension)));
            }
        }
        for (std::string& prefix : splitDirectoryComponents(path)) {
            add("dir", own(std::move(prefix)));
        }
    }
    if (ctx.ingested_at) {
        add("ingested_at", *ctx.ingested_at);
    }
    add("chunk_index", own(std::to_string(chunk.index)));
    add("chunk_count", own(std::to_string(total_chunks)));
    add("strategy", chunk.strategy);
    return facets;
}

} // namespace chunker
