// What a library has to tell whoever called it besides its result or its error: a warning (a row
// left out of a load, a stored text that is not JSON, a rollback that failed), an error line that
// explains the failure about to be raised, or one of the plain lines the system defines ("sqlite
// exec failed: ...", "[loomcore] schema column added: ...", the tagged LLM failure line).
//
// Libraries never write to standard error themselves: they hand each line to the sink the entry
// point installed, and the entry point decides where it goes (the tool and the backend write it
// through their logger). With no sink installed the lines are dropped, so a program that embeds
// the libraries hears nothing it did not ask for.
//
// Thread-safe: the sink is read atomically on every line, and a sink must take lines from any
// thread at once.
#pragma once

#include <string_view>

namespace diagnostics {

class Sink {
  public:
    virtual ~Sink() = default;
    // `message` has no level word and no line end; the sink adds what its log needs. `scope` is
    // the caller's name for its own log, passed down to the library that warns (empty: none).
    virtual void warning(std::string_view message, std::string_view scope) = 0;
    virtual void error(std::string_view message) = 0;
    // `text` is written as it is: the caller supplies the line end.
    virtual void plainLine(std::string_view text) = 0;
};

void warning(std::string_view message, std::string_view scope = {});
void error(std::string_view message);
void plainLine(std::string_view text);

// Installs `sink` for the whole process while the scope lives and puts back the one before. The
// sink must outlive every thread that may report while it is installed.
class SinkScope {
  public:
    explicit SinkScope(Sink& sink);
    ~SinkScope();
    SinkScope(const SinkScope&) = delete;
    SinkScope& operator=(const SinkScope&) = delete;

  private:
    Sink* previous_;
};

} // namespace diagnostics
