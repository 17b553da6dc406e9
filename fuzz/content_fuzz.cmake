# Fuzz target of the PLAYLIST.XML and schedule-file readers. Included by CMakeLists.txt after
# config_fuzz.cmake, whose fuzz_firmware library (the whole firmware with the fuzzing flags) it
# links; uses FUZZ_FLAGS and FUZZ_DRIVER.
add_executable(fuzz_content_files fuzz_content_files.cpp ${FUZZ_DRIVER})
target_compile_options(fuzz_content_files PRIVATE ${FUZZ_FLAGS})
target_link_options(fuzz_content_files PRIVATE ${FUZZ_FLAGS})
target_link_libraries(fuzz_content_files PRIVATE fuzz_firmware)
