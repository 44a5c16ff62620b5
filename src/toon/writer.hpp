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
        growth_watch::reserveFor(buffer, text.size());
        buffer.append(text);
    }
    void writeByte(char byte) {
        writeIndentIfNeeded();
        growth_watch::reserveFor(buffer, 1);
        buffer.push_back(byte);
    }
    // Appends a bare LF; the indentation of the next line waits for its first text.
    void newline() {
        growth_watch::reserveFor(buffer, 1);
        buffer.push_back('\n');
        needs_indent = true;
    }
    void pushIndent() noexcept { ++depth; }
    void popIndent() noexcept { --depth; }

    // Hands the text over and leaves the buffer empty.
    std::string take() noexcept { return std::move(buffer); }

    std::string buffer;
    std::size_t indent_width;
    std::size_t depth = 0;
    bool needs_indent = true;

  private:
    void writeIndent();
};

} // namespace toon::writer
