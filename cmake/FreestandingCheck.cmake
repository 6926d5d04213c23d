# SPDX-License-Identifier: BSD-2-Clause-Patent
# CTest checks that the driver core builds freestanding for the firmware target, and that the check
# itself rejects each kind of dependency: one sample per kind under tests/freestanding/.
# A missing tool is not a reason to skip: the check then fails and says which tool is missing.
# The compiles are clang's for the firmware target, whatever this build's type (COPROCVAR_SOURCE_CHECKS).
if(NOT COPROCVAR_SOURCE_CHECKS)
  return()
endif()
set(LlvmVersions 19 18 17 16 15 14)
function(FindLlvmTool Variable Tool)
  list(TRANSFORM LlvmVersions PREPEND "${Tool}-" OUTPUT_VARIABLE VersionedNames)
  find_program(${Variable} NAMES ${Tool} ${VersionedNames})
endfunction()
FindLlvmTool(COPROCVAR_CLANGXX clang++)
FindLlvmTool(COPROCVAR_LLVM_NM llvm-nm)
FindLlvmTool(COPROCVAR_LLVM_READOBJ llvm-readobj)
FindLlvmTool(COPROCVAR_LLVM_UNDNAME llvm-undname)

function(AddFreestandingCheck Name)
  add_test(NAME ${Name}
    COMMAND ${CMAKE_COMMAND}
            -DCLANGXX=${COPROCVAR_CLANGXX} -DLLVM_NM=${COPROCVAR_LLVM_NM}
            -DLLVM_READOBJ=${COPROCVAR_LLVM_READOBJ} -DLLVM_UNDNAME=${COPROCVAR_LLVM_UNDNAME}
            -DROOT_DIR=${PROJECT_SOURCE_DIR} -DWERROR=${COPROCVAR_WERROR} -DOBJECT_DIR=${PROJECT_BINARY_DIR}/freestanding/${Name}
            ${ARGN} -P ${PROJECT_SOURCE_DIR}/cmake/freestanding_check.cmake)
endfunction()

AddFreestandingCheck(freestanding_core)

# Each sample joins the core and must fail for its own reason, named with its file.
set(Samples
  "includes_vector|includes_vector\\.cpp does not compile[^\n]*\n[^\n]*includes_vector\\.cpp:3:10: fatal error: 'vector' file not found"
  "calls_malloc|calls_malloc\\.cpp: undefined symbol 'malloc'"
  "global_ctor|global_ctor\\.cpp: static-initializer section \\.CRT\\$XCU"
  "large_stack_frame|large_stack_frame\\.cpp: undefined symbol '__chkstk'"
  "cxx_platform_operation|cxx_platform_operation\\.cpp: undefined symbol '\\?PlatformPulse@@[^']*'[^\n]*extern \"C\""
  "links_library|links_library\\.cpp: linker directives in \\.drectve")
foreach(Sample IN LISTS Samples)
  string(REPLACE "|" ";" Sample "${Sample}")
  list(GET Sample 0 File)
  list(GET Sample 1 Expected)
  AddFreestandingCheck(freestanding_rejects_${File} -DEXTRA_SOURCE=${PROJECT_SOURCE_DIR}/tests/freestanding/${File}.cpp)
  set_tests_properties(freestanding_rejects_${File} PROPERTIES PASS_REGULAR_EXPRESSION "FAIL: tests/freestanding/${Expected}")
endforeach()
