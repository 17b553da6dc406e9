// The Config XML file. Its contents come with the XML file framework.
#pragma once

class CConfigFile
{
public:
    CConfigFile() {}
    virtual ~CConfigFile() {}
};
