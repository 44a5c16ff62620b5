// FTS5's named tokenizers in a form that bounds a full-text query and watches its client; put on
// every connection the backend opens.
//
// FTS5 parses and evaluates a MATCH within one step of the statement, where no progress handler
// runs: neither a client's hang-up nor any bound is looked at until the step ends. Its parse
// grows with the square of the query's strings (an implicit AND of 40,000 terms took 0.5 s, of
// 260,000 three minutes), and a NEAR of k strings costs k^2 for each position of a row it matches
// (1,024 copies of a term over a row of 100 copies of it, 0.6 s; of 1,000 copies, 6 s). The only
// code of the program that FTS5 calls within that step is the table's tokenizer, which is handed
// every bareword and quoted string of the query in turn, and every row's text as it is written.
// FTS5 finds a named tokenizer by name, newest first, so unicode61 and ascii are registered again
// here under their own names, each wrapping its original: every token, offset and flag it gives
// is the original's. Under a watch (facet_sqlite::InterruptWhenGone, found through the
// connection's WatchSlot) the wrapper fails a tokenization with SQLITE_INTERRUPT once the
// watch's client is gone (looked at by the watch's clock, on each string or row and every few
// hundred tokens of a long one), so the statement fails "interrupted" as it does elsewhere; and it
// counts the strings of a query handed to it since the statement last made progress, which is one
// parse (FTS5 parses its MATCH again on each scan, between steps) or, in a loop that does little
// else, the parses of two or three scans. Past kMaxFullTextQueryStrings it fails the parse with
// SQLITE_ABORT, which the statement reports as SQLite's "query aborted". Outside a watch it only
// passes the calls on.
//
// "porter" is not wrapped itself: it stems what its base tokenizer gives, which it finds by name
// (unicode61 unless named) and so finds wrapped. "trigram" is not wrapped either: FTS5 answers a
// trigram table's LIKE and GLOB from its index only when the table's tokenizer is its own trigram
// itself, and a wrapped one would turn each of them into a scan of the table. Nor can a table
// that names no tokenizer be reached: FTS5 gives it the default it took from its own first
// registration, never looked up by name. The queries of these two are not bounded here, and
// neither is the evaluation of a NEAR over a long row, which calls no tokenizer.
//
// Thread-safety: installation acts on the connection it is given; the wrappers keep the count of
// their connection, which is used by one thread at a time.
#pragma once

#include "store/facet_sqlite.hpp"

namespace http_app {

// The most strings of one MATCH (or of a few parsed back to back) a wrapped tokenizer takes. At
// this bound a NEAR of as many copies of a term costs 0.05 s over a row of 100 copies of it and
// 0.5 s over one of 1,000 (the square of this times the row's matches), and the parse of an
// implicit AND of as many terms a millisecond. The backend's own search takes 128 terms.
inline constexpr int kMaxFullTextQueryStrings = 256;

// Registers the wrapped unicode61 and ascii on `db`. Call once, before any full-text
// table is used on it: a table already connected keeps the tokenizer it had. Raises ExecFailed.
void installFullTextTokenizerBounds(const facet_sqlite::Database& db);

} // namespace http_app
