# Included by ctest before it runs (a TEST_INCLUDE_FILES entry per unit-test
# executable): lists the executable's gtest suites and adds one test per
# suite, "<subsystem>:<Suite>", which runs that suite's tests in one process
# and writes their results to <RESULTS>/<subsystem>:<Suite>.xml ('/' of
# parameterised suites becomes '_'). A sanitized process costs about half a
# second to start and end, so one per suite instead of one per test saves a
# quarter of the sanitized pass. The list is made again when the executable
# is newer than it.
#   EXE      the test executable         LIST     the file of add_test lines
#   NAME     the subsystem               RESULTS  the folder of gtest results
#   WORKDIR  where the tests run         TIMEOUT  seconds per suite
if(NOT EXISTS "${LIST}" OR NOT "${LIST}" IS_NEWER_THAN "${EXE}")
  execute_process(COMMAND "${EXE}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_QUIET)
  set(lines "")
  if(NOT rc EQUAL 0)
    # A test that fails and says why.
    string(APPEND lines "add_test([=[${NAME}:LISTING_FAILED]=] \"${CMAKE_COMMAND}\" -E false)\n")
  else()
    string(REPLACE "\n" ";" listing "${listing}")
    foreach(line IN LISTS listing)
      # Suite lines start in the first column and end in '.' (a comment on
      # the type of a typed suite may follow); test lines are indented.
      if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
        set(suite "${CMAKE_MATCH_1}")
        string(REPLACE "/" "_" file "${NAME}:${suite}")
        string(APPEND lines
          "add_test([=[${NAME}:${suite}]=] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==]"
          " [==[--gtest_output=xml:${RESULTS}/${file}.xml]==])\n"
          "set_tests_properties([=[${NAME}:${suite}]=] PROPERTIES TIMEOUT ${TIMEOUT} LABELS unit"
          " WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
      endif()
    endforeach()
  endif()
  file(WRITE "${LIST}" "${lines}")
endif()
include("${LIST}")
