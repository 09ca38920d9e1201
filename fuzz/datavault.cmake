# The download records' disk-cache index image.
orvo_add_fuzzer(datavault_image SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/datavault_image.cc LIBS DataVault)
