// STATUS.XML: the written-only status report. Its writer comes with its own work; the file
// type plugs it into the XML file framework.
#pragma once

#include "FynXMLParser.h"

class CStatusFile : public CFynXMLParser
{
  public:
    CStatusFile() {}
    ~CStatusFile() override {}

    int GetFileType() override { return XML_FILE_STATUS; }
};
