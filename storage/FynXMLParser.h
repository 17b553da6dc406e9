// The XML file framework: every XML file the controller keeps is read and written through a
// subclass of CFynXMLParser, which picks the store, recovers missing and unusable files, and
// runs the one start-element state machine that pushes each value to its owner.
#pragma once

#include "expatpp.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// File types (what GetFileType returns).
#define XML_FILE_PLAYLIST 1
#define XML_FILE_SCHEDULE 2
#define XML_FILE_LOG 3
#define XML_FILE_DIRECTORY 4
#define XML_FILE_DEFAULT_CONFIG 5
#define XML_FILE_STATUS 6
#define XML_FILE_DIAGNOSTICS 7
#define XML_FILE_SYSTEM 9
#define XML_FILE_CONFIG 10

// States of the start-element state machine.
#define XML_STATE_PLAYLIST_ROOT 1
#define XML_STATE_DIRECTORY_ROOT 2
#define XML_STATE_CONFIG_ROOT 3
#define XML_STATE_SCHEDULE_ROOT 4
#define XML_STATE_IN_PLAYLIST 5
#define XML_STATE_IN_DIRECTORY 6
#define XML_STATE_IN_CONFIG 7
#define XML_STATE_IN_SCHEDULE 8
#define XML_STATE_IN_SCHEDULE_ENTRY 9
#define XML_STATE_SYSTEM_ROOT 10
#define XML_STATE_IN_SYSTEM 11
#define XML_STATE_IN_TURVO 12
#define XML_STATE_ROOT_CLOSED 20

// Largest XML file that is read (either store); a larger one is refused as unusable.
#define XML_MAX_FILE_SIZE 1572864u
// Limits beyond which a document is refused as hostile: element nesting, attributes on one
// element, characters in one attribute value. The controller's own files stay far below them.
#define XML_MAX_DEPTH 32
#define XML_MAX_ATTRIBUTES 128
#define XML_MAX_ATTRIBUTE_LENGTH 1024
// Work area of NormalizeNameForXML.
#define XML_NAME_SIZE 110

// The default file names, in this order: "LOG.XML", "PLAYLIST.XML", "DIRECTORY.XML",
// "CONFIG.XML", "STATUS.XML", "RTD.BIN", "DIAGNOSTICS.XML", "SYSTEM.XML", "DIAGDB.BIN".
extern const char* const g_szXmlFileNames[9];

class CReportText;

class CFynXMLParser : public CExpat
{
  public:
    CFynXMLParser();
    ~CFynXMLParser() override;

    void startElement(const XML_Char* name, const XML_Char** atts) override;
    void endElement(const XML_Char* name) override;

    // One record parsed from the file; the base ignores it.
    virtual int AddEntry(unsigned char* pEntry);
    // The record with this index for the writers, or null past the last; the base has none.
    virtual unsigned char* GetEntry(int nIndex);
    virtual int GetFileType() = 0;
    // Held around a writer's walk of the records (with shared buffer 1 held), for an object
    // whose records other threads change under a lock of its own; the base has none.
    virtual void LockEntries() {}
    virtual void UnlockEntries() {}

    // Reads and parses this object's file (null or empty name: the type's default); 1 when the
    // parse succeeded and the root element closed.
    int FromFile(const char* szName);
    // Loads one file into shared buffer 1 and parses it with the current parse state; 1 on
    // success, 0 when the file was missing or unusable (after its recovery).
    int ParseFile(const char* szName);
    // 1 when the store ParseFile reads the name from holds such a file (the SD card when it is
    // ready, except for CONFIG.XML, CONFIG.TMP and legacy ".OSC" schedules; else the flash).
    int IsFileStored(const char* szName);
    // Writes this object's file; the result is fixed by the file type.
    int ToFile(const char* szName, unsigned int nLimit);
    // Makes this object's report (DIRECTORY.XML, STATUS.XML or DIAGNOSTICS.XML) from the running
    // state into copy, storing nothing: a report made on request changes at every request, and
    // a store of each would fill the flash with dead copies. 1 when the whole report is there;
    // 0 when it could not be made, or this object makes no report. Called without shared buffer
    // 1 held: the report is built in its memory.
    int ReportToMemory(std::vector<uint8_t>& copy);
    // Makes this object's report as ReportToMemory does and stores it in the flash under the
    // name (ToFile's writer of the reports): 1 when the whole report was stored. A report that
    // could not be made, did not fit its room, or passes the reports' part of the flash
    // (own_flash_files.h) is not kept there: the flash's old copy goes, and the console and the
    // debug log say so. No name, or an object that makes no report, stores nothing.
    int StoreReport(const char* szName);
    // The builders of the reports, which ReportToMemory and StoreReport choose by the file type:
    // each appends its report, made from the running state, to text (held in shared buffer 1,
    // which the caller holds) and stores nothing. 0 when the report could not be made (the card's
    // free space could not be read; no configuration copy), else 1, whether or not it fitted.
    int BuildDirectory(CReportText& text);
    int BuildStatus(CReportText& text);
    int BuildDiagnostics(CReportText& text);
    // The object that makes the report of that name for a reader (a Kest retrieval, the remote
    // diagnostics service, the console), or null for a name that is no report's. Every reader
    // makes the report now with ReportToMemory, and one that could not be made is a failure to
    // the reader, never answered from the copy the start-up stored in the flash.
    static CFynXMLParser* ReportNamed(const char* szName);
    // Parses one whole document from memory with the current parse state: resets the parser,
    // refuses a document type declaration, and enforces the hostile-input limits. 1 when expat
    // accepted the document, 0 when it is malformed or was refused.
    int ParseBuffer(const uint8_t* pData, uint32_t dwLength);
    // The first pass over an uploaded candidate, which pushes nothing anywhere: 1 when the
    // document is well formed, within the limits and holds a configuration root (so the reader
    // will accept it), 0 when it is malformed or refused, -1 when it is well formed without a
    // configuration root. Where a malformed document broke goes into szError when one is given.
    static int CheckCandidate(const uint8_t* pData, uint32_t dwLength, char* szError = nullptr,
                              size_t nError = 0);
    // Where the last parse of this object stopped ("line N: why"), empty when it did not.
    const char* ParseError() const { return m_szParseError; }

    // Escapes "&" as "&amp;" in place (at most 109 characters result); with a size above 110 the
    // name is left unchanged. Returns the new length.
    static int NormalizeNameForXML(char* szName, unsigned short wSize);
    // Attribute text for a writer: "&", "<" and '"' become entities. The result (terminated)
    // goes into pOut of nSize bytes; an entity that does not fit whole ends the text. Returns
    // the characters written.
    static uint32_t EscapeAttribute(const char* szText, char* pOut, uint32_t nSize);
    // "0x" followed by hexadecimal digits (lower-case x only); any other text gives 0.
    static unsigned int ahextoi(const char* s);

    // The writers, one per file type (ToFile chooses).
    int WritePlaylist(const char* szName);
    // The schedule's entries that a file holds (not the engine's own) into an in-place flash
    // file, each as the reader reads it, so that the file reads back to the same entries.
    int WriteSchedule(const char* szName);
    // A counter's activation time read from a schedule file (CSRT "srtt"), for counter 1-3:
    // the counter takes it at once. A reader whose entries wait to be taken on keeps it until
    // they are.
    virtual void TakeCounterActivation(uint8_t byCounter, uint32_t dwSeconds);
    // Adds the entries of a legacy ".OSC" schedule in the monitor's flash through AddEntry; 1, or
    // 0 when the file does not exist.
    int LoadnConvertOldKestSchedule(const char* szName);
    int WriteLogEntry(const char* szName, unsigned int nLimit);
    int WriteFileXLogEntry(const char* szName, unsigned int nLimit);
    int WriteDefaultConfig(const char* szName);
    // The factory file of the network product: stored in the flash and, with a ready card, on
    // the card, then read back; 1 when a store took it and it read back to its closing root.
    int WriteFenloDefaultConfig(const char* szName);
    int WriteSystem(const char* szName);
    int WriteCurrentConfig(const char* szName);

    uint8_t m_byParseState;

    // What the last schedule read made of its entries: those handed on, and those refused (a
    // date or time that cannot be read, a message name too long; each logged, event type 3).
    // Counted afresh by every parse and every legacy conversion.
    uint16_t m_wScheduleTaken = 0;
    uint16_t m_wScheduleRefused = 0;
    // The schedule had entries and not one of them could be read.
    bool NoScheduleEntryRead() const { return m_wScheduleRefused != 0 && m_wScheduleTaken == 0; }

    // The running-schedule name that the SYSTEM.XML reader keeps (110 characters).
    static char s_szRunningSchedule[XML_NAME_SIZE + 1];
    // A bound on every report's room besides its own: none (the largest value) but in tests,
    // which set less to see a report that does not fit its buffer (nothing else reaches one).
    static uint32_t s_dwReportRoom;

  protected:
    // The readers of each file's elements (the state machine's per-state work).
    void ReadConfigRoot(const XML_Char** atts);
    void ReadConfigElement(const XML_Char* name, const XML_Char** atts, int nAttributes);
    void ReadTurvoElement(const XML_Char* name, const XML_Char** atts, int nAttributes);
    void ReadPlaylistEntry(const XML_Char** atts);
    void ReadScheduleEntry(const XML_Char** atts);
    // 1 when the element completed the schedule entry (its condition).
    int ReadScheduleElement(const XML_Char* name, const XML_Char** atts);
    void ReadSystemElement(const XML_Char* name, const XML_Char** atts);

    // Stops the parse: the document is refused as hostile, for the reason given (the first one
    // told, with its line, as the parse's error).
    void Refuse(const char* szWhy);
    // A host's file (a schedule), which the host uploads, retrieves and mends: a read that
    // cannot use it leaves it as it is and writes nothing under its name. The controller's own
    // files are recovered from the running state.
    bool IsHostsFile();
    // Handles a missing file: event type 6; CONFIG.XML gets the factory file, the controller's
    // other files are written from the running state (not an uploaded candidate, nor a host's
    // file).
    void ReplaceMissing(const char* szName);
    // Handles an unusable file: event type 3; the controller's own files are deleted from both
    // stores and rewritten from the running state; a host's file is kept. An uploaded candidate
    // is left as it is, unlogged: its upload refuses it and says why (ParseError).
    void RecoverUnusable(const char* szName, const char* szLogText);
    static void XMLCALL DoctypeCallback(void* userData, const XML_Char* doctypeName, const XML_Char* sysid,
                                        const XML_Char* pubid, int hasInternalSubset);

    // An event-log text that names a file and says something of it ("NAME detail"): the name is
    // shortened, where it must be, so that the detail fits whole.
    static void FileEventText(char* szOut, size_t nSize, const char* szName, const char* szDetail);
    // A schedule entry that is not taken: one event (type 3) naming the file, where the entry
    // is in it ("entry 2 (line 5)", "record 3") and why.
    void RefuseScheduleEntry(const char* szFile, const char* szEntry, const char* szWhy);

    int m_nDepth;
    uint8_t m_bRefused;
    // The file being parsed (null for a document from memory), for the texts that name it.
    const char* m_szParsing = nullptr;
    // Where the last parse stopped ("line N: why"), empty when it did not.
    char m_szParseError[96] = "";
    // The schedule entry being read: its number in the file, from 1, and the line it starts on.
    uint16_t m_wScheduleEntry = 0;
    unsigned long m_dwScheduleEntryLine = 0;
};
