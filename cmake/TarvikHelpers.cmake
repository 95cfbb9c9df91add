# Warnings: always shown for the project's own code; errors only where the
# project is developed (scripts/test.sh and CI turn TARVIK_WERROR on). Someone
# building the package with another compiler or flags must not be stopped by
# a warning that compiler invents.
option(TARVIK_WERROR "Treat compiler warnings in the project's own code as errors" OFF)
set(TARVIK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
# g++ 12 at -O3 (Release) reports overlapping copies inside std::string's own
# concatenation that cannot happen (GCC bug 105651, fixed in 13); the warning
# says nothing about this project's code there, so it is off for that
# compiler in that build type.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TARVIK_WARNINGS $<$<CONFIG:Release>:-Wno-restrict>)
endif()
if(TARVIK_WERROR)
  list(APPEND TARVIK_WARNINGS -Werror)
endif()

if(TARVIK_SANITIZE STREQUAL "asan-ubsan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARVIK_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARVIK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARVIK_SANITIZE must be empty, asan-ubsan or tsan")
endif()

# The fuzz build (fuzz/, scripts/fuzz.sh): clang's libFuzzer needs every
# library compiled with its coverage hooks; ASan and UBSan turn a fault into
# a finding. Warnings stay warnings there: the plain build judges them.
if(TARVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARVIK_FUZZ needs clang++ (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  list(REMOVE_ITEM TARVIK_WARNINGS -Werror)
endif()

function(tarvik_warnings target)
  target_compile_options(${target} PRIVATE ${TARVIK_WARNINGS})
endfunction()

# tarvik_test(NAME [OPTIMIZED] [COST SECONDS] SOURCES src... LIBS lib...):
# a GoogleTest binary whose tests ctest lists one by one. OPTIMIZED keeps
# the build type's optimisation for a test whose own code does the heavy
# work. COST is about how long its longest test runs: ctest starts the
# dearest tests first, and a fresh build has no timings of its own yet, so
# without it a minute-long test can start last and run alone at the end.
function(tarvik_test name)
  if(NOT TARVIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "OPTIMIZED" "COST" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  tarvik_warnings(${name})
  # A test's own code needs line tables (a failure's stack, a breakpoint by
  # line), not the description of every local and type, and mostly it only
  # drives the code under test: unoptimised and with -g1 its objects build
  # in about half the time, and the code under test, compiled in its own
  # libraries, keeps the build type's optimisation and full debug
  # information.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  if(NOT ARG_OPTIMIZED)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 COST ${ARG_COST})
endfunction()
