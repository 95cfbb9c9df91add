# Checks that clang's thread-safety analysis refuses each fault of FAULTS:
# every line marked "refused: TEXT" must be reported at that line with TEXT.
# The file must compile without the analysis, so that nothing but a locking
# fault can make it fail. Usage:
#   cmake -DCLANGXX=clang++ -DSOURCE_DIR=<tree> -DFAULTS=<file.cc> -P ExpectThreadSafetyFaults.cmake
set(_flags -std=c++20 -fsyntax-only -I${SOURCE_DIR})

execute_process(COMMAND ${CLANGXX} ${_flags} ${FAULTS}
  RESULT_VARIABLE _plain_rc OUTPUT_VARIABLE _plain ERROR_VARIABLE _plain)
if(NOT _plain_rc EQUAL 0)
  message(FATAL_ERROR "${FAULTS} does not compile even without the analysis:\n${_plain}")
endif()

execute_process(COMMAND ${CLANGXX} ${_flags} -Wthread-safety -Werror ${FAULTS}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(_rc EQUAL 0)
  message(FATAL_ERROR "the analysis accepted every fault of ${FAULTS}")
endif()

file(STRINGS ${FAULTS} _lines)
get_filename_component(_name ${FAULTS} NAME)
set(_line 0)
set(_expected 0)
set(_missed "")
foreach(_text IN LISTS _lines)
  math(EXPR _line "${_line} + 1")
  if(_text MATCHES "// refused: (.*)$")
    math(EXPR _expected "${_expected} + 1")
    set(_want "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" _pattern "${_want}")
    if(NOT _out MATCHES "${_name}:${_line}:[0-9]+: error: ${_pattern}")
      string(APPEND _missed "\n  line ${_line}: ${_want}")
    endif()
  endif()
endforeach()
if(_expected EQUAL 0)
  message(FATAL_ERROR "${FAULTS} marks no line \"refused:\"")
endif()
if(NOT _missed STREQUAL "")
  message(FATAL_ERROR "faults not reported as expected:${_missed}\nclang said:\n${_out}")
endif()
message(STATUS "all ${_expected} faults refused")
