# The UPnP gateway against real routers (miniupnpd, the gateway fixture) in network namespaces the
# tests make: every port lives inside them, so no port locks. Exit 77 where namespaces cannot be
# made. upnp_driver runs the gateway alone.
add_executable(upnp_driver ${CMAKE_CURRENT_SOURCE_DIR}/upnp_driver.cc)
target_link_libraries(upnp_driver PRIVATE livepeer_core)
orvo_warnings(upnp_driver)

foreach(case WithMiniupnpd.test_main_path WithMiniupnpd.test_conflict_moves_to_the_next_port
             WithFixture.test_second_address_ignored_with_a_default_route
             WithFixture.test_second_address_used_without_a_default_route
             WithFixture.test_description_from_a_notify_and_a_byebye_changes_nothing
             WithFixture.test_wanppp_only_is_not_used_and_reported
             WithFixture.test_no_router
             WithFixture.test_url_base_with_a_final_slash_and_an_unmap
             WithFixture.test_partial_fifty_x_switches_the_envelope_style
             WithFixture.test_silent_answer_is_given_up_after_ten_seconds)
  string(REGEX REPLACE "^.*\\.test_" "" short ${case})
  add_test(NAME livepeer_upnp_${short}
           COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/upnp_integration.py -v ${case})
  set_tests_properties(livepeer_upnp_${short} PROPERTIES
    ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR};UPNP_DRIVER=$<TARGET_FILE:upnp_driver>"
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endforeach()
