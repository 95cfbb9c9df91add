# How the runtime links gRPC, protobuf and the number and text libraries.
# Used by this build and by the installed package's config file, so that a
# contract built against the installed runtime links as ours do.
#
# tarvik_link_deps(STATIC): defines two imported interface targets,
#   tarvik::grpc_deps  gRPC (without TLS: contract programs talk plaintext to
#                      the node on the loopback interface) and protobuf;
#   tarvik::text_deps  GMP (gmpxx) and utf8proc.
# With STATIC on, they name Debian's static archives, the gRPC, protobuf,
# Abseil, re2, c-ares and zlib ones inside one linker group (they refer to
# each other in circles). A contract program then binds only libc, libm,
# libstdc++, libgcc_s and libfmt at start-up instead of some sixty shared
# libraries, whose loading and initialisers were most of its start-up time.
# When an archive is missing the shared libraries are used, with a warning.
# Requires find_package(Protobuf), find_package(gRPC CONFIG),
# find_package(Threads) and find_package(PkgConfig) first.

function(_tarvik_static_archives out_var)
  set(_found "")
  foreach(_name IN LISTS ARGN)
    find_library(_archive NAMES lib${_name}.a NO_CACHE)
    if(NOT _archive)
      set(${out_var} "NOTFOUND:${_name}" PARENT_SCOPE)
      return()
    endif()
    list(APPEND _found ${_archive})
    unset(_archive)
  endforeach()
  set(${out_var} ${_found} PARENT_SCOPE)
endfunction()

function(tarvik_link_deps static)
  if(TARGET tarvik::grpc_deps)
    return()
  endif()
  add_library(tarvik::grpc_deps INTERFACE IMPORTED)
  add_library(tarvik::text_deps INTERFACE IMPORTED)

  set(_grpc_archives "")
  set(_text_archives "")
  if(static)
    # The Abseil pieces gRPC needs, as pkg-config lists them for a static
    # link; the libraries of the C runtime stay shared. One pkg-config run,
    # kept in the cache: resolving Abseil's hundred-odd package files takes
    # pkg-config about 1.5 s a run, and pkg_check_modules runs it sixteen
    # times, which was most of every configure of this tree and of every
    # project built against the installed package.
    if(NOT DEFINED CACHE{_TARVIK_GRPC_STATIC_LIBRARIES})
      execute_process(
        COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++_unsecure protobuf
        OUTPUT_VARIABLE _flags ERROR_VARIABLE _error RESULT_VARIABLE _rc
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(_rc EQUAL 0)
        set(_libraries "")
        separate_arguments(_flags UNIX_COMMAND "${_flags}")
        foreach(_flag IN LISTS _flags)
          if(_flag MATCHES "^-l(.+)$")
            list(APPEND _libraries ${CMAKE_MATCH_1})
          endif()
        endforeach()
        set(_TARVIK_GRPC_STATIC_LIBRARIES "${_libraries}" CACHE INTERNAL
            "gRPC's and protobuf's libraries for a static link, as pkg-config lists them")
      else()
        # Not kept: the next configure asks again, once pkg-config can answer.
        string(STRIP "${_error}" _error)
        message(WARNING "pkg-config could not list gRPC's static libraries (${_error}):"
                        " linking the shared libraries instead")
        set(static OFF)
      endif()
    endif()
  endif()
  if(static)
    set(_names grpc++_unsecure grpc_unsecure gpr upb address_sorting re2 cares z protobuf)
    foreach(_name IN LISTS _TARVIK_GRPC_STATIC_LIBRARIES)
      if(NOT _name MATCHES "^(pthread|dl|rt|m|atomic)$")
        list(APPEND _names ${_name})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _names)
    _tarvik_static_archives(_grpc_archives ${_names})
    _tarvik_static_archives(_text_archives gmpxx gmp utf8proc)
    foreach(_list _grpc_archives _text_archives)
      if("${${_list}}" MATCHES "^NOTFOUND:(.*)")
        message(WARNING "lib${CMAKE_MATCH_1}.a not found: linking the shared libraries instead")
        set(static OFF)
      endif()
    endforeach()
  endif()

  if(static)
    string(JOIN "," _group ${_grpc_archives})
    set_target_properties(tarvik::grpc_deps PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${Protobuf_INCLUDE_DIRS}"
      INTERFACE_LINK_LIBRARIES "$<LINK_GROUP:RESCAN,${_group}>;Threads::Threads;${CMAKE_DL_LIBS};rt;m")
    # gmpxx before gmp: a static link resolves in order.
    set_target_properties(tarvik::text_deps PROPERTIES
      INTERFACE_LINK_LIBRARIES "${_text_archives}")
  else()
    pkg_check_modules(GMPXX REQUIRED IMPORTED_TARGET gmpxx)
    pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
    set_target_properties(tarvik::grpc_deps PROPERTIES
      INTERFACE_LINK_LIBRARIES "gRPC::grpc++_unsecure;protobuf::libprotobuf")
    set_target_properties(tarvik::text_deps PROPERTIES
      INTERFACE_LINK_LIBRARIES "PkgConfig::GMPXX;PkgConfig::UTF8PROC")
  endif()
  set(TARVIK_STATIC_DEPS_IN_USE ${static} PARENT_SCOPE)
endfunction()
