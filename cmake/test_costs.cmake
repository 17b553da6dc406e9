# The order in which CTest starts the tests: the dearest first, by COST. Each test's cost is the
# time it took in a recorded run, tests/costs.txt ("NAME SECONDS" lines; a CI run on 2 cores beside
# a build loop), so that a long test does not start last and end the run alone on one core. A test
# the record does not name (a new one) gets the cost its caller guesses. (CTest's own record of a
# build folder's earlier runs only orders tests that have no COST, and CI starts from a fresh
# folder every time.)
# Every test takes its cost from the copy of the record that the build folder's last configure
# made, SIGNFW_TEST_COSTS_FILE: the tests CMake adds when it configures, and the test programs'
# listings when CTest reads them (cmake/gtest_suites.cmake). An edited record thus reaches every
# test at the next build, without a relink.
file(STRINGS "${SIGNFW_TEST_COSTS_FILE}" signfw_cost_records)
foreach(record IN LISTS signfw_cost_records)
  if(record MATCHES "^([^ ]+) ([0-9.]+)$")
    set("SIGNFW_TEST_COST_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endif()
endforeach()

# signfw_test_cost(NAME GUESS OUT): OUT = the recorded seconds of test NAME, or GUESS.
function(signfw_test_cost name guess out)
  if(DEFINED "SIGNFW_TEST_COST_${name}")
    set(${out} "${SIGNFW_TEST_COST_${name}}" PARENT_SCOPE)
  else()
    set(${out} "${guess}" PARENT_SCOPE)
  endif()
endfunction()
