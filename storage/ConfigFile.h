// CONFIG.XML: the configuration file object and its running configuration record. The global
// g_ConfigFile reads CONFIG.XML at start-up; an uploaded candidate (CONFIG.TMP) is test-parsed
// with FromFile on a CConfigFile built on the caller's stack before it replaces CONFIG.XML.
#pragma once

#include "CommEntry.h"
#include "Config.h"
#include "FynXMLParser.h"

#include <cstdint>

// A display larger than this many pixels is taken as 200 x 400.
#define CONFIG_MAX_PIXELS 80000

class CConfigFile : public CFynXMLParser
{
  public:
    CConfigFile() {}
    ~CConfigFile() override {}

    // Copies every field of the given record (a CConfig) into this object's record; a display
    // of more than CONFIG_MAX_PIXELS becomes 200 x 400. Returns 1.
    int AddEntry(unsigned char* pEntry) override;
    // This object's record, whatever the index.
    unsigned char* GetEntry(int nIndex) override;
    int GetFileType() override { return XML_FILE_CONFIG; }

    CConfig m_Config;

  protected:
    void CopyRecord(const CConfig& from);
};

// What the configuration reader keeps between elements and between parses, until the program
// restarts: its own root and port records, the data-distributor record that "ROW" and "COL"
// fill, and whether an "ADDR" "id" has been read (the identities of "DSC" and "AUC" are then
// ignored).
struct CONFIG_READER_STATE
{
    CConfig Config;
    CCommEntry Entry;
    uint32_t dwCurrentDd = 0;
    bool bIdentityFixed = false;
};
extern CONFIG_READER_STATE g_ConfigReaderState;

// The same file object without the size clamp; nothing in the system builds one.
class CCurrentConfigFile : public CConfigFile
{
  public:
    int AddEntry(unsigned char* pEntry) override;
};
