# Registers a gtest binary with ctest as batches of tests of one suite, one
# process per batch. Each ctest entry of a sanitizer build pays the binary's
# start and the leak check at its exit (about a second of processor time), so
# one process per test costs minutes over the whole tree; batches keep most of
# ctest's parallelism. Each entry is named after its binary and suite
# ("web_tests.Suite", "web_tests.Suite/2" for the second batch), so
# `ctest -R Suite` still picks a suite. The suites named after ALONE (whose
# tests each run the built program in real time for tens of seconds) get an
# entry per test instead ("activity_tests.Suite.Test"), so that they run side
# by side rather than one after another in one entry.
#
# The test list is read after each build of the binary, like
# gtest_discover_tests does.
set(KESTRUNE_GTEST_BATCH_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestBatchesList.cmake)

function(kestrune_gtest_batches target)
  cmake_parse_arguments(ARG "" "BATCH;TIMEOUT" "ALONE" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 8)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # A list cannot pass through one -D argument of the custom command.
  string(REPLACE ";" "," alone "${ARG_ALONE}")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches_include.cmake")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_TARGET=${target} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
            -D CTEST_FILE=${list_file} -D BATCH=${ARG_BATCH} -D TIMEOUT=${ARG_TIMEOUT} "-D ALONE=${alone}" -P ${KESTRUNE_GTEST_BATCH_SCRIPT}
    BYPRODUCTS ${list_file}
    VERBATIM)
  file(WRITE ${include_file}
       "if(EXISTS \"${list_file}\")\n  include(\"${list_file}\")\nelse()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
