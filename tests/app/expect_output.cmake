# Runs COMMAND (arguments separated by '|') and requires: exit status 0, stdout
# matching OUT and stderr matching ERR (each when given), so that a test can
# tell what goes where (a note on stderr, the pure output on stdout).
string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(problems "")
if(NOT status EQUAL 0)
  string(APPEND problems "exit status ${status}; ")
endif()
if(DEFINED OUT AND NOT out MATCHES "${OUT}")
  string(APPEND problems "stdout does not match '${OUT}'; ")
endif()
if(DEFINED ERR AND NOT err MATCHES "${ERR}")
  string(APPEND problems "stderr does not match '${ERR}'; ")
endif()
if(problems)
  string(SUBSTRING "${out}" 0 2000 shown)
  message(FATAL_ERROR "${problems}\ncommand: ${command}\nstatus: ${status}\nstdout: ${shown}\nstderr: ${err}")
endif()
