# Runs COMMAND (arguments separated by '|') and requires that it ends by
# itself: exit status 0, or 1 with exactly one line on stderr naming the
# reason ("vantro-sim: ..."); never a signal. With PRELUDE, COMMAND runs in
# bash after it (as in "ulimit -v 100000").
string(REPLACE "|" ";" command "${COMMAND}")
if(DEFINED PRELUDE)
  list(JOIN command " " line)
  set(command bash -c "${PRELUDE} && exec ${line}")  # no ";": it would split the list
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
string(REGEX REPLACE "\n$" "" err "${err}")
string(REGEX REPLACE "(^|\n)heap after unload: [^\n]*" "" reason "${err}")
string(REGEX REPLACE "^\n+" "" reason "${reason}")
if(status EQUAL 0)
  message(STATUS "status 0")
elseif(status EQUAL 1 AND reason MATCHES "^vantro-sim: [^\n]+$")
  message(STATUS "status 1: ${reason}")
else()
  message(FATAL_ERROR "status ${status} (not 0, nor 1 with one line)\ncommand: ${command}\nstderr: ${err}")
endif()
