// What the message parser uses of the rest of the controller: the open SD-card message file,
// the boot monitor's flash files, the event log and the clock's zone offset. The firmware's own
// binding (ParserServices.cpp) is the default; tests and fuzz targets hand the parser their own.
#pragma once

#include "flash_hold.h"

#include <cstdint>

struct FX_FILE_STRUCT; // an open file of the SD card's file system

// A flash file as the parser reads it.
struct PARSER_FLASH_FILE
{
    const uint8_t* pData; // the file's data, readable in place
    int32_t lSize;        // stored size
    uint32_t dwFlags;
    int32_t lSecondSize; // data length of a file with flag 0x40
    char szName[176];
};

const uint32_t PARSER_FLASH_DATALEN = 0x40;     // data length is the second size
const uint32_t PARSER_FLASH_COPYOUT = 0x200000; // read through a copy, never in place

class CParserServices
{
  public:
    virtual ~CParserServices() {}

    // Reads from the file's current position; 0 on success with *pdwActual bytes (fewer at the
    // end of the file), non-zero when nothing could be read.
    virtual uint32_t FileRead(FX_FILE_STRUCT* pFile, void* pBuffer, uint32_t dwSize, uint32_t* pdwActual) = 0;
    // Moves to an absolute offset; 0 on success.
    virtual uint32_t FileSeek(FX_FILE_STRUCT* pFile, uint32_t dwOffset) = 0;
    virtual void FileClose(FX_FILE_STRUCT* pFile) = 0;

    // The header of a flash file, or null when it does not exist.
    virtual const tfshdr* FlashStat(const char* pszName) = 0;
    // The fields of a header; 1 on success.
    virtual int FlashFile(const tfshdr* pHeader, PARSER_FLASH_FILE* pFile) = 0;
    // Copies the whole file's data into the buffer of dwSize bytes: the count copied, or a
    // negative result (nothing copied) when the file is gone or its data no longer fit.
    virtual int FlashCopy(const char* pszName, uint8_t* pBuffer, uint32_t dwSize) = 0;
    // Takes hold of the file of a header just given, to read it in place across waits.
    virtual void FlashHold(const tfshdr* pHeader, FLASH_HOLD* pHold) = 0;
    // 1 while the held file is still its name's live file, neither replaced nor deleted.
    virtual int FlashHeld(const FLASH_HOLD* pHold) = 0;

    // An entry in the event log.
    virtual void Log(uint8_t byType, const char* pszText) = 0;
    // The clock's zone offset in minutes, daylight saving included.
    virtual int16_t ZoneOffset() = 0;

    // The firmware's binding.
    static CParserServices& Default();
};
