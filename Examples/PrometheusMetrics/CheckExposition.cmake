# Runs the example (EXAMPLE) and checks that its exposition holds the latency
# histogram and the request counter, labelled by request name and status.
execute_process(COMMAND ${EXAMPLE} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the example failed (${result}):\n${output}\n${errors}")
endif()
set(histogram preferences_http_request_duration_seconds)
set(counter preferences_http_requests_total)
set(write "request=\"BrisvaneUserPreferencesSDK\\.setPreference\",status=\"[0-9]+\"")
set(read "request=\"BrisvaneUserPreferencesSDK\\.getPreference\",status=\"200\"")
set(missing "request=\"BrisvaneUserPreferencesSDK\\.getPreference\",status=\"404\"")
foreach(expected
    "# TYPE ${histogram} histogram\n"
    "\n${histogram}_bucket{${read},le=\"\\+Inf\"} 1\n"
    "\n${histogram}_count{${read}} 1\n"
    "\n${histogram}_sum{${read}} [0-9.e-]+\n"
    "# TYPE ${counter} counter\n"
    "\n${counter}{${write}} 2\n"
    "\n${counter}{${read}} 1\n"
    "\n${counter}{${missing}} 1\n")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "the exposition lacks a line matching \"${expected}\":\n${output}")
  endif()
endforeach()
message(STATUS "exposition as expected:\n${output}")
