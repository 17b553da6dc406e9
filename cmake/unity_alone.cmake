# The platform and firmware files that the test build compiles alone (SIGNFW_UNITY): their
# file-local names (constants, helpers, a model's accessor) clash with a neighbour's in a unit, or
# they include both the effect codes' and the renderer's headers, which name the travelling
# effects' codes each with a type of its own.
set(SIGNFW_UNITY_ALONE
  comm/kest/KestFileRetrieval.cpp
  comm/kest/KestFileUpload.cpp
  comm/kest/KestLegacyControl.cpp
  comm/kest/KestLegacyFiles.cpp
  comm/kest/KestPlaylistCommands.cpp
  comm/serial/FynSerialDriver.cpp
  comm/transport/network_watch.cpp
  comm/transport/server_thread.cpp
  core/SystemManagerFiles.cpp
  core/date_library.cpp
  core/time_format.cpp
  display/effects/effect_codes.cpp
  display/markup/Frame.cpp
  display/markup/SimpleParser.cpp
  display/markup/SimpleParserControlCode.cpp
  display/markup/Window.cpp
  display/screens/FynDisplayScreens.cpp
  modulelink/thermal/Sarnik4Health.cpp
  net/nx_auto_ip.cpp
  net/nx_dhcp.cpp
  net/nx_dns.cpp
  net/nx_http_client.cpp
  net/nx_icmp_ttl.cpp
  net/nx_ppc405_phy.cpp
  platform/board/display_logic.cpp
  platform/board/emac_phy.cpp
  platform/board/iic_video.cpp
  platform/board/link_boot.cpp
  platform/board/sd_logic.cpp
  platform/board/zentrion_grid.cpp
  platform/netstack/nx_icmp.cpp
  remote/HttpDiagAppLayerTask.cpp
  sensors/Light.cpp
  sensors/Temperature.cpp
  storage/ConfigWriter.cpp
  storage/PlaylistFile.cpp
  storage/ScheduleFile.cpp
  storage/sd_card_format.cpp
)
