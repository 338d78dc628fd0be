# Run at install time: installs the examples with the installed tool's and
# the examples' full paths written in, so that a copy pasted into an MDM
# still finds them. The prefix is the install's own, or, when CPack makes a
# package, where the package puts the files (CUC_PACKAGED_PREFIX, set by
# cmake/cpack-project-config.cmake.in).
if(DEFINED ENV{CUC_PACKAGED_PREFIX})
  set(prefix "$ENV{CUC_PACKAGED_PREFIX}")
else()
  set(prefix "${CMAKE_INSTALL_PREFIX}")
endif()
set(CUC_INSTALLED_TOOL "${prefix}/${CUC_BINDIR}/console-user-check")
set(CUC_INSTALLED_EXAMPLES "${prefix}/${CUC_EXAMPLES_DIR}")
# One staging folder per prefix: installs into two prefixes may run at once.
string(MD5 staging_key "${prefix}")
set(staging "${CUC_EXAMPLES_STAGING_DIR}/${staging_key}")
set(configured)
foreach(example IN LISTS CUC_EXAMPLES)
  configure_file("${CUC_EXAMPLES_SOURCE_DIR}/${example}" "${staging}/${example}" @ONLY)
  list(APPEND configured "${staging}/${example}")
endforeach()
file(INSTALL ${configured} DESTINATION "${CMAKE_INSTALL_PREFIX}/${CUC_EXAMPLES_DIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
