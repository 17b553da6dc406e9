// The configuration file object's record.
#include "ConfigFile.h"

#include <cstring>

// Holds one configuration record per file object and replaces it with a record handed over as raw
// bytes. AddEntry casts the pointer back, so it must be the address of a CConfig. CConfigFile then
// limits the size of its own copy, the caller's record staying unchanged.
void CConfigFile::CopyRecord(const CConfig& from)
{
    m_Config.m_dwRows = from.m_dwRows;
    m_Config.m_dwCols = from.m_dwCols;
    m_Config.m_byColorType = from.m_byColorType;
    m_Config.m_byBitsPerPixel = from.m_byBitsPerPixel;
    memcpy(m_Config.m_szDisplayName, from.m_szDisplayName, sizeof m_Config.m_szDisplayName);
    m_Config.m_wGamma = from.m_wGamma;
    m_Config.m_dwModuleRows = from.m_dwModuleRows;
    m_Config.m_dwModuleCols = from.m_dwModuleCols;
    m_Config.m_byDataKey = from.m_byDataKey;
    m_Config.m_wPP = from.m_wPP;
    m_Config.m_dwDSN = from.m_dwDSN;
    m_Config.m_dwCSN = from.m_dwCSN;
    m_Config.m_dwACSN = from.m_dwACSN;
    memcpy(m_Config.m_szACMan, from.m_szACMan, sizeof m_Config.m_szACMan);
    m_Config.m_LogicRegisters = from.m_LogicRegisters;
    m_Config.m_TurvoConfig = from.m_TurvoConfig;
    m_Config.m_Sarnik4Config = from.m_Sarnik4Config;
}

int CConfigFile::AddEntry(unsigned char* pEntry)
{
    if (pEntry == nullptr)
        return 0;
    CopyRecord(*reinterpret_cast<CConfig*>(pEntry));
    // The product is taken without overflow (the fields are 32 bits wide).
    const uint64_t qwPixels = static_cast<uint64_t>(m_Config.m_dwRows) * m_Config.m_dwCols;
    // Exactly 80,000 passes: 250 x 320 is kept, while 250 x 321 = 80,250 becomes 200 x 400.
    if (qwPixels > CONFIG_MAX_PIXELS)
    {
        m_Config.m_dwRows = 200;
        m_Config.m_dwCols = 400;
    }
    return 1;
}

unsigned char* CConfigFile::GetEntry(int)
{
    // The live record, not a copy: writes through the pointer change this object.
    return reinterpret_cast<unsigned char*>(&m_Config);
}

int CCurrentConfigFile::AddEntry(unsigned char* pEntry)
{
    if (pEntry == nullptr)
        return 0;
    CopyRecord(*reinterpret_cast<CConfig*>(pEntry));
    return 1;
}
