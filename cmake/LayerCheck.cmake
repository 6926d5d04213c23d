# SPDX-License-Identifier: BSD-2-Clause-Patent
# CTest checks that the includes under src/ keep to the layers (front end > store writing > store >
# transport > platform) and close no circle, and that the check itself fails on each kind of fault:
# one sample a kind under cmake/layer_samples/, laid out like src/ and joined to it.

# The picture of the layers and of the road of one write in README.md, drawn from the code: the
# layer_picture target writes it, CTest's layer_picture fails when it is not what the code draws now.
add_custom_target(layer_picture
  COMMAND ${CMAKE_COMMAND} -DROOT_DIR=${PROJECT_SOURCE_DIR} -DMODE=write -P ${PROJECT_SOURCE_DIR}/cmake/layer_picture.cmake
  COMMENT "Drawing the layer picture of README.md from the code")

# The checks read only the sources (COPROCVAR_SOURCE_CHECKS).
if(NOT COPROCVAR_SOURCE_CHECKS)
  return()
endif()

function(AddLayerCheck Name)
  add_test(NAME ${Name}
    COMMAND ${CMAKE_COMMAND} -DROOT_DIR=${PROJECT_SOURCE_DIR} ${ARGN} -P ${PROJECT_SOURCE_DIR}/cmake/layer_check.cmake)
endfunction()

AddLayerCheck(layer_check)

# Each sample must fail for its own reason; the circle's runs through a .cpp of its unit.
set(LayerSample cmake/layer_samples)
set(Samples
  "upward_include|${LayerSample}/upward_include/transport/mode_from_front_end\\.cpp:4 includes front_end/driver_startup\\.h of the front end, a higher layer than the transport"
  "include_circle|include circle: store/circle_first -> store/circle_second -> store/circle_third -> store/circle_first[^\n]*\n *${LayerSample}/include_circle/store/circle_first\\.h:6 includes store/circle_second\\.h\n *${LayerSample}/include_circle/store/circle_second\\.cpp:4 includes store/circle_third\\.h")
foreach(Sample IN LISTS Samples)
  string(REPLACE "|" ";" Sample "${Sample}")
  list(GET Sample 0 Folder)
  list(GET Sample 1 Expected)
  AddLayerCheck(layer_check_rejects_${Folder} -DEXTRA_DIR=${PROJECT_SOURCE_DIR}/${LayerSample}/${Folder})
  set_tests_properties(layer_check_rejects_${Folder} PROPERTIES PASS_REGULAR_EXPRESSION "FAIL: ${Expected}")
endforeach()

add_test(NAME layer_picture
  COMMAND ${CMAKE_COMMAND} -DROOT_DIR=${PROJECT_SOURCE_DIR} -DMODE=check -P ${PROJECT_SOURCE_DIR}/cmake/layer_picture.cmake)
# ... and that it fails on a picture drawn by hand.
add_test(NAME layer_picture_rejects_a_stale_picture
  COMMAND ${CMAKE_COMMAND} -DROOT_DIR=${PROJECT_SOURCE_DIR} -DMODE=check
          -DREADME=${PROJECT_SOURCE_DIR}/cmake/layer_samples/stale_picture/README.md
          -P ${PROJECT_SOURCE_DIR}/cmake/layer_picture.cmake)
set_tests_properties(layer_picture_rejects_a_stale_picture PROPERTIES
  PASS_REGULAR_EXPRESSION "FAIL: the layer picture in[ \n]+[^ \n]*stale_picture/README.md[ \n]+is[ \n]+not[ \n]+the")
