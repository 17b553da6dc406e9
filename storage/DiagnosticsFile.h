// DIAGNOSTICS.XML: the written-only report of the hardware's identity and health
// (temperatures, logic and boot-loader versions, addresses, sensor nodes, display logic figures,
// module-link statistics and the SD card's maker), stored in the monitor's flash.
#pragma once

#include "FynXMLParser.h"

// CAN ids of the sensor nodes at bus address 0; the report gives the address.
#define DIAG_LIGHT_NODE_BASE 0x42000u
#define DIAG_TEMP_NODE_BASE 0x42100u
// The fixed processor and logic entries of the module-link controllers.
#define DIAG_MLC_MICRO_TYPE 2
#define DIAG_MLC_MICRO_REV 3
#define DIAG_MLC_EPLD_TYPE 4
#define DIAG_MLC_EPLD_REV 5
// Bit of the display logic's register at 0xF0400022 that shows a DVI signal.
#define DIAG_DVI_SIGNAL_PRESENT 0x10u

class CDiagnosticsFile : public CFynXMLParser
{
  public:
    CDiagnosticsFile() {}
    ~CDiagnosticsFile() override {}

    int GetFileType() override { return XML_FILE_DIAGNOSTICS; }
};
