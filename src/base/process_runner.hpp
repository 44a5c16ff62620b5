// The one way the system starts an outside program (a converter, the shell for a user's command
// template, a database client) and collects what it prints.
//
// A program is started from an argument vector, never through a shell, so no byte of an argument
// is ever parsed as shell syntax. A bare program name is looked up on the PATH; the child inherits
// the environment and the working directory, reads its standard input from the null device, gets
// default signal handling and an empty signal mask, and sees none of our descriptors besides its
// three standard streams (its pipes are made close-on-exec the moment they exist, so a child
// started for one caller never holds another caller's pipe open). Standard output and standard
// error are drained together, so a child
// that fills one pipe while we wait on the other cannot deadlock, and each is bounded: past the
// cap the child is killed, reaped, and the call fails with StreamTooLong. Every child is reaped
// before the call returns or raises; no zombie is left behind. There is no time limit, but a run
// made for a network client can be tied to that client's socket (`RunOptions::hang_up_fd`).
//
// Thread-safe: each call owns its child and its pipes. Failures raise `Failure` (errors.hpp).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace process_runner {

// How a run to its end went.
struct Finished {
    // The status as waitpid(2) reports it (WIFEXITED, WEXITSTATUS, WIFSIGNALED ...).
    int wait_status = 0;
    std::string out;
    std::string err;
};

struct RunOptions {
    // Standard error goes to the null device instead of being captured (`Finished::err` stays
    // empty): for a client whose messages must reach nobody.
    bool discard_stderr = false;
    // A socket whose peer hanging up ends the run (negative: none), for a child that works for a
    // network client: nobody would read its result. The child then leads a process group of its
    // own; on the hang-up the group gets SIGINT (psql asks its server to cancel the statement,
    // which a killed psql would leave running), and SIGKILL for whatever is left two seconds later
    // or once the child has ended; the child is reaped and the call raises ConnectionResetByPeer.
    // A peer that only shuts down its sending side counts as gone, as HTTP/1.1 clients do not
    // half-close while they wait for a reply.
    int hang_up_fd = -1;
};

// Starts `argv` (argv[0] is the program, looked up on the PATH when it holds no "/"), waits for
// it, and returns both captures whatever its status. Output is read 4096 bytes at a time. Raises
// FileNotFound when the program does not exist (the detail names it and the Debian package that
// provides it), AccessDenied when it may not be executed, ExternalCommandFailed when it is not an
// executable format, SystemResources when no process can be started, StreamTooLong when either
// stream carries more than `limit` bytes (exactly `limit` is accepted), and ConnectionResetByPeer
// when the peer of `options.hang_up_fd` hangs up first.
Finished run(std::span<const std::string> argv, std::size_t limit, RunOptions options = {});

// From now on every child `run` starts leads a process group of its own, and SIGTERM, SIGHUP,
// SIGINT or SIGQUIT first kills each running child with its group (SIGKILL), removes the named
// temporary file of every output file being written (fd_io::removePendingTemporaryFiles; an
// unnamed one goes with the process), and then ends the
// process by that signal, as its default action would. Without it a child, and what a shell
// template starts, would outlive a program told to stop, and a half-written temporary file would
// stay beside its target (no destructor runs then). A signal found ignored (under nohup) stays
// ignored.
// For a program's main path, before any child runs; the handler takes no lock.
void stopChildrenWhenTerminated();

// True when the program exited normally with status 0.
bool processSucceeded(int wait_status) noexcept;

// `run`, for callers that only want the output of a successful run: returns standard output and
// drops standard error. Any status but 0, or an end by a signal, raises ExternalCommandFailed
// whose detail names the program, how it ended and the end of what it wrote to standard error.
std::string runProcess(std::span<const std::string> argv, std::size_t limit);

// The Debian package that installs `program` for the programs the system starts; empty when the
// name is not one of them.
std::string_view debianPackageOf(std::string_view program) noexcept;

} // namespace process_runner
