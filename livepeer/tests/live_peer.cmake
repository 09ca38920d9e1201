# The service's peer side on loopback against fake peers (live_peer_integration.py).
add_test(NAME livepeer_live_peer_integration
         COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/live_peer_integration.py -v)
set_tests_properties(livepeer_live_peer_integration PROPERTIES
  ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR}"
  RESOURCE_LOCK "port_32768;port_1936;port_20800"
  TIMEOUT 900)
