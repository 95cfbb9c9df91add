# Installs the runtime as a CMake package: find_package(tarvik) then link
# tarvik::runtime (and tarvik::testing for unit tests of a contract).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_tarvik_targets tarvik_runtime tarvik_proto)
if(TARGET tarvik_testing)
  list(APPEND _tarvik_targets tarvik_testing)
endif()
set_target_properties(tarvik_runtime PROPERTIES EXPORT_NAME runtime)
set_target_properties(tarvik_proto PROPERTIES EXPORT_NAME proto)
if(TARGET tarvik_testing)
  set_target_properties(tarvik_testing PROPERTIES EXPORT_NAME testing)
endif()

install(TARGETS ${_tarvik_targets} EXPORT tarvikTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(_dir code driver testing)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${_dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvik/${_dir}
          FILES_MATCHING PATTERN "*.h" PATTERN "internal" EXCLUDE PATTERN "native" EXCLUDE)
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
