# Download modules against the tracker and log-server fixture, in our service host.
add_test(NAME livepeer_live_tracker_integration
         COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/live_tracker_integration.py -v)
set_tests_properties(livepeer_live_tracker_integration PROPERTIES
  ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR}"
  RESOURCE_LOCK "port_32768;port_1936;port_20800;port_20801;port_20802"
  TIMEOUT 600)
