# The Debian package: cpack makes it, dpkg-deb unpacks it under a scratch
# root, and the example contract builds against that root's usr, once with
# find_package(tarvik) and once with pkg-config alone.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/OutsideProjectTest.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/pkg)
file(GLOB debs ${WORK_DIR}/pkg/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${WORK_DIR}/pkg, found: ${debs}")
endif()
execute_process(COMMAND dpkg-deb -f ${debs} Depends OUTPUT_VARIABLE depends)
# devnode links SQLite's shared library, tarvik-confine libseccomp's; the
# rest is what a contract links.
foreach(dep libgrpc++-dev libprotobuf-dev libgmp-dev libutf8proc-dev libfmt-dev nlohmann-json3-dev
        libsqlite3-0 libseccomp2)
  string(FIND "${depends}" "${dep}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package does not depend on ${dep}: ${depends}")
  endif()
endforeach()
# The invariant tests of tarvik::testing need RapidCheck; unit tests are
# optional, so it is recommended.
execute_process(COMMAND dpkg-deb -f ${debs} Recommends OUTPUT_VARIABLE recommends)
string(FIND "${recommends}" "librapidcheck-dev" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the package does not recommend librapidcheck-dev: ${recommends}")
endif()
set(root ${WORK_DIR}/root)
run(dpkg-deb -x ${debs} ${root})
foreach(f bin/devnode bin/points-contract bin/certificate-contract bin/tarvik-confine
        include/tarvik/contract.h include/tarvik/testing/invariants.h)
  if(NOT EXISTS ${root}/usr/${f})
    message(FATAL_ERROR "the package holds no usr/${f}")
  endif()
endforeach()
build_and_test(${SOURCE_DIR}/examples/registry ${WORK_DIR}/registry ${root}/usr)
run(${root}/usr/bin/devnode --contract registry=${WORK_DIR}/registry/registry-contract
    --script ${SOURCE_DIR}/examples/registry/demo.devnode)

# Without CMake: the example's program from pkg-config's flags (tarvik-json:
# the example emits JSON events).
file(GLOB_RECURSE pcs ${root}/usr/*/tarvik.pc)
if(NOT pcs)
  message(FATAL_ERROR "the package holds no tarvik.pc")
endif()
list(GET pcs 0 pc)
get_filename_component(pcdir ${pc} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
                        pkg-config --cflags --libs tarvik-json
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config tarvik-json failed")
endif()
# The flags name the unpacked package, not another one on the machine.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
                        pkg-config --variable=includedir tarvik
                OUTPUT_VARIABLE includedir OUTPUT_STRIP_TRAILING_WHITESPACE)
expect_under("the include folder pkg-config gives" "${includedir}" ${root}/usr)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(c++ ${SOURCE_DIR}/examples/registry/registry.cc ${SOURCE_DIR}/examples/registry/main.cc
    -o ${WORK_DIR}/registry-pc ${flags})
run(${root}/usr/bin/devnode --contract registry=${WORK_DIR}/registry-pc
    --script ${SOURCE_DIR}/examples/registry/demo.devnode)
