# Included by tests/app/CMakeLists.txt, whose variables (sim, example, fix,
# module, pe_example, aarch64_example, bad) and functions (bad_input, row_fields)
# it uses.
# `loops` in worker processes: the same bytes as one session, whatever the
# binary and the options; a worker that dies named with what it held.

# A fixture of many small functions, loops and none by turns, so that the
# workers take runs of several functions each.
set(many_fix ${CMAKE_CURRENT_BINARY_DIR}/many_functions.fix)
set(many_text "")
foreach(i RANGE 0 199)
  math(EXPR start "0x100000 + ${i} * 0x100" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR blocks "${i} % 7 + 1")
  math(EXPR shape "${i} % 3")
  if(shape EQUAL 2)
    string(APPEND many_text "generate chain f${i} ${start} ${blocks} 4\n")
  else()
    string(APPEND many_text "generate cycle f${i} ${start} ${blocks} 4\n")
  endif()
endforeach()
file(WRITE ${many_fix} "${many_text}")
# The same with a large function last: it goes alone and first to a worker,
# and the table is still in the functions' order.
set(last_large_fix ${CMAKE_CURRENT_BINARY_DIR}/last_large.fix)
file(WRITE ${last_large_fix} "${many_text}generate cycle large 0x200000 1200 8\n")

set(worker_binaries "example|${example}" "many|${many_fix}" "last_large|${last_large_fix}"
  "nests|${CMAKE_CURRENT_SOURCE_DIR}/nests.fix" "odd|${PROJECT_SOURCE_DIR}/tests/cases/odd.fix")
if(pe_example)
  list(APPEND worker_binaries "pe|${pe_example}")
endif()
if(aarch64_example)
  list(APPEND worker_binaries "aarch64|${aarch64_example}")
endif()
# Options by name; '|' separates arguments.
set(worker_options "table|" "json|--json" "forest|--forest" "address|--sort|address"
  "function|--sort|function" "top|--top|2" "tags|--sort|tags|--top|3" "scan|--tag|scan"
  "no_traits|--no-traits|--json" "planted|--module|$<TARGET_FILE:planted_fault>"
  "refused|--module|$<TARGET_FILE:wrong_version>")
foreach(binary_row ${worker_binaries})
  row_fields("${binary_row}" binary_name binary_file)
  foreach(option_row ${worker_options})
    string(REPLACE "|" ";" option_fields "${option_row}")
    list(POP_FRONT option_fields option_name)
    list(JOIN option_fields "|" option_args)
    set(line "${sim}|loops|${binary_file}")
    if(option_args)
      string(APPEND line "|${option_args}")
    endif()
    add_test(NAME loop_workers_same_${binary_name}_${option_name}
      COMMAND ${CMAKE_COMMAND} "-DFIRST=${line}|--workers|1" "-DSECOND=${line}|--workers|4"
        -P ${CMAKE_CURRENT_SOURCE_DIR}/same_output.cmake)
  endforeach()
endforeach()
# The default shares nothing out for a small image, and 200 functions out
# over 2 workers are the same as 1 too.
add_test(NAME loop_workers_same_many_two
  COMMAND ${CMAKE_COMMAND} "-DFIRST=${sim}|loops|${many_fix}|--json"
    "-DSECOND=${sim}|--threads|2|loops|${many_fix}|--json|--workers|2"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/same_output.cmake)

# Workers start workers: 13 of them are a tree three starts deep (the
# parent starts 2, which starts 4, which starts 8), each the parent's child.
add_test(NAME loop_workers_same_many_deep
  COMMAND ${CMAKE_COMMAND} "-DFIRST=${sim}|loops|${many_fix}|--json|--workers|1"
    "-DSECOND=${sim}|loops|${many_fix}|--json|--workers|13"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/same_output.cmake)

# No process for a worker (a process limit): those started go, and one
# session does the work, the same: for a worker the parent starts, or one
# that another worker starts.
foreach(fork_row "first|1|4" "third|3|4" "deep|8|13")
  row_fields("${fork_row}" fork_name fork_worker fork_workers)
  add_test(NAME loop_workers_no_process_${fork_name}
    COMMAND ${CMAKE_COMMAND} "-DFIRST=${sim}|loops|${many_fix}|--json|--workers|1"
      "-DSECOND=${CMAKE_COMMAND}|-E|env|VANTRO_TEST_WORKER_FAULT=${fork_worker}:fork|${sim}|loops|${many_fix}|--json|--workers|${fork_workers}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/same_output.cmake)
endforeach()

# A worker that dies after its first function: one line naming it, how it
# ended and the functions it held, exit 1, no table.
# Worker K's first run is the K-th handed out: of one function in the
# example, of four in the fixtures over 3 workers (of one over 13); a large
# function goes alone and first. Worker 8 of 13 is started by a worker
# that another started.
set(worker_deaths
  "example_kill|2:kill|${example}|4|worker 2 of 4 was killed by signal 9 \\(Killed\\), holding function 2 of 15 \\([^ ]+ at 0x[0-9a-f]+\\)$"
  "example_exit|4:exit|${example}|4|worker 4 of 4 exited with status 3, holding function 4 of 15 \\([^ ]+ at 0x[0-9a-f]+\\)$"
  "many_kill|1:kill|${many_fix}|3|worker 1 of 3 was killed by signal 9 \\(Killed\\), holding functions 1 to 4 of 200 \\(f0 at 0x00100000 to f3 at 0x00100300\\)$"
  "many_deep_kill|8:kill|${many_fix}|13|worker 8 of 13 was killed by signal 9 \\(Killed\\), holding function 8 of 200 \\(f7 at 0x00100700\\)$"
  "many_exit|3:exit|${many_fix}|3|worker 3 of 3 exited with status 3, holding functions 9 to 12 of 200 \\(f8 at 0x00100800 to f11 at 0x00100b00\\)$"
  "last_large_kill|1:kill|${last_large_fix}|3|worker 1 of 3 was killed by signal 9 \\(Killed\\), holding function 201 of 201 \\(large at 0x00200000\\)$"
  "last_large_exit|2:exit|${last_large_fix}|3|worker 2 of 3 exited with status 3, holding functions 1 to 4 of 201 \\(f0 at 0x00100000 to f3 at 0x00100300\\)$")
foreach(death ${worker_deaths})
  row_fields("${death}" death_name fault file workers expect)
  bad_input(loop_worker_${death_name} "^vantro-sim: [^ ]+: ${expect}"
    ${CMAKE_COMMAND} -E env VANTRO_TEST_WORKER_FAULT=${fault}
    ${sim} loops ${file} --workers ${workers})
endforeach()
usage_input(loops_workers_zero "^vantro-sim: loops: --workers takes a count of processes from 1 to 1024, not '0'"
  ${sim} loops ${example} --workers 0)
