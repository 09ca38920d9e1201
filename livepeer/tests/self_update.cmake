# Self-update and crash reports of the real service in a temporary program folder: our runner (or
# a host that faults) beside copies of libplatform.so and liblivepeer.so, against nginx, the
# statistics fixture as crash receiver on port 5255 and the fixed service ports.
add_executable(livepeer_crash_host ${CMAKE_CURRENT_SOURCE_DIR}/crash_host.cc)
target_link_libraries(livepeer_crash_host PRIVATE platform)
orvo_warnings(livepeer_crash_host)

add_test(NAME livepeer_self_update_integration
         COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/self_update_integration.py -v)
set_tests_properties(livepeer_self_update_integration PROPERTIES
  ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR}"
  RESOURCE_LOCK "port_32768;port_1936;port_5255"
  TIMEOUT 600)
