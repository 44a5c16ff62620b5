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

// Where a command's document goes: the file named by "--output" (through a temporary file and a
// rename, so a failure leaves the old file whole), else standard output, with a final line feed
// added when `line_feed` says so. Raises the file errors of fd_io::writeFileAtomically and
// WriteFailed.
enum class StdoutEnding { line_feed, as_is };
void writeDocument(const std::optional<std::string_view>& output, std::string_view text,
                   StdoutEnding ending);

// The same place, opened before the work that makes the document: the "--output" file's
// temporary file is created (or the device, FIFO or descriptor opened) at once, so that a path
// that cannot take the document (a directory, a missing folder) fails a command before it has
// changed anything. Raises the file errors of fd_io::AtomicFileWriter.
class DocumentOutput {
  public:
    explicit DocumentOutput(const std::optional<std::string_view>& output);

    // Writes the document and completes the file, as writeDocument does; once only.
    void write(std::string_view text, StdoutEnding ending);

  private:
    std::optional<fd_io::AtomicFileWriter> file_;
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
