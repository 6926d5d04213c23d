# SPDX-License-Identifier: BSD-2-Clause-Patent
# The fuzz targets, one tests/fuzz/<name>_fuzz.cpp each, by name: the fuzz sub-build builds them, the
# main build gives each its CTest tests and the benchmark run measures them, all from this one list.
file(GLOB FuzzSources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
set(FuzzTargets "")
foreach(Source ${FuzzSources})
  get_filename_component(Name ${Source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" Name ${Name})
  list(APPEND FuzzTargets ${Name})
endforeach()
