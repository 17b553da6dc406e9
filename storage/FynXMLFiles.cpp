// Readers and writers of the XML files whose own work comes later (playlist, schedules,
// SYSTEM.XML, LOG.XML, STATUS.XML, DIAGNOSTICS.XML, DIRECTORY.XML and the running CONFIG.XML):
// the state machine and ToFile already call them; each body here is a stand-in that reads
// nothing and writes nothing (result 0) until its file's work replaces it.
#include "FynXMLParser.h"

void CFynXMLParser::ReadPlaylistEntry(const XML_Char**) {}

void CFynXMLParser::ReadScheduleEntry(const XML_Char**) {}

int CFynXMLParser::ReadScheduleElement(const XML_Char*, const XML_Char**)
{
    return 0;
}

void CFynXMLParser::ReadSystemElement(const XML_Char*, const XML_Char**) {}

int CFynXMLParser::WritePlaylist(const char*)
{
    return 0;
}

int CFynXMLParser::WriteSchedule(const char*)
{
    return 0;
}

int CFynXMLParser::WriteLogEntry(const char*, unsigned int)
{
    return 0;
}

int CFynXMLParser::WriteDirectory(const char*)
{
    return 0;
}

int CFynXMLParser::WriteStatus(const char*)
{
    return 0;
}

int CFynXMLParser::WriteDiagnostics(const char*)
{
    return 0;
}

int CFynXMLParser::WriteSystem(const char*)
{
    return 0;
}

int CFynXMLParser::WriteCurrentConfig(const char*)
{
    return 0;
}
