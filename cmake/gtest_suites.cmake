# Writes the CTest file of one test program: one test per test suite, named PREFIX.Suite, that
# runs the program on that suite alone (a failing case is named in the program's output); or,
# with PER_CASE set, one test per case, named Suite.Case, that runs that case alone. Its cost, for
# CTest's order (the dearest first), is its recorded time, looked up when CTest reads the file
# (cmake/test_costs.cmake, which CTest loads first); one the record does not name yet
# counts a suite's number of cases, or 10 for a case.
# Run with -P after each build of the program, with TEST_EXECUTABLE, TEST_PREFIX,
# TEST_SOURCE_DIR, TEST_PYTHON and CTEST_FILE set, and TEST_LAUNCHER (the command, as a list, that
# the tests run the program under) and TEST_TIMEOUT (their wall-clock time-out, seconds) if any.
# The listing itself runs the program directly. The suites named in PEER_SUITES (a suite, or
# "Suite.Case" for one case) run under PEER_LAUNCHER instead. The suites named in
# FOREGROUND_SUITES measure host time: they run without a launcher, each in one of CTest's
# "realtime" lanes, with FOREGROUND_TIMEOUT.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} could not list its tests (${result}):\n${listing}${errors}")
endif()
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(environment "SIGNFW_SOURCE_DIR=${TEST_SOURCE_DIR};SIGNFW_PYTHON=${TEST_PYTHON}")
# A launcher's words, each quoted for the CTest file, with a space after each.
function(quoted_words words out)
  set(text "")
  foreach(word IN LISTS words)
    string(APPEND text "[==[${word}]==] ")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
quoted_words("${TEST_LAUNCHER}" launcher)
quoted_words("${PEER_LAUNCHER}" peer_launcher)
set(content "")
set(suite "")
macro(add_one name filter guess)
  list(FIND FOREGROUND_SUITES "${suite}" foreground)
  list(FIND PEER_SUITES "${suite}" with_peers)
  if(with_peers EQUAL -1)
    list(FIND PEER_SUITES "${filter}" with_peers)
  endif()
  if(foreground GREATER -1)
    set(runner "")
    set(properties " RESOURCE_GROUPS realtime:1")
    set(timeout "${FOREGROUND_TIMEOUT}")
  else()
    set(runner "${launcher}")
    if(with_peers GREATER -1)
      set(runner "${peer_launcher}")
    endif()
    set(properties "")
    set(timeout "${TEST_TIMEOUT}")
  endif()
  if(NOT timeout STREQUAL "")
    string(APPEND properties " TIMEOUT ${timeout}")
  endif()
  string(APPEND content
    "add_test([==[${name}]==] ${runner}[==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "signfw_test_cost([==[${name}]==] ${guess} cost)\n"
    "set_tests_properties([==[${name}]==] PROPERTIES COST \${cost} ENVIRONMENT [==[${environment}]==]${properties})\n")
endmacro()
macro(add_suite)
  if(NOT suite STREQUAL "" AND NOT PER_CASE)
    add_one("${TEST_PREFIX}.${suite}" "${suite}.*" ${cases})
  endif()
endmacro()
foreach(line IN LISTS lines)
  # A suite's line ("Suite." or "Prefix/Suite.  # TypeParam = ..."); its cases follow indented
  # ("  Case" or "  Case/0  # GetParam() = ...").
  if(line MATCHES "^([^ ]+)\\.( |$)")
    add_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(cases 0)
  elseif(line MATCHES "^  ([^ ]+)")
    math(EXPR cases "${cases} + 1")
    if(PER_CASE)
      add_one("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}" 10)
    endif()
  endif()
endforeach()
add_suite()
file(WRITE "${CTEST_FILE}" "${content}")
