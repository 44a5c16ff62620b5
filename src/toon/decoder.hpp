// Reads TOON text into a value tree. Its user is the structured importer, which decodes a whole
// table bundle and then picks the keys and arrays it needs from the tree.
//
// What it reads: flat objects of "key: value" lines, and arrays introduced by a header line
// "key[count]:" or "key[count]{col,col}:", in list form ("- scalar" items, or "-" followed by a
// deeper object) or tabular form (one delimited row per line; comma by default, pipe or TAB when
// the header's count is followed by "|" or a TAB). "key:" with nothing after it is an empty
// object; objects nested under a key are not read.
//
// Scalars are typed by their text after unquoting: true, false, null, decimal integers (with
// optional sign and "_" between digits) and floats come back typed even when they were quoted;
// everything else is a string. The decoder keeps no state between calls and is safe to call
// from any number of threads at once.
#pragma once

#include "toon/value.hpp"

#include <string_view>

namespace toon::decoder {

// The whole text as one object whose fields are the document's top-level members, duplicates
// kept in order. Raises, at the first fault: UnexpectedIndent, InvalidFieldLine,
// InvalidArrayHeader, InvalidTabularRow, ArrayLengthMismatch, ExpectedListItem, InvalidListItem,
// InvalidQuotedString, and Overflow for content nested more than 512 levels (of two spaces) deep
// or for tabular rows whose copies of the column names would exceed 64 bytes per byte of `text`
// (and 16 MiB).
// Memory exhaustion surfaces as std::bad_alloc.
value::Value decodeAlloc(std::string_view text);

// One scalar text as it would be typed in a "key: value" line or a "- " list item: unquoted
// once, then typed. Raises InvalidQuotedString.
value::Value parseScalar(std::string_view text);

} // namespace toon::decoder
