// DIRECTORY.XML and the file-name cache: the report of the files on the SD card and in the
// monitor's flash, written into the flash (never read back), and the cache of file names with
// their digests that the directory file carries.
#pragma once

#include "FileSystem_Cache.h"
#include "FynXMLParser.h"

// The fixed figures and names of the report.
#define DIRECTORY_CLEAR_BYTES 1000000u      // of shared buffer 1, cleared before the report
#define DIRECTORY_OWN_NAME_FLAG 0x00200000u // a flash file listed without the "_FLASH\" prefix
// The entries every report ends with, from the system-file name table: "RTD.BIN", "DIAGDB.BIN".
#define DIRECTORY_RTD_NAME_INDEX 5
#define DIRECTORY_DIAGDB_NAME_INDEX 8

class CDirectory : public CFynXMLParser
{
  public:
    CDirectory() {}
    ~CDirectory() override {}

    int GetFileType() override { return XML_FILE_DIRECTORY; }

    CFileSystem_Cache m_Cache;
};
