# libelf and Zydis as imported targets PkgConfig::LIBELF and Zydis::Zydis;
# included by this folder, by fuzz/loaders.cmake and by tests/loaders.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
find_package(zydis 4 CONFIG QUIET)
if(NOT TARGET Zydis::Zydis)
  find_path(ZYDIS_INCLUDE_DIR Zydis/Zydis.h REQUIRED)
  find_library(ZYDIS_LIBRARY Zydis REQUIRED)
  add_library(Zydis::Zydis UNKNOWN IMPORTED)
  set_target_properties(Zydis::Zydis PROPERTIES
    IMPORTED_LOCATION ${ZYDIS_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ZYDIS_INCLUDE_DIR})
endif()
