// The System XML file. Its contents come with the XML file framework.
#pragma once

class CSystemFile
{
public:
    CSystemFile() {}
    virtual ~CSystemFile() {}
};
