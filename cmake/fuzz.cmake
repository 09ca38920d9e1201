# libFuzzer targets need clang; the rest of the tree builds with -fsanitize=fuzzer-no-link so
# that the code under test is instrumented.
if(ORVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVO_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# orvo_add_fuzzer(name SOURCES a.cc ... LIBS x y)
function(orvo_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Kept apart from the program folder, but loading its libraries from there.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
                                           INSTALL_RPATH "$ORIGIN;$ORIGIN/../bin")
  add_dependencies(fuzzers ${name})
  # fuzz/campaign.sh takes its list of targets from the build, see fuzz/CMakeLists.txt.
  set_property(GLOBAL APPEND PROPERTY ORVO_FUZZERS ${name})
endfunction()
