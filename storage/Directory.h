// DIRECTORY.XML and the file-name cache. Its contents come with their own work; the file type
// plugs it into the XML file framework.
#pragma once

#include "FynXMLParser.h"

class CDirectory : public CFynXMLParser
{
  public:
    CDirectory() {}
    ~CDirectory() override {}

    int GetFileType() override { return XML_FILE_DIRECTORY; }
};
