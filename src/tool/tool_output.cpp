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
    std::string out;
    out.reserve(line.size() + 1);
    out += line;
    out += '\n';
    writeAll(1, out);
}

std::int64_t countRows(const facet_sqlite::Database& db, std::string_view table) {
    // The name is spliced into SQL: only the tables the tool reports on may pass.
    static constexpr std::string_view kCountable[] = {
        "graph_entity", "graph_relation", "agent_facts", "search_documents", "queue_registry"};
    bool known = false;
    for (std::string_view name : kCountable) {
        known = known || name == table;
    }
    if (!known) {
        raise(Error::InvalidArguments, "not a countable table");
    }
    std::string sql = "SELECT COUNT(*) FROM ";
    sql += table;
    try {
        facet_sqlite::Statement stmt(db, sql);
        if (!stmt.step()) {
            raise(Error::InvalidArguments);
        }
        return stmt.columnInt64(0);
    } catch (const Failure& failure) {
        if (failure.code() == Error::PrepareFailed || failure.code() == Error::StepFailed) {
            raise(Error::InvalidArguments, failure.detail());
        }
        throw;
    }
}

} // namespace tool
