# The accelerator's readers of outside bytes: the proxy stand-in's request head and the stream
# server's FLV head-length decision on a video's first bytes.
if(TARGET proxy_impl)
  orvo_add_fuzzer(proxy_request_head SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proxy_request_head.cc
                  LIBS proxy_impl)
endif()
if(TARGET streamgate_impl)
  orvo_add_fuzzer(flv_head_length SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flv_head_length.cc
                  LIBS streamgate_impl)
endif()
