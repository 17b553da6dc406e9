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

// SYSTEM.XML rewritten from the running state, for every change that must survive a restart (a
// command's dimming, display mode, schedule or counters, the address, an input): false when it
// was not kept (the card did not take it while it is ready, else the flash did not).
bool SaveSystemFile();
