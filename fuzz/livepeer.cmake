# The live peer service's parsers of outside bytes.
foreach(name http_response http_server_request config_parser control_port)
  orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS livepeer_core)
endforeach()
# Segment files: the whole-segment check, the download parser and the storage images.
foreach(name segment_parser segment_storage)
  orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS livepeer_core)
endforeach()
foreach(name amf_value amf_protocol_server)
  orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS livepeer_core)
endforeach()
# The time server's answers: the client's reader and the module's parse of the segment list.
foreach(name live_time_answer live_time_client)
  orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS livepeer_core)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/livepeer/tests)
endforeach()
# The tracker's replies: the body parse alone, and the client over a byte stream.
foreach(name live_tracker_reply live_tracker_client)
  orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS livepeer_core)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/livepeer/tests)
endforeach()
# The UPnP client: its XML reader, SSDP answers and SOAP answers (with the test fakes of a
# router), and the routing table its gateway comes from.
orvo_add_fuzzer(live_xml SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/live_xml.cc LIBS livepeer_core)
foreach(name live_ssdp_answer live_soap_response)
  orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS livepeer_core)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/livepeer/tests)
endforeach()
orvo_add_fuzzer(route_table SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/route_table.cc LIBS platform)
# Self-update packages: the unpacking into a folder and the item-name cleaning.
foreach(name unzip_package zip_item_name)
  orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS livepeer_core)
endforeach()
# The peer protocol: a session's handshake and frames, and the module's answers to one message.
foreach(name live_peer_session live_peer_messages)
  orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS livepeer_core)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/livepeer/tests)
endforeach()
# The HTTP source: servers' answers over a stand-in engine.
orvo_add_fuzzer(live_http_source SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/live_http_source.cc LIBS livepeer_core)
target_include_directories(live_http_source PRIVATE ${CMAKE_SOURCE_DIR}/livepeer/tests)
# Self-update: the update host's answers (page, package) over a stand-in engine.
orvo_add_fuzzer(live_update_transfer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/live_update_transfer.cc LIBS livepeer_core)
target_include_directories(live_update_transfer PRIVATE ${CMAKE_SOURCE_DIR}/livepeer/tests)
# NAT traversal: a broker's stream and datagrams into the connector, and the NAT-test server's
# answers on each connection of the test.
foreach(name live_broker_messages live_nat_test_messages)
  orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS livepeer_core)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/livepeer/tests)
endforeach()
