# gRPC's package configuration looks for c-ares as a CMake package first,
# which Debian does not ship, and prints "Could NOT find c-ares (missing:
# c-ares_DIR)" before its fallback finds the library by header and file. Found
# here first, quietly and the same way, gRPC's configuration skips its search,
# and a configure no longer shows a line that reads like a failure.
# Include before find_package(gRPC CONFIG).
if(NOT c-ares_FOUND)
  find_package(c-ares CONFIG QUIET)
endif()
if(NOT c-ares_FOUND)
  find_path(c-ares_INCLUDE_DIR NAMES ares.h)
  find_library(c-ares_LIBRARY cares)
  if(c-ares_INCLUDE_DIR AND c-ares_LIBRARY)
    if(NOT TARGET c-ares::cares)
      add_library(c-ares::cares UNKNOWN IMPORTED)
      set_target_properties(c-ares::cares PROPERTIES
        IMPORTED_LOCATION "${c-ares_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${c-ares_INCLUDE_DIR}")
    endif()
    set(c-ares_FOUND TRUE)
  endif()
endif()
