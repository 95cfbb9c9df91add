# Installs the runtime as a CMake package: find_package(tarvik) then link
# tarvik::runtime (tarvik::json for <tarvik/json.h>, with
# find_package(tarvik COMPONENTS json); tarvik::testing for unit tests of a
# contract, with find_package(tarvik COMPONENTS testing) when they include
# <tarvik/testing/invariants.h>, which needs RapidCheck). The package also
# defines tarvik_check_imports (TarvikImports.cmake), which lists what a
# contract's own code calls that can differ from node to node.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_tarvik_targets tarvik_runtime tarvik_json tarvik_testing)
set_target_properties(tarvik_runtime PROPERTIES EXPORT_NAME runtime)
set_target_properties(tarvik_json PROPERTIES EXPORT_NAME json)
set_target_properties(tarvik_testing PROPERTIES EXPORT_NAME testing)

install(TARGETS ${_tarvik_targets} EXPORT tarvikTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The headers a contract author includes, and only those: include/tarvik/,
# the one folder of the tree that holds public headers. Everything else (the
# runner, the native driver, the transport, the generated message code, the
# text helpers, the test kit's internals) stays out of the package. A public
# header includes the standard library and other public headers only, but
# for <tarvik/json.h> and its JSON library; the example build against the
# installed package checks that (cmake/TestExample.cmake).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tarvik
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

install(EXPORT tarvikTargets NAMESPACE tarvik:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarvikConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarvikConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/TarvikLinkDeps.cmake
              ${PROJECT_SOURCE_DIR}/cmake/TarvikQuietCares.cmake
              ${PROJECT_SOURCE_DIR}/cmake/TarvikImports.cmake
              ${PROJECT_SOURCE_DIR}/cmake/TarvikImportScan.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)

# ---- Programs: the local node, the two contract programs, the launcher ----
# An author runs devnode (and tries contracts against the two shipped ones)
# from the install prefix, never out of the runtime's build tree; an
# operator confines a contract program with tarvik-confine.
install(TARGETS devnode points-contract certificate-contract tarvik-confine
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---- pkg-config: tarvik.pc, tarvik-json.pc and tarvik-testing.pc, for builds without CMake ----
# The prefix is found from the .pc file's own place, so the files stay true
# when the tree is moved (a package unpacked under a scratch root).
file(RELATIVE_PATH _tarvik_pc_to_prefix "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" _tarvik_pc_to_prefix "${_tarvik_pc_to_prefix}")
foreach(_pc tarvik tarvik-json tarvik-testing)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${_pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${_pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${_pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
