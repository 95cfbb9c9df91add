# `devnode new` from the installed package (PREFIX, installed by
# TestInstall.cmake): generates a project into a scratch folder, builds it,
# runs its unit test and its devnode script, as its README says.
# Inputs: WORK_DIR, PREFIX.
include(${CMAKE_CURRENT_LIST_DIR}/OutsideProjectTest.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${PREFIX})
file(MAKE_DIRECTORY ${WORK_DIR}/scratch)
run(${prefix}/bin/devnode new my_tally IN ${WORK_DIR}/scratch)
set(project ${WORK_DIR}/scratch/my_tally)
file(READ ${project}/README.md readme)
string(FIND "${readme}" "-DCMAKE_PREFIX_PATH=${prefix}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the README does not name the install prefix ${prefix}:\n${readme}")
endif()
build_and_test(${project} ${project}/build ${prefix})
run(${prefix}/bin/devnode --contract my_tally=build/my_tally-contract --script my_tally.devnode
    IN ${project})
# A second run into the same, now full, folder is refused.
execute_process(COMMAND ${prefix}/bin/devnode new my_tally WORKING_DIRECTORY ${WORK_DIR}/scratch
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "exists and is not empty")
  message(FATAL_ERROR "devnode new wrote into a full folder (${rc}): ${err}")
endif()
