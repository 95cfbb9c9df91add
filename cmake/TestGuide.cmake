# Follows docs/writing-a-contract.md from an empty folder against the
# installed runtime (PREFIX, installed by TestInstall.cmake): writes the
# guide's files (taken from its titled code blocks, so the page cannot drift
# from what works), builds them, runs the unit test and the guide's devnode
# script with the installed devnode.
# Inputs: SOURCE_DIR, WORK_DIR, PREFIX.
include(${CMAKE_CURRENT_LIST_DIR}/OutsideProjectTest.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${PREFIX})
set(project ${WORK_DIR}/counter)
run(sh ${SOURCE_DIR}/scripts/extract-guide-files.sh ${SOURCE_DIR}/docs/writing-a-contract.md ${project})
foreach(f counter.h counter.cc main.cc counter_test.cc counter_invariants_test.cc CMakeLists.txt
        counter.devnode)
  if(NOT EXISTS ${project}/${f})
    message(FATAL_ERROR "the guide has no block titled ${f}")
  endif()
endforeach()
build_and_test(${project} ${project}/build ${prefix})
run(${prefix}/bin/devnode --contract counter=build/counter-contract --script counter.devnode IN ${project})
