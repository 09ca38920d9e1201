# The updater's file list and the packages it unpacks.
if(TARGET autoupdate_core)
  foreach(name update_list update_unzip)
    orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS autoupdate_core)
  endforeach()
endif()
