# The local RTMP service played by real players: a host that feeds it segments cut from an FLV
# file, and the Python tests that drive ffmpeg, ffprobe, rtmpdump and raw sockets against it.
add_executable(rtmp_playout_host ${CMAKE_CURRENT_SOURCE_DIR}/rtmp_playout_host.cc)
target_link_libraries(rtmp_playout_host PRIVATE livepeer_core)
orvo_warnings(rtmp_playout_host)

foreach(script rtmp_playout)
  add_test(NAME livepeer_${script} COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/${script}.py -v)
  set_tests_properties(livepeer_${script} PROPERTIES
    ENVIRONMENT "ORVO_BIN_DIR=${ORVO_BIN_DIR}"
    TIMEOUT 600)
endforeach()
