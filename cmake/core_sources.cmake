# SPDX-License-Identifier: BSD-2-Clause-Patent
# What the checks that compile the driver core for the firmware target share: its sources and the
# flags the target compiles them with. The including script includes check_problems.cmake first.

# The sources under ROOT_DIR/src, sorted, and EXTRA_SOURCE (a sample joined to the core), if given, last.
set(CoreSources "")
file(GLOB_RECURSE CoreSources "${ROOT_DIR}/src/*.cpp")
list(SORT CoreSources)
if(NOT CoreSources)
  Fail("no core sources under ${ROOT_DIR}/src")
  Finish()
endif()
if(EXTRA_SOURCE)
  list(APPEND CoreSources "${EXTRA_SOURCE}")
endif()

set(CoreTargetFlags --target=x86_64-unknown-windows -std=c++20 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti
                    -mno-red-zone -fshort-wchar -fno-stack-protector -I${ROOT_DIR}/src)
