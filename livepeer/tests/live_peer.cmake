# The service's peer side on loopback against fake peers (live_peer_integration.py).
add_test(NAME livepeer_live_peer_integration
         COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/live_peer_integration.py -v)
set_tests_properties(livepeer_live_peer_integration PROPERTIES
  ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR}"
  RESOURCE_LOCK "port_32768;port_1936;port_20800"
  TIMEOUT 900)
# Three services and a fake peer in network namespaces the test makes: no port locks (each
# namespace has its own ports); 77 where namespaces cannot be made.
add_test(NAME livepeer_live_peer_e2e COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/live_peer_e2e.py)
set_tests_properties(livepeer_live_peer_e2e PROPERTIES
  ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR};PYTHONDONTWRITEBYTECODE=1"
  SKIP_RETURN_CODE 77
  TIMEOUT 600)
