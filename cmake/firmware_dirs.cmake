# The firmware's source folders and its include folders, named once for the program's build and
# for the fuzzing build. Headers are included by their bare names, so every room of a subsystem
# folder is on the include path. Expects SIGNFW_ROOT to name the top of the tree.
set(SIGNFW_FIRMWARE_DIRS core storage content display comm net sensors modulelink remote Common)
set(SIGNFW_FIRMWARE_INCLUDE_DIRS
  ${SIGNFW_ROOT}
  ${SIGNFW_ROOT}/core ${SIGNFW_ROOT}/storage ${SIGNFW_ROOT}/content
  ${SIGNFW_ROOT}/display ${SIGNFW_ROOT}/display/markup ${SIGNFW_ROOT}/display/render
  ${SIGNFW_ROOT}/display/fonts ${SIGNFW_ROOT}/display/effects ${SIGNFW_ROOT}/display/driver
  ${SIGNFW_ROOT}/display/screens
  ${SIGNFW_ROOT}/comm ${SIGNFW_ROOT}/comm/framework ${SIGNFW_ROOT}/comm/serial ${SIGNFW_ROOT}/comm/kest
  ${SIGNFW_ROOT}/comm/manager ${SIGNFW_ROOT}/comm/transport ${SIGNFW_ROOT}/comm/console
  ${SIGNFW_ROOT}/comm/ertd
  ${SIGNFW_ROOT}/net ${SIGNFW_ROOT}/sensors
  ${SIGNFW_ROOT}/modulelink/link ${SIGNFW_ROOT}/modulelink/diagnostics
  ${SIGNFW_ROOT}/modulelink/loaders ${SIGNFW_ROOT}/modulelink/thermal
  ${SIGNFW_ROOT}/remote
  ${SIGNFW_ROOT}/Common/PPC405 ${SIGNFW_ROOT}/Common/General ${SIGNFW_ROOT}/Common/DisplayDriver)
set(SIGNFW_PLATFORM_INCLUDE_DIRS
  ${SIGNFW_ROOT}/platform/kernel ${SIGNFW_ROOT}/platform/netstack ${SIGNFW_ROOT}/platform/fatfs
  ${SIGNFW_ROOT}/platform/monitor ${SIGNFW_ROOT}/platform/board ${SIGNFW_ROOT}/platform/disk
  ${SIGNFW_ROOT}/platform)
