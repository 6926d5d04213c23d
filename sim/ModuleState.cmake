# SPDX-License-Identifier: BSD-2-Clause-Patent
# coprocvar_link_module_state(<target> <core library target> [<object file name>...]): links the
# target with a linker script that gathers the data and bss of the driver core (that library's objects,
# and any object file of the target named after it, as a sample joined to the core) between the
# symbols coprocvar_module_state_begin and coprocvar_module_state_end, so that sim/module_state.h can
# save and restore the driver's module state as bytes. Read-only data after relocation (.data.rel.ro)
# stays where it is.
function(coprocvar_link_module_state Target Core)
  set(Script ${CMAKE_CURRENT_BINARY_DIR}/${Target}_module_state.ld)
  set(Sections "(.data .data.rel .data.rel.local .bss COMMON)")
  set(Inputs "    *$<TARGET_FILE_NAME:${Core}>:*${Sections}\n")
  foreach(Object IN LISTS ARGN)
    string(APPEND Inputs "    *${Object}${Sections}\n")
  endforeach()
  file(GENERATE OUTPUT ${Script} CONTENT "SECTIONS
{
  .coprocvar_module_state :
  {
    coprocvar_module_state_begin = .;
${Inputs}    coprocvar_module_state_end = .;
  }
}
INSERT AFTER .data;
")
  target_link_options(${Target} PRIVATE -Wl,-T,${Script})
  set_property(TARGET ${Target} APPEND PROPERTY LINK_DEPENDS ${Script})
endfunction()
