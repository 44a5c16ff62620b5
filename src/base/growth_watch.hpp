// The growth of the buffers documents are written into, and of what a document is gathered in
// before it is written, and the watch that may refuse it. The JSON and TOON writers grow their
// text through here, so a program that bounds the memory its documents hold (the backend, for
// the replies that wait for their clients) installs a watch on the thread that builds one and is
// asked before each growth, while the memory is not yet taken, rather than told the size of a
// document once it is whole. A document built from records and a value tree counts those too,
// within a `Gathering`: the rows it reads, the texts it copies and the lists of its tree.
//
// A watch belongs to its thread: installing one affects only the buffers grown on that thread.
// Without one, a buffer grows exactly as std::string grows it by itself.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace growth_watch {

// Told of every growth on its thread before the memory is taken.
class Watch {
  public:
    // `from` and `to` are the buffer's capacity before and after. Raising refuses the growth:
    // the buffer is then left as it was.
    virtual void beforeGrowth(std::size_t from, std::size_t to) = 0;
    // The most one buffer may hold: a buffer growing by doubling stops there, and only a buffer
    // that needs more asks for more (which the watch then refuses).
    virtual std::size_t largestBuffer() const noexcept {
        return std::numeric_limits<std::size_t>::max();
    }
    // What the gathering in progress holds grows from `from` to `to` bytes. Raising refuses the
    // growth, which then does not take place.
    virtual void beforeGathering(std::size_t from, std::size_t to) {
        static_cast<void>(from);
        static_cast<void>(to);
    }
    // What the gathering in progress holds has shrunk from `from` to `to` bytes: the rest of its
    // memory is gone (all of it, `to` 0, when the gathering ends).
    virtual void afterGathering(std::size_t from, std::size_t to) noexcept {
        static_cast<void>(from);
        static_cast<void>(to);
    }

  protected:
    ~Watch() = default;
};

// Installs a watch (or none, hiding the one outside) on this thread for the scope's lifetime.
// Scopes nest; the innermost one's watch is asked.
class Scope {
  public:
    explicit Scope(Watch* watch) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    Watch* outer_;
};

// The most one buffer may hold under this thread's watch (no bound without one).
std::size_t largestBuffer() noexcept;

// Grows `out` to a capacity of exactly `capacity` after asking the watch; nothing when it holds
// that much already. For a size known before it is written, so that the buffer holds it and not
// the double that growing by doubling may leave.
void growTo(std::string& out, std::size_t capacity);

// Grows `out`, by doubling up to the watch's largest buffer, after asking the watch. Call through
// `reserveFor`.
void growFor(std::string& out, std::size_t more);

// Makes room for `more` bytes after what `out` holds, so that appending them takes no memory the
// watch was not asked for.
inline void reserveFor(std::string& out, std::size_t more) {
    if (more > out.capacity() - out.size()) {
        growFor(out, more);
    }
}

// What one document is gathered in before it is written, on this thread, for the scope's
// lifetime: the records read for it and the value tree built from them, counted as they grow by
// the thread's watch as one buffer, from before each piece's memory is taken until the scope ends
// (when the records and the tree must be gone). A document built from what it gathers opens one
// around everything it reads and builds; a gathering opened inside another joins it (counting
// rows as it says for as long as it lasts), and one opened without a watch counts nothing.
class Gathering {
  public:
    // Which rows the database layer counts (facet_sqlite::Statement::step): every row read, for
    // a document that keeps what it reads; or none, for one that reads far more rows than it
    // keeps (a walk, a ranking, a search), which counts the copies it keeps where it makes them.
    enum class Rows { read, kept };

    explicit Gathering(Rows rows = Rows::read) noexcept;
    ~Gathering();
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;

  private:
    friend class Transient;
    friend void gather(std::size_t bytes);
    friend bool gatheringRows() noexcept;
    // The watch the gathering counts under.
    Watch* watch_ = nullptr;
    // The gathering it joined, whose rows it counts as it says until it ends; none when it is
    // the outermost.
    Gathering* joined_ = nullptr;
    Rows rows_ = Rows::read;
    // What the joined gathering counted before.
    Rows outer_rows_ = Rows::read;
    std::size_t bytes_ = 0;
};

// What the gathering open on this thread gathers while the scope lasts and gives up when it ends:
// copies a document makes, uses and drops before it is whole (the neighbours of one step of a
// search). Nothing without a gathering.
class Transient {
  public:
    Transient() noexcept;
    ~Transient();
    Transient(const Transient&) = delete;
    Transient& operator=(const Transient&) = delete;

  private:
    Gathering* gathering_;
    std::size_t mark_ = 0;
};

namespace detail {
extern thread_local constinit Gathering* current_gathering;
} // namespace detail

// Whether a gathering is open on this thread: the pieces of a document are counted only then.
inline bool gathering() noexcept {
    return detail::current_gathering != nullptr;
}

// Whether every row read on this thread is counted: a gathering of Rows::read is open.
inline bool gatheringRows() noexcept {
    return detail::current_gathering != nullptr &&
           detail::current_gathering->rows_ == Gathering::Rows::read;
}

// Asks the watch for `bytes` more of the gathering open on this thread, before they are taken;
// nothing without one, or while a scope inside it hides its watch.
void gather(std::size_t bytes);

// For the copy of a row that a document keeps, `bytes` in all: asked for as `gather` asks, but
// only in a gathering of Rows::kept (in one of Rows::read the row was counted when it was read).
inline void gatherKeptRow(std::size_t bytes) {
    if (detail::current_gathering != nullptr && !gatheringRows()) {
        gather(bytes);
    }
}

} // namespace growth_watch
