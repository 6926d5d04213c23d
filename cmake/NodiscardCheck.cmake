# SPDX-License-Identifier: BSD-2-Clause-Patent
# CTest checks that every function of the driver that returns EFI_STATUS is [[nodiscard]]
# (cmake/nodiscard_check.cmake), and that the check fails on a sample status function without it
# (tests/nodiscard/). A missing clang-query fails the check, which says so. It reads only the
# sources, so it runs in one build (COPROCVAR_SOURCE_CHECKS).
if(NOT COPROCVAR_SOURCE_CHECKS)
  return()
endif()
find_program(COPROCVAR_CLANG_QUERY NAMES clang-query clang-query-19 clang-query-18 clang-query-17 clang-query-16
             clang-query-15 clang-query-14)

function(AddNodiscardCheck Name)
  add_test(NAME ${Name}
    COMMAND ${CMAKE_COMMAND} -DCLANG_QUERY=${COPROCVAR_CLANG_QUERY} -DROOT_DIR=${PROJECT_SOURCE_DIR} ${ARGN}
            -P ${PROJECT_SOURCE_DIR}/cmake/nodiscard_check.cmake)
endfunction()

AddNodiscardCheck(nodiscard_check)
AddNodiscardCheck(nodiscard_check_rejects_a_status_without_nodiscard
  -DEXTRA_SOURCE=${PROJECT_SOURCE_DIR}/tests/nodiscard/status_without_nodiscard.cpp)
set(Expected "FAIL: tests/nodiscard/status_without_nodiscard\\.cpp:[0-9]+: SampleStartTransfer returns EFI_STATUS")
set_tests_properties(nodiscard_check_rejects_a_status_without_nodiscard PROPERTIES PASS_REGULAR_EXPRESSION
  "${Expected} and is not \\[\\[nodiscard\\]\\]\n")
