/*
 * Maps delimiters to their text and holds the slow paths of the inline writes: indenting a line's
 * first text and growing the buffer.
 */
#include "toon/writer.hpp"

#include "base/errors.hpp"

namespace toon::writer {

char separator(Delimiter delimiter) noexcept {
    switch (delimiter) {
    case Delimiter::comma:
        return ',';
    case Delimiter::pipe:
        return '|';
    case Delimiter::tab:
        return '\t';
    }
    // Reached only by a value outside the enum; headerSuffix falls back to comma too.
    return ',';
}

std::string_view headerSuffix(Delimiter delimiter) noexcept {
    switch (delimiter) {
    case Delimiter::comma:
        return {};
    case Delimiter::pipe:
        return "|";
    case Delimiter::tab:
        return "\t";
    }
    return {};
}

void TextWriter::writeIndent() {
    needs_indent = false;
    std::size_t spaces = 0;
    if (__builtin_mul_overflow(depth, indent_width, &spaces)) {
        raise(Error::OutOfMemory, "TOON indentation size overflows");
    }
    take(spaces);
    buffer.append(spaces, ' ');
}

void TextWriter::grow(std::size_t bytes) {
    growth_watch::reserveFor(buffer, bytes);
    // Recounted from the real capacity, so any surplus spares later writes this call.
    room_ = buffer.capacity() - buffer.size();
}

} // namespace toon::writer
