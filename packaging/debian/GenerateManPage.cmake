# Writes the gzipped man page of one built tool from what it prints for --help
# and --version (help2man), with the sections of its include file (SYNOPSIS,
# EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES, SEE ALSO; packaging/man/), as
# cmake/ManPages.cmake asks:
#
#   cmake -DHELP2MAN=... -DTOOL=<built program> -DINCLUDE=<tool>.h2m
#         -DOUTPUT=<page>.1.gz -DSOURCE_DATE_EPOCH=<seconds> -P GenerateManPage.cmake
#
# The page's one-line description (its NAME section) is the first line of the
# tool's --help; its date comes from SOURCE_DATE_EPOCH, so that the same
# sources give the same page.
foreach(required IN ITEMS HELP2MAN TOOL INCLUDE OUTPUT SOURCE_DATE_EPOCH)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "GenerateManPage.cmake needs -D${required}=...")
  endif()
endforeach()

execute_process(COMMAND "${TOOL}" --help
  OUTPUT_VARIABLE help RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed (${status}): ${errors}")
endif()
string(REGEX MATCH "^[^\n]+" summary "${help}")
string(REGEX REPLACE "\\.$" "" summary "${summary}")
# A man page's description starts in lower case ("brisvane-prefs - reads ...").
string(SUBSTRING "${summary}" 0 1 first)
string(SUBSTRING "${summary}" 1 -1 rest)
string(TOLOWER "${first}" first)
set(summary "${first}${rest}")

string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
get_filename_component(page_dir "${page}" DIRECTORY)
file(MAKE_DIRECTORY "${page_dir}")
# The C locale keeps the month in the page's header the same on every machine.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH}
    "${HELP2MAN}" --no-info --section=1 "--name=${summary}" "--include=${INCLUDE}" "--output=${page}" "${TOOL}"
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${TOOL} (${status}): ${errors}")
endif()
# -n: no file name or time in the gzip header, as Debian wants.
execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
