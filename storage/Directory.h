// DIRECTORY.XML and the file-name cache. Its contents come with the XML file framework.
#pragma once

class CDirectory
{
public:
    CDirectory() {}
    virtual ~CDirectory() {}
};
