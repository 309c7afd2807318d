# Man pages of the tools for the tools package: help2man writes each from what
# the built tool prints for --help and --version, so that its options never
# lag behind the tool, and adds the sections written in packaging/man/.
# Target `man-pages`, built for the packages (scripts/package.sh), not by
# every build. The generated pages need the tools run on the build machine,
# so a cross build has none.
#
# Expects BRISVANE_PACKAGE_EPOCH (the packages' reproducible date, set in
# cmake/Packaging.cmake) and sets BRISVANE_MAN_PAGES to the pages it makes.
set(brisvane_man_tools brisvane-prefs brisvane-prefs-emulator)
set(BRISVANE_MAN_PAGES "")

find_program(BRISVANE_HELP2MAN help2man DOC "help2man, which writes the tools' man pages")
if(CMAKE_CROSSCOMPILING)
  set(brisvane_man_pages_unavailable "the man pages run the built tools, which a cross build cannot")
elseif(NOT BRISVANE_HELP2MAN)
  set(brisvane_man_pages_unavailable
    "help2man not found: install it (apt-get install help2man; scripts/package.sh does) and configure again")
endif()

foreach(tool IN LISTS brisvane_man_tools)
  list(APPEND BRISVANE_MAN_PAGES ${PROJECT_BINARY_DIR}/man/man1/${tool}.1.gz)
endforeach()

if(DEFINED brisvane_man_pages_unavailable)
  add_custom_target(man-pages
    COMMAND ${CMAKE_COMMAND} -E echo "error: ${brisvane_man_pages_unavailable}"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

set(brisvane_man_script ${PROJECT_SOURCE_DIR}/packaging/debian/GenerateManPage.cmake)
foreach(tool page IN ZIP_LISTS brisvane_man_tools BRISVANE_MAN_PAGES)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${BRISVANE_HELP2MAN} -DTOOL=$<TARGET_FILE:${tool}>
      -DINCLUDE=${PROJECT_SOURCE_DIR}/packaging/man/${tool}.h2m
      -DOUTPUT=${page} -DSOURCE_DATE_EPOCH=${BRISVANE_PACKAGE_EPOCH} -P ${brisvane_man_script}
    DEPENDS ${tool} ${brisvane_man_script} ${PROJECT_SOURCE_DIR}/packaging/man/${tool}.h2m
    COMMENT "Writing the man page of ${tool}"
    VERBATIM)
endforeach()
add_custom_target(man-pages DEPENDS ${BRISVANE_MAN_PAGES})
