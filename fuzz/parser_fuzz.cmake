# Fuzz targets of the message parser: markup, images in messages, control-code messages.
# Included by CMakeLists.txt here; uses its FUZZ_FLAGS, FUZZ_DRIVER and SIGNFW_ROOT.
find_package(ZLIB REQUIRED)

set(PARSER_UNITS markup/SimpleParser markup/SimpleParserImage markup/SimpleParserControlCode
    render/Image markup/Frame markup/Window markup/Line markup/TextFormat markup/Message
    effects/effect_codes markup/parser_values)
set(PARSER_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/parser_fuzz_services.cpp)
foreach(name ${PARSER_UNITS})
  list(APPEND PARSER_SOURCES ${SIGNFW_ROOT}/display/${name}.cpp)
endforeach()

add_library(fuzz_parser STATIC ${PARSER_SOURCES})
target_include_directories(fuzz_parser PUBLIC ${SIGNFW_FIRMWARE_INCLUDE_DIRS} ${SIGNFW_PLATFORM_INCLUDE_DIRS}
  ${CMAKE_CURRENT_SOURCE_DIR})
string(REPLACE "fuzzer," "fuzzer-no-link," PARSER_FLAGS "${FUZZ_FLAGS}")
target_compile_options(fuzz_parser PRIVATE ${PARSER_FLAGS} -Wall -Wextra)
target_link_libraries(fuzz_parser PUBLIC ZLIB::ZLIB)

foreach(target fuzz_markup fuzz_image fuzz_controlcode)
  add_executable(${target} ${target}.cpp ${FUZZ_DRIVER})
  target_compile_options(${target} PRIVATE ${FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE fuzz_parser)
endforeach()
