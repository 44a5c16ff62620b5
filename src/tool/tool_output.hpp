// The command-line tool's result output and the row counter of its bootstrap command.
//
// Each command prints one result on standard output; nothing here writes to standard error.
#pragma once

#include "base/fd_io.hpp"
#include "store/facet_sqlite.hpp"
#include "store/row_counts.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tool {

// Writes `line` and "\n" to standard output, unbuffered, and flushes. Raises WriteFailed.
void writeStdout(std::string_view line);
// Writes `bytes` to standard output as they are, nothing added. Raises WriteFailed.
void writeStdoutBytes(std::string_view bytes);

// Where a command's document goes: the file named by "--output" (through a temporary file put in
// its place only when whole, so a failure leaves the old file whole), else standard output, with a
// final line feed added when `line_feed` says so. Raises the file errors of
// fd_io::writeFileAtomically and WriteFailed.
enum class StdoutEnding { line_feed, as_is };
void writeDocument(const std::optional<std::string_view>& output, std::string_view text,
                   StdoutEnding ending);

// The same place, opened before the work that makes the document: the "--output" file's
// temporary file is created (or the device, FIFO or descriptor opened) at once, so that a path
// that cannot take the document (a directory, a missing folder) fails a command before it has
// changed anything. Raises the file errors of fd_io::AtomicFileWriter.
//
// A command that changes something after making its document writes in two steps, so that a
// failure of either leaves no trace of the other where that can be helped: `prepare` before the
// change (the temporary file written and flushed to disk; a device, FIFO or descriptor written
// now, since bytes sent there cannot be taken back, and a failure to take them is better found
// before the change), `commit` after it (the temporary file put in place; standard output written
// only now).
class DocumentOutput {
  public:
    explicit DocumentOutput(const std::optional<std::string_view>& output);

    // Writes the document and completes the file, as writeDocument does; once only.
    void write(std::string_view text, StdoutEnding ending);

    // The first step; once only. For standard output `text` is kept as a view: it must stay alive
    // until `commit`.
    void prepare(std::string_view text, StdoutEnding ending);
    // The second step, after `prepare`.
    void commit();

  private:
    std::optional<fd_io::AtomicFileWriter> file_;
    std::string_view stdout_text_;
    StdoutEnding stdout_ending_ = StdoutEnding::line_feed;
};

// The tables whose row counts the tool reports (bootstrap-from-sql, in report order): the store's
// fixed set, the only names ever spliced into the counting statement.
using CountedTable = row_counts::CountedTable;
using row_counts::countedTableName;

// Raises InvalidArguments for a table that does not exist.
std::int64_t countRows(const facet_sqlite::Database& db, CountedTable table);
// By name: one of graph_entity, graph_relation, agent_facts, search_documents, queue_registry.
// Raises InvalidArguments for any other name and for a table that does not exist.
std::int64_t countRows(const facet_sqlite::Database& db, std::string_view table);

} // namespace tool
