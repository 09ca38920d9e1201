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
# The stream server's reading of a player's address: the movie key and the cache file name.
if(TARGET streamgate_impl)
  orvo_add_fuzzer(player_address SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/player_address.cc
                  LIBS streamgate_impl)
endif()
# The bridge's launch command line, read by the accelerator host and by the updater alike.
if(TARGET vaclient_core AND TARGET autoupdate_core)
  orvo_add_fuzzer(launch_command_line SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/launch_command_line.cc
                  LIBS vaclient_core autoupdate_core)
  target_include_directories(launch_command_line PRIVATE ${CMAKE_SOURCE_DIR}
                             ${CMAKE_SOURCE_DIR}/accelerator)
endif()
