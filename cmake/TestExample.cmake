# Installs the runtime into a scratch prefix, then builds and tests the
# example contract against it as an outside project would, and runs the
# example's devnode script.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, DEVNODE.
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/registry -B ${WORK_DIR}/build -G Ninja
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR}/build --output-on-failure)
if(DEVNODE)
  run(${DEVNODE} --contract registry=${WORK_DIR}/build/registry-contract
      --script ${SOURCE_DIR}/examples/registry/demo.devnode)
endif()
