// SYSTEM.XML: the run-time state that must survive a restart. Its reader and writer come with
// its own work; the file type plugs it into the XML file framework.
#pragma once

#include "FynXMLParser.h"

class CSystemFile : public CFynXMLParser
{
  public:
    CSystemFile() {}
    ~CSystemFile() override {}

    int GetFileType() override { return XML_FILE_SYSTEM; }
};
