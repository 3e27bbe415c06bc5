# Hand-laid files that once crashed a command or blew up its time or memory
# (tests/loaders/forged_images.hpp), and commands under an address-space limit:
# each run ends with status 0 or 1, never a signal. Included by this folder's
# CMakeLists.txt; its time and memory are measured by bench/forged_inputs.
if(NOT TARGET make_forged_images)
  return()
endif()
set(forged ${CMAKE_CURRENT_BINARY_DIR}/forged)
set(forged_names pe_exceptions_past_file.exe pe_unwind_past_file.exe elf_frame_record_wrapping.elf
  elf_shared_call_site_table.elf
  elf_suffix_names.elf elf_aliases.elf elf_overlapping_functions.elf pe_import_names.exe
  pe_export_names.exe pe_export_aliases.exe)
set(forged_files)
foreach(name ${forged_names})
  list(APPEND forged_files ${forged}/${name})
endforeach()
add_custom_command(OUTPUT ${forged_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${forged}
  COMMAND make_forged_images ${forged}
  DEPENDS make_forged_images VERBATIM)
add_custom_target(app_forged_images ALL DEPENDS ${forged_files})

function(clean_exit name)
  cmake_parse_arguments(ARG "" "PRELUDE" "" ${ARGN})
  list(JOIN ARG_UNPARSED_ARGUMENTS "|" command)
  set(prelude "")
  if(ARG_PRELUDE)
    set(prelude "-DPRELUDE=${ARG_PRELUDE}")
  endif()
  add_test(NAME clean_exit_${name}
    COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}" ${prelude}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/expect_clean_exit.cmake)
endfunction()

foreach(name ${forged_names})
  string(REGEX REPLACE "\\.[a-z]+$" "" stem ${name})
  clean_exit(${stem}_loops ${sim} loops ${forged}/${name})
  clean_exit(${stem}_show ${sim} show ${forged}/${name} --color never)
  clean_exit(${stem}_show_json ${sim} show ${forged}/${name} --json)
endforeach()

# The wrapped call-frame record's function keeps its loop.
add_test(NAME app_loops_frame_record_wrapping COMMAND vantro-sim loops ${forged}/elf_frame_record_wrapping.elf)
set_tests_properties(app_loops_frame_record_wrapping PROPERTIES PASS_REGULAR_EXPRESSION
  "^1 loops in 1 functions ")

# A thread or an allocation that fails under the limit ends the command with
# one line; the sanitizers need the address space, so not under them.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libc.so.6
  OUTPUT_VARIABLE forged_libc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize" AND EXISTS "${forged_libc}")
  foreach(kib 50000 100000 200000 300000)
    clean_exit(loops_libc_in_${kib}_kib ${sim} loops ${forged_libc} PRELUDE "ulimit -v ${kib}")
  endforeach()
  # 20,000 names of 4 KB take some 80 MB: in 60 MB the reader runs out.
  bad_input(out_of_memory
    "^vantro-sim: loops .*elf_suffix_names.elf: out of memory \\(an allocation failed\\)$"
    bash -c "ulimit -v 60000 && exec ${sim} loops ${forged}/elf_suffix_names.elf")
endif()
