// The programs the benchmarks run as child processes: the one an environment variable names, by
// default the one of this build, beside its bench directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench_binary {

// `variable`'s value when it is set, else `name` in the directory above this program's own.
inline std::string binary(const char* variable, const char* name) {
    if (const char* bin = std::getenv(variable)) {
        return bin;
    }
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / name)
        .string();
}

// QUELLFIN_DOCUMENT_BIN, by default this build's quellfin-document.
inline std::string documentTool() {
    return binary("QUELLFIN_DOCUMENT_BIN", "quellfin-document");
}

// QUELLFIN_BACKEND_BIN, by default this build's quellfin-backend.
inline std::string backend() {
    return binary("QUELLFIN_BACKEND_BIN", "quellfin-backend");
}

} // namespace bench_binary
