# Writes a C++ source that holds the given files, byte for byte, so that the
# emulator serves its inspector page without any file beside it.
#   cmake -DOUTPUT=file.cpp -DHEADER=Name.h -DFUNCTION=name -DFILES="a;b" -P EmbedFiles.cmake
# Defines `std::span<const InspectorAsset> FUNCTION()` as declared in HEADER.
foreach(variable OUTPUT HEADER FUNCTION FILES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "EmbedFiles.cmake needs -D${variable}=...")
  endif()
endforeach()

set(entries "")
set(arrays "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  get_filename_component(extension "${file}" LAST_EXT)
  string(TOLOWER "${extension}" extension)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(extension STREQUAL ".png")
    set(type "image/png")
  elseif(extension STREQUAL ".ico")
    set(type "image/x-icon")
  else()
    message(FATAL_ERROR "EmbedFiles.cmake: no content type known for ${file}")
  endif()
  file(SIZE "${file}" size)
  file(READ "${file}" hex HEX)
  # Every byte as \xNN, so that no escape runs into the character after it;
  # eight bytes to a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f]))" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND arrays "// ${name}\nconstexpr char content${index}[] =\n    \"${escaped}\";\n\n")
  string(APPEND entries "    {\"${name}\", \"${type}\", std::string_view(content${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from the files beside the emulator's sources; edit those, not this.
#include \"${HEADER}\"

#include <array>

namespace BrisvaneEmulator {
namespace {

${arrays}constexpr std::array<InspectorAsset, ${index}> assets = {{
${entries}}};

} // namespace

std::span<const InspectorAsset> ${FUNCTION}() {
    return assets;
}

} // namespace BrisvaneEmulator
")
# Rewritten only when it changes, so that an unchanged page compiles nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${text}" @ONLY)
