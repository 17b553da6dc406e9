// The firmware's binding of the message parser's services: the SD card's file system, the
// boot monitor's flash file system, the event log and the clock.
#include "ParserServices.h"

#include "Managers.h"
#include "fx_api.h"
#include "mon_services.h"

#include <cstdio>

namespace
{
// Passes the parser's service calls on to the FileX file system, the boot monitor's flash files,
// the log and the clock. The class has no members of its own, so the one object that Default hands
// out can serve several parsers.
class CFirmwareParserServices : public CParserServices
{
  public:
    uint32_t FileRead(FX_FILE_STRUCT* pFile, void* pBuffer, uint32_t dwSize, uint32_t* pdwActual) override
    {
        // FileX writes the count through a ULONG pointer, so a local of that type takes it. It is
        // copied out even after a failed read, so the status has to be looked at first.
        ULONG dwActual = 0;
        UINT nStatus = fx_file_read(pFile, pBuffer, dwSize, &dwActual);
        *pdwActual = dwActual;
        return nStatus;
    }

    uint32_t FileSeek(FX_FILE_STRUCT* pFile, uint32_t dwOffset) override
    {
        return fx_file_seek(pFile, dwOffset);
    }

    void FileClose(FX_FILE_STRUCT* pFile) override { fx_file_close(pFile); }

    const tfshdr* FlashStat(const char* pszName) override { return mon_tfsstat(pszName); }

    int FlashFile(const tfshdr* pHeader, PARSER_FLASH_FILE* pFile) override
    {
        // A null header, which FlashStat gives for a missing file, ends in 0 with pFile untouched.
        if (pHeader == nullptr)
            return 0;
        pFile->pData = tfshdr_data(pHeader);
        pFile->lSize = tfshdr_size(pHeader);
        pFile->dwFlags = tfshdr_flags(pHeader);
        pFile->lSecondSize = tfshdr_info(pHeader);
        // A longer name is cut to fit and still ends with a zero.
        snprintf(pFile->szName, sizeof(pFile->szName), "%s", tfshdr_name(pHeader));
        return 1;
    }

    int FlashCopy(const char* pszName, uint8_t* pBuffer, uint32_t dwSize) override
    {
        return mon_tfsopen_within(pszName, TFS_OPEN_COPY, pBuffer, dwSize);
    }

    void FlashHold(const tfshdr* pHeader, FLASH_HOLD* pHold) override { flash_hold_take(pHold, pHeader); }
    int FlashHeld(const FLASH_HOLD* pHold) override { return flash_hold_live(pHold); }

    void Log(uint8_t byType, const char* pszText) override { g_Log.AddEntry(byType, pszText); }

    // The clock's offset, with the daylight-saving hour while it applies.
    int16_t ZoneOffset() override { return g_Peripheral.m_Clock.GetDSTimeZoneOffset(); }
};
} // namespace

CParserServices& CParserServices::Default()
{
    // Built at the first call and kept until the program ends; callers get a reference and must
    // not delete it.
    static CFirmwareParserServices s_Services;
    return s_Services;
}
