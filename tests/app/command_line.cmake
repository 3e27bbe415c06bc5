# Included by tests/app/CMakeLists.txt, whose variables (sim, example, fix,
# module, pe_example, libc) and functions (bad_input, usage_input, row_fields)
# it uses.
# Runs a command that must succeed, its stdout matching OUT and its stderr ERR.
function(output_test name out err)
  list(JOIN ARGN "|" command)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}" "-DOUT=${out}" "-DERR=${err}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/expect_output.cmake)
endfunction()
set(heap_clean "heap after unload: module blocks left 0 \\(0 bytes\\), double frees 0, foreign frees 0\n$")

# 64-bit Windows images, linked above 4 GiB and moved below it: MinGW-w64's
# EXE and DLL of the example (every loop shape found and painted at the new
# base, the move the first line on stderr, stdout the pure output), and the
# PE32+ DLLs that Wine installs.
if(TARGET loops_windows64_example)
  get_target_property(pe64_exe loops_windows64_example EXAMPLE_FILE)
  get_target_property(pe64_dll loops_windows64_example EXAMPLE_DLL)
  set(pe64_rows "exe|${pe64_exe}|0x140000000|00400000" "dll|${pe64_dll}|0x[0-9a-f]+|10000000")
  foreach(pe64_row ${pe64_rows})
    row_fields("${pe64_row}" kind file linked base)
    string(SUBSTRING ${base} 0 4 high)
    set(moved "^[^\n]*loops64.${kind}: linked at ${linked}, loaded at 0x${base} \\([0-9]+ addresses relocated; --base ADDRESS places it elsewhere\\)\n")
    foreach(shape count_up nested string_length find_first two_entries)
      output_test(app_pe64_${kind}_${shape}
        "^1 loops in 1 functions of [^\n]*loops64.${kind} \\(PE32\\+ x86-64\\), largest first:\n[^\n]*\n +1 +${shape} +0x${high}[0-9a-f]+ "
        "${moved}${heap_clean}"
        ${sim} loops ${file} --function ${shape})
    endforeach()
    output_test(app_pe64_${kind}_json "^\\{\"schema\": 2, [^\n]*\"kind\": \"PE32\\+ x86-64\", [^\n]*\"loop_count\": [1-9]"
      "${moved}${heap_clean}" ${sim} loops ${file} --json --top 1)
    output_test(app_pe64_${kind}_show "^cursor 0x${high}[0-9a-f]+ \\(main\\) in main "
      "${moved}${heap_clean}" ${sim} show ${file} --color never)
  endforeach()
  output_test(app_pe64_asked_base "\n +1 +count_up +0x2000[0-9a-f]+ "
    "loaded at 0x20000000 \\([0-9]+ addresses relocated" ${sim} loops ${pe64_exe} --function count_up --base 0x20000000)
  bad_input(pe64_base_unaligned "^vantro-sim: .*loops64.exe: base 0x20001000 is no multiple of 0x10000$"
    ${sim} loops ${pe64_exe} --base 0x20001000)
endif()
bad_input(base_on_elf "^vantro-sim: .*loops: --base places PE images only$" ${sim} show ${example} --base 0x400000)
usage_input(base_not_a_number "^vantro-sim: loops: --base takes an address below 4 GiB \\(hexadecimal, a multiple of 0x10000\\), not '0x140000000'"
  ${sim} loops ${example} --base 0x140000000)
set(wine64_dir /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
foreach(dll ole32 wininet crypt32)
  if(EXISTS ${wine64_dir}/${dll}.dll)
    output_test(app_pe64_wine_${dll} "^[0-9]+ loops in [0-9]+ functions of [^\n]*${dll}.dll \\(PE32\\+ x86-64\\)"
      "^[^\n]*${dll}.dll: linked at 0x[0-9a-f]+, loaded at 0x10000000 \\([0-9]+ addresses relocated[^\n]*\n${heap_clean}"
      ${sim} loops ${wine64_dir}/${dll}.dll --top 3)
  endif()
endforeach()

# The functions command: one row per function with its extent, chart, loops
# and where its start came from, as a table and as JSON.
set(function_rows
  "elf_symbol|${example}|\n  0x[0-9a-f]+  0x[0-9a-f]+ +[0-9]+ +[0-9]+ +1  symbol +count_up\n"
  "elf_init_fini|${example}|\n  0x00401000  0x[0-9a-f]+ +[0-9]+ +[0-9]+ +0  init-fini +_init\n"
  "elf_call|${example}|\n  0x[0-9a-f]+  0x[0-9a-f]+ +[0-9]+ +[0-9]+ +0  call +sub_[0-9a-f]+\n"
  "elf_heading|${example}|^15 functions in [^\n]*loops \\(ELF x86-64\\), by address:\n  start +end +bytes +blocks +loops +source +name\n"
  "fixture|${fix}|\n  0x00001000  0x00001030 +48 +6 +1  fixture +f\n")
if(pe_example)
  list(APPEND function_rows "pe32_symbol|${pe_example}|\n  0x[0-9a-f]+  0x[0-9a-f]+ +[0-9]+ +[0-9]+ +1  symbol +_nested\n")
endif()
foreach(function_row ${function_rows})
  row_fields("${function_row}" name file want)
  output_test(app_functions_${name} "${want}" "^$" ${sim} functions ${file})
endforeach()
output_test(app_functions_json
  "^\\{\"schema\": 1, \"binary\": \"[^\"]*loops\", \"kind\": \"ELF x86-64\", \"function_count\": 15, \"functions\": \\[\n.*\n  \\{\"name\": \"count_up\", \"start\": [0-9]+, \"start_address\": \"0x[0-9a-f]+\", \"end\": [0-9]+, \"size\": [0-9]+, \"blocks\": [0-9]+, \"loops\": 1, \"source\": \"symbol\"\\},\n.*\n\\]\\}\n$"
  "^$" ${sim} functions ${example} --json)
usage_input(functions_unknown_option "^vantro-sim: functions: unknown option --top" ${sim} functions ${example} --top 3)
usage_input(functions_json_twice "^vantro-sim: functions: --json is given twice \\(once is enough\\)"
  ${sim} functions ${example} --json --json)
# A stripped PE32+ moved below 4 GiB: its starts come from .pdata, read at the new base.
find_program(APP_MINGW64_STRIP x86_64-w64-mingw32-strip)
if(TARGET loops_windows64_example AND APP_MINGW64_STRIP)
  set(pe64_stripped ${CMAKE_CURRENT_BINARY_DIR}/loops64-stripped.exe)
  add_custom_command(OUTPUT ${pe64_stripped}
    COMMAND ${APP_MINGW64_STRIP} -o ${pe64_stripped} ${pe64_exe}
    DEPENDS ${pe64_exe} loops_windows64_example VERBATIM)
  add_custom_target(app_pe64_stripped ALL DEPENDS ${pe64_stripped})
  output_test(app_functions_pe64_call_frames
    "\n  0x004[0-9a-f]+  0x004[0-9a-f]+ +[0-9]+ +[0-9]+ +1  call-frame +sub_004[0-9a-f]+\n"
    "loaded at 0x00400000" ${sim} functions ${pe64_stripped})
  output_test(app_functions_pe64_entry
    "\n  0x004[0-9a-f]+  0x004[0-9a-f]+ +[0-9]+ +[0-9]+ +[0-9]+  entry +start\n"
    "loaded at 0x00400000" ${sim} functions ${pe64_stripped})
endif()

# Each command's --help documents every option of its usage line, view's also
# every key; the manual page made from --help and the package's description
# name every format, and the page's EXIT STATUS says what 0, 1 and 2 mean.
foreach(command show loops view functions survey query replay)
  set(keys "")
  if(command STREQUAL "view")
    set(keys "-DKEYS=Up Down PgUp PgDn Home End|Enter|Esc Backspace|g|/|n N|] [|f|l|L|x|h|e|r|?|q|mouse")
  endif()
  add_test(NAME app_help_options_${command}
    COMMAND ${CMAKE_COMMAND} -DSIM=$<TARGET_FILE:vantro-sim> -DCOMMAND=${command} "${keys}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/help_lists_options.cmake)
endforeach()
add_test(NAME app_help_formats COMMAND vantro-sim --help)
set_tests_properties(app_help_formats PROPERTIES PASS_REGULAR_EXPRESSION
  "ELF32 i386 or ELF64 x86-64.*PE32 i386 or PE32\\+ x86-64, EXE or DLL.*fixture.*Exit status: 0 done, 1 failed, 2 the command line is wrong")
# cmake/packaging.cmake makes the page (target vantro_sim_manual) where help2man is.
find_program(APP_HELP2MAN help2man)
if(APP_HELP2MAN)
  add_test(NAME app_manual_page
    COMMAND sh -c "zcat \"$1\" | grep -q 'PE32+ x86-64' && zcat \"$1\" | sed -n '/^.SH \"EXIT STATUS\"/,/^.SH/p' | tr '\\n' ' ' | grep -q '\\.B 0 .*\\.B 1 .*\\.B 2 '"
      sh ${PROJECT_BINARY_DIR}/vantro-sim.1.gz)
endif()
if(EXISTS ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
  add_test(NAME app_package_description
    COMMAND grep -q "PE32 i386 and PE32+ x86-64 EXEs and DLLs" ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
endif()

# Errors with their true reason, one line each, before any output.
add_test(NAME bad_input_permission_denied
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/permission_denied.sh $<TARGET_FILE:vantro-sim>
    ${CMAKE_CURRENT_BINARY_DIR}/permission ${fix} ${module})
set_tests_properties(bad_input_permission_denied PROPERTIES SKIP_RETURN_CODE 77)
set(out_of_range "is out of range \\(addresses have 32 bits: at most 0xffffffff\\)$")
bad_input(cursor_out_of_range "^vantro-sim: .*loops: '0xffffffffffff' ${out_of_range}"
  ${sim} show ${example} --cursor 0xffffffffffff)
bad_input(function_out_of_range "^vantro-sim: .*loops: '0n99999999999' ${out_of_range}"
  ${sim} loops ${example} --function 0n99999999999)
bad_input(offset_out_of_range "^vantro-sim: .*loops: '123456789' ${out_of_range}"
  ${sim} view ${example} --cursor main+123456789)
set(twice "is given twice \\(once is enough\\) \\(vantro-sim")
usage_input(show_module_twice "^vantro-sim: show: --module ${twice} show --help\\)$"
  ${sim} show ${example} --module a --module=b)
usage_input(show_json_twice "^vantro-sim: show: --json ${twice}" ${sim} show ${example} --json --json)
usage_input(loops_top_twice "^vantro-sim: loops: --top ${twice}" ${sim} loops ${example} --top 1 --top 2)
usage_input(view_cursor_twice "^vantro-sim: view: --cursor ${twice}" ${sim} view ${example} --cursor main --cursor f)
usage_input(replay_check_twice "^vantro-sim: replay: --check ${twice}" ${sim} replay --check --check x.in)
usage_input(show_html_empty "^vantro-sim: show: --html needs a file name" ${sim} show ${example} --html=)
bad_input(html_no_directory
  "^vantro-sim: /nonexistent/dir/x.html: cannot be written \\(no such directory /nonexistent/dir\\)$"
  ${sim} show ${example} --html /nonexistent/dir/x.html)
bad_input(html_is_directory "^vantro-sim: ${CMAKE_CURRENT_BINARY_DIR}: cannot be written \\(is a directory\\)$"
  ${sim} show ${example} --html ${CMAKE_CURRENT_BINARY_DIR})
bad_input(html_under_a_file "^vantro-sim: ${example}/x.html: cannot be written \\(${example} is no directory\\)$"
  ${sim} show ${example} --html ${example}/x.html)
# A replay's own error line on stderr carries the prefix too (stdout is its trace).
add_test(NAME app_replay_error_prefixed
  COMMAND sh -c "\"$0\" replay --module \"$1\" \"$2\" 2>&1 > /dev/null" $<TARGET_FILE:vantro-sim>
    ${module} ${PROJECT_SOURCE_DIR}/tests/cases/fixture_error.in)
set_tests_properties(app_replay_error_prefixed PROPERTIES PASS_REGULAR_EXPRESSION
  "^vantro-sim: fixture_error.in:2: bad.fix:3: successor 'one' is no number in the int range\n$")

# A cursor in no function says so and names the nearest; with no cursor, main,
# else the entry point's function.
output_test(app_show_in_no_function
  "^cursor 0x00402004: in no function; nearest: _fini \\[0x[0-9a-f]+, 0x[0-9a-f]+\\), 0x[0-9a-f]+ bytes away\npainted: nothing\n"
  "" ${sim} show ${example} --cursor 0x402004 --color never)
bad_input(loops_in_no_function
  "^vantro-sim: .*loops: 0x00402004 is in no function; nearest: _fini \\[0x[0-9a-f]+, 0x[0-9a-f]+\\), 0x[0-9a-f]+ bytes away$"
  ${sim} loops ${example} --function 0x402004)
output_test(app_show_default_main "^cursor 0x[0-9a-f]+ \\(main\\) in main " "" ${sim} show ${example} --color never)
if(libc)
  execute_process(COMMAND readelf -h ${libc} OUTPUT_VARIABLE libc_header ERROR_QUIET)
  string(REGEX MATCH "Entry point address: +0x([0-9a-f]+)" libc_entry "${libc_header}")
  if(CMAKE_MATCH_1)
    string(LENGTH "${CMAKE_MATCH_1}" digits)
    math(EXPR pad "8 - ${digits}")
    string(REPEAT "0" ${pad} zeros)
    output_test(app_show_default_entry "^cursor 0x${zeros}${CMAKE_MATCH_1} \\([^)]+\\) in " ""
      ${sim} show ${libc} --color never)
  endif()
endif()

# The forest under each row: its first 4 lines unless --forest, the loops
# directly inside one by address, not in the order a search meets them.
set(nests ${CMAKE_CURRENT_SOURCE_DIR}/nests.fix)
output_test(app_loops_forest_cut
  "\n +[0-9]  deep [^\n]*\n( +depth [1-4]: [^\n]*\n)( +depth [1-4]: [^\n]*\n)( +depth [1-4]: [^\n]*\n)( +depth [1-4]: [^\n]*\n)        \\.\\.\\. 2 more loops inside \\(--forest lists them all\\)\n"
  "" ${sim} loops ${nests})
output_test(app_loops_forest_whole "\n(( +depth [1-6]: [^\n]*\n)( +depth [1-6]: [^\n]*\n)( +depth [1-6]: [^\n]*\n)( +depth [1-6]: [^\n]*\n)( +depth [1-6]: [^\n]*\n)( +depth [1-6]: [^\n]*\n)) +[0-9]  search_order" "" ${sim} loops ${nests} --forest)
output_test(app_loops_inner_by_address
  "search_order [^\n]*\n +depth 1: [^\n]*\n +depth 2: header 0x00001020,[^\n]*\n +depth 2: header 0x00001040,"
  "" ${sim} loops ${nests} --function search_order)
output_test(app_loops_top_one_row "^2 loops in 2 functions[^\n]*the first 1 shown:\n[^\n]*\n +1  deep [^\n]*\n( +depth [1-4]: [^\n]*\n)( +depth [1-4]: [^\n]*\n)( +depth [1-4]: [^\n]*\n)( +depth [1-4]: [^\n]*\n) +\\.\\.\\. 2 more loops inside[^\n]*\n$"
  "" ${sim} loops ${nests} --top 1)

# Names as users type them, on real images: undecorated Windows names, an
# import by its thunk (a symbol's or the loader's) or, called through its slot
# alone, by its import address table slot (also __imp_NAME), an ELF PLT stub
# as NAME@plt. Each row: image, place, the start of the cursor line.
set(name_rows "elf|printf@plt|cursor 0x00401030: in no function")
if(pe_example)
  list(APPEND name_rows
    "pe32|count_up|cursor 0x[0-9a-f]+ \\(_count_up\\) in _count_up "
    "pe32|main|cursor 0x[0-9a-f]+ \\(_main\\) in _main "
    "pe32|__getmainargs|cursor 0x[0-9a-f]+ \\(___getmainargs\\) in ___getmainargs "
    "pe32|Sleep|cursor 0x0040e[0-9a-f]+: in no function"
    "pe32|__imp_Sleep|cursor 0x0040e[0-9a-f]+: in no function")
endif()
set(wine32_ole32 /usr/lib/i386-linux-gnu/wine/i386-windows/ole32.dll)
if(EXISTS ${wine32_ole32})
  list(APPEND name_rows
    "ole32|CoCreateInstance|cursor 0x[0-9a-f]+ \\(_CoCreateInstance@20\\) in "
    "ole32|DllMain|cursor 0x[0-9a-f]+ \\(_DllMain@12\\) in "
    "ole32|DataCache_Save|cursor 0x[0-9a-f]+ \\(_DataCache_Save@12\\) in "
    "ole32|_DataCache_Save|cursor 0x[0-9a-f]+ \\(_DataCache_Save@12\\) in ")
endif()
set(name_images "elf|${example}" "pe32|${pe_example}" "ole32|${wine32_ole32}")
set(row 0)
foreach(name_row ${name_rows})
  row_fields("${name_row}" image place want)
  foreach(name_image ${name_images})
    row_fields("${name_image}" key file)
    if(key STREQUAL image)
      set(image_file ${file})
    endif()
  endforeach()
  math(EXPR row "${row} + 1")
  output_test(app_names_${image}_${row} "^${want}" "" ${sim} show ${image_file} --cursor ${place} --color never)
endforeach()

# The viewer says on its status line what stderr said before the full screen
# hid it: a start in no function (with the nearest), a PE image moved below 4 GiB.
function(view_note_test name expect)
  add_test(NAME ${name} COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/view_status_note.sh "${expect}" ${ARGN})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS view)
endfunction()
view_note_test(app_view_note_no_function
  "0x00402004 is in no function; nearest: _fini \\[0x[0-9a-f]+, 0x[0-9a-f]+\\), 0x[0-9a-f]+ bytes away"
  ${sim} view ${example} --cursor 0x402004 --module ${module})
if(TARGET loops_windows64_example)
  view_note_test(app_view_note_moved "loops64.exe: linked at 0x140000000, loaded at 0x00400000 \\("
    ${sim} view ${pe64_exe} --module ${module})
endif()

# --base on images that fit where they are: the same functions at the new base,
# which their relocated code (i386: absolute addresses; x86-64: pointers in
# data) names too.
if(pe_example)
  add_test(NAME app_pe32_moved COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/moved_image.sh
    $<TARGET_FILE:vantro-sim> ${pe_example} 0x20000000)
  output_test(app_pe32_moved_names_slots
    "\n   0x2000[0-9a-f]+  [0-9a-f ]+ +(mov|call) [^\n]*\\[__imp_Sleep\\]  ; 0x2000e[0-9a-f]+\n"
    "loaded at 0x20000000 \\([0-9]+ addresses relocated" ${sim} show ${pe_example} --base 0x20000000
    --cursor ___tmainCRTStartup --color never)
endif()
if(TARGET loops_windows64_example)
  add_test(NAME app_pe64_moved COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/moved_image.sh
    $<TARGET_FILE:vantro-sim> ${pe64_dll} 0x30000000)
endif()
