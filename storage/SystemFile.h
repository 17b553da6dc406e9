// SYSTEM.XML: the run-time state that must survive a restart. The object only gives the file
// type; the reader and the writer are the framework's (ReadSystemElement, WriteSystem).
#pragma once

#include "FynXMLParser.h"

class CSystemFile : public CFynXMLParser
{
  public:
    CSystemFile() {}
    ~CSystemFile() override {}

    int GetFileType() override { return XML_FILE_SYSTEM; }
};
