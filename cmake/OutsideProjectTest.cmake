# Shared by the ctest scripts that build outside projects against an
# installed package (TestGuide.cmake, TestTemplate.cmake, TestDebPackage.cmake).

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

# build_and_test(SOURCE BUILD PREFIX): configures, builds and runs the unit
# tests of an outside project found through CMAKE_PREFIX_PATH=PREFIX.
function(build_and_test source build prefix)
  run(${CMAKE_COMMAND} -S ${source} -B ${build} -G Ninja -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build ${build})
  run(${CMAKE_CTEST_COMMAND} --test-dir ${build} --output-on-failure)
endfunction()
