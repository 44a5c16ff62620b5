# The framework-free part of tests/support (files, temporary directories, child processes, the
# backend runner and its HTTP client), shared by the tests and the benchmarks. Included from both
# tests/CMakeLists.txt and bench/CMakeLists.txt; whichever comes first defines the target.
include_guard(GLOBAL)

add_library(quellfin_test_process STATIC
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_runner.cpp)
target_include_directories(quellfin_test_process PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_options(quellfin_test_process PRIVATE ${QUELLFIN_WARNINGS})

# The fake language-model provider (loopback HTTP server, optional TLS) for the LLM client tests
# and benchmarks.
find_package(OpenSSL REQUIRED)
add_library(quellfin_fake_llm STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_llm_provider.cpp)
target_include_directories(quellfin_fake_llm PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
# It links only the base library (ASCII case, the JSON writer for its replies).
target_compile_options(quellfin_fake_llm PRIVATE ${QUELLFIN_WARNINGS})
target_link_libraries(quellfin_fake_llm PUBLIC OpenSSL::SSL Threads::Threads PRIVATE quellfin_base)
