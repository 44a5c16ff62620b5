// The process's peak resident memory, for benchmarks that report it beside their times.
#pragma once

#include <fstream>
#include <string>

namespace bench_memory {

// Starts a new peak: the kernel forgets the high-water mark so far.
inline void resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// The high-water mark of resident memory since the last reset, in MiB.
inline double peakMemoryMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0.0;
}

} // namespace bench_memory
