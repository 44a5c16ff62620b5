// The growth of the buffers documents are written into, and the watch that may refuse it. The
// JSON and TOON writers grow their text through here, so a program that bounds the memory its
// documents hold (the backend, for the replies that wait for their clients) installs a watch on
// the thread that builds one and is asked before each growth, while the memory is not yet taken,
// rather than told the size of a document once it is whole.
//
// A watch belongs to its thread: installing one affects only the buffers grown on that thread.
// Without one, a buffer grows exactly as std::string grows it by itself.
#pragma once

#include <cstddef>
#include <string>

namespace growth_watch {

// Told of every growth on its thread before the memory is taken.
class Watch {
  public:
    // `from` and `to` are the buffer's capacity before and after. Raising refuses the growth:
    // the buffer is then left as it was.
    virtual void beforeGrowth(std::size_t from, std::size_t to) = 0;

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

// Grows `out` to a capacity of exactly `capacity` after asking the watch; nothing when it holds
// that much already. For a size known before it is written, so that the buffer holds it and not
// the double that growing by doubling may leave.
void growTo(std::string& out, std::size_t capacity);

// Grows `out`, by doubling, after asking the watch. Call through `reserveFor`.
void growFor(std::string& out, std::size_t more);

// Makes room for `more` bytes after what `out` holds, so that appending them takes no memory the
// watch was not asked for.
inline void reserveFor(std::string& out, std::size_t more) {
    if (more > out.capacity() - out.size()) {
        growFor(out, more);
    }
}

} // namespace growth_watch
