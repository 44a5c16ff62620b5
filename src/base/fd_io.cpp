#include "base/fd_io.hpp"

#include "base/growth_watch.hpp"
#include "base/nanoid.hpp"
#include "base/utf8_cut.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fd_io {
namespace {

template <typename WriteOnce> int writeLoop(std::string_view bytes, WriteOnce writeOnce) {
    while (!bytes.empty()) {
        const ssize_t n = retryOnInterrupt([&] { return writeOnce(bytes); });
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

struct FolderCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

struct FreeDeleter {
    void operator()(char* text) const noexcept { std::free(text); }
};

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        // Not retried on EINTR: Linux releases the descriptor even then, and a retry could close
        // a descriptor that another thread has opened under the same number in between.
        ::close(fd_);
    }
    fd_ = fd < 0 ? -1 : fd;
}

ssize_t readSome(int fd, char* dst, std::size_t size) noexcept {
    return retryOnInterrupt([&] { return ::read(fd, dst, size); });
}

Transfer readFull(int fd, char* dst, std::size_t size) noexcept {
    Transfer transfer;
    while (transfer.bytes < size) {
        const ssize_t n = readSome(fd, dst + transfer.bytes, size - transfer.bytes);
        if (n < 0) {
            transfer.error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        transfer.bytes += static_cast<std::size_t>(n);
    }
    return transfer;
}

int writeAll(int fd, std::string_view bytes) noexcept {
    return writeLoop(bytes,
                     [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

int sendAll(int fd, std::string_view bytes) noexcept {
    return writeLoop(bytes, [fd](std::string_view rest) {
        return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    });
}

Error fileError(int err, const FileErrors& errors) noexcept {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return errors.not_found;
    case EACCES:
    case EPERM:
    case EROFS:
        return errors.access_denied;
    case EISDIR:
        return errors.is_dir;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return errors.no_resources;
    default:
        return errors.other;
    }
}

void listRegularFiles(const std::string& dir, std::vector<std::string>& paths, Listing listing) {
    const std::unique_ptr<DIR, FolderCloser> folder(::opendir(dir.c_str()));
    if (!folder) {
        raise(fileError(errno, kFileErrors), dir);
    }
    const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
    for (;;) {
        // readdir tells the end from a failure only through errno.
        errno = 0;
        const dirent* entry = ::readdir(folder.get());
        if (entry == nullptr) {
            if (errno != 0) {
                raise(fileError(errno, kFileErrors), dir);
            }
            return;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (listing == Listing::this_folder) {
            if (entry->d_type == DT_REG) {
                paths.push_back(prefix + std::string(name));
            }
            continue;
        }
        std::string path = prefix + std::string(name);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            raise(fileError(errno, kFileErrors), path);
        }
        if (S_ISDIR(info.st_mode)) {
            listRegularFiles(path, paths, listing);
        } else if (S_ISREG(info.st_mode)) {
            paths.push_back(std::move(path));
        }
    }
}

std::string folderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string(".")
           : slash == 0                    ? std::string("/")
                                           : std::string(path.substr(0, slash));
}

std::string resolveFolder(const std::string& path, const FileErrors& errors,
                          std::string_view shown) {
    // stat walks the path as the kernel walks it for any other call. realpath alone would not do:
    // it takes a ".." as the folder above once the one before it exists, without searching it, so
    // "locked/.." would resolve where the kernel refuses. realpath then gives the name.
    struct stat info {};
    std::unique_ptr<char, FreeDeleter> real;
    int err = 0;
    if (::stat(path.c_str(), &info) != 0) {
        err = errno;
    } else if (!S_ISDIR(info.st_mode)) {
        err = ENOTDIR;
    } else {
        real.reset(::realpath(path.c_str(), nullptr));
        if (!real) {
            err = errno;
        }
    }
    if (err != 0) {
        raise(fileError(err, errors), std::string(shown.empty() ? std::string_view(path) : shown) +
                                          ": " + std::strerror(err));
    }
    return real.get();
}

std::size_t resolveUpToLastDotDot(const std::string& dir, const FileErrors& errors) {
    std::size_t end_of_last = 0;
    for (std::size_t start = 0; start <= dir.size();) {
        const std::size_t slash = std::min(dir.find('/', start), dir.size());
        if (std::string_view(dir).substr(start, slash - start) == "..") {
            end_of_last = slash;
        }
        start = slash + 1;
    }
    if (end_of_last > 0) {
        resolveFolder(dir.substr(0, end_of_last), errors);
    }
    return end_of_last;
}

OpenedFile openForReading(const std::string& path, InputKind kind, const FileErrors& errors) {
    if (path.find('\0') != std::string::npos) {
        raise(Error::InvalidArguments, "a file path holds a NUL byte");
    }
    const int flags = kind == InputKind::regular_only ? O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                                                      : O_RDONLY | O_CLOEXEC;
    OpenedFile opened;
    opened.fd.reset(retryOnInterrupt([&] { return ::open(path.c_str(), flags); }));
    if (!opened.fd.valid()) {
        raise(fileError(errno, errors), path);
    }
    // A directory opens for reading; refuse it by its type rather than by whatever its first
    // read happens to fail with.
    if (::fstat(opened.fd.get(), &opened.info) != 0) {
        raise(fileError(errno, errors), path);
    }
    if (S_ISDIR(opened.info.st_mode)) {
        raise(errors.is_dir, path);
    }
    if (kind == InputKind::regular_only) {
        refuseSpecialFile(path, opened.info);
    }
    return opened;
}

void refuseSpecialFile(const std::string& path, const struct stat& info) {
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        raise(Error::BadRequest, path + " is not a regular file");
    }
}

std::string readWholeFile(const std::string& path, const FileErrors& errors, std::size_t max_bytes,
                          InputKind kind) {
    const OpenedFile opened = openForReading(path, kind, errors);
    const UniqueFd& fd = opened.fd;
    const struct stat& st = opened.info;
    // A regular file already too long is refused without reading it: the limit exists so that
    // a huge input costs nothing, and reading it first would cost its whole size.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        raise(errors.too_long, path);
    }
    std::string text;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        // Only a hint: the file may still grow or shrink while it is read. Taken through the
        // thread's growth watch, as every later growth, before any of the file is read.
        growth_watch::growTo(text, static_cast<std::size_t>(st.st_size));
    }
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t n = readSome(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            raise(fileError(errno, errors), path);
        }
        if (n == 0) {
            return text;
        }
        if (static_cast<std::size_t>(n) > max_bytes - text.size()) {
            raise(errors.too_long, path);
        }
        growth_watch::reserveFor(text, static_cast<std::size_t>(n));
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

namespace {

constexpr FileErrors kWriteErrors{Error::FileNotFound, Error::AccessDenied, Error::IsDir,
                                  Error::WriteFailed,  Error::WriteFailed,  Error::WriteFailed};

// The name of a failure to make, write, flush or name an output file. A full disk has its own
// name, as a refused one has: the user can act on either, where WriteFailed says nothing.
Error outputWriteError(int err) noexcept {
    return noSpaceLeft(err) ? Error::NoSpaceLeft : fileError(err, kWriteErrors);
}

// Set by tests only (test_hooks::useNamedTemporaryFiles).
std::atomic<bool> named_temporaries_only{false};

// The descriptor of this process that `path` names as an entry of its descriptor folder in /proc
// ("/proc/self/fd/1", "/proc/<pid>/fd/1", "/proc/thread-self/fd/1", and "/dev/fd/1", whose
// folder is a link to it), if it names one. Only the folder's links are followed, since the entry
// itself is a link to whatever the descriptor has open (a file, a pipe, a terminal).
std::optional<int> ownDescriptorAt(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    // The kernel's own spelling of a descriptor: decimal digits without a leading zero.
    constexpr std::size_t kMaxDigits = 9;
    if (name.empty() || name.size() > kMaxDigits || (name.size() > 1 && name.front() == '0') ||
        name.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::unique_ptr<char, FreeDeleter> resolved(::realpath(folderOf(path).c_str(), nullptr));
    const std::unique_ptr<char, FreeDeleter> own(::realpath("/proc/self", nullptr));
    if (!resolved || !own) {
        return std::nullopt;
    }
    const std::string_view resolved_text = resolved.get();
    const std::string own_text = own.get();
    bool own_folder = resolved_text == own_text + "/fd";
    // A thread's own folder lists the same descriptors as the process's.
    if (const std::string tasks = own_text + "/task/";
        !own_folder && resolved_text.starts_with(tasks) && resolved_text.ends_with("/fd")) {
        const std::string_view tid =
            resolved_text.substr(tasks.size(), resolved_text.size() - tasks.size() - 3);
        own_folder = !tid.empty() && tid.find_first_not_of("0123456789") == std::string_view::npos;
    }
    if (!own_folder) {
        return std::nullopt;
    }
    int fd = 0;
    for (const char digit : name) {
        fd = fd * 10 + (digit - '0');
    }
    return fd;
}

// Where a chain of symbolic links starting at `path` ends: the path itself when it is no link,
// whether or not that last path exists; or, when a path on the way names one of this process's
// descriptors, that descriptor (/dev/stdout leads to /proc/self/fd/1, whose link names the file
// behind standard output rather than standard output itself). A relative link target is read from
// the link's own directory; the kernel resolves what the joined text leaves (a ".." after a linked
// directory included) as it would for the link.
struct LinkEnd {
    std::string path;
    std::optional<int> descriptor;
};

LinkEnd followLinks(const std::string& path) {
    constexpr int kMaxHops = 40; // the kernel's own limit (ELOOP)
    std::string current = path;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        if (const std::optional<int> fd = ownDescriptorAt(current)) {
            return {std::move(current), fd};
        }
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return {std::move(current), std::nullopt};
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) {
            raise(outputWriteError(errno), path);
        }
        if (static_cast<std::size_t>(n) >= target.size()) {
            raise(Error::WriteFailed, path + ": link target too long");
        }
        target.resize(static_cast<std::size_t>(n));
        if (target.starts_with('/')) {
            current = std::move(target);
        } else {
            const std::size_t slash = current.rfind('/');
            current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) +
                      target;
        }
    }
    raise(Error::WriteFailed, path + ": too many levels of symbolic links");
}

// The temporary files AtomicFileWriters have open right now, for a handler of a signal that ends
// the process (no destructor runs then) to remove. Read by that handler, so plain lock-free
// atomics and fixed buffers: a slot's state is 0 when free, 1 while its owner (or the handler)
// holds it, 2 while it names a file the handler may remove. More writers at once than slots leave
// the others unlisted.
struct PendingTemporary {
    std::atomic<int> state{0};
    std::array<char, PATH_MAX> path{};
};
std::array<PendingTemporary, 16> pending_temporaries{};
static_assert(std::atomic<int>::is_always_lock_free);

// The slot that now names `path`, or -1 when none is free or the path does not fit.
int registerPendingTemporary(const std::string& path) noexcept {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (std::size_t i = 0; i < pending_temporaries.size(); ++i) {
        PendingTemporary& slot = pending_temporaries[i];
        int free = 0;
        if (slot.state.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
            path.copy(slot.path.data(), path.size());
            slot.path[path.size()] = '\0';
            slot.state.store(2, std::memory_order_release);
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Frees `slot` (when it is one) and sets it to -1. A slot the handler has taken meanwhile stays
// taken: the process is ending.
void unregisterPendingTemporary(int& slot) noexcept {
    if (slot < 0) {
        return;
    }
    PendingTemporary& pending = pending_temporaries[static_cast<std::size_t>(slot)];
    int named = 2;
    if (pending.state.compare_exchange_strong(named, 1, std::memory_order_acquire)) {
        pending.state.store(0, std::memory_order_release);
    }
    slot = -1;
}

// Holds back every signal but those a fault raises in this thread, for a few system calls that
// must happen together or not at all as far as a signal handler can tell.
class SignalsHeld {
  public:
    SignalsHeld() noexcept {
        sigset_t all;
        sigfillset(&all);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
            sigdelset(&all, fault);
        }
        held_ = ::pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
    }
    ~SignalsHeld() {
        if (held_) {
            ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        }
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t previous_{};
    bool held_ = false;
};

// The name the temporary file for `target` is made from, its last six characters "XXXXXX" to be
// replaced by random ones: in the target's own folder (the link and the rename then stay within
// one file system and the rename replaces the entry in one step), the target's name
// followed by ".tmp-XXXXXX", that name cut short where both would not fit the folder's longest
// name (or the longest path), never inside a UTF-8 sequence. Raises WriteFailed ("file name too
// long", `shown` as the path) for a target whose own name or path is longer than the system
// takes: its temporary file would be made and written, and only the rename at the end would fail.
std::string temporaryNameBeside(const std::string& target, const std::string& shown) {
    constexpr std::string_view kSuffix = ".tmp-XXXXXX";
    const std::size_t slash = target.rfind('/');
    const std::size_t base_start = slash == std::string::npos ? 0 : slash + 1;
    long name_max = ::pathconf(folderOf(target).c_str(), _PC_NAME_MAX);
    if (name_max <= 0) {
        // The folder is missing (making the file will say so) or sets no limit of its own.
        name_max = NAME_MAX;
    }
    const std::size_t base_size = target.size() - base_start;
    if (base_size > static_cast<std::size_t>(name_max) || target.size() >= PATH_MAX) {
        raise(Error::WriteFailed, shown + ": file name too long");
    }
    std::size_t keep = base_size;
    const std::size_t name_room = static_cast<std::size_t>(name_max);
    keep = std::min(keep, name_room > kSuffix.size() ? name_room - kSuffix.size() : 0);
    const std::size_t path_room = PATH_MAX - 1 - base_start;
    keep = std::min(keep, path_room > kSuffix.size() ? path_room - kSuffix.size() : 0);
    keep = utf8_cut::startAtOrBefore(std::string_view(target).substr(base_start), keep);
    std::string temp = target.substr(0, base_start + keep);
    temp += kSuffix;
    return temp;
}

// `pattern` (from temporaryNameBeside) with its "XXXXXX" replaced by random letters and digits, as
// mkostemp replaces them.
std::string randomTemporaryName(const std::string& pattern) {
    constexpr std::size_t kRandom = 6;
    std::string name = pattern;
    name.replace(name.size() - kRandom, kRandom,
                 nanoid::generate("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
                                  kRandom));
    return name;
}

// The name through which linkat(2) reaches the file open at `fd`, whether or not it has a name of
// its own.
std::string descriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Flushes the folder `folder` to disk, so that the name a commit just gave a file is as durable as
// the file's bytes. A folder this user may write but not read cannot be opened to be flushed, and
// some file systems have nothing to flush for a folder (EINVAL): both are left as they are.
// Returns 0 or the errno of a failed flush.
int syncFolderOf(const std::string& folder) noexcept {
    const UniqueFd dir(retryOnInterrupt(
        [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir.valid()) {
        return 0;
    }
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) {
        return errno;
    }
    return 0;
}

} // namespace

bool noSpaceLeft(int err) noexcept {
    return err == ENOSPC || err == EDQUOT;
}

void removePendingTemporaryFiles() noexcept {
    for (PendingTemporary& slot : pending_temporaries) {
        int named = 2;
        if (slot.state.compare_exchange_strong(named, 1, std::memory_order_acquire)) {
            ::unlink(slot.path.data());
        }
    }
}

bool test_hooks::useNamedTemporaryFiles(bool named) noexcept {
    return named_temporaries_only.exchange(named);
}

namespace {

struct KeptFiles {
    std::mutex mutex;
    // The recorded paths with their folders' links resolved. Their files are looked up again at
    // each check rather than remembered by inode: a file deleted since would leave its inode
    // number to whatever file is made next.
    std::vector<std::string> names;
};

KeptFiles& keptFiles() {
    static KeptFiles kept;
    return kept;
}

// `path` with the links of its folder resolved, or as it is when the folder does not resolve.
std::string resolvedName(const std::string& path) {
    const std::unique_ptr<char, FreeDeleter> folder(::realpath(folderOf(path).c_str(), nullptr));
    if (!folder) {
        return path;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    std::string resolved(folder.get());
    if (resolved != "/") {
        resolved += '/';
    }
    resolved += name;
    return resolved;
}

// Whether the output, by its file (`identity`, when it exists) or its resolved name, is one of
// the kept files; a hard link or a bind mount names the same file under another name.
bool isKept(const struct stat* identity, const std::optional<std::string>& resolved_name) {
    KeptFiles& kept = keptFiles();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    for (const std::string& name : kept.names) {
        if (resolved_name && *resolved_name == name) {
            return true;
        }
        struct stat found {};
        if (identity != nullptr && ::stat(name.c_str(), &found) == 0 &&
            found.st_dev == identity->st_dev && found.st_ino == identity->st_ino) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void raiseKeptOutput(const std::string& path) {
    raise(Error::InvalidArguments,
          path + " is the database file or one of its journals, which no output replaces");
}

} // namespace

void keepFromOutputs(const std::string& path) {
    static constexpr std::array<std::string_view, 4> kJournals = {"", "-wal", "-shm", "-journal"};
    std::vector<std::string> names;
    for (const std::string_view journal : kJournals) {
        names.push_back(resolvedName(followLinks(path + std::string(journal)).path));
    }
    KeptFiles& kept = keptFiles();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    kept.names = std::move(names);
}

void refuseKeptOutput(const std::string& path) {
    const LinkEnd end = followLinks(path);
    struct stat identity {};
    const bool exists = end.descriptor ? ::fstat(*end.descriptor, &identity) == 0
                                       : ::stat(end.path.c_str(), &identity) == 0;
    // A descriptor of this process has no name to compare: only what it has open counts.
    const std::optional<std::string> name =
        end.descriptor ? std::nullopt : std::optional<std::string>(resolvedName(end.path));
    if (isKept(exists ? &identity : nullptr, name)) {
        raiseKeptOutput(path);
    }
}

AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {
    if (path_.find('\0') != std::string::npos) {
        raise(Error::InvalidArguments, "a file path holds a NUL byte");
    }
    // An empty name names no file, and open(2) fails it so (ENOENT). Left to the commit, it would
    // fail only once the caller's work was done.
    if (path_.empty()) {
        raise(outputWriteError(ENOENT), "an empty file path");
    }
    refuseKeptOutput(path_);
    LinkEnd end = followLinks(path_);
    if (end.descriptor) {
        openOwnDescriptor(*end.descriptor);
        return;
    }
    // stat follows links: what counts is the kind of file the path finally names.
    struct stat existing {};
    const bool exists = ::stat(path_.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        raise(Error::IsDir, path_);
    }
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device, FIFO or socket cannot be replaced by a rename (that would put a regular file
        // where the node was) and holds no old content a failure could spoil: it is opened and
        // written as it is, as a shell redirection would.
        fd_ = UniqueFd(retryOnInterrupt(
            [&] { return ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC); }));
        if (!fd_.valid()) {
            raise(outputWriteError(errno), path_);
        }
        in_place_ = true;
        return;
    }
    // Renaming over a link would replace the link; the file it points to is what gets replaced.
    target_ = std::move(end.path);
    // Made now even for an unnamed file, whose commit may need it: a name too long for the folder
    // is refused before the caller's work rather than after it.
    std::string temp = temporaryNameBeside(target_, path_);
    if (named_temporaries_only.load() || !openUnnamed(folderOf(target_))) {
        openNamed(std::move(temp));
    }
    mode_t mode = 0;
    if (exists) {
        mode = existing.st_mode & 07777;
    } else {
        // A temporary file is created 0600; a new output file gets what open(2) would have given
        // it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd_.get(), mode) != 0) {
        const int err = errno;
        discard();
        raise(outputWriteError(err), path_);
    }
}

bool AtomicFileWriter::openUnnamed(const std::string& folder) {
    UniqueFd fd(retryOnInterrupt(
        [&] { return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
    if (!fd.valid()) {
        // The file system has no unnamed files (EOPNOTSUPP), or the kernel does not know the flag
        // (EISDIR: it reads O_DIRECTORY, part of O_TMPFILE; EINVAL).
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            return false;
        }
        raise(outputWriteError(errno), path_);
    }
    // The commit can only name the file through /proc; without it the file could never be kept.
    struct stat st {};
    if (::stat(descriptorPath(fd.get()).c_str(), &st) != 0) {
        return false;
    }
    fd_ = std::move(fd);
    unnamed_ = true;
    return true;
}

void AtomicFileWriter::openNamed(std::string temp) {
    // The file and its entry in the list of pending temporaries come into being together, so
    // that no signal ending the process between the two leaves the file behind.
    const SignalsHeld held;
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) {
        raise(outputWriteError(errno), path_);
    }
    temp_ = std::move(temp);
    fd_ = std::move(fd);
    pending_slot_ = registerPendingTemporary(temp_);
}

void AtomicFileWriter::openOwnDescriptor(int fd) {
    // What was opened behind the descriptor (a file the shell redirected standard output to,
    // perhaps in append mode, after lines of its own) is written through a copy of it, at its
    // offset and in its mode, as a redirection to it would: renaming over the file it names would
    // drop what the shell wrote before and send what it writes after to a file no longer there.
    fd_ = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!fd_.valid()) {
        // Opening the descriptor's entry in /proc fails the same way when nothing is open there.
        raise(outputWriteError(errno == EBADF ? ENOENT : errno), path_);
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        raise(outputWriteError(errno), path_);
    }
    if (S_ISDIR(st.st_mode)) {
        raise(Error::IsDir, path_);
    }
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        raise(Error::WriteFailed, path_ + ": the descriptor is not open for writing");
    }
    in_place_ = true;
}

AtomicFileWriter::~AtomicFileWriter() {
    discard();
}

void AtomicFileWriter::discard() noexcept {
    if (!temp_.empty()) {
        fd_.reset();
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    // Only once the file is gone: a signal in between finds a name that names nothing.
    unregisterPendingTemporary(pending_slot_);
    // An unnamed file goes with its last descriptor.
    fd_.reset();
}

void AtomicFileWriter::write(std::string_view bytes) {
    if (!fd_.valid() || written_) {
        raise(Error::WriteFailed, path_);
    }
    if (const int err = writeAll(fd_.get(), bytes); err != 0) {
        raise(outputWriteError(err), path_);
    }
}

void AtomicFileWriter::finishWriting() {
    if (written_) {
        return;
    }
    if (!fd_.valid()) {
        raise(Error::WriteFailed, path_);
    }
    if (!in_place_ && ::fsync(fd_.get()) != 0) {
        raise(outputWriteError(errno), path_);
    }
    // An unnamed file stays open: the commit names it through its descriptor.
    if (!unnamed_ && ::close(fd_.release()) != 0) {
        raise(outputWriteError(errno), path_);
    }
    written_ = true;
}

void AtomicFileWriter::linkIntoPlace() {
    const std::string source = descriptorPath(fd_.get());
    const auto linkAs = [&](const std::string& name) {
        return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    // Closed only once the file has a name, and checked: the bytes of a file whose close failed
    // are not to be trusted, so the name goes again.
    const auto closeOrUnlink = [&](const std::string& name) {
        if (::close(fd_.release()) != 0) {
            const int err = errno;
            ::unlink(name.c_str());
            raise(outputWriteError(err), path_);
        }
    };
    // Where no file is yet, the link itself puts the whole file in place in one step.
    if (linkAs(target_)) {
        closeOrUnlink(target_);
        return;
    }
    if (errno != EEXIST) {
        raise(outputWriteError(errno), path_);
    }
    const std::string pattern = temporaryNameBeside(target_, path_);
    // A name another writer took meanwhile is drawn again; the bound only stops a folder that
    // answers EEXIST to everything.
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string temp = randomTemporaryName(pattern);
        // From the link to the rename no signal that ends the process is taken, so only SIGKILL
        // (or a crash) can leave the temporary name behind.
        const SignalsHeld held;
        if (!linkAs(temp)) {
            if (errno == EEXIST) {
                continue;
            }
            raise(outputWriteError(errno), path_);
        }
        closeOrUnlink(temp);
        if (::rename(temp.c_str(), target_.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            raise(outputWriteError(err), path_);
        }
        return;
    }
    raise(Error::WriteFailed, path_ + ": no free temporary name beside it");
}

void AtomicFileWriter::commit() {
    if (committed_) {
        raise(Error::WriteFailed, path_);
    }
    finishWriting();
    if (!in_place_) {
        if (unnamed_) {
            linkIntoPlace();
        } else {
            if (::rename(temp_.c_str(), target_.c_str()) != 0) {
                raise(outputWriteError(errno), path_);
            }
            temp_.clear();
            // After the rename: a signal in between finds the temporary name gone already.
            unregisterPendingTemporary(pending_slot_);
        }
    }
    // The file is in place from here on, whatever the folder's flush says.
    committed_ = true;
    if (!in_place_) {
        if (const int err = syncFolderOf(folderOf(target_)); err != 0) {
            raise(outputWriteError(err), path_ + ": its folder could not be flushed to disk");
        }
    }
}

void writeFileAtomically(const std::string& path, std::string_view bytes) {
    AtomicFileWriter file(path);
    file.write(bytes);
    file.commit();
}

} // namespace fd_io
