# The download engine's readers of outside bytes: the HTTP response head and the address split.
orvo_add_fuzzer(core_http_head SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_http_head.cc LIBS core_impl)
# The fuzzer lives in fuzz/, the libraries in the program folder.
set_target_properties(core_http_head PROPERTIES INSTALL_RPATH "$ORIGIN/../bin")
