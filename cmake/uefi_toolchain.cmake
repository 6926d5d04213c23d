# SPDX-License-Identifier: BSD-2-Clause-Patent
# Toolchain for the firmware image: clang compiling for the Microsoft x64 ABI, lld-link producing
# the PE32+ image. No C or C++ runtime exists on the target, so compiler checks stop at objects.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# cmake/UefiImage.cmake passes the tools it found; a direct configure looks for them.
find_program(COPROCVAR_UEFI_CXX NAMES clang++ REQUIRED)
find_program(COPROCVAR_UEFI_LINKER NAMES lld-link REQUIRED)

set(CMAKE_CXX_COMPILER ${COPROCVAR_UEFI_CXX})
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_LINKER ${COPROCVAR_UEFI_LINKER})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The image is linked by lld-link directly; the clang driver would look for a Windows SDK.
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /out:<TARGET>")
set(CMAKE_EXECUTABLE_SUFFIX_CXX .efi)
