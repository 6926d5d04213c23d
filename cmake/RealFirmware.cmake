# SPDX-License-Identifier: BSD-2-Clause-Patent
# Checks of CoprocVariableSmm.ffs by tools that are not ours, and the real-firmware tests: OVMF
# built from Debian's edk2 source package with the integrator package added, booted under QEMU, the
# driver asked through SMM communication by our shell application. Included by UefiImage.cmake.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "coprocvar: no python3; the firmware-file and real-firmware tests are not added")
  return()
endif()
set(RealFirmwareScripts ${PROJECT_SOURCE_DIR}/tests/real_firmware)
# 77: the other tool, QEMU or the source package cannot be had; CTest reports the test as skipped.
set(SkipCode 77)

add_test(NAME uefi_image_ffs_uefiextract
  COMMAND Python3::Interpreter ${RealFirmwareScripts}/check_ffs.py uefiextract ${COPROCVAR_UEFI_FFS}
          ${COPROCVAR_FILE_GUID} ${COPROCVAR_MODULE_NAME})
set_tests_properties(uefi_image_ffs_uefiextract PROPERTIES SKIP_RETURN_CODE ${SkipCode})

# The firmware is built and booted once per test command, in the default build only.
option(COPROCVAR_REAL_FIRMWARE_TEST "Build OVMF with the driver and boot it under QEMU in CTest" ON)
if(NOT COPROCVAR_REAL_FIRMWARE_TEST)
  return()
endif()
set(RealFirmwareWork ${CMAKE_BINARY_DIR}/real_firmware)
set(OvmfWork ${RealFirmwareWork}/ovmf)

add_test(NAME real_firmware.build
  COMMAND Python3::Interpreter ${RealFirmwareScripts}/build_ovmf.py --work ${OvmfWork}
          --package ${COPROCVAR_FIRMWARE_PACKAGE} --efi ${COPROCVAR_UEFI_IMAGE} --depex ${COPROCVAR_UEFI_DEPEX}
          --q35-efi ${COPROCVAR_UEFI_IMAGE_Q35})
# The first build fetches the source package and builds everything; later ones take the cache.
set_tests_properties(real_firmware.build PROPERTIES
  FIXTURES_SETUP real_firmware SKIP_RETURN_CODE ${SkipCode} TIMEOUT 2400)

# QEMU from Debian's qemu source package with the coprocessor mailbox device (qemu/), cached in
# the build folder like the firmware; the platform tests boot it.
set(QemuWork ${RealFirmwareWork}/qemu)
set(COPROCVAR_QEMU ${QemuWork}/build/qemu-system-x86_64)
add_test(NAME real_firmware.qemu
  COMMAND Python3::Interpreter ${RealFirmwareScripts}/build_qemu.py --work ${QemuWork} --device ${PROJECT_SOURCE_DIR}/qemu)
set_tests_properties(real_firmware.qemu PROPERTIES FIXTURES_SETUP qemu_device SKIP_RETURN_CODE ${SkipCode} TIMEOUT 2400)
# The device against the register-level model, through QEMU's qtest protocol, with serve behind it.
add_test(NAME real_firmware.device_model COMMAND coprocvar_device_tests)
set_tests_properties(real_firmware.device_model PROPERTIES FIXTURES_REQUIRED qemu_device TIMEOUT 300
  ENVIRONMENT "COPROCVAR_QEMU=${COPROCVAR_QEMU};COPROCVAR_TOOL=$<TARGET_FILE:coprocvar>"
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

add_test(NAME uefi_image_ffs_genffs
  COMMAND Python3::Interpreter ${RealFirmwareScripts}/check_ffs.py genffs ${COPROCVAR_UEFI_FFS}
          ${COPROCVAR_FILE_GUID} ${COPROCVAR_MODULE_NAME} ${COPROCVAR_UEFI_IMAGE} ${COPROCVAR_UEFI_DEPEX}
          ${OvmfWork}/edk2)
set_tests_properties(uefi_image_ffs_genffs PROPERTIES FIXTURES_REQUIRED real_firmware SKIP_RETURN_CODE ${SkipCode})

foreach(Variant enabled disabled undeclared)
  add_test(NAME real_firmware.${Variant}
    COMMAND Python3::Interpreter ${RealFirmwareScripts}/probe_test.py --variant ${Variant}
            --firmware ${OvmfWork}/variants/${Variant} --probe ${COPROCVAR_UEFI_PROBE} --image ${COPROCVAR_UEFI_IMAGE}
            --out ${RealFirmwareWork}/${Variant})
  set_tests_properties(real_firmware.${Variant} PROPERTIES
    FIXTURES_REQUIRED real_firmware SKIP_RETURN_CODE ${SkipCode} TIMEOUT 300)
endforeach()

# The tool's dmpstore files against the UEFI Shell's own reader and writer.
add_test(NAME real_firmware.dmpstore
  COMMAND Python3::Interpreter ${RealFirmwareScripts}/dmpstore_test.py --firmware ${OvmfWork}/variants/enabled
          --tool $<TARGET_FILE:coprocvar> --out ${RealFirmwareWork}/dmpstore)
set_tests_properties(real_firmware.dmpstore PROPERTIES
  FIXTURES_REQUIRED real_firmware SKIP_RETURN_CODE ${SkipCode} TIMEOUT 300)

# The command for a person: ./run vm (tools/vm.py) on a fresh store, powered off by a shell script.
add_test(NAME real_firmware.vm
  COMMAND Python3::Interpreter ${RealFirmwareScripts}/vm_test.py --build ${CMAKE_BINARY_DIR} --out ${RealFirmwareWork}/vm)
set_tests_properties(real_firmware.vm PROPERTIES
  FIXTURES_REQUIRED "real_firmware;qemu_device" SKIP_RETURN_CODE ${SkipCode} TIMEOUT 300)

# The platform test: the bridge variant of OVMF keeps its variables through the driver, over the
# coprocessor device of the QEMU built above, in a folder that `coprocvar serve` keeps; a Linux
# guest reads them. The figures case writes its measurements into docs/performance.md, alone on
# the machine so that other boots do not slow the ones it times.
foreach(Case shell firmware linux faults secureboot figures)
  add_test(NAME real_firmware.platform.${Case}
    COMMAND Python3::Interpreter ${RealFirmwareScripts}/platform_test.py ${Case}
            --firmware ${OvmfWork}/variants/bridge --flash-firmware ${OvmfWork}/variants/q35
            --qemu ${COPROCVAR_QEMU} --tool $<TARGET_FILE:coprocvar> --out ${RealFirmwareWork}/platform/${Case}
            --guest ${RealFirmwareWork}/linux --page ${PROJECT_SOURCE_DIR}/docs/performance.md
            --report-app ${COPROCVAR_UEFI_SECURE_BOOT_REPORT})
  set_tests_properties(real_firmware.platform.${Case} PROPERTIES
    FIXTURES_REQUIRED "real_firmware;qemu_device" SKIP_RETURN_CODE ${SkipCode} TIMEOUT 1800)
endforeach()
set_tests_properties(real_firmware.platform.figures PROPERTIES RUN_SERIAL TRUE)

# The UEFI SCT's variable checks from the prebuilt kit, on the platform variant and on OVMF's own
# SMM variable driver; both runs go into docs/conformance.md. Skipped without the kit.
# The kit stands beside the repository in the shared folder of this workplace.
get_filename_component(DefaultSctKit "${PROJECT_SOURCE_DIR}/../shared/sct" ABSOLUTE)
if(NOT EXISTS "${DefaultSctKit}/run_sct.sh")
  set(DefaultSctKit /work/shared/sct)
endif()
set(COPROCVAR_SCT_KIT "${DefaultSctKit}" CACHE PATH "The prebuilt UEFI SCT variable-services kit (run_sct.sh)")
add_test(NAME real_firmware.sct
  COMMAND Python3::Interpreter ${RealFirmwareScripts}/sct_test.py --kit ${COPROCVAR_SCT_KIT}
          --firmware ${OvmfWork}/variants/bridge --stock-firmware ${OvmfWork}/variants/q35
          --qemu ${COPROCVAR_QEMU} --tool $<TARGET_FILE:coprocvar> --out ${RealFirmwareWork}/sct
          --page ${PROJECT_SOURCE_DIR}/docs/conformance.md)
set_tests_properties(real_firmware.sct PROPERTIES
  FIXTURES_REQUIRED "real_firmware;qemu_device" SKIP_RETURN_CODE ${SkipCode} TIMEOUT 2400)
