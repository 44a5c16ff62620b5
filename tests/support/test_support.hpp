// Helpers shared by the test executables: temporary directories and environment overrides.
#pragma once

#include "base/errors.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace test_support {

// A fresh directory under the system temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable for the object's lifetime.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Captures what the process writes to its standard error (file descriptor 2) between
// construction and `take()`.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string take();

  private:
    int saved_fd_ = -1;
    std::FILE* file_ = nullptr;
    bool taken_ = false;
};

// Column 0 of the first row of `sql` as an integer; a query without a row fails the test.
std::int64_t scalar(const facet_sqlite::Database& db, const std::string& sql);

// The code of the Failure that `fn` raises; a call that raises nothing fails the test.
Error errorOf(const std::function<void()>& fn);

// A private in-memory database with the whole schema installed.
facet_sqlite::Database schemaDb();

} // namespace test_support
