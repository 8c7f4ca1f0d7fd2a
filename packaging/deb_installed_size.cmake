# Run by CPack after it has written the Debian package (CPACK_POST_BUILD_SCRIPTS): gives each .deb
# of CPACK_PACKAGE_FILES the Installed-Size that dpkg-gencontrol would compute, the sum of its
# files in KiB (each rounded up; a symbolic link by its own size) plus 1 KiB for each folder.
# CPack 3.25 counts a symbolic link by the size of the file it leads to, so the link
# /usr/bin/corvane alone added the whole size of the program it names. The package is unpacked
# with dpkg-deb and packed again by it, with the corrected control file and nothing else changed.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
  endif()

  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${tree}/*)
  set(kib 0)
  foreach(entry IN LISTS entries)
    file(RELATIVE_PATH name ${tree} ${entry})
    if(name MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK ${entry})
      file(READ_SYMLINK ${entry} target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY ${entry})
      math(EXPR kib "${kib} + 1")
      continue()
    else()
      file(SIZE ${entry} bytes)
    endif()
    math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
  endforeach()

  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control
                       "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
                  OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not pack ${deb} again")
  endif()
  file(REMOVE_RECURSE ${tree})
  message(STATUS "${deb}: Installed-Size ${kib} KiB")
endforeach()
