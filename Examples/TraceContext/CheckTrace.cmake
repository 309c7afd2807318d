# Runs the example (EXAMPLE) with an incoming traceparent against the
# emulator whose URL is in URL_FILE, and checks in the emulator's inspector
# that the service saw the same trace, under a parent ID of the example's,
# with a request ID.
file(READ ${URL_FILE} url)
string(STRIP "${url}" url)
set(trace_id 4bf92f3577b34da6a3ce929d0e0e4736)
execute_process(COMMAND ${EXAMPLE} ${url} "00-${trace_id}-00f067aa0ba902b7-01"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the example failed (${result}):\n${output}\n${errors}")
endif()
if(NOT output MATCHES "traceparent sent: (00-${trace_id}-[0-9a-f]+-01)")
  message(FATAL_ERROR "the example did not send a child of the incoming trace:\n${output}")
endif()
set(sent ${CMAKE_MATCH_1})

file(DOWNLOAD ${url}/_inspector/api/requests ${CMAKE_CURRENT_BINARY_DIR}/trace-requests.json STATUS status)
list(GET status 0 code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the inspector could not be read: ${status}")
endif()
file(READ ${CMAKE_CURRENT_BINARY_DIR}/trace-requests.json listing)
string(JSON newest GET "${listing}" requests 0)
string(JSON method GET "${newest}" method)
string(JSON seen GET "${newest}" traceparent)
string(JSON request_id GET "${newest}" requestId)
if(NOT method STREQUAL "GET" OR NOT seen STREQUAL sent)
  message(FATAL_ERROR "the service saw ${method} with traceparent '${seen}', not GET with '${sent}':\n${newest}")
endif()
if(NOT request_id MATCHES "^[0-9a-f]+-[0-9a-f]+-4[0-9a-f]+-[0-9a-f]+-[0-9a-f]+$")
  message(FATAL_ERROR "the service saw no generated X-Request-Id:\n${newest}")
endif()
message(STATUS "the service saw the trace ${sent} and the request ID ${request_id}")
