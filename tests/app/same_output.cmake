# Runs FIRST and SECOND (arguments separated by '|') and requires the same
# exit status, the same stdout and the same stderr, byte for byte.
foreach(side FIRST SECOND)
  string(REPLACE "|" ";" command "${${side}}")
  execute_process(COMMAND ${command} RESULT_VARIABLE ${side}_status
    OUTPUT_VARIABLE ${side}_out ERROR_VARIABLE ${side}_err)
endforeach()
set(problems "")
if(NOT FIRST_status STREQUAL SECOND_status)
  string(APPEND problems "exit status ${FIRST_status} against ${SECOND_status}; ")
endif()
foreach(stream out err)
  if(NOT FIRST_${stream} STREQUAL SECOND_${stream})
    string(LENGTH "${FIRST_${stream}}" first_length)
    string(LENGTH "${SECOND_${stream}}" second_length)
    string(APPEND problems "std${stream} differs (${first_length} against ${second_length} bytes); ")
  endif()
endforeach()
if(problems)
  string(SUBSTRING "${FIRST_err}" 0 2000 first_err)
  string(SUBSTRING "${SECOND_err}" 0 2000 second_err)
  message(FATAL_ERROR "${problems}\nfirst: ${FIRST}\nsecond: ${SECOND}\n"
    "first stderr: ${first_err}\nsecond stderr: ${second_err}")
endif()
