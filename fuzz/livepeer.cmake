# The live peer service's parsers of outside bytes.
foreach(name http_response http_server_request config_parser control_port)
  orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS livepeer_core)
endforeach()
