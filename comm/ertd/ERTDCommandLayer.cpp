// The real-time-data command layer.
#include "ERTDCommandLayer.h"

#include "ERTDTransLayer.h"
#include "Managers.h"
#include "fx_api.h"
#include "mon_services.h"

#include <cstdlib>
#include <cstring>

namespace
{
constexpr uint8_t kWaitSoh = 0;
constexpr uint8_t kNumber = 1;
constexpr uint8_t kParameters = 2;

// Field widths and places, counted from P0.
constexpr unsigned kShortName = 8;
constexpr unsigned kLongName = 32;
constexpr unsigned kFolderAt = 9;
constexpr unsigned kRanges = 10;
constexpr unsigned kRangeAt = 2;
constexpr unsigned kRangeWidth = 10;
constexpr unsigned kDataAt = 8;

// The answer to a playlist change: one that PLAYLIST.XML could not keep is answered as one the
// playlist refused (the command set has no other failure for it), and was taken back.
unsigned char PlaylistAnswer(PlaylistResult eResult)
{
    return eResult == PlaylistResult::Saved ? ERTD_DONE : ERTD_NO_MESSAGE;
}

// A copy of the field at pos, width bytes, terminated; bytes past the payload's end read as
// blanks, so a short payload never shows what an earlier frame left in the buffer.
void Field(const unsigned char* p, unsigned long dwLength, unsigned pos, unsigned width, char* pszOut)
{
    for (unsigned i = 0; i < width; i++)
        pszOut[i] = pos + i < dwLength ? static_cast<char>(p[pos + i]) : ' ';
    pszOut[width] = '\0';
}

// The decimal value of a numeric field: white space, a sign, digits; no digits is 0.
long Number(const unsigned char* p, unsigned long dwLength, unsigned pos, unsigned width)
{
    char sz[kLongName + 1];
    Field(p, dwLength, pos, width, sz);
    return strtol(sz, nullptr, 10);
}

void TrimRight(char* psz)
{
    size_t n = strlen(psz);
    while (n > 0 && psz[n - 1] == ' ')
        psz[--n] = '\0';
}

// Whether the file opens for reading on the card.
bool OnCard(const char* pszPath)
{
    if (g_SystemManager.IsCardReady() == 0)
        return false;
    static FX_FILE s_File;
    if (fx_file_open(&g_FileSystem_SD.m_Media, &s_File, const_cast<char*>(pszPath), FX_OPEN_FOR_READ) !=
        FX_SUCCESS)
        return false;
    fx_file_close(&s_File);
    return true;
}

void RedrawRealTimeData()
{
    g_Display.m_byRTDFlags |= 1;
    tx_event_flags_set(&g_Display.m_EventFlags, DISPLAY_EVENT_RENDER_TICK, TX_OR);
}
} // namespace

CERTDCommandLayer::CERTDCommandLayer()
    : m_szNumber{}, m_byState(kWaitSoh), m_byAddress(1), m_szPendingMessage{}
{
}

int CERTDCommandLayer::ProcessData(unsigned char* pData, unsigned long dwLength)
{
    if (pData == nullptr)
        return -1;
    // Every payload is one whole frame: a command half-read from an earlier one is forgotten.
    m_byState = kWaitSoh;
    unsigned char byCommand = 0;
    unsigned long i = 0;
    while (i < dwLength)
    {
        const unsigned char b = pData[i];
        if (b == ERTD_SOH)
        {
            memset(m_szNumber, 0, sizeof m_szNumber);
            m_byState = kNumber;
            i++;
            continue;
        }
        if (m_byState == kWaitSoh)
        {
            i++;
            continue;
        }
        if (m_byState == kNumber)
        {
            const unsigned long dwDigits = dwLength - i < 3 ? dwLength - i : 3;
            memcpy(m_szNumber, pData + i, dwDigits);
            m_szNumber[dwDigits] = '\0';
            byCommand = static_cast<unsigned char>(strtol(m_szNumber, nullptr, 10));
            memset(m_szNumber, 0, sizeof m_szNumber);
            m_byState = kParameters;
            i += dwDigits;
            continue;
        }
        unsigned char* pParams = pData + i;
        const unsigned long dwParams = dwLength - i;
        switch (byCommand)
        {
        case 0:
            CmndBlankSign(pParams, dwParams);
            break;
        case 2:
            CmndStartSequence(pParams, dwParams, false);
            break;
        case 3:
            CmndSelectFrame(pParams, dwParams);
            break;
        case 4:
            CmndSendERTD(pParams, dwParams);
            break;
        case 8:
            CmndBlankRTD(pParams, dwParams);
            break;
        case 9:
            CmndStartSequence(pParams, dwParams, true);
            break;
        default:
            SendResponse(ERTD_BAD_COMMAND);
            break;
        }
        m_byState = kWaitSoh;
        break;
    }
    // A payload that ends right after its command number gets its one reply too: every field is
    // missing.
    if (m_byState == kParameters)
    {
        SendResponse(ERTD_BAD_COMMAND);
        m_byState = kWaitSoh;
    }
    return -1;
}

void CERTDCommandLayer::SendResponse(unsigned char byCode)
{
    unsigned char byReply[ERTD_REPLY_CHARS] = {'9', '0', '0',
                                               static_cast<unsigned char>('0' + byCode / 10 % 10),
                                               static_cast<unsigned char>('0' + byCode % 10)};
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->SendData(byReply, ERTD_REPLY_CHARS);
}

int CERTDCommandLayer::NCSensitiveCmp(char* pszA, char* pszB)
{
    if (pszA == nullptr || pszB == nullptr)
        return 1;
    const size_t n = strlen(pszA);
    if (n != strlen(pszB))
        return 1;
    for (size_t i = 0; i < n; i++)
    {
        char a = pszA[i], b = pszB[i];
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z')
            b = static_cast<char>(b - 'a' + 'A');
        if (a != b)
            return 1;
    }
    return 0;
}

// A playlist change that PLAYLIST.XML could not keep is taken back: the playlist stays as it
// was. The blank and the entry are one change; the name a mode-2 run keeps for the next 003 is
// kept only with its blank. A message the playlist refused leaves the blank kept.
unsigned char CERTDCommandLayer::RunMessage(char* pszPath, unsigned char byMode, unsigned short wCount)
{
    CPlaylistPeerChange peer(g_PlaylistManager);
    g_PlaylistManager.RemoveAllEntries();
    bool bListed = true;
    if (byMode != 2 && g_PlaylistManager.InPlaylist(pszPath, nullptr) == 0)
    {
        const PlaylistInsertResult inserted =
            g_PlaylistManager.InsertEntry(pszPath, 0, 0, 1, 1, 0, static_cast<uint8_t>(wCount & 0xFF), 0, 0);
        bListed = inserted.dwId != 0;
    }
    const PlaylistResult eKept = peer.End();
    if (!bListed)
        return ERTD_NO_MESSAGE;
    const unsigned char byAnswer = PlaylistAnswer(eKept);
    if (byAnswer == ERTD_DONE && byMode == 2)
    {
        strncpy(m_szPendingMessage, pszPath, sizeof m_szPendingMessage - 1);
        m_szPendingMessage[sizeof m_szPendingMessage - 1] = '\0';
    }
    return byAnswer;
}

void CERTDCommandLayer::CmndBlankSign(unsigned char* pParams, unsigned long dwLength)
{
    if (static_cast<uint8_t>(Number(pParams, dwLength, 0, 2)) != m_byAddress)
    {
        SendResponse(ERTD_WRONG_ADDRESS);
        return;
    }
    CPlaylistPeerChange peer(g_PlaylistManager);
    g_PlaylistManager.RemoveAllEntries();
    const PlaylistResult eKept = peer.End();
    SendResponse(PlaylistAnswer(eKept));
}

void CERTDCommandLayer::CmndStartSequence(unsigned char* pParams, unsigned long dwLength, bool bLongNames)
{
    if (static_cast<uint8_t>(Number(pParams, dwLength, 0, 2)) != m_byAddress)
    {
        SendResponse(ERTD_WRONG_ADDRESS);
        return;
    }
    const unsigned char byMode = static_cast<unsigned char>((2 < dwLength ? pParams[2] : ' ') - '0');
    m_szPendingMessage[0] = '\0';
    const unsigned short wCount = byMode == 0 ? static_cast<unsigned short>(Number(pParams, dwLength, 3, 5))
                                              : static_cast<unsigned short>(0);

    const unsigned nWidth = bLongNames ? kLongName : kShortName;
    char szFolder[kLongName + 1];
    char szName[kLongName + 1];
    Field(pParams, dwLength, kFolderAt, nWidth, szFolder);
    Field(pParams, dwLength, kFolderAt + nWidth, nWidth, szName);
    TrimRight(szFolder);

    char szPath[ERTD_PATH_SIZE];
    szPath[0] = '\0';
    if (szFolder[0] != '\0')
    {
        strcat(szPath, szFolder);
        strcat(szPath, "\\");
    }
    strcat(szPath, szName);
    TrimRight(szPath);
    if (szPath[0] == '\0')
    {
        // No name at all names no file.
        SendResponse(ERTD_NO_MESSAGE);
        return;
    }
    strcat(szPath, ".FYM");

    if (OnCard(szPath))
    {
        SendResponse(RunMessage(szPath, byMode, wCount));
        return;
    }
    for (tfshdr* pFile = mon_tfsnext(nullptr); pFile != nullptr; pFile = mon_tfsnext(pFile))
    {
        const char* pszStored = tfshdr_name(pFile);
        if (pszStored == nullptr || strlen(pszStored) >= sizeof szPath)
            continue;
        char szStored[ERTD_PATH_SIZE];
        strcpy(szStored, pszStored);
        if (NCSensitiveCmp(szStored, szPath) == 0)
        {
            SendResponse(RunMessage(szStored, byMode, wCount));
            return;
        }
    }
    SendResponse(ERTD_NO_MESSAGE);
}

void CERTDCommandLayer::CmndSelectFrame(unsigned char* pParams, unsigned long dwLength)
{
    if (static_cast<uint8_t>(Number(pParams, dwLength, 0, 2)) != m_byAddress)
    {
        SendResponse(ERTD_WRONG_ADDRESS);
        return;
    }
    const uint16_t wFrame = static_cast<uint16_t>(Number(pParams, dwLength, 2, 4));
    const int r = g_Display.SelectFrame(wFrame, 1, m_szPendingMessage);
    // A kept message serves one frame selection.
    m_szPendingMessage[0] = '\0';
    SendResponse(r == 1 ? ERTD_NOT_SELECTED : r == 2 ? ERTD_NO_FRAME : ERTD_DONE);
}

void CERTDCommandLayer::CmndSendERTD(unsigned char* pParams, unsigned long dwLength)
{
    // Display flag, offset and STX come before the data.
    if (dwLength < kDataAt)
    {
        SendResponse(ERTD_BAD_COMMAND);
        return;
    }
    const unsigned char byFlag = static_cast<unsigned char>(pParams[1] - '0');
    const uint16_t wOffset = static_cast<uint16_t>(Number(pParams, dwLength, 2, 5));
    if (pParams[7] != ERTD_STX || byFlag > 1)
    {
        SendResponse(ERTD_BAD_COMMAND);
        return;
    }
    if (g_Peripheral.m_RTD.Write(wOffset, pParams + kDataAt, static_cast<uint16_t>(dwLength - kDataAt),
                                 byFlag == 1) == 0)
    {
        SendResponse(ERTD_RTD_REFUSED);
        return;
    }
    if (byFlag == 1)
        RedrawRealTimeData();
    SendResponse(ERTD_DONE);
}

void CERTDCommandLayer::CmndBlankRTD(unsigned char* pParams, unsigned long dwLength)
{
    const unsigned char byFlag = static_cast<unsigned char>((1 < dwLength ? pParams[1] : ' ') - '0');
    if (byFlag > 1)
    {
        SendResponse(ERTD_BAD_COMMAND);
        return;
    }
    for (unsigned k = 0; k < kRanges; k++)
    {
        const unsigned pos = kRangeAt + k * kRangeWidth;
        const uint16_t wOffset = static_cast<uint16_t>(Number(pParams, dwLength, pos, 5));
        const uint16_t wLength = static_cast<uint16_t>(Number(pParams, dwLength, pos + 5, 5));
        if (g_Peripheral.m_RTD.WriteAll(wOffset, ' ', wLength, byFlag == 1) == 0)
        {
            SendResponse(ERTD_RTD_REFUSED);
            return;
        }
        if (byFlag == 1)
            RedrawRealTimeData();
    }
    SendResponse(ERTD_DONE);
}
