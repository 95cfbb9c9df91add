# tarvik_check_imports(TARGET [REVIEWED symbol...])
#
# After TARGET (an executable or a library of the contract) is built, lists
# the functions its own code calls from outside that read what nodes do not
# share (the clock, random numbers, the environment, files, the network,
# threads, the machine's identity), each with why it matters, and fails the
# build while any is not reviewed. "Own code" is the object files of TARGET
# and of the static and object libraries of this project that it links,
# however deeply: the tarvik runtime, the C++ library and other installed
# libraries are not scanned. A symbol listed after REVIEWED, or the class it
# belongs to (std::random_device), no longer fails the build: for a use that
# cannot change a call's result. Calling it again for a target adds to its
# reviewed symbols.
#
# It reads the symbols the objects leave undefined (nm --undefined-only
# --demangle), so it sees calls into libraries, not what the compiler inlines
# or what the code computes: a std::hash of pointers (an unordered container
# walked in address order), a data race, the address of an object, or state
# kept in the object between calls do not show. The determinism check of the
# test kit (<tarvik/testing/determinism.h>) catches some of those.
function(tarvik_check_imports target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "REVIEWED")
  set(usage "the form is tarvik_check_imports(TARGET [REVIEWED symbol...])")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarvik_check_imports(${target}): unknown argument(s) "
                        "${ARG_UNPARSED_ARGUMENTS}: ${usage}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "tarvik_check_imports: no target named ${target}: call it after the "
                        "add_executable or add_library that makes it (${usage})")
  endif()
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    message(FATAL_ERROR "tarvik_check_imports: ${target} is imported, not built here: check "
                        "the targets of this project that hold the contract's code")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "tarvik_check_imports: ${target} is a ${type}, which builds no "
                        "program or library: check the executable or library that links it")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY TARVIK_IMPORTS_REVIEWED ${ARG_REVIEWED})
  get_property(attached TARGET ${target} PROPERTY TARVIK_IMPORTS_ATTACHED)
  if(attached)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY TARVIK_IMPORTS_ATTACHED TRUE)
  # At the end of the directory, when the target's libraries are all linked.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _tarvik_check_imports_attach [[${target}]] [[${CMAKE_CURRENT_FUNCTION_LIST_DIR}]])")
endfunction()

# _tarvik_own_libraries(TARGET OUT): the static and object libraries built by
# this project that TARGET links directly.
function(_tarvik_own_libraries target out)
  get_target_property(links ${target} LINK_LIBRARIES)
  set(own "")
  foreach(lib IN LISTS links)
    if(lib MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      set(lib "${CMAKE_MATCH_1}")
    endif()
    if(lib MATCHES "\\$<" OR NOT TARGET "${lib}")
      continue()
    endif()
    get_target_property(aliased ${lib} ALIASED_TARGET)
    if(aliased)
      set(lib ${aliased})
    endif()
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(type ${lib} TYPE)
    if(NOT imported AND type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND own ${lib})
    endif()
  endforeach()
  set(${out} ${own} PARENT_SCOPE)
endfunction()

function(_tarvik_check_imports_attach target module_dir)
  get_target_property(type ${target} TYPE)
  set(objects "$<TARGET_OBJECTS:${target}>")
  set(seen ${target})
  _tarvik_own_libraries(${target} queue)
  while(queue)
    list(POP_FRONT queue lib)
    if(lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    list(APPEND objects "$<TARGET_OBJECTS:${lib}>")
    _tarvik_own_libraries(${lib} more)
    list(APPEND queue ${more})
  endwhile()

  set(nm "${CMAKE_NM}")
  if(NOT nm)
    find_program(TARVIK_NM nm)
    set(nm "${TARVIK_NM}")
  endif()
  if(NOT nm)
    message(FATAL_ERROR "tarvik_check_imports: no nm program found to read ${target}'s objects: "
                        "install binutils, or set CMAKE_NM to its path")
  endif()

  get_property(reviewed TARGET ${target} PROPERTY TARVIK_IMPORTS_REVIEWED)
  set(content "")
  foreach(symbol IN LISTS reviewed)
    string(APPEND content "reviewed ${symbol}\n")
  endforeach()
  string(APPEND content "object $<JOIN:${objects},\nobject >\n")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/tarvik-imports/${target}-$<CONFIG>.txt")
  file(GENERATE OUTPUT "${list_file}" CONTENT "${content}")
  # A change of the list (a symbol reviewed, a library linked) builds the
  # target again, and so checks it again: a program or shared library is
  # linked again; an archive, which knows no such dependency, is made again
  # once the first of its sources is compiled again.
  if(type STREQUAL "STATIC_LIBRARY")
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/tarvik-imports/${target}.reviewed")
    set(old "")
    if(EXISTS "${stamp}")
      file(READ "${stamp}" old)
    endif()
    string(REPLACE ";" "\n" now "${reviewed};${seen}")
    if(NOT old STREQUAL now)
      file(WRITE "${stamp}" "${now}")
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.(c|cc|cpp|cxx|C|c\\+\\+)$" AND NOT source MATCHES "\\$<")
        if(NOT IS_ABSOLUTE "${source}")
          set(source "${source_dir}/${source}")
        endif()
        set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS "${stamp}")
        break()
      endif()
    endforeach()
  else()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${list_file}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DTARGET=${target}" "-DLIST=${list_file}" "-DNM=${nm}"
            -P "${module_dir}/TarvikImportScan.cmake"
    COMMENT "Checking what the code of ${target} calls"
    VERBATIM)
endfunction()
