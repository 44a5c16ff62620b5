#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace test_support {

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("quellfin-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    if (file_ == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    saved_fd_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
}

std::string StderrCapture::take() {
    if (taken_) {
        return {};
    }
    std::fflush(stderr);
    ::dup2(saved_fd_, 2);
    ::close(saved_fd_);
    taken_ = true;
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) {
        out.append(buf, n);
    }
    std::fclose(file_);
    file_ = nullptr;
    return out;
}

StderrCapture::~StderrCapture() {
    take();
}

std::int64_t scalar(const facet_sqlite::Database& db, const std::string& sql) {
    facet_sqlite::Statement stmt(db, sql);
    EXPECT_TRUE(stmt.step()) << sql;
    return stmt.columnInt64(0);
}

Error errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Failure& f) {
        return f.code();
    }
    ADD_FAILURE() << "no failure raised";
    return Error::OutOfMemory;
}

facet_sqlite::Database schemaDb() {
    facet_sqlite::Database db = facet_sqlite::Database::openInMemory();
    db.applyStandaloneSchema();
    return db;
}

} // namespace test_support
