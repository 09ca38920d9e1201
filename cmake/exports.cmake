# A shared library shows only the symbols its version script lists, and links no undefined
# symbol. clang's sanitizer runtimes are resolved only by the executable, so the fuzz build
# cannot check the latter.
function(orvo_export_map target map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  if(NOT ORVO_FUZZ)
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${map})
endfunction()
