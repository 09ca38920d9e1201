# The service run for real: inside our runner, and under our service host. The service records
# its firewall entries in the registry stand-in: a folder of the build's, not the user's store.
foreach(script runner_integration service_host_integration control_port_integration control_port_browser)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${script}.py)
    add_test(NAME livepeer_${script} COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/${script}.py -v)
    set_tests_properties(livepeer_${script} PROPERTIES
      ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR};ORVO_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/service-registry"
      RESOURCE_LOCK "port_32768;port_1936"
      TIMEOUT 300)
  endif()
endforeach()

add_test(NAME livepeer_exports COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/exports_check.py)
set_tests_properties(livepeer_exports PROPERTIES ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR}")
