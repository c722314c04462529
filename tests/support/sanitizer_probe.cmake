# cmake -DPROBE=<sanitizer_probe> -DFAULT=<fault> -DREPORT=<regex> -P sanitizer_probe.cmake
# Runs the probe with one fault on purpose, in the environment the suite's tests get: the run must fail
# and its error output must carry the sanitizer's report.
execute_process(COMMAND ${PROBE} ${FAULT} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "the fault '${FAULT}' ended with status 0; its report:\n${err}")
endif()
if(NOT err MATCHES "${REPORT}")
  message(FATAL_ERROR "the fault '${FAULT}' ended with '${status}' but without '${REPORT}':\n${err}")
endif()
message(STATUS "${FAULT}: status ${status}, reported")
