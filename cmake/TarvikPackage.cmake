# ---- Debian package (cpack -G DEB) ----
# One package holds what an author needs: the runtime's headers, libraries,
# CMake package and pkg-config files, devnode and the two contract programs
# (everything cmake/TarvikInstall.cmake installs), under /usr.
#
#   cmake --build build && (cd build && cpack -G DEB)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Runtime library for native contract programs, two contracts and a local node")
set(CPACK_PACKAGE_CONTACT "tarvik developers <tarvik@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# What find_package(tarvik) looks for (cmake/tarvikConfig.cmake.in) and what
# the pkg-config files require: a contract links these, and <tarvik/json.h>
# includes nlohmann_json's header. gRPC's CMake package checks that its code
# generator plugin exists, hence protobuf-compiler-grpc.
# devnode itself needs SQLite's library, tarvik-confine libseccomp's. GoogleTest is only for authors'
# unit tests, and RapidCheck only for their invariant tests (tarvik::testing),
# so both are recommended, not required.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libgrpc++-dev, protobuf-compiler-grpc, libprotobuf-dev, protobuf-compiler, libgmp-dev, libutf8proc-dev, libfmt-dev, nlohmann-json3-dev, pkg-config, cmake, libsqlite3-0, libseccomp2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgtest-dev, librapidcheck-dev, ninja-build, build-essential")
include(CPack)
