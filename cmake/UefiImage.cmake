# SPDX-License-Identifier: BSD-2-Clause-Patent
# The firmware image CoprocVariableSmm.efi, built from the same src/ with clang and lld-link
# whenever they are installed, and the CTest inspection of it with llvm-readobj.
if(NOT COPROCVAR_CLANG_SUBBUILDS)
  return()
endif()
set(LlvmVersions 19 18 17 16 15 14)
list(TRANSFORM LlvmVersions PREPEND "clang++-" OUTPUT_VARIABLE ClangNames)
list(TRANSFORM LlvmVersions PREPEND "lld-link-" OUTPUT_VARIABLE LldNames)
list(TRANSFORM LlvmVersions PREPEND "llvm-readobj-" OUTPUT_VARIABLE ReadobjNames)
find_program(COPROCVAR_CLANGXX NAMES clang++ ${ClangNames})
find_program(COPROCVAR_LLD_LINK NAMES lld-link ${LldNames})
find_program(COPROCVAR_LLVM_READOBJ NAMES llvm-readobj ${ReadobjNames})
if(NOT (COPROCVAR_CLANGXX AND COPROCVAR_LLD_LINK AND COPROCVAR_LLVM_READOBJ))
  message(STATUS "coprocvar: clang++, lld-link or llvm-readobj not found; CoprocVariableSmm.efi is not built")
  return()
endif()

include(ExternalProject)
set(COPROCVAR_UEFI_IMAGE_DIR ${CMAKE_BINARY_DIR}/uefi_image)
set(COPROCVAR_UEFI_IMAGE ${COPROCVAR_UEFI_IMAGE_DIR}/CoprocVariableSmm.efi)
set(COPROCVAR_UEFI_IMAGE_Q35 ${COPROCVAR_UEFI_IMAGE_DIR}/CoprocVariableSmmQ35.efi)
set(UefiFixture ${COPROCVAR_UEFI_IMAGE_DIR}/InspectionFixtureInitializer.efi)
set(COPROCVAR_UEFI_PROBE ${COPROCVAR_UEFI_IMAGE_DIR}/CoprocVarProbe.efi)
set(COPROCVAR_UEFI_SECURE_BOOT_REPORT ${COPROCVAR_UEFI_IMAGE_DIR}/CoprocVarSecureBootReport.efi)
ExternalProject_Add(coprocvar_uefi_image
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/uefi_image
  BINARY_DIR ${COPROCVAR_UEFI_IMAGE_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/uefi_toolchain.cmake
    -DCOPROCVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DCOPROCVAR_UEFI_CXX=${COPROCVAR_CLANGXX}
    -DCOPROCVAR_UEFI_LINKER=${COPROCVAR_LLD_LINK}
    -DCOPROCVAR_WERROR=${COPROCVAR_WERROR}
    -DCMAKE_BUILD_TYPE=
  # The sub-build tracks its own sources; running it every time costs one up-to-date check.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${COPROCVAR_UEFI_IMAGE} ${COPROCVAR_UEFI_IMAGE_Q35} ${UefiFixture} ${COPROCVAR_UEFI_PROBE}
                   ${COPROCVAR_UEFI_SECURE_BOOT_REPORT})

function(AddInspection Name Image)
  get_filename_component(Base ${Image} NAME_WLE)
  add_test(NAME ${Name}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${Image} -DMAP=${COPROCVAR_UEFI_IMAGE_DIR}/${Base}.map
            -DREADOBJ=${COPROCVAR_LLVM_READOBJ} -DMAX_SIZE=65536 -P ${PROJECT_SOURCE_DIR}/cmake/InspectUefiImage.cmake)
endfunction()
AddInspection(uefi_image_inspection ${COPROCVAR_UEFI_IMAGE})
AddInspection(uefi_image_inspection_q35 ${COPROCVAR_UEFI_IMAGE_Q35})
# The inspection itself must catch a fault, not only pass a good image.
AddInspection(uefi_image_inspection_refuses_initializers ${UefiFixture})
set_tests_properties(uefi_image_inspection_refuses_initializers PROPERTIES
  PASS_REGULAR_EXPRESSION "FAIL: static-initializer section \\.CRT")

# The firmware file of the image, and its dependency expression, written by our own writer under the
# file GUID and name of the integrator package's INF.
set(COPROCVAR_FIRMWARE_PACKAGE ${PROJECT_SOURCE_DIR}/firmware/CoprocVarPkg)
set(CoprocVarInf ${COPROCVAR_FIRMWARE_PACKAGE}/CoprocVariableSmm/CoprocVariableSmm.inf)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CoprocVarInf})
file(STRINGS ${CoprocVarInf} InfDefines REGEX "^ *(FILE_GUID|BASE_NAME) *=")
string(REGEX MATCH "FILE_GUID *= *([0-9A-Fa-f-]+)" Ignored "${InfDefines}")
set(COPROCVAR_FILE_GUID ${CMAKE_MATCH_1})
string(REGEX MATCH "BASE_NAME *= *([A-Za-z0-9_]+)" Ignored "${InfDefines}")
set(COPROCVAR_MODULE_NAME ${CMAKE_MATCH_1})
set(COPROCVAR_UEFI_FFS ${COPROCVAR_UEFI_IMAGE_DIR}/CoprocVariableSmm.ffs)
set(COPROCVAR_UEFI_DEPEX ${COPROCVAR_UEFI_IMAGE_DIR}/CoprocVariableSmm.depex)
add_custom_command(OUTPUT ${COPROCVAR_UEFI_FFS} ${COPROCVAR_UEFI_DEPEX}
  COMMAND coprocvar-ffs --guid ${COPROCVAR_FILE_GUID} --name ${COPROCVAR_MODULE_NAME} --pe32 ${COPROCVAR_UEFI_IMAGE}
          --depex ${COPROCVAR_UEFI_DEPEX} --ffs ${COPROCVAR_UEFI_FFS}
  DEPENDS coprocvar-ffs coprocvar_uefi_image ${COPROCVAR_UEFI_IMAGE}
  COMMENT "Writing CoprocVariableSmm.ffs")
add_custom_target(coprocvar_uefi_ffs ALL DEPENDS ${COPROCVAR_UEFI_FFS} ${COPROCVAR_UEFI_DEPEX})

# The host load-and-run test maps the built image.
if(TARGET coprocvar_tests)
  add_dependencies(coprocvar_tests coprocvar_uefi_image)
  target_compile_definitions(coprocvar_tests PRIVATE COPROCVAR_UEFI_IMAGE="${COPROCVAR_UEFI_IMAGE}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/RealFirmware.cmake)
