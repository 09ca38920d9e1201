# Segment files fetched for real: the HTTP source, driven like a download module, against nginx
# serving packaged test media.
add_executable(segment_fetch_driver ${CMAKE_CURRENT_SOURCE_DIR}/segment_fetch_driver.cc)
target_link_libraries(segment_fetch_driver PRIVATE livepeer_core)
orvo_warnings(segment_fetch_driver)

add_test(NAME livepeer_segment_source_integration
         COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/segment_source_integration.py -v)
set_tests_properties(livepeer_segment_source_integration PROPERTIES
  ENVIRONMENT "SEGMENT_FETCH_DRIVER=$<TARGET_FILE:segment_fetch_driver>"
  TIMEOUT 600)

# A whole download module fed by the time-server fixture and nginx, with a recording sink.
add_executable(live_module_driver ${CMAKE_CURRENT_SOURCE_DIR}/live_module_driver.cc)
target_link_libraries(live_module_driver PRIVATE livepeer_core)
orvo_warnings(live_module_driver)

add_test(NAME livepeer_live_fetch_integration
         COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/live_fetch_integration.py -v)
set_tests_properties(livepeer_live_fetch_integration PROPERTIES
  ENVIRONMENT "LIVE_MODULE_DRIVER=$<TARGET_FILE:live_module_driver>"
  RESOURCE_LOCK "port_20800"
  TIMEOUT 600)
