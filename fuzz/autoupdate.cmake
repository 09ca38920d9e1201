# The updater's file list, the packages it unpacks and the published version it compares.
if(TARGET autoupdate_core)
  foreach(name update_list update_unzip update_version_compare)
    orvo_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc LIBS autoupdate_core)
  endforeach()
endif()
