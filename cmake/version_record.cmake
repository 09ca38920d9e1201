# Embeds a version record in a program or library so that it can be read back from the file on
# disk without loading it (platform/version_record.h describes the layout).
# orvo_embed_version(target PRODUCT "21" [FILE "1.0.0.1"])
function(orvo_embed_version target)
  cmake_parse_arguments(V "" "PRODUCT;FILE" "" ${ARGN})
  if(NOT V_FILE)
    set(V_FILE ${V_PRODUCT})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_record.c)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version_record.c.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
