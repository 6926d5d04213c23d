# CTest checks that the includes under src/ keep to the layers (front end > store writing > store >
# transport > platform) and close no circle, and that the check itself fails on each kind of fault:
# one sample a kind under cmake/layer_samples/, laid out like src/ and joined to it.
function(AddLayerCheck Name)
  add_test(NAME ${Name}
    COMMAND ${CMAKE_COMMAND} -DROOT_DIR=${PROJECT_SOURCE_DIR} ${ARGN} -P ${PROJECT_SOURCE_DIR}/cmake/layer_check.cmake)
endfunction()

AddLayerCheck(layer_check)

# Each sample must fail for its own reason; the circle's runs through a .cpp of its unit.
set(LayerSample cmake/layer_samples)
set(Samples
  "upward_include|${LayerSample}/upward_include/transport/mode_from_front_end\\.cpp:3 includes front_end/driver_startup\\.h of the front end, a higher layer than the transport"
  "include_circle|include circle: store/circle_first -> store/circle_second -> store/circle_third -> store/circle_first[^\n]*\n *${LayerSample}/include_circle/store/circle_first\\.h:5 includes store/circle_second\\.h\n *${LayerSample}/include_circle/store/circle_second\\.cpp:3 includes store/circle_third\\.h")
foreach(Sample IN LISTS Samples)
  string(REPLACE "|" ";" Sample "${Sample}")
  list(GET Sample 0 Folder)
  list(GET Sample 1 Expected)
  AddLayerCheck(layer_check_rejects_${Folder} -DEXTRA_DIR=${PROJECT_SOURCE_DIR}/${LayerSample}/${Folder})
  set_tests_properties(layer_check_rejects_${Folder} PROPERTIES PASS_REGULAR_EXPRESSION "FAIL: ${Expected}")
endforeach()
