# Installs the runtime once into a scratch prefix that the outside-project
# tests (TestExample.cmake, TestGuide.cmake, TestTemplate.cmake,
# TestImportCheck.cmake) share: they only read it, and one install in place
# of one each is one less copy of the package per test.
# Inputs: BUILD_DIR, PREFIX.
include(${CMAKE_CURRENT_LIST_DIR}/OutsideProjectTest.cmake)
file(REMOVE_RECURSE ${PREFIX})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
