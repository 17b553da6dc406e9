// The factory configuration file object: its ToFile writes the factory CONFIG.XML and reads it
// back (at a factory reset and when CONFIG.XML is missing).
#pragma once

#include "Config.h"
#include "FynXMLParser.h"

class CDefaultConfigFile : public CFynXMLParser
{
  public:
    CDefaultConfigFile() {}
    ~CDefaultConfigFile() override {}

    int GetFileType() override { return XML_FILE_DEFAULT_CONFIG; }

    CConfig m_Config; // the factory defaults
};
