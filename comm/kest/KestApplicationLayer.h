// The Kest application layer, the top layer of each Kest stack: it takes the data frames the
// data link accepted, dispatches them by command byte (the legacy set, one command per first
// byte, and the extended set under 0x80 with a sub-command in the second byte), and sends the
// replies back down through the data link. It holds what the command handlers share between
// frames: the open upload and retrieval with the data they keep in memory of their own, the login
// state and its time-out. A transfer holds no lock between its requests: it takes shared buffer 1
// (the XML files' lock) only while one request's file work runs, so a host's pause holds up no
// one.
#pragma once

#include "Protocol.h"
#include "flash_pieces.h"
#include "fx_api.h"
#include "shared_buffers.h"
#include "tx_api.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

enum class PlaylistResult; // PlaylistManager.h
enum class FlashWrite;     // flash_room.h

// The room an upload must fit at its open: the flash's standard drive for a host (flash_room.h)
// for a file gathered whole (which replaces its old copy in one step at its commit) or for one
// written in place beside its old copy, the most an upload gathers, or the card's free space.
enum class UploadRoom
{
    Flash,
    FlashBeside,
    Gathered,
    Card,
};

// Command bytes.
#define KEST_CMND_EXTENDED 0x80
#define KEST_FYN_AUTHENTICATE 24
#define KEST_FYN_CLOSE_AUTHENTICATION 26
#define KEST_FYN_UNAUTHENTICATED 25 // the reply's second byte while not logged in

// Every fixed-size reply is this long.
#define KEST_REPLY_SIZE 8

// Login reply status.
#define KEST_LOGIN_OK 0
#define KEST_LOGIN_REFUSED 12    // wrong password, or logged out by mode 2
#define KEST_LOGIN_NO_TIMEOUT 14 // the password matched but the time-out was 0

// The password form: 20 UCS-2 characters, low byte first, zero-filled.
#define KEST_PASSWORD_CHARS 20
#define KEST_PASSWORD_FORM_SIZE (2 * KEST_PASSWORD_CHARS)

// The files the extended transfers know by name: the indices of s_SpecialFileNames.
enum KEST_SPECIAL_FILE
{
    KEST_FILE_LOG,
    KEST_FILE_PLAYLIST,
    KEST_FILE_DIRECTORY,
    KEST_FILE_CONFIG,
    KEST_FILE_STATUS,
    KEST_FILE_RTD,
    KEST_FILE_DIAGNOSTICS,
    KEST_FILE_SYSTEM,
    KEST_FILE_TRANSLATION_TABLE,
    KEST_SPECIAL_FILE_COUNT
};

// The legacy transfers: the largest upload, and the layer's buffer that holds an upload, a
// retrieved file or a list.
#define KEST_LEGACY_MAX_FILE 1000000u
#define KEST_LEGACY_BLOCK_SIZE 247

class CKestApplicationLayer : public CProtocol
{
  public:
    // A command handler: takes the request (payload, zero-filled past its length) and sends its
    // own reply; the dispatch ignores what it returns.
    typedef int (CKestApplicationLayer::*Handler)(unsigned char* pRequest);

    CKestApplicationLayer();
    ~CKestApplicationLayer() override;

    // The layer's timed work, done by the thread that serves its port (the data link below calls
    // it with every piece of input, "Comm Tasks" also while a serial port is silent): a file
    // transfer whose host has sent none of its requests for the TCP receive time-out is
    // abandoned, so that its memory and its working file go. 0.
    int Poll() override;
    unsigned long SendData(unsigned char*, unsigned long) override { return ~0ul; }
    // One data frame: the payload followed by its checksum byte, the length counting it.
    int ProcessData(unsigned char* pRequest, unsigned long dwLength) override;
    // The connection ended: the transfer it left open ends here, in the thread that serves it,
    // and the debug log says so.
    void ResetReceive() override;

    // The extended dispatch (command byte 0x80), with the payload length; returns that length.
    int ProcessFynCommand(unsigned char* pRequest, unsigned long dwLength);
    // Creates the layer's "Authentication_Timer" (inactive).
    void TimerInit();

    // Common replies.
    void CmndUnsupported();
    void FynCmndUnsupported(unsigned char bySubCommand);
    void FynCmndUnAuthenticated(unsigned char bySubCommand);

    // Moves *ppCursor to the next occurrence of c, looking at positions up to and including
    // pEnd: 1 when found (the cursor then stands behind it, or on it when it is at pEnd), 0 when
    // not (the cursor then stands at pEnd).
    static int FindChar(char** ppCursor, char* pEnd, char c);

    // Log-in (sub-command 24) and log-out (26).
    int FynCmndAuthenticate(unsigned char* pRequest);
    int FynCmndCloseAuthentication(unsigned char* pRequest);
    // File management (KestFileCommands.cpp): rename (sub-command 3), delete (4), the message
    // showing (23), module firmware load (30).
    int FynCmndRenameFile(unsigned char* pRequest);
    int FynCmndDeleteFile(unsigned char* pRequest);
    int FynCmndGetRunningMsgName(unsigned char* pRequest);
    int FynCmndDeviceBootload(unsigned char* pRequest);
    // File retrieval (KestFileRetrieval.cpp): open (sub-command 2) and one block (6).
    int FynCmndRetrieveFile(unsigned char* pRequest);
    int FynCmndRetrieveFileBlock(unsigned char* pRequest);
    // File upload (KestFileUpload.cpp): open (sub-commands 1 and 20) and one block (5).
    int FynCmndSendFile(unsigned char* pRequest);
    int FynCmndSendFileBlock(unsigned char* pRequest);
    // What the sign shows (KestPlaylistCommands.cpp): playlist entries (sub-commands 7-9), blank
    // (10), reset (11), schedules (12, 13), dimming (14), time (15), display mode (16), real-time
    // data (17), one frame (22) and the face calibration (27-29, 32).
    int FynCmndAddToPlaylist(unsigned char* pRequest);
    int FynCmndRemoveFromPlaylist(unsigned char* pRequest);
    int FynCmndMovePlaylist(unsigned char* pRequest);
    int FynCmndBlankDisplay(unsigned char* pRequest);
    int FynCmndResetDisplay(unsigned char* pRequest);
    int FynCmndRunSchedule(unsigned char* pRequest);
    int FynCmndStopSchedule(unsigned char* pRequest);
    int FynCmndSetDimming(unsigned char* pRequest);
    int FynCmndSetTime(unsigned char* pRequest);
    int FynCmndSetDisplayMode(unsigned char* pRequest);
    int FynCmndSendRTD(unsigned char* pRequest);
    int FynCmndSelectFrame(unsigned char* pRequest);
    int FynCmndCursorControl(unsigned char* pRequest);
    int FynCmndManualCalibrate(unsigned char* pRequest);
    int FynCmndFileCalibrate(unsigned char* pRequest);
    int FynCmndSetCalibrationFaceNum(unsigned char* pRequest);
    // The legacy command set, one handler per command byte. Message, graphic and schedule
    // files and their block transfers (KestLegacyFiles.cpp): block up (3) and down (4), send
    // message (5), run (6) and stop (7) a message, retrieve a message (8) and the message list
    // (9), remove a message (10), send the schedule (11), send a graphic (26), the graphic list
    // (27), remove a graphic (30), retrieve a graphic (37).
    int CmndSendFileBlock(unsigned char* pRequest);
    int CmndReceiveFileBlock(unsigned char* pRequest);
    int CmndSendMessage(unsigned char* pRequest);
    int CmndRunMessage(unsigned char* pRequest);
    int CmndStopMessage(unsigned char* pRequest);
    int CmndRetrieveMessage(unsigned char* pRequest);
    int CmndRetrieveMessageList(unsigned char* pRequest);
    int CmndRemoveMessage(unsigned char* pRequest);
    int CmndSendSchedule(unsigned char* pRequest);
    int CmndSendGraphic(unsigned char* pRequest);
    int CmndRetrieveGraphicList(unsigned char* pRequest);
    int CmndRemoveGraphic(unsigned char* pRequest);
    int CmndRetrieveGraphic(unsigned char* pRequest);
    // Whether a stored legacy message other than the one being removed shows the graphic of
    // this name (up to 17 characters, without ".OGR").
    bool IsImageUsedAnywhereElse(char* szName);
    // Control (KestLegacyControl.cpp): status (2), run (12) and stop (13) the legacy schedule,
    // dimming (14), blank (15), time (16), test pattern (17), reset (18), the counters (21,
    // 35, 36) and real-time data (22).
    int CmndGetStatus(unsigned char* pRequest);
    int CmndRunSchedule(unsigned char* pRequest);
    int CmndStopSchedule(unsigned char* pRequest);
    int CmndSetDimming(unsigned char* pRequest);
    int CmndBlankSign(unsigned char* pRequest);
    int CmndSetTime(unsigned char* pRequest);
    int CmndTestPattern(unsigned char* pRequest);
    int CmndResetSign(unsigned char* pRequest);
    int CmndSetCounter(unsigned char* pRequest);
    int CmndSendRTD(unsigned char* pRequest);
    int CmndStartCounter(unsigned char* pRequest);
    int CmndStopCounter(unsigned char* pRequest);
    // The name of the first ".OSC" file in the flash, kept in m_szOldScheduleName; null when the
    // flash holds none.
    char* GetOldKestScheduleName();
    // Writes wLength bytes at wOffset into the real-time-data buffer (with bDisplay the shown
    // copy too); non-zero when written, 0 when the stretch does not lie inside the buffer.
    static int WriteToRTDBuffer(unsigned short wOffset, char* pData, unsigned short wLength, bool bDisplay);
    // A firmware image of dwSize bytes is accepted: a big-endian ELF executable with a
    // ".fyn_rev_id" section whose revision digits make a number not below 0; 1, else 0.
    static int CheckEXE(const char* pImage, uint32_t dwSize);
    // Abandons the open transfer of this layer (its working file deleted, its memory freed); no
    // reply. The thread that serves the connection calls it also when the connection ends.
    void FileRxTimeoutHandler();
    // Logs the layer (the argument) out: the protocol time-out's expiry, and log-in mode 2.
    static void CloseAuthentication(ULONG_PTR dwLayer);
    // Writes the time-out's debug-log line when an expiry happened since the last call; the
    // thread that serves the port calls it (a timer routine must not write to the card).
    void WritePendingTimeoutLog();
    // Names the port this layer serves in its debug-log lines ("serial port 1", "TCP port 3001").
    void SetPortName(const char* szKind, unsigned nNumber);

    char m_szOldScheduleName[22];   // the stored legacy ".OSC" schedule
    char m_szRxFileName[256];       // final name of the upload
    char m_szRxTempFileName[260];   // working name of the upload
    uint32_t m_nRxBlockCount;       // blocks of the upload; the block with this number is last
    uint16_t m_wRxBlockSize;        // bytes per upload block
    uint32_t m_nRxFileSize;         // size as transmitted (compressed size when compressed)
    uint32_t m_nRxStoredSize;       // size to be stored
    uint8_t m_bFileRxInProgress;    // an upload is open
    uint8_t m_bRxIsMessageFile;     // the upload is a message file
    uint32_t m_nProtocolTimeout;    // login time-out in ticks; 0: none
    char m_szTxFileName[256];       // the file being retrieved by the host
    uint32_t m_nTxBlockCount;       // blocks of the retrieval
    uint16_t m_wTxBlockSize;        // bytes per retrieval block
    uint8_t m_bFileTxInProgress;    // a retrieval is open
    uint32_t m_nTxFileSize;         // bytes of the retrieved file
    uint8_t* m_pTxData;             // start of the retrieved file's data
    uint8_t m_bCompressedRx;        // the upload is zlib-compressed
    uint32_t m_nRxFileTime;         // time stamp the host gave the upload
    uint8_t m_bFileOnCard;          // the transferred file is on the SD card (else in flash)
    uint32_t m_nRxFlashOffset;      // write position in a flash file written in place
    FX_FILE m_RxFile;               // the upload's file on the card
    FX_FILE m_TxFile;               // the retrieval's file on the card, open while a block is read
    z_stream m_Inflate;             // decompressor of a compressed upload
    uint8_t m_bOldScheduleRx;       // the legacy upload is a schedule
    uint8_t m_byMultiplier;         // long-frame multiplier, as the data link's
    uint8_t m_bTxLongBlocks;        // the retrieval uses long blocks
    TX_TIMER m_AuthenticationTimer; // "Authentication_Timer": the protocol time-out

    // Files go to the boot monitor's flash (CONFIG.XML "mode").
    static inline uint8_t m_bUseFlashFileSystem = 0;
    // Free and dead (reclaimable) file space as the protocol reports it; the STATUS.XML and
    // DIRECTORY.XML writers keep them up to date.
    static inline uint32_t m_nFileSystemAvailableMemory = 0;
    static inline uint32_t m_nFileSystemDeadMemory = 0;
    // The names of the files the extended transfers handle by name, by KEST_SPECIAL_FILE.
    static const char* const s_SpecialFileNames[KEST_SPECIAL_FILE_COUNT];

  private:
    // The request after the login test, by its command byte.
    void Dispatch(unsigned char* pRequest, unsigned long dwPayload);
    // Sends a fixed-size reply: the bytes given, zero bytes up to KEST_REPLY_SIZE.
    void SendReply(unsigned char byFirst, unsigned char bySecond, unsigned char byThird);
    // Deactivates, re-arms (once, m_nProtocolTimeout ticks) and activates the time-out.
    void RestartTimeout();
    // The configured password as the 40-byte form (its first 20 characters).
    // Renames a flash file in place (its header takes the new name); the reply status.
    unsigned char RenameInFlash(const char* szOld, const char* szNew);
    // Retrieval: ends the open one; opens from flash, from the card or flash, LOG.XML from flash,
    // PLAYLIST.XML and the card's LOG.XML: a flash file, and a card file the controller keeps
    // changing, as a copy of this layer's own taken at the open. Statuses.
    void EndRetrieval();
    unsigned char OpenFromFlash(const char* szName);
    unsigned char OpenFileWay(const char* szName);
    unsigned char OpenLogFromFlash(bool* pbFound);
    unsigned char OpenCopy(const char* szName);
    // A card file is open only while a block is read. OpenCardFile opens m_TxFile for reading:
    // with bFirst it keeps the file's version (which every write, replacement, rename and
    // deletion changes) and size, otherwise the file must still have that version, or it is
    // closed again and the answer is false. ReadCardBlock reads dwLength bytes from dwOffset of
    // m_szTxFileName as it was at the open; false when the file changed, went or could not be
    // read.
    bool OpenCardFile(const char* szName, bool bFirst);
    bool ReadCardBlock(uint32_t dwOffset, uint8_t* pOut, uint32_t dwLength);
    // Upload: the steps of an open (the request read, its geometry checked, the room its store
    // must have, the store opened), then ends the open one (its working file deleted, its memory
    // freed), the three ways of opening, storing and committing. Statuses.
    unsigned char ReadUploadOpen(const unsigned char* pRequest, const char* szName);
    bool UploadGeometryHolds(const char* szName);
    unsigned char OpenUploadStore(uint8_t byStore, const char* szName);
    void EndUpload();
    unsigned char OpenOnCard();
    // The line of an upload the card refused: what the file system's status means for it.
    void LogCardRefusal(UINT nStatus);
    unsigned char OpenInPlace();
    bool StoreUploadBytes(const uint8_t* pData, uint32_t dwLength);
    bool InflateBlock(const uint8_t* pData, uint32_t dwLength);
    bool WriteHeldToCard(bool bAll);
    unsigned char CommitOnCard();
    unsigned char CommitInPlace();
    // False when it replied itself (a firmware image).
    bool CommitGathered(unsigned char* pbyStatus);
    unsigned char CommitConfig();
    void CommitFirmware();
    static void BuildPasswordForm(const char* szPassword, uint8_t form[KEST_PASSWORD_FORM_SIZE]);
    // Legacy transfers: this layer's own buffer (made at first use; null when none can be had),
    // the upload's opening with the extension its command gives, one list built and stored.
    uint8_t* LegacyBuffer();
    int OpenLegacyUpload(unsigned char* pRequest, const char* szExtension);
    void BuildLegacyList(bool bMessages, unsigned char byCommand);
    int OpenLegacyRetrieval(unsigned char* pRequest, const char* szExtension);
    void SendBytes(unsigned char* pData, unsigned long dwLength)
    {
        if (m_pLowerLayer != nullptr)
            m_pLowerLayer->SendData(pData, dwLength);
    }

    // An expiry of the time-out is waiting for its debug-log line.
    volatile uint8_t m_bTimeoutLogPending;

    // A debug-log line for a transfer that did not go through, in words a maintainer reads: what
    // happened ("UPLOAD REFUSED", "UPLOAD FAILED", ...), the file (null when none is open), the
    // port and why.
    void LogTransferFault(const char* szWhat, const char* szName, const char* szFormat, ...)
        __attribute__((format(printf, 4, 5)));
    // Whether the upload's stored size fits the room of its store now, and when it is gathered
    // the most an upload gathers (a flash file's room is judged again where it is taken, at the
    // open of an in-place upload and at the commit of a gathered one); a refusal's line says
    // which room it did not fit, and how large that is.
    bool Fits(UploadRoom eRoom, bool bGathered, const char* szHostName);
    // The line of a flash write refused for want of room: what it needed, what the flash has for
    // it now, what the controller keeps there for its files (flash_kept), and a host's disk
    // without room for a compaction.
    void LogRoomShort(const char* szWhat, const char* szName, uint32_t dwSize, uint32_t dwRoom, long nDrive);
    // The line of a gathered file the flash did not store (an add with these flag letters): the
    // room it found, or the flash's refusal.
    void LogFlashRefused(const char* szWhat, const char* szName, uint32_t dwSize, const char* szFlags,
                         FlashWrite eWrite, int nStatus);
    // The line of an open upload that ends unfinished ("UPLOAD ABANDONED"), with the cause.
    void LogAbandoned(const char* szCause);
    // A flash file system's refusal (its negative result) in words.
    static const char* FlashError(int nError);
    // A refused write into the flash in words: its outcome, and for one the flash refused, the
    // flash's status.
    static const char* FlashError(FlashWrite eWrite, int nStatus);
    // A legacy command's answer to its playlist change (KestLegacyControl.cpp).
    static unsigned char LegacyPlaylistAnswer(PlaylistResult eResult);
    char m_szPortName[24] = "a Kest port";

    // Whether an upload or retrieval (extended or legacy) is open; the tick of its last request.
    bool TransferOpen() const;
    uint32_t m_dwTransferTick = 0;

    // The open retrieval: the time stamp it reports, the copy of a file served from this layer's
    // own memory, and this layer's own block reply buffer (made at the first block request).
    uint32_t m_dwTxFileTime;
    std::vector<uint8_t> m_TxCopy;
    uint8_t* m_pTxReply;
    ULONG64 m_qwTxCardVersion = 0; // the card file's version at the open

    // The open upload: where it goes, the next block expected, the bytes stored so far, the
    // end of a compressed stream seen, the inflate state held; its bytes in this layer's own
    // memory (a gathered file whole, an SD-card upload's bytes not yet on the card) and the
    // inflate output window; the length of the request being handled.
    uint8_t m_byRxStore = 0;
    // The upload keeps its final name from other uploads' working names (file_writers.h), in
    // this store.
    uint8_t m_bRxTargetKept = 0;
    uint8_t m_byRxTargetStore = 0;
    uint32_t m_nRxNextBlock = 1;
    uint32_t m_nRxStored = 0;
    uint8_t m_bRxStreamEnded = 0;
    uint8_t m_bRxInflateOpen = 0;
    std::vector<uint8_t> m_RxData;
    std::vector<uint8_t> m_InflateWindow;
    unsigned long m_dwRequestLength = 0;
    // An upload written in place into the flash: its working file.
    FLASH_PIECES m_RxPieces = {};

    // The legacy transfers: an open upload or retrieval of the legacy set (the shared transfer
    // members then belong to it), the layer's buffer, and of a retrieval the bytes it serves and
    // what fills its last block past them.
    uint8_t m_bRxLegacy = 0;
    std::vector<uint8_t> m_LegacyRxBlocks; // 1: that block of the legacy upload is in
    uint32_t m_nLegacyRxMissing = 0;
    uint8_t m_bTxLegacy = 0;
    uint8_t* m_pLegacyBuffer = nullptr;
    uint32_t m_nLegacyTxLength = 0;
    uint8_t m_byLegacyTxFill = 0;
};
