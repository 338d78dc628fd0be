# Removes what the last `cmake --install` of BUILD_DIR put in place, by the
# list it left there (install_manifest.txt, one path a line, spaces and
# all), under the DESTDIR it installed under. A DESTDIR in the environment
# that is not that one is refused: after a staged install the manifest's
# paths are the real system's, and removing them would reach outside it.
# Empty folders are left; the files alone are the install's own.
# A manifest that names no file under the install's prefix (cpack in the
# same folder writes its staging copies over it) is refused too.
set(manifest "${BUILD_DIR}/install_manifest.txt")
set(destdir_file "${BUILD_DIR}/install_destdir.txt")
set(prefix_file "${BUILD_DIR}/install_prefix.txt")
if(NOT EXISTS "${manifest}" OR NOT EXISTS "${destdir_file}" OR NOT EXISTS "${prefix_file}")
  message(FATAL_ERROR "nothing to uninstall: ${BUILD_DIR} holds no record of an install")
endif()
file(READ "${destdir_file}" installed_under)
file(READ "${prefix_file}" prefix)
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(DEFINED ENV{DESTDIR} AND NOT "$ENV{DESTDIR}" STREQUAL "${installed_under}")
  message(FATAL_ERROR "the files were installed under DESTDIR '${installed_under}', not '$ENV{DESTDIR}': "
                      "nothing removed")
endif()
file(STRINGS "${manifest}" files)
set(under_prefix FALSE)
foreach(file IN LISTS files)
  string(FIND "${file}" "${prefix}/" at)
  if(at EQUAL 0)
    set(under_prefix TRUE)
  endif()
endforeach()
if(NOT under_prefix)
  message(FATAL_ERROR "${manifest} names no file under ${prefix}, where the last install went (cpack in this "
                      "folder writes its staging copies over it): nothing removed. Remove the installed files "
                      "by the list in ${prefix}/share/doc/console-user-check/installed-files.txt, or install "
                      "again from this folder first.")
endif()
foreach(file IN LISTS files)
  set(path "${installed_under}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    file(REMOVE "${path}")
    message(STATUS "Removed: ${path}")
  endif()
endforeach()
file(REMOVE "${manifest}" "${destdir_file}" "${prefix_file}")
