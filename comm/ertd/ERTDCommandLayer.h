// The real-time-data command layer, the top of every real-time-data stack: it reads the command
// in each accepted frame's payload, carries it out on the playlist, the display or the
// real-time-data buffer, and answers with a five-character status ("900" and two digits).
#pragma once

#include "Protocol.h"

#include <cstdint>

// Status codes of the replies.
#define ERTD_DONE 0
#define ERTD_CHECKSUM_ERROR 3
#define ERTD_BAD_COMMAND 4
#define ERTD_WRONG_ADDRESS 5
#define ERTD_NO_FRAME 10
#define ERTD_RTD_REFUSED 13
#define ERTD_NOT_SELECTED 14
#define ERTD_NO_MESSAGE 15

// Folder (32), '\', name (32), ".FYM" and the terminator.
#define ERTD_PATH_SIZE 70

class CERTDCommandLayer : public CProtocol
{
  public:
    CERTDCommandLayer();
    ~CERTDCommandLayer() override {}

    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    // Finds the command after the first SOH and carries it out; -1.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    void ConfigureDriver(unsigned char byAddress) { m_byAddress = byAddress; }

    // "900" and the code's two digits, through the transport.
    void SendResponse(unsigned char byCode);
    // Empties the playlist, then runs the message (mode 2 only keeps it for the next frame
    // selection); a status code.
    unsigned char RunMessage(char* pszPath, unsigned char byMode, unsigned short wCount);
    // 0 when the strings are equal with 'a'-'z' taken as 'A'-'Z', else 1.
    static int NCSensitiveCmp(char* pszA, char* pszB);

    // The handlers take P0, the first byte after the command number, and the number of payload
    // bytes from P0 on; fields past the end read as blanks. Each sends one reply.
    void CmndBlankSign(unsigned char* pParams, unsigned long dwLength);
    void CmndStartSequence(unsigned char* pParams, unsigned long dwLength, bool bLongNames);
    void CmndSelectFrame(unsigned char* pParams, unsigned long dwLength);
    void CmndSendERTD(unsigned char* pParams, unsigned long dwLength);
    void CmndBlankRTD(unsigned char* pParams, unsigned long dwLength);

    char m_szNumber[6];
    uint8_t m_byState;   // 0 wait for SOH, 1 command number, 2 parameters
    uint8_t m_byAddress; // the sign's real-time-data address
    char m_szPendingMessage[ERTD_PATH_SIZE]; // kept by a mode-2 run for the next frame selection
};
