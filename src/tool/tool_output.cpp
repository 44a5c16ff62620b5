/*
 * Sends a command's result to a file or to descriptor 1, and counts table rows with errors recast
 * for the command line. The constructor settles the destination once: whether `file_` holds a
 * writer steers both `prepare` and `commit`, which must run in that order. Standard output gets no
 * bytes until `commit`.
 */
#include "tool/tool_output.hpp"

#include "base/errors.hpp"
#include "base/fd_io.hpp"

#include <string>

namespace tool {
namespace {

void writeAll(int fd, std::string_view bytes) {
    if (fd_io::writeAll(fd, bytes) != 0) {
        raise(Error::WriteFailed);
    }
}

} // namespace

void writeStdout(std::string_view line) {
    // Text and line feed are joined first so that they go out in one call: "ab" becomes three
    // bytes.
    std::string out;
    out.reserve(line.size() + 1);
    out += line;
    out += '\n';
    writeAll(1, out);
}

void writeStdoutBytes(std::string_view bytes) {
    writeAll(1, bytes);
}

void writeDocument(const std::optional<std::string_view>& output, std::string_view text,
                   StdoutEnding ending) {
    // The file is opened only here, with the text already made; a caller wanting bad paths caught
    // earlier holds its own DocumentOutput.
    DocumentOutput(output).write(text, ending);
}

DocumentOutput::DocumentOutput(const std::optional<std::string_view>& output) {
    if (output) {
        file_.emplace(std::string(*output));
    }
}

void DocumentOutput::write(std::string_view text, StdoutEnding ending) {
    prepare(text, ending);
    commit();
}

void DocumentOutput::prepare(std::string_view text, StdoutEnding ending) {
    if (file_) {
        file_->write(text);
        file_->finishWriting();
    } else {
        stdout_text_ = text;
        stdout_ending_ = ending;
    }
}

void DocumentOutput::commit() {
    if (file_) {
        file_->commit();
    } else if (stdout_ending_ == StdoutEnding::line_feed) {
        writeStdout(stdout_text_);
    } else {
        writeStdoutBytes(stdout_text_);
    }
}

std::int64_t countRows(const facet_sqlite::Database& db, CountedTable table) {
    try {
        return row_counts::countRows(db, table);
    } catch (const Failure& failure) {
        // A missing table surfaces as one of these two codes; other failures keep their own code.
        if (failure.code() == Error::PrepareFailed || failure.code() == Error::StepFailed) {
            raise(Error::InvalidArguments, failure.detail());
        }
        throw;
    }
}

std::int64_t countRows(const facet_sqlite::Database& db, std::string_view table) {
    const auto counted = row_counts::countedTableByName(table);
    if (!counted) {
        raise(Error::InvalidArguments, "not a countable table");
    }
    // Qualified so that argument-dependent lookup cannot bring in row_counts::countRows, which
    // lacks the error translation above.
    return tool::countRows(db, *counted);
}

} // namespace tool
