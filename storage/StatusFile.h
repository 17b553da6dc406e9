// The Status XML file. Its contents come with the XML file framework.
#pragma once

class CStatusFile
{
public:
    CStatusFile() {}
    virtual ~CStatusFile() {}
};
