# Every dependency comes from Debian 12's packages (scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/TarvikQuietCares.cmake)
find_package(gRPC CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)

# gRPC, protobuf, GMP and utf8proc: static archives or shared libraries
# (cmake/TarvikLinkDeps.cmake). The sanitizer builds link the shared ones:
# their suppression files name the system's libraries by file, and
# ThreadSanitizer skips uninstrumented code only in modules of their own.
include(${CMAKE_CURRENT_LIST_DIR}/TarvikLinkDeps.cmake)
if(TARVIK_STATIC_DEPS AND NOT TARVIK_SANITIZE STREQUAL "")
  message(STATUS "TARVIK_STATIC_DEPS is off in a sanitizer build")
  set(TARVIK_STATIC_DEPS OFF)
endif()
tarvik_link_deps(${TARVIK_STATIC_DEPS})
set(TARVIK_STATIC_DEPS ${TARVIK_STATIC_DEPS_IN_USE})
find_package(SQLite3 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
# RapidCheck (a static archive with a CMake package, no .pc file) draws and
# shrinks the call sequences of the test kit's invariant tests.
find_package(rapidcheck CONFIG REQUIRED)
if(TARVIK_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TARVIK_BENCH)
  find_package(benchmark REQUIRED)
endif()
