// Line and indentation builder under the TOON encoder, and the cell delimiters that TOON text
// may use.
//
// The writer owns one growable buffer, grown only through growth_watch.hpp so that the thread's
// watch is asked before the memory is taken. Indentation is written lazily: a line break only
// marks that the next text needs indenting, so lines that never receive text stay empty and no
// line carries trailing spaces. Not thread-safe: one TextWriter, one thread.
#pragma once

#include "base/growth_watch.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace toon::writer {

enum class Delimiter : std::uint8_t {
    comma = 0,
    pipe = 1,
    tab = 2,
};

// The one-character cell separator: ',', '|' or TAB.
char separator(Delimiter delimiter) noexcept;

// What an array header carries inside its brackets to announce the delimiter: nothing for comma
// (the reader's default), "|" for pipe, a TAB for tab.
std::string_view headerSuffix(Delimiter delimiter) noexcept;

class TextWriter {
  public:
    explicit TextWriter(std::size_t indent_width = 2) : indent_width(indent_width) {}

    // Appends `depth` * `indent_width` spaces when the current line has not been indented yet.
    // Raises OutOfMemory when that size does not fit a size_t. Inline, like the writes below:
    // the encoder calls them once or more per token.
    void writeIndentIfNeeded() {
        if (needs_indent) {
            writeIndent();
        }
    }
    void writeAll(std::string_view text) {
        writeIndentIfNeeded();
        take(text.size());
        buffer.append(text);
    }
    void writeByte(char byte) {
        writeIndentIfNeeded();
        take(1);
        buffer.push_back(byte);
    }
    // Appends a bare LF; the indentation of the next line waits for its first text.
    void newline() {
        take(1);
        buffer.push_back('\n');
        needs_indent = true;
    }
    void pushIndent() noexcept { ++depth; }
    void popIndent() noexcept { --depth; }

    // For text written into `buffer` directly: room for `bytes` more is made before, and
    // `wrote` tells how much was written after.
    void makeRoom(std::size_t bytes) {
        if (bytes > room_) {
            grow(bytes);
        }
    }
    void wrote(std::size_t bytes) noexcept { room_ -= bytes; }

    // Hands the text over and leaves the buffer empty.
    std::string take() noexcept {
        room_ = 0;
        return std::move(buffer);
    }

    std::string buffer;
    std::size_t indent_width;
    std::size_t depth = 0;
    bool needs_indent = true;

  private:
    void writeIndent();
    // Counts `bytes` about to be appended against the room made so far, making more when they
    // do not fit: one comparison a write where growth_watch::reserveFor would look at the
    // buffer's size and capacity.
    void take(std::size_t bytes) {
        makeRoom(bytes);
        room_ -= bytes;
    }
    void grow(std::size_t bytes);

    // Bytes that may be appended without the buffer growing; never more than its capacity
    // leaves.
    std::size_t room_ = 0;
};

} // namespace toon::writer
