// The one TOON encoder. Every producer of a TOON report (workspace model, traversal and path,
// facet counts, search snapshot, coverage, context pack) builds a value tree and turns it into
// text here, so the layout, quoting and number rules exist once.
//
// Output shape: one line per scalar member ("key: value"), nested objects one level (two spaces)
// deeper than their key, arrays as a header line "key[count<TAB>]:" followed by their items one
// level deeper, either as TAB-separated rows under a "{col<TAB>col}" column list (arrays of
// objects that share the same scalar-only field layout) or as "- item" lines. Lines end with LF,
// the text has no final LF, and indentation is never written on a line without text.
//
// `encodeAlloc` only reads the tree; any number of threads may encode at once.
#pragma once

#include "toon/value.hpp"
#include "toon/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace toon::encoder {

struct EncodeOptions {
    std::size_t indent_width = 2;
    writer::Delimiter delimiter = writer::Delimiter::tab;
    bool key_folding = false;
};

// Encodes `value` with two-space indentation, the TAB delimiter and no key folding; there is no
// way to choose other options. Raises UnsupportedFloatValue for a NaN, infinite or negative-zero
// float and NoSpaceLeft for a float whose positional text exceeds 128 characters. Memory
// exhaustion surfaces as std::bad_alloc.
std::string encodeAlloc(const value::Value& value);

// True when `text` must be written between double quotes to read back as the same text.
// `delimiter_sensitive` marks positions where the delimiter separates cells (keys, header
// fields, tabular cells); `is_key` adds the lone "-" that would read as a list item.
bool needsQuoting(std::string_view text, writer::Delimiter delimiter, bool delimiter_sensitive,
                  bool is_key) noexcept;

// The encoder's state for one document. Exposed for the option check and for tests; producers
// call `encodeAlloc`.
class Encoder {
  public:
    // Raises UnsupportedKeyFolding when `options.key_folding` is set: dotted-path folding of
    // single-key chains is not part of the format this system writes.
    explicit Encoder(EncodeOptions options);

    // Room for `bytes` of output, so a document of about that size is written without growing.
    void reserve(std::size_t bytes) { writer_.makeRoom(bytes); }
    void writeNode(std::optional<std::string_view> key, const value::Value& value);
    // The text written so far; the encoder is spent afterwards.
    std::string finish() noexcept { return writer_.take(); }

  private:
    void writeObject(std::optional<std::string_view> key, const value::Value::Object& fields);
    void writeArray(std::optional<std::string_view> key, const value::Value::Array& items);
    void writeScalarField(std::optional<std::string_view> key, const value::Value& value);
    void writeKey(std::string_view key);
    void writeToken(std::string_view text, bool is_key);
    void writeArrayHeader(std::optional<std::string_view> key, std::size_t count,
                          const value::Value::Object* fields);
    void writeTabularRow(const value::Value::Object& fields);
    void writeListItem(const value::Value& item);
    void writeScalarInline(const value::Value& value, bool delimiter_sensitive);
    void writeString(std::string_view text, bool delimiter_sensitive);
    // The text bare, or, when `needsQuoting` says so, between quotes with TAB, LF, CR, quote and
    // backslash in backslash forms and every other byte (other control bytes and non-ASCII
    // included) copied.
    void writeText(std::string_view text, bool delimiter_sensitive, bool is_key);
    void writeUnsigned(std::size_t number);
    void writeFloat(double number);

    writer::TextWriter writer_;
    EncodeOptions options_;
    char sep_;
};

} // namespace toon::encoder

namespace toon::tabular {

// The field layout shared by every item when `items` can be written as rows: at least one item,
// all of them objects with the same non-empty key sequence (byte for byte, same order) and only
// scalar values. Returns the first item's fields (their keys are the columns), or nullptr.
const value::Value::Object* headerFields(const value::Value::Array& items) noexcept;

} // namespace toon::tabular
