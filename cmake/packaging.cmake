# What a user installs (`cmake --install`) and the packages that carry it
# (CPack).
#
# Linux, a .deb: vantro-sim in bin/; the module in lib/colorize_loops/plugins/
# and the bundled example in lib/colorize_loops/, where an installed vantro-sim
# looks for them first (sim/app/cli.cpp); the example's source, the manual page
# and the files that Debian asks of every package. The package has no
# maintainer scripts.
# Windows, a ZIP: the module, an install note, the licence and the SHA-256 sum
# of each. The Windows vantro-sim is a test host and is not shipped.
#
# scripts/package.sh builds both; tests/package/check.sh checks them.
set(packaging_dir ${CMAKE_CURRENT_LIST_DIR}/packaging)

set(CPACK_PACKAGE_NAME colorize_loops)
set(CPACK_PACKAGE_VENDOR "The colorize_loops authors")
set(CPACK_PACKAGE_CONTACT "The colorize_loops authors <colorize-loops@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "loop colorizer module for the Vantro disassembler, with a substitute host")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# NAME.sha256 beside each package, in the form `sha256sum -c` reads.
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # A Windows build installs for the ZIP only: stage it in the build tree
  # rather than under a drive letter that this machine does not have.
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX ${PROJECT_BINARY_DIR}/install CACHE PATH "Install prefix" FORCE)
  endif()
  configure_file(${packaging_dir}/INSTALL.txt.in INSTALL.txt @ONLY)
  install(TARGETS colorize_loops LIBRARY DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/INSTALL.txt DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  # After the module is stripped: the sums are of the files as shipped.
  install(CODE [[
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    set(sums "")
    foreach(name colorize_loops.plw INSTALL.txt LICENSE.txt)
      file(SHA256 "${root}/${name}" sum)
      string(APPEND sums "${sum}  ${name}\n")
    endforeach()
    message(STATUS "Installing: ${root}/SHA256SUMS")
    file(WRITE "${root}/SHA256SUMS" "${sums}")
  ]])

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win32)
  include(CPack)
  return()
endif()

# Linux. These folders are the ones that cli.cpp looks in. The module is no
# library for the dynamic linker: in a folder of its own, CPack adds no
# ldconfig call for it.
set(example_dir lib/colorize_loops)
set(module_dir lib/colorize_loops/plugins)
set(doc_dir share/doc/colorize-loops)
set(debian_name colorize-loops)
find_program(GZIP gzip REQUIRED)

if(TARGET vantro-sim)
  install(TARGETS vantro-sim RUNTIME DESTINATION bin)
endif()
install(TARGETS colorize_loops LIBRARY DESTINATION ${module_dir}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(TARGET loops_example)
  # Unstripped: vantro-sim names the example's functions from its symbols.
  get_target_property(example loops_example EXAMPLE_FILE)
  install(PROGRAMS ${example} DESTINATION ${example_dir})
  if(TARGET loops_aarch64_example)
    get_target_property(aarch64_example loops_aarch64_example EXAMPLE_FILE)
    install(FILES ${aarch64_example} DESTINATION ${example_dir}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  if(TARGET loops_windows_example)
    get_target_property(windows_example loops_windows_example EXAMPLE_FILE)
    install(FILES ${windows_example} DESTINATION ${example_dir}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  install(FILES ${packaging_dir}/lintian-overrides DESTINATION share/lintian/overrides
    RENAME ${debian_name})
  install(FILES ${PROJECT_SOURCE_DIR}/examples/loops.c DESTINATION ${doc_dir}/examples)
endif()

# The manual page, from vantro-sim's own --help and --version.
find_program(HELP2MAN help2man)
if(TARGET vantro-sim AND HELP2MAN)
  set(manual ${PROJECT_BINARY_DIR}/vantro-sim.1)
  add_custom_command(OUTPUT ${manual}.gz
    COMMAND ${HELP2MAN} --no-info --section=1
      "--name=substitute Vantro host for the colorize_loops module"
      --include=${packaging_dir}/vantro-sim.h2m --output=${manual} $<TARGET_FILE:vantro-sim>
    COMMAND ${GZIP} -9nf ${manual}
    DEPENDS vantro-sim ${packaging_dir}/vantro-sim.h2m
    COMMENT "Writing the manual page vantro-sim.1"
    VERBATIM)
  add_custom_target(vantro_sim_manual ALL DEPENDS ${manual}.gz)
  install(FILES ${manual}.gz DESTINATION share/man/man1)
elseif(TARGET vantro-sim)
  message(STATUS "help2man not found: no manual page for vantro-sim")
endif()

# Debian's copyright file: the licence in the machine-readable format.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" licence_start)
string(SUBSTRING "${licence}" ${licence_start} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(CONFIGURE OUTPUT debian/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: colorize_loops

Files: *
Copyright: 2026 The colorize_loops authors
License: Expat
 ${licence}
")
# Debian's changelog, compressed as Debian compresses it (no name, no time).
string(TIMESTAMP RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
configure_file(${packaging_dir}/changelog.in debian/changelog @ONLY)
execute_process(COMMAND ${GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_NAME ${debian_name})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the host's own executables (packaging/native_depends.cmake.in),
# not from every ELF file in the package: the AArch64 example is one too.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(depends_binaries [["$<TARGET_FILE:colorize_loops>"]])
if(TARGET vantro-sim)
  string(APPEND depends_binaries [[ "$<TARGET_FILE:vantro-sim>"]])
endif()
if(TARGET loops_example)
  get_target_property(example loops_example EXAMPLE_FILE)
  string(APPEND depends_binaries " \"${example}\"")
endif()
set(scratch ${PROJECT_BINARY_DIR}/debian/shlibdeps)
configure_file(${packaging_dir}/native_depends.cmake.in ${PROJECT_BINARY_DIR}/debian/native_depends.cmake.in
  @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/debian/native_depends.cmake
  INPUT ${PROJECT_BINARY_DIR}/debian/native_depends.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/debian/native_depends.cmake)
# `show --html` draws flow graphs with Graphviz's dot.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS graphviz)
# CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vantro-sim loads x86 machine code (ELF32 i386 and ELF64 x86-64
executables and shared objects, PE32 i386 and PE32+ x86-64 EXEs and DLLs, and
text fixtures of synthetic databases), builds the flow chart of each function,
loads the colorize_loops module the way the Vantro disassembler does and shows
the loop around the cursor as the module paints it. Run without arguments, it
shows the bundled example program with a cursor in each of its loops.")
include(CPack)
