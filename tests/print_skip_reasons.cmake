# Run by ctest once the tests are done (CTEST_CUSTOM_POST_TEST): every
# skipped test with its reason, as the tests recorded them, each once.
if(NOT EXISTS "${REASONS}")
  return()
endif()
file(STRINGS "${REASONS}" reasons)
list(REMOVE_DUPLICATES reasons)
list(SORT reasons)
list(LENGTH reasons count)
message("Skipped, and why (${count}):")
foreach(reason IN LISTS reasons)
  message("  ${reason}")
endforeach()
