# Reads a DLL's export table and fails when a member listed in EXPECTED is not
# in it. Export names are demangled and spelled as in the headers (std::string
# for the library's string type, no ABI tags), one member per line.
#
# Expects: DLL, EXPECTED (a file of members, # starts a comment), OBJDUMP, CXXFILT.
execute_process(COMMAND ${OBJDUMP} -p ${DLL}
  RESULT_VARIABLE result OUTPUT_VARIABLE dump ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${error}")
endif()

# The names follow the "[Ordinal/Name Pointer] Table" heading, one per line as
# "[   N] name", up to the next blank line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${DLL} exports nothing")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(FIND "${table}" "\n\n" end)
string(SUBSTRING "${table}" 0 ${end} table)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(names "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
  string(APPEND names "${name}\n")
endforeach()

get_filename_component(dll_name ${DLL} NAME_WE)
set(names_file ${CMAKE_CURRENT_BINARY_DIR}/${dll_name}.export-names)
file(WRITE ${names_file} "${names}")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${names_file}
  RESULT_VARIABLE result OUTPUT_VARIABLE exported)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${CXXFILT} failed on the names of ${DLL}")
endif()
string(REPLACE "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
  "std::string" exported "${exported}")
string(REPLACE "[abi:cxx11]" "" exported "${exported}")
set(exported "\n${exported}")

file(STRINGS ${EXPECTED} members)
set(missing "")
foreach(member IN LISTS members)
  if(member MATCHES "^ *(#|$)")
    continue()
  endif()
  string(FIND "${exported}" "\n${member}\n" found)
  if(found EQUAL -1)
    string(APPEND missing "  ${member}\n")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${DLL} does not export:\n${missing}")
endif()
list(LENGTH entries count)
message(STATUS "${dll_name}.dll exports every listed member (${count} names in its table)")
