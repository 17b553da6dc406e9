// STATUS.XML: the written-only report of the running state (memory figures, firmware version,
// temperature, brightness, display type, the running message and schedule, log size, login
// switch, sign sections and time settings), stored in the monitor's flash. The object holds a
// copy of the running configuration, which the system manager fills before the first report.
#pragma once

#include "Config.h"
#include "FynXMLParser.h"

#include <cstdint>

// The firmware version the report gives after the part number: "RW7305916-3.12.4".
#define STATUS_VERSION_MAJOR 3
#define STATUS_VERSION_MINOR 12
#define STATUS_VERSION_BUILD 4
// The report's length is held in 16 bits.
#define STATUS_MAX_LENGTH 65535u

class CStatusFile : public CFynXMLParser
{
  public:
    CStatusFile() {}
    ~CStatusFile() override {}

    // The configuration copy, whatever the index.
    unsigned char* GetEntry(int nIndex) override;
    int GetFileType() override { return XML_FILE_STATUS; }

    // The display-type keyword for a colour depth and colour type ("MONO1", "RGB16M", ...).
    static const char* TypeKeyword(uint8_t byBitsPerPixel, uint8_t byColorType);

    CConfig m_Config;
};
