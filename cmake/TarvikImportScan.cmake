# Run by tarvik_check_imports (TarvikImports.cmake) after a target is built:
#   cmake -DTARGET=name -DLIST=file -DNM=nm -P TarvikImportScan.cmake
# LIST holds one "object PATH" line per object file of the contract's own
# code and one "reviewed SYMBOL" line per symbol the author has reviewed.
# Lists the functions those objects call from outside that read what nodes
# do not share, each with why it matters, and fails when any is not reviewed.

# The rules: a pattern over the demangled name (its parameters left out, the
# library's inline namespaces _V2 and __cxx11 dropped), why the call makes
# nodes disagree, and optionally a pattern whose match names the finding (the
# class, for the members of one: std::random_device for _M_init, _M_getval).
set(_rules 0)
macro(_rule pattern why)
  math(EXPR _rules "${_rules} + 1")
  set(_pattern_${_rules} "${pattern}")
  set(_why_${_rules} "${why}")
  set(_family_${_rules} "${ARGN}")
endmacro()

set(_time "take the time from the call (an argument the caller signs) instead")
_rule("^(clock_gettime|clock_getres|gettimeofday|time|clock|timespec_get|ftime)$"
      "reads the clock: each node runs the call at its own moment; ${_time}")
_rule("^std::chrono::(system_clock|steady_clock|high_resolution_clock|utc_clock|tai_clock|gps_clock|file_clock)::now$"
      "reads the clock: each node runs the call at its own moment; ${_time}")
_rule("^(localtime|localtime_r|mktime|timelocal|tzset)$|^std::chrono::(current_zone|get_tzdb|locate_zone|reload_tzdb)"
      "reads the machine's time zone (TZ and the zone files): nodes are set up differently; compute in UTC")
_rule("^(rand|rand_r|srand|random|random_r|srandom|drand48|erand48|lrand48|nrand48|mrand48|jrand48|srand48|arc4random|arc4random_buf|arc4random_uniform|getrandom|getentropy)$"
      "draws random numbers: another node, or this one after a restart, draws others; derive any choice from the call's arguments and the contract's state")
_rule("^std::random_device(::|$)"
      "reads the system's random device: every node draws different numbers; derive any choice from the call's arguments and the contract's state"
      "^std::random_device")
_rule("^(getenv|secure_getenv|environ|__environ)$"
      "reads the environment: each node's differs; take settings from the call's arguments or the contract's state")
set(_files "reads files: each node's file system differs; keep what the contract needs in its state")
_rule("^(fopen|fopen64|freopen|freopen64|open|open64|openat|openat64|creat|creat64|opendir|fdopendir|stat|stat64|lstat|lstat64|fstatat|fstatat64|statx|access|faccessat|readlink|realpath|getcwd)$"
      "${_files}")
_rule("^std::basic_(i|o)?fstream<|^std::basic_filebuf<.*>::open$" "${_files}"
      "^std::basic_(i|o)?f(stream|ilebuf)")
_rule("^std::filesystem::(status|symlink_status|file_size|last_write_time|current_path|temp_directory_path|canonical|weakly_canonical|read_symlink|space|directory_iterator|recursive_directory_iterator|hard_link_count|equivalent|absolute)"
      "${_files}" "^std::filesystem::[a-z_]+")
_rule("^(socket|socketpair|connect|bind|listen|accept|accept4|getaddrinfo|gethostbyname|gethostbyname_r|gethostbyaddr|recv|recvfrom|recvmsg|send|sendto|sendmsg)$"
      "uses the network: each node gets its own answer, or none; pass what the call needs as arguments")
set(_threads "starts a thread or a process: its timing differs from node to node; do the work in the call itself")
_rule("^(pthread_create|thrd_create|fork|vfork|clone|posix_spawn|posix_spawnp|system|popen|execv|execve|execvp)$"
      "${_threads}")
_rule("^std::thread::_M_start_thread$" "${_threads}" "^std::thread")
_rule("^(getpid|getppid|gethostname|uname|getuid|geteuid|sched_getcpu|get_nprocs)$"
      "asks which machine or process runs the call: each node's differs")

# Read the list.
file(STRINGS "${LIST}" _lines)
set(_objects "")
set(_reviewed "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^object (.+)$")
    list(APPEND _objects "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^reviewed (.+)$")
    list(APPEND _reviewed "${CMAKE_MATCH_1}")
  endif()
endforeach()

# _is_reviewed(NAME OUT): NAME is reviewed as itself, or as the class or
# template it belongs to (std::random_device covers std::random_device::_M_init).
function(_is_reviewed name out)
  string(LENGTH "${name}" m)
  foreach(r IN LISTS _reviewed)
    string(LENGTH "${r}" n)
    set(head "")
    set(rest "")
    if(m GREATER n)
      string(SUBSTRING "${name}" 0 ${n} head)
      string(SUBSTRING "${name}" ${n} -1 rest)
    endif()
    if(name STREQUAL r OR (head STREQUAL r AND rest MATCHES "^(::|<)"))
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

set(_found "")  # names, in order first seen
foreach(_object IN LISTS _objects)
  execute_process(COMMAND "${NM}" --undefined-only --demangle "${_object}"
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "tarvik_check_imports: ${NM} could not read ${_object} (${_rc}): ${_err}")
  endif()
  get_filename_component(_file "${_object}" NAME)
  string(REPLACE "\n" ";" _symbols "${_out}")
  foreach(_symbol IN LISTS _symbols)
    string(REGEX REPLACE "^ *[A-Za-z] +" "" _name "${_symbol}")
    string(FIND "${_name}" "(" _paren)
    if(_paren GREATER 0)
      string(SUBSTRING "${_name}" 0 ${_paren} _name)
    endif()
    string(REPLACE "::_V2::" "::" _name "${_name}")
    string(REPLACE "::__cxx11::" "::" _name "${_name}")
    if(_name STREQUAL "")
      continue()
    endif()
    foreach(_i RANGE 1 ${_rules})
      if(_name MATCHES "${_pattern_${_i}}")
        if(NOT _family_${_i} STREQUAL "" AND _name MATCHES "${_family_${_i}}")
          set(_name "${CMAKE_MATCH_0}")
        endif()
        _is_reviewed("${_name}" _ok)
        if(NOT _ok)
          if(NOT DEFINED _files_${_name})
            list(APPEND _found "${_name}")
            set(_why_of_${_name} "${_why_${_i}}")
          endif()
          list(APPEND _files_${_name} "${_file}")
        endif()
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

if(NOT _found)
  return()
endif()
set(_text "")
foreach(_name IN LISTS _found)
  list(REMOVE_DUPLICATES _files_${_name})
  list(JOIN _files_${_name} ", " _files)
  string(APPEND _text "  ${_name} (${_files}): ${_why_of_${_name}}\n")
endforeach()
list(JOIN _found " " _names)
message(NOTICE
  "tarvik_check_imports: the code of ${TARGET} calls what can differ from node to node, and "
  "every node must reach the same result for a call:\n${_text}"
  "Make each call depend on its arguments and the contract's state alone. Where a use cannot "
  "change the call's result (a time in a log line, say), mark it reviewed in CMakeLists.txt:\n"
  "  tarvik_check_imports(${TARGET} REVIEWED ${_names})")
list(LENGTH _found _count)
message(FATAL_ERROR "tarvik_check_imports: ${_count} unreviewed call(s) in ${TARGET}'s own code")
