# Run by CPack after it has made the .deb files (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives every package with a shared library under /usr/lib a postinst and
# a postrm that call ldconfig, and offers no way to turn them off other than
# shipping scripts of one's own. A package with a postrm stays in dpkg's
# config-files state after `dpkg -r`, and the ldconfig trigger (the package's
# `triggers` file) already updates the cache. So those two scripts, exactly as
# CPack writes them, are taken out of each package that has the trigger, and
# the package is rebuilt from its own unpacked tree.
set(cpack_ldconfig_script_regex
  "^#!/bin/sh\n+set -e\n+if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then\n+\tldconfig\n+fi\n*$")

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  set(dropped "")
  foreach(script IN ITEMS postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(READ "${path}" content)
    if(NOT content MATCHES "${cpack_ldconfig_script_regex}")
      continue()
    endif()
    if(NOT EXISTS "${tree}/DEBIAN/triggers")
      message(FATAL_ERROR "${deb}: CPack's ldconfig ${script} would be dropped, but the package has no ldconfig trigger")
    endif()
    file(REMOVE "${path}")
    list(APPEND dropped ${script})
  endforeach()

  if(dropped)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}"
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    list(JOIN dropped " and " dropped)
    message(STATUS "${deb}: ldconfig ${dropped} dropped, the trigger does their work")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
