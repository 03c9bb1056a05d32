# Run by kestrune_gtest_batches after a build: lists the binary's tests and
# writes one add_test() per batch of at most BATCH tests of one suite.
execute_process(
  COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(out "")
set(suite "")
set(batch "")
set(count 0)
set(number 0)

macro(flush_batch)
  if(count GREATER 0)
    math(EXPR number "${number} + 1")
    if(number EQUAL 1)
      set(name "${TEST_TARGET}.${suite}")
    else()
      set(name "${TEST_TARGET}.${suite}/${number}")
    endif()
    string(APPEND out "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${batch}]==])\n")
    string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} LABELS ${TEST_TARGET})\n")
    set(batch "")
    set(count 0)
  endif()
endmacro()

foreach(line IN LISTS lines)
  # Drop the "  # GetParam() = ..." remarks of typed and value-parameterised tests.
  string(REGEX REPLACE " +#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^ +(.+)$")
    set(test "${CMAKE_MATCH_1}")
    if(count GREATER 0)
      string(APPEND batch ":")
    endif()
    string(APPEND batch "${suite}.${test}")
    math(EXPR count "${count} + 1")
    if(count GREATER_EQUAL BATCH)
      flush_batch()
    endif()
  elseif(line MATCHES "^(.+)\\.$")
    flush_batch()
    set(suite "${CMAKE_MATCH_1}")
    set(number 0)
  endif()
endforeach()
flush_batch()

file(WRITE "${CTEST_FILE}" "${out}")
