// The remote diagnostics client. This form holds the service URL and the compression level of
// request bodies that the configuration gives it, and the command schedule: the reading of a
// poll reply's commands into the table, the upload clock's due list, the carrying out and
// acknowledgement of write commands, and the console listing.
#pragma once

#include "DiagScheduleEntry.h"
#include "DiagScheduleMngr.h"
#include "NetBuffer.h"
#include "expatpp.h"

#include <cstdint>
#include <cstring>

#define DIAG_URL_SIZE 100

// What the reply parser reads.
#define DIAG_PARSE_POLL_REPLY 0

// Write commands of the controller's own values.
#define DIAG_WRITE_RESET 23
#define DIAG_WRITE_CRITICAL 56
#define DIAG_WRITE_LEVEL 61

class CHttpDiagAppLayer : public CExpat
{
  public:
    CHttpDiagAppLayer() : CExpat(true), m_nCompressLevel(9)
    {
        memset(m_szServerURL, 0, sizeof m_szServerURL);
        memset(m_DueList, 0, sizeof m_DueList);
    }
    ~CHttpDiagAppLayer() override {}

    // Clears the URL and copies the text (at most 99 characters).
    void SetServerURL(const char* szURL)
    {
        memset(m_szServerURL, 0, sizeof m_szServerURL);
        if (szURL != nullptr)
            strncpy(m_szServerURL, szURL, sizeof m_szServerURL - 1);
    }
    // Levels 0 to 9 are kept; any other value becomes 9.
    void UseHttpXmlCompressLevel(int nLevel) { m_nCompressLevel = (nLevel >= 0 && nLevel <= 9) ? nLevel : 9; }

    // Reply parser events: in poll-reply mode the schedule's elements fill the table.
    void startElement(const XML_Char* name, const XML_Char** atts) override;

    // A poll reply that brought a new schedule: empties the table and reads the body's
    // commands into it (the whole body as one final chunk).
    void ReadSchedule(const char* pBody, uint32_t dwLength);
    // The upload clock's idle second: fills the due list when the table is due.
    void CheckSchedule() { m_ScheduleMngr.CheckEntries(m_DueList, &m_wDueCount); }
    // Carries out the write commands of the table and appends one acknowledgement line per
    // command the display database took to the text in the buffer (a line that would not fit
    // is left out). rbNone tells whether no line was added. Every write command is then
    // cleared. Returns 1.
    uint32_t GetWriteCmdAckRequest(char* szBody, uint32_t dwSize, bool& rbNone);

    // The sections of the UploadDataset, appended to the body of the builder: every due read
    // command answered at each place of its level. 1, or 0 when an append does not fit (the
    // display sections also fail when the body is empty at their end).
    uint32_t GetCaddonUploadRequest(CNetBuffer& rBuffer, unsigned short* pwDueList, unsigned short wDueCount);
    uint32_t GetTurvoUploadRequest(CNetBuffer& rBuffer, unsigned short* pwDueList, unsigned short wDueCount);
    uint32_t GetSK4UploadRequest(CNetBuffer& rBuffer, unsigned short* pwDueList, unsigned short wDueCount);

    // Console views.
    void WriteStatus() {}
    void DisplaySchedule();

    char m_szServerURL[DIAG_URL_SIZE];
    CDiagScheduleMngr m_ScheduleMngr;
    int32_t m_nCompressLevel;
    uint32_t m_dwChangeFlag = 0; // sent in the "ChangeFlag" header of each poll
    uint8_t m_byParseMode = DIAG_PARSE_POLL_REPLY;
    CDiagScheduleEntry m_ScratchEntry;             // each command is read into it before it is added
    uint16_t m_DueList[DIAG_SCHEDULE_MAX_ENTRIES]; // table indexes due for upload
    uint16_t m_wDueCount = 0;
    uint8_t m_bResetPending = 0;      // a display reset was commanded
    uint8_t m_byDebugLevel = 0;       // 0 silent
    uint8_t m_bIntervalFromReply = 0; // the reply being read has set the upload interval
};
