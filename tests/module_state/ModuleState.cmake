# SPDX-License-Identifier: BSD-2-Clause-Patent
# The module-state check (module_state_check.cpp): after ResetModuleState every byte of the driver's
# data and bss is as the image holds it at its start. It runs on the driver, and on the driver joined
# by a sample unit whose global no reset returns (samples/), which it must reject by that global's name.
add_library(coprocvar_module_state_check_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/module_state_check.cpp)
target_link_libraries(coprocvar_module_state_check_main PRIVATE coprocvar_sim)
target_compile_options(coprocvar_module_state_check_main PRIVATE ${COPROCVAR_WARNINGS})

add_executable(coprocvar_module_state_check $<TARGET_OBJECTS:coprocvar_module_state_check_main>)
target_link_libraries(coprocvar_module_state_check PRIVATE coprocvar_sim)
coprocvar_link_module_state(coprocvar_module_state_check coprocvar_core)
add_test(NAME module_state COMMAND coprocvar_module_state_check)
set_tests_properties(module_state PROPERTIES PASS_REGULAR_EXPRESSION "PASS: ResetModuleState returns")

add_library(coprocvar_module_state_sample OBJECT ${CMAKE_CURRENT_LIST_DIR}/samples/unreset_global.cpp)
target_include_directories(coprocvar_module_state_sample PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(coprocvar_module_state_sample PRIVATE ${COPROCVAR_CORE_OPTIONS})
add_executable(coprocvar_module_state_check_sample $<TARGET_OBJECTS:coprocvar_module_state_check_main>
               $<TARGET_OBJECTS:coprocvar_module_state_sample>)
target_link_libraries(coprocvar_module_state_check_sample PRIVATE coprocvar_sim)
coprocvar_link_module_state(coprocvar_module_state_check_sample coprocvar_core unreset_global.cpp.o)
add_test(NAME module_state_rejects_an_unreset_global COMMAND coprocvar_module_state_check_sample)
set_tests_properties(module_state_rejects_an_unreset_global PROPERTIES PASS_REGULAR_EXPRESSION
  "FAIL: ResetModuleState leaves globals of the driver as they were: gSampleLookupCount \\(4 bytes\\)\n")
