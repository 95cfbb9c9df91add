# Checks the installed package (PREFIX, installed by TestInstall.cmake),
# then builds and tests the example contracts (examples/registry,
# examples/voting) against it as an outside project would, and runs each
# example's devnode script.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, PREFIX, DEVNODE.
include(${CMAKE_CURRENT_LIST_DIR}/OutsideProjectTest.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
# The installed headers are closed and keep to themselves: each includes
# other installed headers by their whole name (tarvik/...), which are
# installed too, and the standard library; the headers of other libraries
# are <tarvik/json.h>'s nlohmann/json.hpp and the test-only
# <tarvik/testing/invariants.h>'s rapidcheck.h, so no other reaches a contract.
set(_include ${PREFIX}/include)
file(GLOB_RECURSE _headers RELATIVE ${_include} ${_include}/*)
if(NOT _headers)
  message(FATAL_ERROR "no headers installed under ${_include}")
endif()
foreach(_header ${_headers})
  if(NOT _header MATCHES "^tarvik/")
    message(FATAL_ERROR "installed ${_header} lies outside ${_include}/tarvik")
  endif()
  file(STRINGS ${_include}/${_header} _lines REGEX "^[ \t]*#[ \t]*include")
  foreach(_line ${_lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" _included "${_line}")
    if(_included MATCHES "^tarvik/")
      if(NOT EXISTS ${_include}/${_included})
        message(FATAL_ERROR "installed ${_header} includes ${_included}, which is not installed")
      endif()
    elseif(_line MATCHES "\"")
      message(FATAL_ERROR "installed ${_header} includes \"${_included}\": not by its whole name")
    elseif(_included MATCHES "[/.]"
           AND NOT (_header STREQUAL "tarvik/json.h" AND _included STREQUAL "nlohmann/json.hpp")
           AND NOT (_header STREQUAL "tarvik/testing/invariants.h"
                    AND _included STREQUAL "rapidcheck.h"))
      message(FATAL_ERROR "installed ${_header} includes <${_included}>, a header of another"
                          " library that every contract including it would need")
    endif()
  endforeach()
endforeach()
# The package names no path of the build or source tree.
file(GLOB _package_files ${PREFIX}/lib*/cmake/tarvik/*.cmake)
foreach(_file ${_package_files})
  file(READ ${_file} _text)
  foreach(_tree ${BUILD_DIR} ${SOURCE_DIR})
    string(FIND "${_text}" "${_tree}" _at)
    if(NOT _at EQUAL -1)
      message(FATAL_ERROR "installed ${_file} names ${_tree}")
    endif()
  endforeach()
endforeach()
foreach(_example registry voting)
  build_and_test(${SOURCE_DIR}/examples/${_example} ${WORK_DIR}/${_example} ${PREFIX})
  if(DEVNODE)
    run(${DEVNODE} --contract ${_example}=${WORK_DIR}/${_example}/${_example}-contract
        --script ${SOURCE_DIR}/examples/${_example}/demo.devnode)
  endif()
endforeach()
