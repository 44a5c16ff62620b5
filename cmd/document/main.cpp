// quellfin-document: the command-line tool. One command per process; the tool's entry does the
// work and this turns its outcome into the exit status and, on failure, the one line
// "error: <Name>" on standard error.
#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/process_runner.hpp"
#include "tool/tool.hpp"

#include <csignal>
#include <exception>
#include <new>

int main(int argc, char** argv) {
    // A reader that goes away (a closed pipe) must end the command with a write error and
    // status 1, not kill the process with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit reached while writing an "--output" file must fail the write, so that the
    // temporary file is removed and the previous file kept, instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Told to stop while a converter runs, the tool takes it (and what it started) along.
    process_runner::stopChildrenWhenTerminated();
    // The libraries' warnings and plain lines reach standard error through the tool's logger.
    const diagnostics::SinkScope diagnostics(logging::standardErrorSink());
    try {
        tool::main(argc, argv);
        return 0;
    } catch (const Failure& failure) {
        logging::error(errorName(failure.code()));
    } catch (const std::bad_alloc&) {
        logging::error(errorName(Error::OutOfMemory));
    } catch (const std::exception&) {
        logging::error(errorName(Error::Unexpected));
    }
    return 1;
}
