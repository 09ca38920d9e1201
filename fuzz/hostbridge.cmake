# The shell bridge's control datagrams and the published version document.
if(TARGET hostbridge_core)
  orvo_add_fuzzer(bridge_datagram
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_datagram.cc
    LIBS hostbridge_core)
  orvo_add_fuzzer(bridge_version_doc
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_version_doc.cc
    LIBS hostbridge_core)
endif()
