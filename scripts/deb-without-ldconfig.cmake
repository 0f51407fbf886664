# Run by CPack once it has made the Debian package (CPACK_POST_BUILD_SCRIPTS). CPack gives a
# package with a shared library anywhere under lib/ a postinst and a postrm that run ldconfig;
# the engine library lives in a private folder the loader never searches, so those runs only
# cost time at every install. Scripts that are exactly CPack's ldconfig call are taken out and the
# package is made again from its own tree; any other script stays.
set(ldconfig_script [=[^#!/bin/sh
set -e
if \[ "\$1" = "(configure|remove)" \]; then
	ldconfig
fi
?$]=])
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/deb-without-ldconfig")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not unpack ${package}")
  endif()
  set(changed FALSE)
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(EXISTS "${path}")
      file(READ "${path}" text)
      # CPack's template spaces its lines with blank ones.
      string(REGEX REPLACE "\n\n+" "\n" text "${text}")
      if(text MATCHES "${ldconfig_script}")
        file(REMOVE "${path}")
        set(changed TRUE)
      endif()
    endif()
  endforeach()
  if(changed)
    execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${package}"
      OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-deb could not make ${package} again")
    endif()
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
