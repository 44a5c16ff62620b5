// quellfin-document: the command-line tool. The command table grows with the tool's modules;
// until a command exists the tool answers with its usage and status 1.
#include "logging.hpp"

int main(int argc, char** argv) {
    (void)argv;
    if (argc < 2) {
        logging::plainLine("Usage:\n  loomcore-standalone-tool <command> [options]\n");
        return 1;
    }
    logging::plainLine("Usage:\n  loomcore-standalone-tool <command> [options]\n");
    return 1;
}
