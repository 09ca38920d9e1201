# The updater's file list and the packages it unpacks.
if(TARGET autoupdate_core)
  orvo_add_fuzzer(update_list
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_list.cc
    LIBS autoupdate_core)
  orvo_add_fuzzer(update_unzip
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_unzip.cc
    LIBS autoupdate_core)
endif()
