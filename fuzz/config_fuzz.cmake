# Fuzz target of the XML file framework and the CONFIG.XML reader. The reader writes into the
# owners of every subsystem, so the target links the whole firmware and the platform layers,
# built here with the fuzzing flags. Included by CMakeLists.txt; uses its FUZZ_FLAGS,
# FUZZ_DRIVER and SIGNFW_ROOT.
find_package(EXPAT REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(Threads REQUIRED)

set(CONFIG_FUZZ_SOURCES)
foreach(dir ${SIGNFW_FIRMWARE_DIRS} platform)
  file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${SIGNFW_ROOT}/${dir}/*.cpp)
  list(APPEND CONFIG_FUZZ_SOURCES ${dir_sources})
endforeach()

# The built-in boot-loader and logic images, generated as for the firmware library.
if(EXISTS ${SIGNFW_ROOT}/tools/make_builtin_images.cpp)
  add_executable(fuzz_make_builtin_images ${SIGNFW_ROOT}/tools/make_builtin_images.cpp)
  target_include_directories(fuzz_make_builtin_images PRIVATE ${SIGNFW_ROOT}/platform/board)
  target_link_libraries(fuzz_make_builtin_images PRIVATE ZLIB::ZLIB)
  set(FUZZ_BUILTIN_IMAGES ${CMAKE_CURRENT_BINARY_DIR}/fuzz_builtin_images.cpp)
  add_custom_command(OUTPUT ${FUZZ_BUILTIN_IMAGES}
    COMMAND fuzz_make_builtin_images ${FUZZ_BUILTIN_IMAGES}
    DEPENDS fuzz_make_builtin_images)
  list(APPEND CONFIG_FUZZ_SOURCES ${FUZZ_BUILTIN_IMAGES})
endif()

# The built-in fonts, drawn as for the firmware library.
find_program(FUZZ_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(FUZZ_BUILTIN_FONTS ${CMAKE_CURRENT_BINARY_DIR}/fuzz_builtin_fonts.cpp)
add_custom_command(OUTPUT ${FUZZ_BUILTIN_FONTS}
  COMMAND ${FUZZ_PYTHON} ${SIGNFW_ROOT}/tools/make_builtin_fonts.py ${FUZZ_BUILTIN_FONTS}
  DEPENDS ${SIGNFW_ROOT}/tools/make_builtin_fonts.py)
list(APPEND CONFIG_FUZZ_SOURCES ${FUZZ_BUILTIN_FONTS})

add_library(fuzz_firmware STATIC ${CONFIG_FUZZ_SOURCES})
target_include_directories(fuzz_firmware PUBLIC ${SIGNFW_FIRMWARE_INCLUDE_DIRS}
  ${SIGNFW_PLATFORM_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR})
string(REPLACE "fuzzer," "fuzzer-no-link," FIRMWARE_FUZZ_FLAGS "${FUZZ_FLAGS}")
target_compile_options(fuzz_firmware PRIVATE ${FIRMWARE_FUZZ_FLAGS} -Wno-unused-parameter)
target_link_libraries(fuzz_firmware PUBLIC EXPAT::EXPAT ZLIB::ZLIB PNG::PNG Threads::Threads)

add_executable(fuzz_config_reader fuzz_config_reader.cpp ${FUZZ_DRIVER})
target_compile_options(fuzz_config_reader PRIVATE ${FUZZ_FLAGS})
target_link_options(fuzz_config_reader PRIVATE ${FUZZ_FLAGS})
target_link_libraries(fuzz_config_reader PRIVATE fuzz_firmware)

# The Kest data link's receiver and framing (linked with the whole firmware for its log and
# monitor calls).
add_executable(fuzz_kest_link fuzz_kest_link.cpp ${FUZZ_DRIVER})
target_compile_options(fuzz_kest_link PRIVATE ${FUZZ_FLAGS})
target_link_options(fuzz_kest_link PRIVATE ${FUZZ_FLAGS})
target_link_libraries(fuzz_kest_link PRIVATE fuzz_firmware)
