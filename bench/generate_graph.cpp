// Writes graph_bench's generated graph into the file named by the one argument (replacing it),
// for measurements that run the programs themselves on it (bench/benchmark_db.sh).
#include "generated_graph.hpp"

#include "base/errors.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: generate_graph <database file>\n");
        return 2;
    }
    try {
        generated_graph::writeFile(argv[1]);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "error: %s\n", failure.what());
        return 1;
    }
    return 0;
}
