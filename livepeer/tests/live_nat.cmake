# NAT traversal across real NATs: nat_node is one NAT module driven by command lines; the tests build
# NATs with nftables in network namespaces they make (no port locks: every port lives in its own
# namespace; 77 where namespaces cannot be made).
add_executable(nat_node ${CMAKE_CURRENT_SOURCE_DIR}/nat_node.cc)
target_link_libraries(nat_node PRIVATE livepeer_core)
orvo_warnings(nat_node)
add_test(NAME livepeer_live_nat_e2e COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/live_nat_e2e.py)
set_tests_properties(livepeer_live_nat_e2e PROPERTIES
  ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR};PYTHONDONTWRITEBYTECODE=1"
  SKIP_RETURN_CODE 77
  TIMEOUT 600)
# The module against the broker and NAT-test fixtures told to misbehave, on loopback (ephemeral
# ports only: no locks).
add_test(NAME livepeer_live_nat_bad_servers COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/live_nat_bad_servers.py)
set_tests_properties(livepeer_live_nat_bad_servers PROPERTIES
  ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR};PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 300)
