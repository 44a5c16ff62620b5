// quellfin-backend: the HTTP service. Everything happens in http_server::main.
#include "backend/http_server.hpp"

int main(int argc, char** argv) {
    return http_server::main(argc, argv);
}
