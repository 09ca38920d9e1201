# The download engine's readers of outside bytes: the HTTP response head and the address split,
# and the index server's answers.
orvo_add_fuzzer(core_http_head SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_http_head.cc LIBS core_impl)
# The fuzzer lives in fuzz/, the libraries in the program folder.
set_target_properties(core_http_head PROPERTIES INSTALL_RPATH "$ORIGIN/../bin")
# The index-server answers: tracker list, resource record, alternate addresses.
orvo_add_fuzzer(core_index_body SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_index_body.cc LIBS core_impl)
set_target_properties(core_index_body PROPERTIES INSTALL_RPATH "$ORIGIN/../bin")
# A partial cache file found in the cache folder: trailer head, segment table, segment checks.
orvo_add_fuzzer(partial_trailer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/partial_trailer.cc LIBS core_impl)
set_target_properties(partial_trailer PROPERTIES INSTALL_RPATH "$ORIGIN/../bin")
# The peer protocol's datagrams: every body decoder, the engine's dispatch, a peer source and the
# uploader.
orvo_add_fuzzer(core_peer_message SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_peer_message.cc LIBS core_impl)
set_target_properties(core_peer_message PROPERTIES INSTALL_RPATH "$ORIGIN/../bin")
# The candidate pool: datagrams from a few sources and tick steps.
orvo_add_fuzzer(core_peer_pool SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_peer_pool.cc LIBS core_impl)
set_target_properties(core_peer_pool PROPERTIES INSTALL_RPATH "$ORIGIN/../bin")
