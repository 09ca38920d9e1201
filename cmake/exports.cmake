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

# A deliverable library: its code in a static library (IMPL, made from IMPL_SOURCES unless the
# caller made it already) that the tests and fuzz targets link too, and the shared library itself
# (SOURCES: its export glue) showing only what its version script (MAP) lists.
#
#   orvo_library(<name> SOURCES <...> MAP <script>
#                [IMPL <static target> [IMPL_SOURCES <...>] [IMPL_LINKS <...>]]
#                [WHOLE_ARCHIVE] [LINKS <...>])
#
# IMPL_LINKS are the static library's public dependencies; its folder is its public include
# folder. WHOLE_ARCHIVE keeps every object of IMPL (code that only the export glue reaches by
# name, such as the service entry points). LINKS are further private links of the shared library.
function(orvo_library name)
  cmake_parse_arguments(A "WHOLE_ARCHIVE" "IMPL;MAP" "SOURCES;IMPL_SOURCES;IMPL_LINKS;LINKS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  if(A_IMPL)
    if(A_IMPL_SOURCES)
      add_library(${A_IMPL} STATIC ${A_IMPL_SOURCES})
      target_include_directories(${A_IMPL} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
      target_link_libraries(${A_IMPL} PUBLIC ${A_IMPL_LINKS})
      orvo_warnings(${A_IMPL})
    endif()
    if(A_WHOLE_ARCHIVE)
      target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${A_IMPL}>")
    else()
      target_link_libraries(${name} PRIVATE ${A_IMPL})
    endif()
  endif()
  if(A_LINKS)
    target_link_libraries(${name} PRIVATE ${A_LINKS})
  endif()
  orvo_export_map(${name} ${A_MAP})
  orvo_warnings(${name})
endfunction()
