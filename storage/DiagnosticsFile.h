// DIAGNOSTICS.XML: the written-only diagnostics report. Its writer comes with its own work;
// the file type plugs it into the XML file framework.
#pragma once

#include "FynXMLParser.h"

class CDiagnosticsFile : public CFynXMLParser
{
  public:
    CDiagnosticsFile() {}
    ~CDiagnosticsFile() override {}

    int GetFileType() override { return XML_FILE_DIAGNOSTICS; }
};
