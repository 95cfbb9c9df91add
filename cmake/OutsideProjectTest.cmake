# Shared by the ctest scripts that build outside projects against an
# installed package (TestExample.cmake, TestGuide.cmake, TestTemplate.cmake,
# TestDebPackage.cmake).

# run(COMMAND... [IN DIR]): runs a command, fails the test when it fails.
function(run)
  cmake_parse_arguments(ARG "" "IN" "" ${ARGN})
  if(NOT ARG_IN)
    set(ARG_IN ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  execute_process(COMMAND ${ARG_UNPARSED_ARGUMENTS} WORKING_DIRECTORY ${ARG_IN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}) in ${ARG_IN}: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
endfunction()

# expect_under(WHAT PATH PREFIX): fails unless PATH lies inside PREFIX
# (both resolved, links and ".." included). WHAT names PATH in the message.
function(expect_under what path prefix)
  file(REAL_PATH "${path}" path_real)
  file(REAL_PATH "${prefix}" prefix_real)
  string(FIND "${path_real}/" "${prefix_real}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${what} is ${path_real}, not inside the install under test ${prefix_real}:"
                        " another tarvik package on this machine was used in its place")
  endif()
endfunction()

# expect_found_in(BUILD PREFIX): the tarvik package that the configured
# project in BUILD found is the one installed under PREFIX; a package
# installed elsewhere on the machine would hide a broken install.
function(expect_found_in build prefix)
  file(STRINGS ${build}/CMakeCache.txt found REGEX "^tarvik_DIR:")
  string(REGEX REPLACE "^tarvik_DIR:[A-Z]*=" "" found "${found}")
  if(NOT found OR found MATCHES "NOTFOUND$")
    message(FATAL_ERROR "the project in ${build} found no tarvik package")
  endif()
  expect_under("the tarvik package found by the project in ${build}" "${found}" "${prefix}")
endfunction()

# build_and_test(SOURCE BUILD PREFIX): configures, builds and runs the unit
# tests of an outside project found through CMAKE_PREFIX_PATH=PREFIX, after
# checking that it found the package there.
function(build_and_test source build prefix)
  run(${CMAKE_COMMAND} -S ${source} -B ${build} -G Ninja -DCMAKE_PREFIX_PATH=${prefix})
  expect_found_in(${build} ${prefix})
  run(${CMAKE_COMMAND} --build ${build})
  run(${CMAKE_CTEST_COMMAND} --test-dir ${build} --output-on-failure)
endfunction()
