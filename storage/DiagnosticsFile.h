// The Diagnostics XML file. Its contents come with the XML file framework.
#pragma once

class CDiagnosticsFile
{
public:
    CDiagnosticsFile() {}
    virtual ~CDiagnosticsFile() {}
};
