// File-descriptor I/O as every part of the system does it: system calls retried when a signal
// interrupts them, read and write loops that do not stop at a short transfer, an owning
// descriptor that is closed exactly once, the reading of a whole file and the listing of a
// folder's regular files.
//
// The loops report failures as errno values instead of raising, because each caller names them
// differently (a client that went away, a full disk, standard error that is gone). Only the
// functions on whole files and folders raise, with the error names each one states. Nothing here
// holds state; all functions are thread-safe for distinct descriptors.
#pragma once

#include "base/errors.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace fd_io {

// Calls `call` again for as long as it fails with EINTR. `call` returns a negative value on
// failure with errno set (read, write, send, recv, accept4, getrandom, poll, open all do).
template <typename Call> auto retryOnInterrupt(Call&& call) -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

// Owns one descriptor and closes it when it goes away. Move-only, so that a descriptor has one
// owner and is never closed twice (a second close could close a descriptor another thread has
// just been handed under the same number).
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    // Takes ownership of `fd`; a negative value means "none".
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the caller owns it from now on.
    int release() noexcept;
    // Closes the owned descriptor, if any, and takes `fd` instead.
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

// One read of at most `size` bytes, retried on EINTR: the count read (0 at end of stream), or -1
// with errno set. On a stream socket this is recv() without flags.
ssize_t readSome(int fd, char* dst, std::size_t size) noexcept;

// How far a loop got: the bytes moved and the errno that stopped it (0 when it was not stopped
// by an error).
struct Transfer {
    std::size_t bytes = 0;
    int error = 0;
};

// Reads until `size` bytes are in `dst`, the stream ends or a read fails. A result with error 0
// and fewer than `size` bytes means the stream ended first.
Transfer readFull(int fd, char* dst, std::size_t size) noexcept;

// Writes all of `bytes`, however the kernel splits them: 0 once everything is written, else the
// errno of the write that failed. A write that accepts nothing counts as the failure EIO rather
// than being retried without end.
int writeAll(int fd, std::string_view bytes) noexcept;

// writeAll for a socket, through send() with MSG_NOSIGNAL: a peer that went away is reported as
// EPIPE instead of killing the process with SIGPIPE.
int sendAll(int fd, std::string_view bytes) noexcept;

// The error names readWholeFile raises, so that each caller keeps the names its users see.
struct FileErrors {
    Error not_found;     // ENOENT, ENOTDIR
    Error access_denied; // EACCES, EPERM, EROFS
    Error is_dir;        // the path names a directory (EISDIR)
    Error no_resources;  // EMFILE, ENFILE, ENOMEM
    Error other;         // any other failure of open, fstat or read
    Error too_long;      // the file holds more than the caller's maximum
};

// The names for a file the user named: FileNotFound, AccessDenied, IsDir, ReadFailed for
// everything else, StreamTooLong past the maximum.
inline constexpr FileErrors kFileErrors{Error::FileNotFound, Error::AccessDenied,
                                        Error::IsDir,        Error::ReadFailed,
                                        Error::ReadFailed,   Error::StreamTooLong};

// The error `errors` names for the errno value `err`.
Error fileError(int err, const FileErrors& errors) noexcept;

// A file opened for reading and what fstat said of it.
struct OpenedFile {
    UniqueFd fd;
    struct stat info {};
};

// What `openForReading` accepts. `any`: whatever the path names but a directory (a pipe, a
// device). `regular_only`: for paths that come from outside (a request body, an import line),
// opened without blocking and refused unless a regular file, so that a FIFO cannot hold the
// caller until some writer appears and a device is never read as an endless stream.
enum class InputKind { any, regular_only };

// Raises BadRequest ("<path> is not a regular file") when `info` describes neither a regular file
// nor a directory: a FIFO, a device or a socket. The rule for every path whose content the system
// reads or stores: opening a FIFO waits for a writer that may never come, a device reads as an
// endless stream or swallows what is written. A directory is left to each caller's own name.
void refuseSpecialFile(const std::string& path, const struct stat& info);

// Opens `path` read-only. Raises InvalidArguments for a path holding a NUL byte (the system call
// would read a shorter path, naming another file), `errors.is_dir` for a directory, BadRequest
// for anything but a regular file under `regular_only` (refuseSpecialFile), and the name `errors`
// gives an open or fstat failure; the path is the detail.
OpenedFile openForReading(const std::string& path, InputKind kind,
                          const FileErrors& errors = kFileErrors);

// The whole content of the file at `path`, opened by `openForReading` with `kind` (under `any`
// a pipe or a device as well as a regular file). Raises the name `errors` gives the failure, with
// the path as detail; a directory is refused before anything is read, and a file longer than
// `max_bytes` is refused as soon as the bytes read exceed it (a file of exactly `max_bytes` is
// read). The text grows through growth_watch.hpp, by a regular file's size before any of it is
// read.
std::string readWholeFile(const std::string& path, const FileErrors& errors = kFileErrors,
                          std::size_t max_bytes = SIZE_MAX, InputKind kind = InputKind::any);

// The folder part of `path`: everything before its last "/", "/" for a name right below the root
// and "." for a name without a "/".
std::string folderOf(std::string_view path);

// The folder `path` names, as the kernel resolves it: links followed, "." and ".." taken as the
// file system has them (so "missing/.." names nothing, where folding the text would give "."),
// with the permissions that bind the walk (a ".." out of a folder that cannot be searched is
// refused), and the result a folder. Returns its absolute real path. Raises the name `errors`
// gives the failure (`not_found` for a missing folder or one that is no folder, `access_denied`
// for one that cannot be searched), with `shown` (`path` itself when empty) and the system's
// words as detail.
std::string resolveFolder(const std::string& path, const FileErrors& errors = kFileErrors,
                          std::string_view shown = {});

// For a folder about to be made with its missing parents: the kernel resolves each ".." against
// the folder before it, so the part of `dir` up to its last ".." must exist as it is, and only the
// folders after it may be made (making "missing" for "missing/../new" would give the path a
// meaning it does not have, and leave the folder behind). Resolves that part by resolveFolder,
// raising as it does, and returns its length: 0 when `dir` holds no ".." component.
std::size_t resolveUpToLastDotDot(const std::string& dir, const FileErrors& errors = kFileErrors);

// How `listRegularFiles` walks a folder and tells what each entry is.
enum class Listing {
    // The folder's own entries only, told by the type the listing itself reports: symbolic
    // links, folders, other kinds and entries whose type the file system does not report are
    // left out, and nothing but the listing is read.
    this_folder,
    // The folder and every folder below it, each entry told by lstat (so a file system that
    // reports no types in its listings loses nothing). A symbolic link is left out whatever it
    // points to, so no walk follows a link or meets a folder twice through one.
    recursive,
};

// Appends the path of every regular file in the folder `dir` ("<dir>/<name>", no second "/"
// where `dir` ends with one), in the order the listings give the entries (no sorting; under
// `recursive` a subfolder's files stand where the subfolder does). "." and ".." are never
// listed. Raises the name kFileErrors gives a failed opendir or readdir (FileNotFound for a
// missing folder or one that is no folder), with that folder as detail, and under `recursive` a
// failed lstat, with the entry's path; the paths appended before a failure stay.
void listRegularFiles(const std::string& dir, std::vector<std::string>& paths,
                      Listing listing = Listing::this_folder);

// Whether the errno value says the file system has no room left for the bytes: no free block or
// inode (ENOSPC), or the user's quota is spent (EDQUOT).
bool noSpaceLeft(int err) noexcept;

// Replaces the file at `path` with `bytes` as one step: they go to a new temporary file beside
// it, which is flushed to disk and then put in place (the folder flushed after), so a reader (or a
// crash) sees the old file or the whole new one, never a part. A new file gets mode 0666 less the
// umask; an existing one keeps its mode. A symbolic link is followed and the file it ends at is
// the one replaced (created when missing); the link stays. A path that names a device, a FIFO or
// a socket is opened and written in place instead (/dev/null, a named pipe), since renaming over
// it would put a regular file where the node was. A path that names one of this process's open
// descriptors (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/<own pid>/fd/N,
// directly or through links) is written through a copy of that descriptor, at its offset and in
// its mode, as a shell redirection to it would be: nothing is truncated or renamed, whatever it
// has open (FileNotFound when nothing is, WriteFailed when it is not open for writing). On any
// failure the temporary file is removed and a regular file is left as it was; raises
// InvalidArguments for a path holding a NUL byte, FileNotFound for an empty path (before anything
// is made) and when the directory does not exist, AccessDenied, IsDir when `path` is a directory,
// NoSpaceLeft when the file system has no room (noSpaceLeft) for the file, its bytes or its
// name, WriteFailed for anything else.
void writeFileAtomically(const std::string& path, std::string_view bytes);

// The database file a program works on, and the journals SQLite keeps beside it ("-wal",
// "-shm", "-journal"), are never an output: an output path that leads to one of them (by name,
// through links or as another hard link to the same file) would destroy what the program has
// stored, or committed data SQLite has not yet copied back. keepFromOutputs records `path` and
// its journals in place of what an earlier call recorded (a program works on one database at a
// time); refuseKeptOutput raises InvalidArguments when `path` leads to a recorded file. Every
// AtomicFileWriter checks its path so, before it makes anything.
void keepFromOutputs(const std::string& path);
void refuseKeptOutput(const std::string& path);

// The same replacement written a piece at a time: the constructor creates the temporary file,
// `write` appends to it, `finishWriting` flushes it to disk and `commit` puts it in place of the
// file the links end at. Destroyed without a commit (or after a failure) it removes the temporary
// file and leaves a regular file as it was. A device, FIFO, socket or descriptor of this process
// is written in place as the bytes come.
//
// The temporary file has no name while it is written (open(2) with O_TMPFILE in the target's
// folder), so a process killed before the commit, even by SIGKILL, leaves nothing behind: the
// kernel frees the file with its last descriptor. The commit links it to the target's name when
// there is no file there, else to a temporary name beside the target that is then renamed over
// it; only a kill between that link and the rename can leave a temporary name behind.
//
// A file system without unnamed files, or a process without /proc (the commit links the file
// through /proc/self/fd), gets a named temporary file instead, made when the writer is. Either
// temporary name sits beside the target and is named after it: the target's name followed by
// ".tmp-" and six random characters, the name cut short (never inside a UTF-8 sequence) where the
// whole would be longer than the folder takes, so that every name the system accepts as a target
// can be written. A target whose name is itself too long is refused by the constructor
// (WriteFailed), before anything is made. While a named temporary file exists it is listed for
// `removePendingTemporaryFiles`.
// Raises the errors of writeFileAtomically.
class AtomicFileWriter {
  public:
    explicit AtomicFileWriter(std::string path);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void write(std::string_view bytes);
    // Flushes the temporary file to disk (a named one is closed too; a file written in place is
    // closed), so that everything that can fail on the bytes has failed by now and `commit` has
    // only the naming left. No `write` after it. Called by `commit` when the caller has not.
    void finishWriting();
    // Once only. A failure to flush the folder after the new file took the target's name is
    // raised too, though the new file is then in place.
    void commit();

  private:
    void openOwnDescriptor(int fd);
    bool openUnnamed(const std::string& folder);
    void openNamed(std::string temp);
    void linkIntoPlace();
    void discard() noexcept;

    std::string path_;
    // Where the temporary file goes: `path_` with its symbolic links followed.
    std::string target_;
    // The named temporary file; empty once committed or discarded, for an unnamed one and for a
    // file written in place.
    std::string temp_;
    UniqueFd fd_;
    // The named temporary file's slot in the list `removePendingTemporaryFiles` reads; -1 when
    // none.
    int pending_slot_ = -1;
    bool unnamed_ = false;
    bool in_place_ = false;
    bool written_ = false;
    bool committed_ = false;
};

// Removes every named temporary file an AtomicFileWriter of this process has made and not yet
// renamed or removed, with nothing but unlink(2): for the handler of a signal that ends the
// process, where no destructor runs. The writers' records stay taken, so it is called once, on
// the way out.
void removePendingTemporaryFiles() noexcept;

namespace test_hooks {
// Makes the AtomicFileWriters made from now on take a named temporary file, as they do where the
// file system has no unnamed ones, so that tests reach that road on any file system. Returns the
// previous setting.
bool useNamedTemporaryFiles(bool named) noexcept;
} // namespace test_hooks

} // namespace fd_io
