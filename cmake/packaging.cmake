# Release packages from the install rules, through CPack:
#   cpack -G TGZ                 everywhere: what cmake --install installs, laid out from the
#                                prefix down (bin/, share/), to be unpacked into one
#   cpack -G productbuild        on a Mac: a flat installer package, installing under /usr/local
# Each with a SHA-256 sum beside it. The binary in them is stripped (and, on
# a Mac, signed again after the strip: ad hoc, or by CUC_CODESIGN_IDENTITY).
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "console-user-check")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_GENERATOR TGZ)
# No source package is offered (the tag's archive is the source); should one
# be made all the same, it leaves out the build trees and the fetched tools.
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/node_modules/")
if(APPLE)
  if(CMAKE_OSX_ARCHITECTURES)
    string(REPLACE ";" "-" cuc_package_arch "${CMAKE_OSX_ARCHITECTURES}")
  else()
    set(cuc_package_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_SYSTEM_NAME "macos-${cuc_package_arch}")
  set(CPACK_PRODUCTBUILD_IDENTIFIER "org.console-user-check.pkg")
  # The installer's pages show plain text, named as such.
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/README.md ${PROJECT_BINARY_DIR}/README.txt COPYONLY)
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt)
  set(CPACK_RESOURCE_FILE_README ${PROJECT_BINARY_DIR}/README.txt)
else()
  set(CPACK_SYSTEM_NAME "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME}")
# Per generator (cmake/cpack-project-config.cmake): the installer package's
# prefix, and the prefix the examples name in each package.
configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack-project-config.cmake.in
               ${PROJECT_BINARY_DIR}/cpack-project-config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-project-config.cmake)
include(CPack)
