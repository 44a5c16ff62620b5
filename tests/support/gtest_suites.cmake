# Run by ctest before the tests (a TEST_INCLUDE_FILES entry written by quellfin_test_suites):
# registers one ctest test per GoogleTest suite of a test program, named after the suite and run
# as `<program> --gtest_filter=<suite>.*`.
#
# One process per suite rather than per test: each start of a sanitizer-built test program costs
# a few tenths of a second (the sanitizer runtime registers the program's globals and scans them
# again at exit), which over some 1500 tests was a sixth of the test time. The tests of a suite
# run in one process as they do when the program is run by hand.
#
# A suite's COST is its number of tests, so that a run without the timings of an earlier one
# (a fresh checkout) starts the big suites first instead of ending on them. With
# quellfin_per_test each test is registered on its own instead (`<suite>.<test>`), for suites of
# long tests that mostly wait and are better run side by side.
#
# A suite registered here that runs no test fails: the test main ends a run that matches no test
# with status 1.
#
# Expects: quellfin_binary, quellfin_filter (a gtest filter for the listing, may be empty),
# quellfin_workdir, quellfin_properties (a list of property/value pairs for every test),
# quellfin_per_test (true or false).

set(list_args --gtest_list_tests)
if(quellfin_filter)
  list(APPEND list_args "--gtest_filter=${quellfin_filter}")
endif()
execute_process(
  COMMAND "${quellfin_binary}" ${list_args}
  WORKING_DIRECTORY "${quellfin_workdir}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_status
  TIMEOUT 60)
if(NOT listing_status EQUAL 0)
  # A program that cannot list its tests is one failing test, not a silent gap in the run.
  get_filename_component(program_name "${quellfin_binary}" NAME)
  add_test("${program_name}.ListsItsTests" "${quellfin_binary}" --gtest_list_tests)
  set_tests_properties("${program_name}.ListsItsTests" PROPERTIES
    WORKING_DIRECTORY "${quellfin_workdir}")
  return()
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  # Suite lines start at the left margin and end with a dot, perhaps followed by a
  # "# TypeParam = ..." comment; test lines are indented, perhaps followed by "# GetParam() = ...".
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_of_${suite} 0)
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
    math(EXPR tests_of_${suite} "${tests_of_${suite}} + 1")
    if(quellfin_per_test)
      set(name "${suite}.${CMAKE_MATCH_1}")
      add_test("${name}" "${quellfin_binary}" "--gtest_filter=${name}")
      set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${quellfin_workdir}"
        ${quellfin_properties})
    endif()
  endif()
endforeach()
if(NOT suites)
  # A program (or filter) that lists no test at all would otherwise add nothing to the run and go
  # unseen; run with its filter, it fails, as the test main fails a run that matches no test.
  get_filename_component(program_name "${quellfin_binary}" NAME)
  set(name "${program_name}.ListsTests")
  if(quellfin_filter)
    string(APPEND name ".${quellfin_filter}")
  endif()
  set(run_args)
  if(quellfin_filter)
    set(run_args "--gtest_filter=${quellfin_filter}")
  endif()
  add_test("${name}" "${quellfin_binary}" ${run_args})
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${quellfin_workdir}")
endif()
if(NOT quellfin_per_test)
  foreach(suite IN LISTS suites)
    add_test("${suite}" "${quellfin_binary}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${quellfin_workdir}"
      COST "${tests_of_${suite}}" ${quellfin_properties})
  endforeach()
endif()
