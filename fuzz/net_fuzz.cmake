# Fuzz targets of what a network peer sends the controller (net/, remote/): discovery Probes and
# the answer to the ProbeMatches POST, DHCP, DNS and SNTP replies, ICMP answers, the HTTP client's
# replies and the HTTP server's requests, and the update and diagnostics services' replies. Each
# links the whole firmware (fuzz_firmware, made by config_fuzz.cmake) and runs it on the kernel in
# virtual time. Included by CMakeLists.txt; uses FUZZ_FLAGS and FUZZ_DRIVER.
set(NET_FUZZ_TARGETS fuzz_dns fuzz_discovery fuzz_autoupdate fuzz_diag fuzz_dhcp fuzz_sntp fuzz_icmp fuzz_http_client fuzz_http_server)
foreach(target ${NET_FUZZ_TARGETS})
  add_executable(${target} ${target}.cpp ${FUZZ_DRIVER})
  target_compile_options(${target} PRIVATE ${FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE fuzz_firmware)
endforeach()
