# SPDX-License-Identifier: BSD-2-Clause-Patent
# The fuzz targets of tests/fuzz/, built with clang in a sub-build whenever clang++ and libFuzzer are
# installed, and one CTest test per target that replays its committed corpus and fuzzes briefly on.
if(NOT COPROCVAR_CLANG_SUBBUILDS)
  return()
endif()
set(LlvmVersions 19 18 17 16 15 14)
list(TRANSFORM LlvmVersions PREPEND "clang++-" OUTPUT_VARIABLE FuzzClangNames)
find_program(COPROCVAR_FUZZ_CLANGXX NAMES clang++ ${FuzzClangNames})
if(NOT COPROCVAR_FUZZ_CLANGXX)
  message(STATUS "coprocvar: clang++ not found; the fuzz targets are not built")
  return()
endif()
execute_process(COMMAND ${COPROCVAR_FUZZ_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
  OUTPUT_VARIABLE FuzzRuntime OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${FuzzRuntime}")
  execute_process(COMMAND ${COPROCVAR_FUZZ_CLANGXX} -print-resource-dir
    OUTPUT_VARIABLE FuzzResourceDir OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(FuzzRuntime ${FuzzResourceDir}/lib/linux/libclang_rt.fuzzer-x86_64.a)
endif()
if(NOT EXISTS "${FuzzRuntime}")
  message(STATUS "coprocvar: libFuzzer not found for ${COPROCVAR_FUZZ_CLANGXX}; the fuzz targets are not built")
  return()
endif()

include(ExternalProject)
set(COPROCVAR_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
include(${CMAKE_CURRENT_LIST_DIR}/FuzzTargets.cmake)
list(TRANSFORM FuzzTargets PREPEND "${COPROCVAR_FUZZ_DIR}/" OUTPUT_VARIABLE FuzzBinaries)
list(TRANSFORM FuzzBinaries APPEND "_fuzz")
ExternalProject_Add(coprocvar_fuzz
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz
  BINARY_DIR ${COPROCVAR_FUZZ_DIR}
  CMAKE_ARGS
    -DCMAKE_CXX_COMPILER=${COPROCVAR_FUZZ_CLANGXX}
    -DCOPROCVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DCOPROCVAR_WERROR=${COPROCVAR_WERROR}
    -DCMAKE_BUILD_TYPE=
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  # The sub-build tracks its own sources; running it every time costs one up-to-date check.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${FuzzBinaries})

# Each target replays its corpus, then fuzzes for a few seconds more; new inputs go to a scratch
# directory of the build, never into the committed corpus. A target that runs a simulated machine
# (through fuzz::Execute) checks its kept machine on that replay: each corpus input runs first on a
# machine built and booted anew, then on its restored snapshot, and the two must end alike
# (tests/fuzz/fuzz_support.h); the fuzzing that follows keeps its machine unchecked. The parsers run
# no machine and so nothing to check.
foreach(Target ${FuzzTargets})
  set(Scratch ${COPROCVAR_FUZZ_DIR}/scratch/${Target})
  set(Corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${Target})
  add_test(NAME fuzz.${Target}
    COMMAND ${CMAKE_COMMAND} -E env COPROCVAR_FUZZ_CHECK_KEPT=${Corpus}
            ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
            ${CMAKE_COMMAND} -DFUZZER=${COPROCVAR_FUZZ_DIR}/${Target}_fuzz -DSCRATCH=${Scratch}
            -DCORPUS=${Corpus} -DSECONDS=8 -P ${PROJECT_SOURCE_DIR}/tests/fuzz/RunFuzzer.cmake)
  set_tests_properties(fuzz.${Target} PROPERTIES TIMEOUT 100)
endforeach()
