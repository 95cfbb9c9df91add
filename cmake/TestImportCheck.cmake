# tarvik_check_imports from the installed package (PREFIX, installed by
# TestInstall.cmake), on the determinism kit's test contract
# (testing/testdata/import_check): the operations that read the clock, the
# environment and the random device fail their build with a line each, the
# others build; the program that reads the clock and the
# environment through a library it links fails, and builds once both are
# marked reviewed.
# Inputs: SOURCE_DIR, WORK_DIR, PREFIX.
include(${CMAKE_CURRENT_LIST_DIR}/OutsideProjectTest.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${PREFIX})
set(build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/testing/testdata/import_check -B ${build} -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCONTRACT_DIR=${SOURCE_DIR}/testing/testdata/nondeterministic)
expect_found_in(${build} ${prefix})

# Everything that can be built is: -k 0 goes on past the failures.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} -- -k 0
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(out "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the build passed though the code reads the clock:\n${out}")
endif()
set(clock_line "  std::chrono::system_clock::now (clock.cc.o): reads the clock: each node runs the call at its own moment; take the time from the call (an argument the caller signs) instead")
set(env_line "  getenv (env.cc.o): reads the environment: each node's differs; take settings from the call's arguments or the contract's state")
set(random_line "  std::random_device (random.cc.o): reads the system's random device: every node draws different numbers; derive any choice from the call's arguments and the contract's state")
foreach(want
    "tarvik_check_imports: the code of op_clock calls what can differ from node to node, and every node must reach the same result for a call:\n${clock_line}\n"
    "tarvik_check_imports: the code of op_env calls what can differ from node to node, and every node must reach the same result for a call:\n${env_line}\n"
    "${random_line}\n"
    "tarvik_check_imports: the code of clock_env calls what can differ from node to node, and every node must reach the same result for a call:\n${clock_line}\n${env_line}\n"
    "  tarvik_check_imports(clock_env REVIEWED std::chrono::system_clock::now getenv)\n"
    "  tarvik_check_imports(op_random REVIEWED std::random_device)\n"
    "tarvik_check_imports: 2 unreviewed call(s) in clock_env's own code")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the build's output lacks\n${want}\n---- output:\n${out}")
  endif()
endforeach()
foreach(quiet op_counter op_pointer_order op_cached op_steady)
  if(out MATCHES "the code of ${quiet} calls")
    message(FATAL_ERROR "the check flagged ${quiet}, whose code reads nothing outside:\n${out}")
  endif()
endforeach()
foreach(built op_counter op_pointer_order op_cached op_steady)
  if(NOT EXISTS ${build}/lib${built}.a)
    message(FATAL_ERROR "${built} was not built:\n${out}")
  endif()
endforeach()

# Reviewed: the same code builds.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/testing/testdata/import_check -B ${build} -DREVIEW=ON)
run(${CMAKE_COMMAND} --build ${build} --target clock_env op_random)

# Reviewed no more: the archive and the program are checked again, and fail.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/testing/testdata/import_check -B ${build} -DREVIEW=OFF)
foreach(target clock_env op_random)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target ${target}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "unreviewed call\\(s\\) in ${target}'s own code")
    message(FATAL_ERROR "${target} built though its calls are reviewed no more:\n${out}${err}")
  endif()
endforeach()
