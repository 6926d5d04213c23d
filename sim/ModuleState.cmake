# SPDX-License-Identifier: BSD-2-Clause-Patent
# coprocvar_link_module_state(<target> <core library target>): links the target with a linker script
# that gathers the data and bss of the driver core (that library's objects) between the symbols
# coprocvar_module_state_begin and coprocvar_module_state_end, so that sim/module_state.h can save and
# restore the driver's module state as bytes. Read-only data after relocation (.data.rel.ro) stays
# where it is.
function(coprocvar_link_module_state Target Core)
  set(Script ${CMAKE_CURRENT_BINARY_DIR}/${Target}_module_state.ld)
  file(GENERATE OUTPUT ${Script} CONTENT "SECTIONS
{
  .coprocvar_module_state :
  {
    coprocvar_module_state_begin = .;
    *$<TARGET_FILE_NAME:${Core}>:*(.data .data.rel .data.rel.local .bss COMMON)
    coprocvar_module_state_end = .;
  }
}
INSERT AFTER .data;
")
  target_link_options(${Target} PRIVATE -Wl,-T,${Script})
  set_property(TARGET ${Target} APPEND PROPERTY LINK_DEPENDS ${Script})
endfunction()
