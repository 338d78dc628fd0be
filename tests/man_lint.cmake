# Runs LINT on PAGE; any message at all, or a failing status, fails the test.
execute_process(COMMAND ${LINT} ${PAGE} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "${LINT} ${PAGE} (status ${status}):\n${out}${err}")
endif()
