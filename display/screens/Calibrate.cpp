// Calibration images: a face's intensity file is read whole into the borrowed shared buffer 2,
// from the SD card when it is ready and holds the file, else from the flash; a plain file must be
// exactly the calibration image's size, an uploaded BMP must hold its rows where its header says.
// Saving writes the image to the card (in the face's folder) and to the flash, and enters it in
// the file-name cache.
#include "Calibrate.h"

#include "DebugLogger.h"
#include "Image.h"
#include "flash_room.h"
#include "Managers.h"
#include "byte_order.h"
#include "card_files.h"
#include "mon_services.h"
#include "shared_buffers.h"

#include <cstdio>
#include <cstring>
#include <vector>

const char* const g_apszCalFileNames[4] = {"INTENSITY.BIN", "RED.BIN", "GREEN.BIN", "BLUE.BIN"};

namespace
{
constexpr uint8_t kLogTypeError = 11;
constexpr const char* kSizeInvalid = "INTENSITY.BIN Size Invalid";
constexpr size_t kFolderLength = 5; // "FACEn"
constexpr uint8_t kDefaultCursorSize = 8;

// BMP header fields (little-endian).
constexpr uint32_t kBmpPixelOffset = 10;
constexpr uint32_t kBmpWidth = 18;
constexpr uint32_t kBmpHeight = 22;
constexpr uint32_t kBmpBitCount = 28;

const char* FileOfKind(uint8_t byKind)
{
    switch (byKind & 0x0F)
    {
    case CAL_KIND_INTENSITY:
        return g_apszCalFileNames[0];
    case CAL_KIND_RED:
        return g_apszCalFileNames[1];
    case CAL_KIND_GREEN:
        return g_apszCalFileNames[2];
    case CAL_KIND_BLUE:
        return g_apszCalFileNames[3];
    default:
        return nullptr;
    }
}

// Reads the file from the card into the buffer: false when the card does not hold it. More than
// the buffer's worth shows as one byte over the limit.
bool ReadFromCard(const char* pszName, uint8_t* pBuffer, uint32_t* pdwRead)
{
    FX_FILE file{};
    if (fx_file_open(&g_FileSystem_SD.m_Media, &file, pszName, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return false;
    ULONG dwRead = 0;
    fx_file_read(&file, pBuffer, CAL_FILE_LIMIT, &dwRead);
    uint8_t byMore = 0;
    ULONG dwMore = 0;
    if (dwRead == CAL_FILE_LIMIT)
        fx_file_read(&file, &byMore, 1, &dwMore);
    fx_file_close(&file);
    *pdwRead = static_cast<uint32_t>(dwRead + (dwMore != 0 ? 1 : 0));
    return true;
}

// Reads the file from the flash: 0 not there, -1 larger than the buffer or unreadable, else 1.
int ReadFromFlash(const char* pszName, uint8_t* pBuffer, uint32_t* pdwRead)
{
    const tfshdr* pHeader = mon_tfsstat(pszName);
    if (pHeader == nullptr)
        return 0;
    const int32_t nLength = tfshdr_datalen(pHeader);
    if (nLength < 0 || static_cast<uint32_t>(nLength) > CAL_FILE_LIMIT)
    {
        g_Log.AddEntry(kLogTypeError, kSizeInvalid);
        return -1;
    }
    if (mon_tfsopen_within(pszName, TFS_OPEN_COPY, pBuffer, static_cast<uint32_t>(nLength)) != nLength)
        return -1;
    *pdwRead = static_cast<uint32_t>(nLength);
    return 1;
}
} // namespace

CCalibrate::CCalibrate()
    : m_dwColorAdjust(0), m_dwCursorX(0), m_dwCursorY(0), m_wCursorWidth(kDefaultCursorSize),
      m_wCursorHeight(kDefaultCursorSize), m_byKind(0), m_pCalImage(nullptr), m_pImageData(nullptr),
      m_dwColumnOffset(0), m_dwRowOffset(0), m_bySavedMode(0), m_dwImageSize(0), m_byFace(CAL_FACE_NONE)
{
}

void CCalibrate::SetCalImage(CImage* pImage, unsigned long dwSize)
{
    m_pCalImage = pImage;
    m_pImageData = pImage != nullptr ? pImage->m_pData : nullptr;
    m_dwImageSize = pImage != nullptr ? static_cast<uint32_t>(dwSize) : 0;
}

// The face is stored before its file is loaded, so that the write-back goes to the face whose
// file was read.
void CCalibrate::SetFace(unsigned char byFace, bool bReload)
{
    if (byFace >= CAL_FACE_COUNT)
        return;
    const bool bChanged = byFace != m_byFace;
    m_byFace = byFace;
    if (bReload && bChanged)
    {
        char szName[CAL_NAME_SIZE];
        snprintf(szName, sizeof szName, "FACE%d\\%s", byFace, g_apszCalFileNames[0]);
        LoadCalFile(szName, false, false);
    }
}

int CCalibrate::LoadCalFile(const char* pszName, bool bConvertBmp, bool bNoSave)
{
    if ((m_byKind & 0x0F) != CAL_KIND_INTENSITY || pszName == nullptr)
        return 0;
    uint8_t* pBuffer = GetBuffer2();
    if (pBuffer == nullptr)
        return 0;
    if (m_pCalImage == nullptr || m_pImageData == nullptr)
    {
        PutBuffer2();
        return 1;
    }
    memset(m_pImageData, 0, m_dwImageSize);

    uint32_t dwRead = 0;
    if (!g_SystemManager.IsCardReady() || !ReadFromCard(pszName, pBuffer, &dwRead))
    {
        const int nFound = ReadFromFlash(pszName, pBuffer, &dwRead);
        if (nFound <= 0)
        {
            PutBuffer2();
            return nFound;
        }
    }

    if (bConvertBmp)
    {
        // Converted from a copy with buffer 2 given back: the converter reports to the console and
        // the event log, whose lock (buffer 1) comes before buffer 2.
        const std::vector<uint8_t> bitmap(pBuffer,
                                          pBuffer + (dwRead > CAL_FILE_LIMIT ? CAL_FILE_LIMIT : dwRead));
        PutBuffer2();
        if (!ConvertCalBitmap(bitmap.data(), m_pImageData, bitmap.size()))
            return -1;
        if (!bNoSave)
            SaveCalData();
        return 1;
    }
    else
    {
        if (dwRead != m_dwImageSize)
        {
            // Said with buffer 2 given back: the console may wait for a peer, and the log's lock
            // (buffer 1) comes before buffer 2.
            PutBuffer2();
            ip_printf("Calibration Image size error, Im size: %d, buff size: %d\n\r",
                      static_cast<int>(dwRead), static_cast<int>(m_dwImageSize));
            g_Log.AddEntry(kLogTypeError, kSizeInvalid);
            return -1;
        }
        memcpy(m_pImageData, pBuffer, m_dwImageSize);
    }
    // The data are in the image: the save may use the buffer again.
    if (!bNoSave)
        SaveCalData();
    PutBuffer2();
    return 1;
}

int CCalibrate::SaveCalData()
{
    const char* pszFile = FileOfKind(m_byKind);
    if (pszFile == nullptr || m_byFace >= CAL_FACE_COUNT || m_pImageData == nullptr)
        return 0;
    char szName[CAL_NAME_SIZE];
    snprintf(szName, sizeof szName, "FACE%d\\%s", m_byFace, pszFile);

    // A card that did not take the image fails the save.
    bool bSaved = true;
    if (g_SystemManager.IsCardReady())
    {
        FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
        char szFolder[kFolderLength + 1];
        memcpy(szFolder, szName, kFolderLength);
        szFolder[kFolderLength] = '\0';
        if (fx_directory_name_test(pMedia, szFolder) != FX_SUCCESS)
            fx_directory_create(pMedia, szFolder);
        bSaved = card_rewrite_file(szName, m_pImageData, m_dwImageSize) == FX_SUCCESS;
    }
    // Made from a host's picture: it takes no room the controller keeps for its own files.
    flash_add_within(szName, 0, "", m_pImageData, m_dwImageSize);
    g_DirectoryFile.m_Cache.PutEntry(szName);
    return bSaved ? 1 : 0;
}

int CCalibrate::ConvertCalBitmap(const unsigned char* pBmp, unsigned char* pOut, unsigned long dwLength)
{
    if (pBmp == nullptr || pOut == nullptr || dwLength < CAL_BMP_HEADER_SIZE)
    {
        g_Log.AddEntry(kLogTypeError, kSizeInvalid);
        return 0;
    }
    const uint32_t dwPixelOffset = get_le32(pBmp + kBmpPixelOffset);
    const int32_t nWidth = static_cast<int32_t>(get_le32(pBmp + kBmpWidth));
    const int32_t nHeight = static_cast<int32_t>(get_le32(pBmp + kBmpHeight));
    const uint16_t wBits = get_le16(pBmp + kBmpBitCount);
    const int64_t qwBytes = static_cast<int64_t>(nWidth) * nHeight * 3;
    if (qwBytes != static_cast<int64_t>(m_dwImageSize))
    {
        ip_printf("BMP Calibration Image Invalid! %d != %d\n\r", static_cast<int>(qwBytes),
                  static_cast<int>(m_dwImageSize));
        return 0;
    }
    if (wBits != 24 || nHeight < 1)
        return 1;

    // The rows must lie inside what was read: a header that claims more is refused.
    const uint64_t qwRow = static_cast<uint64_t>(nWidth) * 3;
    const uint64_t qwPadded = (qwRow + 3) & ~static_cast<uint64_t>(3);
    if (nWidth < 1 || dwPixelOffset < CAL_BMP_HEADER_SIZE ||
        dwPixelOffset + qwPadded * static_cast<uint64_t>(nHeight - 1) + qwRow > dwLength)
    {
        g_Log.AddEntry(kLogTypeError, kSizeInvalid);
        return 0;
    }

    const uint8_t* pPixels = pBmp + dwPixelOffset;
    for (int32_t i = 0; i < nHeight; ++i)
    {
        m_dwRowOffset = static_cast<uint32_t>(static_cast<uint64_t>(i) * qwRow);
        m_dwColumnOffset = 0;
        const uint8_t* p = pPixels + static_cast<uint64_t>(i) * qwPadded;
        for (int32_t j = 0; j < nWidth; ++j, p += 3)
        {
            const uint32_t dwRgb =
                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0];
            SetImageData(m_dwColumnOffset, m_dwRowOffset, dwRgb, pOut);
        }
    }
    return 1;
}

void CCalibrate::SetImageData(unsigned long dwColumn, unsigned long dwRow, unsigned long dwRgb,
                              unsigned char* pOut)
{
    unsigned char* p = pOut + dwColumn + dwRow;
    p[2] = static_cast<unsigned char>(AdjustColorValue(static_cast<int>((dwRgb >> 16) & 0xFF)));
    p[1] = static_cast<unsigned char>(AdjustColorValue(static_cast<int>((dwRgb >> 8) & 0xFF)));
    p[0] = static_cast<unsigned char>(AdjustColorValue(static_cast<int>(dwRgb & 0xFF)));
    m_dwColumnOffset += 3;
}

int CCalibrate::AdjustColorValue(int nValue)
{
    if (m_dwColorAdjust == 0)
        return nValue;
    const int64_t d = m_dwColorAdjust;
    int64_t v = nValue;
    if (v > 128)
    {
        const int64_t t = (2560000 - v * 10000) / d;
        v += (t + 5) / 10;
        if (v > 255)
            v = 255;
    }
    else if (v < 127)
    {
        const int64_t t = (v * 10000) / d;
        v -= (t + 5) / 10;
        if (v < 0)
            v = 0;
    }
    return static_cast<int>(v);
}

void CCalibrate::ResetCursor()
{
    m_dwCursorX = 0;
    m_dwCursorY = 0;
}
