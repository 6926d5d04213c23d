# SPDX-License-Identifier: BSD-2-Clause-Patent
# CTest checks that every source file carries an SPDX licence identifier (cmake/spdx_check.cmake),
# and names each one that has none.
if(NOT COPROCVAR_SOURCE_CHECKS)
  return()
endif()
add_test(NAME spdx_check COMMAND ${CMAKE_COMMAND} -DROOT_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/spdx_check.cmake)
