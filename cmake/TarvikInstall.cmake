# Installs the runtime as a CMake package: find_package(tarvik) then link
# tarvik::runtime (and tarvik::testing for unit tests of a contract).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_tarvik_targets tarvik_runtime)
if(TARGET tarvik_testing)
  list(APPEND _tarvik_targets tarvik_testing)
endif()
set_target_properties(tarvik_runtime PROPERTIES EXPORT_NAME runtime)
if(TARGET tarvik_testing)
  set_target_properties(tarvik_testing PROPERTIES EXPORT_NAME testing)
endif()

install(TARGETS ${_tarvik_targets} EXPORT tarvikTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The headers a contract author includes, and only those: everything else
# (the runner, the native driver, the generated message code, the test kit's
# internals) stays out of the package. Each listed header includes only
# listed headers; the example build against the installed package checks
# that (cmake/TestExample.cmake).
set(_tarvik_public_headers
  code/base64.h
  code/bigint.h
  code/context.h
  code/contract.h
  code/driver.h
  code/err.h
  code/escape.h
  code/iterator.h
  code/json.h
  code/ledger.h
  code/response.h
  code/result.h
  driver/serve.h)
if(TARGET tarvik_testing)
  list(APPEND _tarvik_public_headers testing/memory_context.h testing/memory_state.h)
endif()
foreach(_header ${_tarvik_public_headers})
  get_filename_component(_dir ${_header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${_header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvik/${_dir})
endforeach()

install(EXPORT tarvikTargets NAMESPACE tarvik:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarvikConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarvikConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/TarvikLinkDeps.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)

# ---- Programs: the local node and the two contract programs ----
# An author runs devnode (and tries contracts against the two shipped ones)
# from the install prefix, never out of the runtime's build tree.
install(TARGETS devnode points-contract certificate-contract
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---- pkg-config: tarvik.pc and tarvik-testing.pc, for builds without CMake ----
# The prefix is found from the .pc file's own place, so the files stay true
# when the tree is moved (a package unpacked under a scratch root).
file(RELATIVE_PATH _tarvik_pc_to_prefix "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" _tarvik_pc_to_prefix "${_tarvik_pc_to_prefix}")
foreach(_pc tarvik tarvik-testing)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${_pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${_pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${_pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
