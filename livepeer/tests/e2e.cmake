# The live main road end to end under our service host (live_e2e.py), and ./run's demo without its
# install and build steps (live_demo_smoke.py). Both bind the service's fixed ports and the peer
# ports from 20800.
foreach(script live_e2e live_demo_smoke)
  add_test(NAME livepeer_${script} COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/${script}.py -v)
  set_tests_properties(livepeer_${script} PROPERTIES
    ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR}"
    RESOURCE_LOCK "port_32768;port_1936;port_20800;port_20801;port_20802"
    TIMEOUT 900)
endforeach()
