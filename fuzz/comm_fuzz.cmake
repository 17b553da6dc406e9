# Fuzz targets of what a peer reaches on the serial lines and the Kest, ERTD and console ports,
# and of the files a peer uploads. Included by CMakeLists.txt after config_fuzz.cmake, whose
# fuzz_firmware library (the whole firmware with the fuzzing flags) they link; uses FUZZ_FLAGS
# and FUZZ_DRIVER.
foreach(target fuzz_kest_commands fuzz_ertd fuzz_console fuzz_upload_files)
  add_executable(${target} ${target}.cpp ${FUZZ_DRIVER})
  target_compile_options(${target} PRIVATE ${FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE fuzz_firmware)
endforeach()
