# Compiles ConstDocumentWrites.cpp once for each write it holds through a
# const JSONNode, which must fail to compile, and once with every write
# through a non-const one, which must compile: a write that fails for another
# reason (a typo, a missing header) fails there too, so it cannot pass for a
# refused one.
#
# Expects: CXX (the compiler, GCC or Clang style), FLAGS (a command-line
# string), STANDARD_FLAG, INCLUDE_DIRS and IMPLICIT_INCLUDE_DIRS (lists joined
# with |), SOURCE.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
string(REPLACE "|" ";" implicit_dirs "${IMPLICIT_INCLUDE_DIRS}")
set(include_flags "")
foreach(dir IN LISTS include_dirs)
  # The compiler's own folders stay where it puts them: naming /usr/include
  # with -I would break its headers' #include_next.
  if(dir AND NOT dir IN_LIST implicit_dirs)
    list(APPEND include_flags "-I${dir}")
  endif()
endforeach()
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(compile ${CXX} ${flags} ${STANDARD_FLAG} ${include_flags} -fsyntax-only)

# The writes, each on the line after its "#if WRITE_CASE == 0 || WRITE_CASE == N".
file(STRINGS ${SOURCE} lines)
set(cases "")
set(next_is_write "")
foreach(line IN LISTS lines)
  if(next_is_write)
    string(STRIP "${line}" write_${next_is_write})
    list(APPEND cases ${next_is_write})
    set(next_is_write "")
  elseif(line MATCHES "^#if WRITE_CASE == 0 \\|\\| WRITE_CASE == ([0-9]+)$")
    set(next_is_write ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT cases)
  message(FATAL_ERROR "${SOURCE} holds no WRITE_CASE")
endif()

set(failures "")
execute_process(COMMAND ${compile} -DDOCUMENT_QUALIFIER= ${SOURCE}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  string(APPEND failures "the writes do not compile through a non-const JSONNode:\n${output}\n")
endif()
foreach(case IN LISTS cases)
  execute_process(COMMAND ${compile} -DDOCUMENT_QUALIFIER=const -DWRITE_CASE=${case} ${SOURCE}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    string(APPEND failures "compiles through a const JSONNode: ${write_${case}}\n")
  elseif(NOT output MATCHES "const")
    # The refusal must be about constness, not some other error.
    string(APPEND failures "fails through a const JSONNode for another reason: ${write_${case}}\n${output}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH cases count)
message(STATUS "a const JSONNode refuses each of ${count} writes that a non-const one makes")
