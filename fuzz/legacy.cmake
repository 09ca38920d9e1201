# The upload library's check of the datagrams that reach its worker.
orvo_add_fuzzer(upload_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/upload_reply.cc LIBS upload_core)
set_target_properties(upload_reply PROPERTIES INSTALL_RPATH "$ORIGIN/../bin")
# The install probe's reading of a request's first piece.
if(TARGET orvoclient_core)
  orvo_add_fuzzer(probe_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe_request.cc LIBS orvoclient_core)
endif()
