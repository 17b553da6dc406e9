// The module link's translation table and topology from an Intel HEX file in flash.
#include "SarnikTranslation.h"

#include "DisplayDriver.h"
#include "board_bus.h"
#include "mon_services.h"

#include <cstring>

namespace
{

// Header sections.
enum : uint32_t
{
    // States of the header walk: ProcessTranslationHeader keeps the section a record fell in and
    // the one to expect next. None and Error have no case of their own, so a record that lands in
    // either is ignored.
    kSectionNone = 0,
    kSectionGeneral,
    kSectionTitle,
    kSectionCreation,
    kSectionContract,
    kSectionSensors,
    kSectionPort,
    kSectionNode,
    kSectionError,
};

// File words are 24 bits wide, so both checksums are compared modulo 0x1000000.
const uint32_t kMask24 = 0xFFFFFFu;
// Device type that switches a whole node block to the 12-word entry layout, see StoreNodeBlock.
const uint32_t kRepeaterType = 4;

// The order is the word order of the record: word 5 goes to dwRows, word 10 to dwHeaderChecksum.
// Moving a line moves where the file's word lands.
uint32_t SIGN_HEADER_CONFIG::* const kGeneralFields[] = {
    &SIGN_HEADER_CONFIG::dwNumBytes,         &SIGN_HEADER_CONFIG::dwRevision,
    &SIGN_HEADER_CONFIG::dwDDNumber,         &SIGN_HEADER_CONFIG::dwFaceNumber,
    &SIGN_HEADER_CONFIG::dwSignNumber,       &SIGN_HEADER_CONFIG::dwRows,
    &SIGN_HEADER_CONFIG::dwCols,             &SIGN_HEADER_CONFIG::dwStartPortConfig,
    &SIGN_HEADER_CONFIG::dwStartNodeConfig,  &SIGN_HEADER_CONFIG::dwStartExternalSensors,
    &SIGN_HEADER_CONFIG::dwHeaderChecksum,   &SIGN_HEADER_CONFIG::dwDataChecksum,
    &SIGN_HEADER_CONFIG::dwNumSarnikOutputs,
};

uint32_t EXTERNAL_SENSOR_CONFIG::* const kSensorFields[] = {
    &EXTERNAL_SENSOR_CONFIG::dwNumBytes,
    &EXTERNAL_SENSOR_CONFIG::dwNumSensors,
    &EXTERNAL_SENSOR_CONFIG::dwSolarGainEnable,
};

// Word order again: word 1 is the port number ProcessTranslationHeader picks the record by, and
// words 9 and 10 are the output and reverse enables.
uint32_t CONFIG_PORT::* const kPortFields[] = {
    &CONFIG_PORT::dwNumBytes,       &CONFIG_PORT::dwPort,         &CONFIG_PORT::dwStartAddr,
    &CONFIG_PORT::dwEndAddr,        &CONFIG_PORT::dwLogicCards,   &CONFIG_PORT::dwRepeaterCards,
    &CONFIG_PORT::dwKelvraDrivers,  &CONFIG_PORT::dwPanelControllers, &CONFIG_PORT::dwFanControllers,
    &CONFIG_PORT::dwOutputEnable,   &CONFIG_PORT::dwReverseEnable, &CONFIG_PORT::dwMLCs,
    &CONFIG_PORT::dwMods,           &CONFIG_PORT::dwIsacCnt,
};

// Copies the words into the record's fields in order; words beyond its fields are not taken.
template <class T, size_t N>
void TakeWords(T& rRecord, uint32_t T::* const (&aFields)[N], const uint32_t* pdwWords, uint32_t dwWords)
{
    // Bounded both ways: a short record leaves the later fields as they were, which is TT_NONE
    // after Clear().
    for (uint32_t i = 0; i < dwWords && i < N; ++i)
        rRecord.*aFields[i] = pdwWords[i];
}

// Word w (0-based, after the entry's four header words) of an MLC entry's outputs.
uint32_t& OutputWord(MLC_CONFIG& rMLC, uint32_t w)
{
    // Three words make one output, so w = 7 is aOutput[2].dwDat1Pix. A 12-word entry ends there,
    // with 8 output words, and leaves that output's dwNode at TT_NONE.
    MLC_PORT& rOut = rMLC.aOutput[w / 3];
    return w % 3 == 0 ? rOut.dwDat0Pix : (w % 3 == 1 ? rOut.dwDat1Pix : rOut.dwNode);
}

void FillWords(void* p, size_t size)
{
    // Treats the record as a plain run of 32-bit words, so it suits only structures made of
    // uint32_t fields. The text sections have their own fill.
    uint32_t* pw = static_cast<uint32_t*>(p);
    for (size_t i = 0; i < size / sizeof(uint32_t); ++i)
        pw[i] = TT_NONE;
}

void ClearText(TT_TEXT_SECTION& rText)
{
    rText.dwCount = TT_NONE;
    memset(rText.szText, 0xFF, sizeof rText.szText);
}

} // namespace

void TRANSLATION_TABLES::Clear()
{
    // sizeof takes in the whole arrays below, so the port records the loaders do not fill read as
    // TT_NONE too.
    FillWords(&m_General, sizeof m_General);
    ClearText(m_Title);
    ClearText(m_Creation);
    ClearText(m_Contract);
    FillWords(&m_Sensors, sizeof m_Sensors);
    FillWords(m_Port, sizeof m_Port);
    FillWords(m_Node, sizeof m_Node);
}

CSarnikTranslation::CSarnikTranslation()
    : m_Output{}, m_Reverse{}, m_byStatus(TT_PENDING), m_bTableInForce(0), m_dwDataWordCount(0), m_dwHeaderState(kSectionNone),
      m_dwNextState(kSectionNone), m_bNewBlock(1), m_bStart(1), m_abFirstBlock{}, m_abContinuation{},
      m_dwNodePort(0), m_dwWordsMissing(0), m_dwWriteIndex(0), m_adwStaging{}, m_pDriver(nullptr),
      m_bConfigError(false)
{
    // Until a first load succeeds, readers find TT_NONE in every table word, which the enable
    // tests take as switched off.
    m_Tables.Clear();
}

const char* CSarnikTranslation::StatusName(uint8_t byStatus)
{
    // Indexed by the TT_ status values, so the order must follow them. A value above TT_PENDING
    // gets the "unknown state" text.
    static const char* const kNames[] = {"Success", "File Not Found", "Checksum Error", "No EOF",
                                         "unknown state", "Config Error", "Pending"};
    return byStatus <= TT_PENDING ? kNames[byStatus] : kNames[TT_UNKNOWN_STATE];
}

uint32_t CSarnikTranslation::ConvThreeBytes_Long(const uint8_t* pBytes)
{
    // Most significant byte first: 01 02 03 gives 0x010203. The top byte of the result is always
    // 0.
    return (static_cast<uint32_t>(pBytes[0]) << 16) | (static_cast<uint32_t>(pBytes[1]) << 8) | pBytes[2];
}

void CSarnikTranslation::ResetHeaderState()
{
    // Resets only the parsing state. The tables, the status and the in-force flag stay, so a load
    // refused later does not disturb the table already loaded.
    m_dwDataWordCount = 0;
    m_dwHeaderState = kSectionNone;
    m_dwNextState = kSectionNone;
    m_bNewBlock = 1;
    m_bStart = 1;
    memset(m_abFirstBlock, 0, sizeof m_abFirstBlock);
    memset(m_abContinuation, 0, sizeof m_abContinuation);
    m_dwNodePort = 0;
    m_dwWordsMissing = 0;
    m_dwWriteIndex = 0;
    m_bConfigError = false;
}

int CSarnikTranslation::SendTranslationTable(const char* pszName, unsigned char byDebug)
{
    // Must come before the check: CheckFile adds to m_dwDataWordCount, and a node block left half
    // assembled by an earlier file would otherwise take this file's words.
    ResetHeaderState();
    // With 3-byte units a record's byLength counts words, which is why the loops here index its
    // bytes as 3 * i.
    m_HexParser.SetRecordByteSize(3);
    m_byStatus = TT_PENDING;
    if (m_pDriver == nullptr || !m_pDriver->Sarnik4_ID_Enable())
    {
        if (byDebug >= 2)
            mon_printf("Sarnik4 Not enabled\n\r");
        m_byStatus = TT_CONFIG_ERROR;
        return m_byStatus;
    }
    // Taken once for both passes, so the words written come from the same file that was checked. A
    // null name ends as file not found.
    FLASH_HOLD hold;
    const tfshdr* pFile = pszName != nullptr ? flash_hold_take(&hold, mon_tfsstat(pszName)) : nullptr;
    if (pFile == nullptr)
    {
        if (byDebug >= 1)
            mon_printf("Unable To Find File\n\r");
        m_byStatus = TT_FILE_NOT_FOUND;
        return m_byStatus;
    }

    // The watchdog sleeps through both passes; each is one walk over the file.
    mon_enawatchdog(0);
    // Static storage keeps the tables, whose node blocks alone are 4 x 674 words, off the stack.
    // It also keeps the last load's contents, hence the Clear() before each check.
    static TRANSLATION_TABLES s_Checked; // one loader per link: the tables being checked
    s_Checked.Clear();
    // The check fills only s_Checked, so a refused file returns below with m_Tables and the link
    // registers untouched.
    const int nStatus = CheckFile(pFile, &s_Checked, byDebug);
    if (nStatus != TT_SUCCESS)
    {
        // The watchdog was switched off above, so each way out from there has to switch it on
        // again.
        mon_enawatchdog(255);
        m_byStatus = static_cast<uint8_t>(nStatus);
        return m_byStatus;
    }
    // Copied before Calculate_Output_Config, which takes its port settings from m_Tables.
    m_Tables = s_Checked;
    // The data words go out between the loading and done values. The output and reverse registers
    // are set in between as well, before the first data word.
    bus_write32(SK4_TT_CONTROL, SK4_TT_LOADING);
    Calculate_Output_Config();
    const bool bWhole = WriteFile(pFile, hold);
    // Written whether or not all words went out, so the control register is not left at the
    // loading value.
    bus_write32(SK4_TT_CONTROL, SK4_TT_DONE);
    // This count was gathered by CheckFile, not by the write pass.
    bus_write32(SK4_TT_COUNT, m_dwDataWordCount);
    mon_enawatchdog(255);
    if (!bWhole)
    {
        // The file was deleted or replaced while its words went out: the link holds part of a
        // table, which is none in force.
        if (byDebug >= 1)
            mon_printf("Unable To Find File\n\r");
        // m_Tables already holds the new file's settings at this point, so this flag is what tells
        // that no table is in force.
        m_bTableInForce = 0;
        m_byStatus = TT_FILE_NOT_FOUND;
        return m_byStatus;
    }
    // Last, as it may start the diagnostics' polling of the nodes, which should find the table
    // complete.
    Configure_Nodes();
    m_byStatus = TT_SUCCESS;
    m_bTableInForce = 1;
    return m_byStatus;
}

int CSarnikTranslation::CheckFile(const tfshdr* pFile, TRANSLATION_TABLES* pTables, unsigned char byDebug)
{
    const uint32_t dwSize = CIntelHexParser::FileSize(pFile);
    uint32_t dwPosition = 0;
    bool bHeaderChecked = false;
    m_HexParser.m_bReport = true;
    while (dwPosition < dwSize)
    {
        // The call also moves dwPosition on to the next record; nothing else in the loop does.
        if (m_HexParser.ReturnHexRecord(pFile, dwPosition) != 0)
        {
            if (byDebug >= 1)
                mon_printf("Hex File Error \n\r");
            return TT_CHECKSUM_ERROR;
        }
        const HEX_RECORD& rRecord = m_HexParser.m_Record;
        const uint32_t dwWords = rRecord.byLength;
        if (rRecord.byType == HEX_TYPE_HEADER)
        {
            // An Intel HEX length field is one byte, at most 255, so any record fits.
            uint32_t adwWords[256];
            for (uint32_t i = 0; i < dwWords; ++i)
                adwWords[i] = ConvThreeBytes_Long(rRecord.abyData + 3 * i);
            ProcessTranslationHeader(pTables, adwWords, dwWords, byDebug);
            if (m_bConfigError)
            {
                if (byDebug >= 1)
                    mon_printf("Node Config Error\n\r");
                return TT_CONFIG_ERROR;
            }
        }
        else if (rRecord.byType == HEX_TYPE_DATA)
        {
            // Done once, at the first data record: the general section that gives the checksum has
            // to come before it.
            if (!bHeaderChecked)
            {
                // Every header word of the file, the header checksum among them, sums to 0.
                const uint32_t dwExpected =
                    (m_HexParser.CalcFileIntChecksum(pFile, HEX_TYPE_HEADER) + pTables->m_General.dwHeaderChecksum) &
                    kMask24;
                // As the sum of a good file is 0, the expected value equals the checksum itself.
                // If the other words sum to 0x000010, the checksum is 0xFFFFF0 and the total
                // 0x1000000 masks to 0; a file whose sum is 5 off prints a difference of 5.
                const uint32_t dwReceived = pTables->m_General.dwHeaderChecksum & kMask24;
                if (dwExpected != dwReceived)
                {
                    if (byDebug >= 1)
                    {
                        mon_printf("Header Checksum Error\n\r");
                        mon_printf("Expected: %08x Received: %08x\n\r", dwExpected, dwReceived);
                        mon_printf("Difference: %08x \n\r", dwExpected - dwReceived);
                    }
                    return TT_CHECKSUM_ERROR;
                }
                bHeaderChecked = true;
            }
            if (byDebug >= 3)
                mon_printf("Data Record\n\r");
            m_dwDataWordCount += dwWords;
        }
        else if (rRecord.byType == HEX_TYPE_EOF)
        {
            // Unlike the header sum, this one is compared directly: the data words must add up to
            // dwDataChecksum in the low 24 bits.
            const uint32_t dwComputed = m_HexParser.CalcFileIntChecksum(pFile, HEX_TYPE_DATA) & kMask24;
            const uint32_t dwGiven = pTables->m_General.dwDataChecksum & kMask24;
            if (dwComputed != dwGiven)
            {
                if (byDebug >= 1)
                {
                    mon_printf("Data Checksum Error\n\r");
                    mon_printf("Expected: %08x Received: %08x\n\r", dwComputed, dwGiven);
                }
                return TT_CHECKSUM_ERROR;
            }
            // The only successful way out. Whatever follows the end record is not read, and a file
            // without one falls through to TT_NO_EOF.
            return TT_SUCCESS;
        }
    }
    if (byDebug >= 1)
        mon_printf("No EOF Found\n\r");
    return TT_NO_EOF;
}

bool CSarnikTranslation::WriteFile(const tfshdr* pFile, const FLASH_HOLD& rHold)
{
    // Asked before FileSize looks at the file, and again before each record in the loop.
    if (flash_hold_live(&rHold) == 0)
        return false;
    const uint32_t dwSize = CIntelHexParser::FileSize(pFile);
    uint32_t dwPosition = 0;
    while (dwPosition < dwSize)
    {
        if (flash_hold_live(&rHold) == 0)
            return false;
        if (m_HexParser.ReturnHexRecord(pFile, dwPosition) != 0)
            break; // checked already: cannot happen
        const HEX_RECORD& rRecord = m_HexParser.m_Record;
        if (rRecord.byType == HEX_TYPE_EOF)
            break;
        // Header records were used up in the check. The position has already moved past this one,
        // so skipping it cannot stall the loop.
        if (rRecord.byType != HEX_TYPE_DATA)
            continue;
        // All words go to the one data register, so their order in the file is the only thing that
        // places them.
        for (uint32_t i = 0; i < rRecord.byLength; ++i)
            bus_write32(SK4_TT_DATA, ConvThreeBytes_Long(rRecord.abyData + 3 * i));
    }
    return true;
}

void CSarnikTranslation::ProcessTranslationHeader(TRANSLATION_TABLES* pTables, const uint32_t* pdwWords,
                                                  uint32_t dwWords, unsigned char)
{
    // It leaves the section states unchanged too. A record of no words passes on, so the cases
    // below test dwWords themselves.
    if (dwWords == 1)
        return; // a header record of one word carries nothing
    const uint16_t wAddress = m_HexParser.m_Record.wAddress;
    uint32_t dwSection = m_dwNextState;
    bool bSelected = true;
    // An address that matches a section start wins over the expected section; otherwise the record
    // goes to m_dwNextState. Record addresses have 16 bits, so only the low half of a start word
    // counts: 0x012345 matches address 0x2345.
    if (wAddress == 0)
        dwSection = kSectionGeneral;
    else if (wAddress == (pTables->m_General.dwStartExternalSensors & 0xFFFF))
        dwSection = kSectionSensors;
    else if (wAddress == (pTables->m_General.dwStartPortConfig & 0xFFFF))
        dwSection = kSectionPort;
    else if (wAddress == (pTables->m_General.dwStartNodeConfig & 0xFFFF))
        dwSection = kSectionNode;
    else
        bSelected = false;
    m_dwHeaderState = dwSection;

    switch (dwSection)
    {
    case kSectionGeneral:
        // A new general section also opens a new round of node blocks, so each port may give its
        // block again.
        UseTTsGeneralConfig();
        TakeWords(pTables->m_General, kGeneralFields, pdwWords, dwWords);
        m_dwNextState = kSectionTitle;
        break;
    case kSectionTitle:
    case kSectionCreation:
    case kSectionContract:
    {
        // A count word, then the record's bytes after it as text.
        TT_TEXT_SECTION& rText = dwSection == kSectionTitle      ? pTables->m_Title
                                 : dwSection == kSectionCreation ? pTables->m_Creation
                                                                 : pTables->m_Contract;
        rText.dwCount = dwWords > 0 ? pdwWords[0] : TT_NONE;
        // A record of 5 words has 1 count word and 4 x 3 = 12 text bytes.
        const uint32_t dwBytes = dwWords > 0 ? 3 * (dwWords - 1) : 0;
        memset(rText.szText, 0, sizeof rText.szText);
        // The + 3 skips the count word. Text of TT_TEXT_SIZE bytes or more is cut and has no
        // ending zero, so readers must bound it by the array size.
        memcpy(rText.szText, m_HexParser.m_Record.abyData + 3, dwBytes < TT_TEXT_SIZE ? dwBytes : TT_TEXT_SIZE);
        // The texts are told apart by order alone: title, creation, contract. After the contract
        // the state stays there until an address selects another section.
        m_dwNextState = dwSection == kSectionTitle ? kSectionCreation : kSectionContract;
        break;
    }
    case kSectionSensors:
        // Leaves m_dwNextState alone, so a sequence of text records can go on after it.
        TakeWords(pTables->m_Sensors, kSensorFields, pdwWords, dwWords);
        break;
    case kSectionPort:
    {
        // Only the low byte names the port. A record too short to have that word gets 0xFF, which
        // fails the range test and leads to the error state.
        const uint32_t dwPort = dwWords > 1 ? (pdwWords[1] & 0xFF) : 0xFF;
        if (dwPort < TT_PORTS)
        {
            TakeWords(pTables->m_Port[dwPort], kPortFields, pdwWords, dwWords);
            m_dwNextState = kSectionPort;
        }
        else
            m_dwNextState = kSectionError;
        break;
    }
    case kSectionNode:
        // A block's records each carry the node section's address.
        if (!bSelected)
            break;
        {
            // -2 refuses the whole file, while -1 only drops this record. The error state then
            // covers records whose address selects no section; another record at the node address
            // is still tried.
            const int nResult = UseMLCsNodeConfig(pTables, pdwWords, dwWords);
            if (nResult == -2)
                m_bConfigError = true;
            m_dwNextState = nResult >= 0 ? kSectionNode : kSectionError;
        }
        break;
    default:
        break; // the error state (or nothing chosen yet): the record is ignored
    }
}

void CSarnikTranslation::UseTTsGeneralConfig()
{
    // Only raises the flag; the block bookkeeping is reset when the next node record arrives.
    m_bStart = 1;
}

bool CSarnikTranslation::UseNodeConfigSize(uint32_t dwSize) const
{
    // The size word counts the words after itself, so a block takes dwSize + 1 words: 673 is the
    // largest size and fills the staging area exactly.
    return dwSize != TT_NONE && dwSize + 1 <= TT_NODE_BLOCK_WORDS;
}

bool CSarnikTranslation::UseNodeConfigPort(uint32_t dwPort) const
{
    // The port indexes the per-port flags and m_Node, so this has to pass before either is
    // touched.
    return dwPort < TT_NODE_BLOCKS;
}

int CSarnikTranslation::UseMLCsNodeConfig(TRANSLATION_TABLES* pTables, const uint32_t* pdwWords, uint32_t dwWords)
{
    // First node record since the reset or a general section: every port may give one block again
    // and none is half read.
    if (m_bStart)
    {
        m_bStart = 0;
        for (int i = 0; i < TT_NODE_BLOCKS; ++i)
        {
            m_abFirstBlock[i] = 1;
            m_abContinuation[i] = 0;
        }
        m_bNewBlock = 1;
    }
    uint32_t dwFrom = 0;
    if (m_bNewBlock)
    {
        // Size and port must both be in the block's first record, as they decide where the rest
        // goes.
        if (dwWords < 2)
            return -2;
        const uint32_t dwSize = pdwWords[0];
        if (!UseNodeConfigSize(dwSize) || !UseNodeConfigPort(pdwWords[1]))
            return -2; // a block the link cannot hold: the file is refused
        if (!m_abFirstBlock[pdwWords[1]])
            return -1; // one block a port per general configuration
        m_dwNodePort = pdwWords[1];
        m_abFirstBlock[m_dwNodePort] = 0;
        // Size and port are already taken, so dwSize + 1 - 2 words remain. A block with one
        // 28-word entry has size 29 and waits for 28 more.
        m_dwWordsMissing = dwSize - 1;
        // A block shorter than the staging area thus gives TT_NONE for the entries it does not
        // have.
        for (uint32_t& w : m_adwStaging)
            w = TT_NONE;
        m_adwStaging[0] = dwSize;
        m_adwStaging[1] = m_dwNodePort;
        m_dwWriteIndex = 2;
        m_bNewBlock = 0;
        dwFrom = 2;
    }
    else if (!m_abContinuation[m_dwNodePort])
        return -1;
    // Starts after size and port in a first record, at 0 in a continuation. Words past the block's
    // end are dropped, not carried into the next block.
    for (uint32_t i = dwFrom; i < dwWords && m_dwWordsMissing > 0; ++i)
    {
        m_adwStaging[m_dwWriteIndex++] = pdwWords[i];
        m_dwWordsMissing--;
    }
    if (m_dwWordsMissing > 0)
    {
        // Lets the next node record through as a continuation. Such a record names no port itself;
        // it belongs to m_dwNodePort.
        m_abContinuation[m_dwNodePort] = 1;
        return 0;
    }
    m_abContinuation[m_dwNodePort] = 0;
    // The table gets the block only once its last word is in, so a partly read block never shows
    // there.
    StoreNodeBlock(pTables->m_Node[m_dwNodePort]);
    m_bNewBlock = 1;
    return 1;
}

void CSarnikTranslation::StoreNodeBlock(NODE_CONFIG_BLOCK& rBlock) const
{
    FillWords(&rBlock, sizeof rBlock);
    rBlock.dwSize = m_adwStaging[0];
    rBlock.dwPort = m_adwStaging[1];
    // Word 3 is the device type of the first entry (base 2, plus 1). It sets the layout for the
    // whole block; the types of later entries are stored but not looked at.
    const bool bRepeater = m_adwStaging[3] == kRepeaterType;
    const uint32_t dwEntryWords = bRepeater ? TT_REPEATER_MLC_WORDS : TT_MLC_WORDS;
    for (uint32_t e = 0; e < TT_MLCS; ++e)
    {
        // With 28-word entries, entry 1 starts at word 30 and entry 23 at 646, ending exactly at
        // 674. With 12-word entries, entry 23 starts at 278.
        const uint32_t dwBase = 2 + e * dwEntryWords;
        if (dwBase + dwEntryWords > TT_NODE_BLOCK_WORDS)
            break;
        MLC_CONFIG& rMLC = rBlock.aMLC[e];
        rMLC.dwLength = m_adwStaging[dwBase];
        rMLC.dwDevType = m_adwStaging[dwBase + 1];
        rMLC.dwAddress = m_adwStaging[dwBase + 2];
        rMLC.dwIsacCnt = m_adwStaging[dwBase + 3];
        // The first 4 words are the entry's header, which leaves 24 output words in the long
        // layout and 8 in the short one.
        for (uint32_t w = 0; w < dwEntryWords - 4; ++w)
            OutputWord(rMLC, w) = m_adwStaging[dwBase + 4 + w];
    }
}

void CSarnikTranslation::Calculate_Output_Config()
{
    for (int p = 0; p < TT_PORTS; ++p)
    {
        const CONFIG_PORT& rPort = m_Tables.m_Port[p];
        // Only an exact 1 enables a port; TT_NONE, from a file that gives no such record, counts
        // as off.
        if (rPort.dwOutputEnable == 1)
        {
            m_Output[p].byFlag = 1;
            m_Output[p].dwAddress = rPort.dwStartAddr & 0xFFFFFFu;
            const bool bReversed = rPort.dwReverseEnable == 1;
            m_Reverse[p].byFlag = bReversed ? 1 : 0;
            // The reverse direction is addressed from the port's end, the forward one from its
            // start.
            m_Reverse[p].dwAddress = rPort.dwEndAddr & 0xFFFFFFu;
            if (m_pDriver != nullptr)
            {
                // The driver and the diagnostics each keep a copy of the reverse flag, and both
                // are set here so that they agree.
                m_pDriver->m_abSarnik4PortReversed[p] = bReversed ? 1 : 0;
                m_pDriver->m_Sarnik4DiagnosticsAPP.m_abyReverse[p] = bReversed ? 1 : 0;
                if (bReversed)
                {
                    // Header words are 16 bits wide: a count the file does not give goes in as
                    // 0xFFFF, the others as the count minus one.
                    uint16_t* pw = m_pDriver->m_Sarnik4Header[p].awWord;
                    pw[SK4_HDR_LOGIC_CARDS] = static_cast<uint16_t>(rPort.dwLogicCards);
                    pw[SK4_HDR_REPEATER_CARDS] = static_cast<uint16_t>(rPort.dwRepeaterCards);
                    pw[SK4_HDR_KELVRA_DRIVERS] = static_cast<uint16_t>(rPort.dwKelvraDrivers);
                    pw[SK4_HDR_PANEL_CONTROLLERS] = static_cast<uint16_t>(rPort.dwPanelControllers);
                    pw[SK4_HDR_MLCS] = static_cast<uint16_t>(rPort.dwMLCs);
                    pw[SK4_HDR_MODULES] = static_cast<uint16_t>(rPort.dwMods);
                }
            }
        }
        else
        {
            m_Output[p].byFlag = 0;
            m_Output[p].dwAddress = 0;
        }
    }
    // Called after the loop so that both ports' flags and header counts are already set.
    if (m_pDriver != nullptr)
        m_pDriver->Syncronize_Sarnik4_Dual_Port();
    // Flag in the top byte, address below it: an enabled port starting at 0x000100 is written as
    // 0x01000100.
    bus_write32(SK4_OUTPUT_PORT0, m_Output[0].Value());
    bus_write32(SK4_OUTPUT_PORT1, m_Output[1].Value());
    bus_write32(SK4_REVERSE_PORT0, m_Reverse[0].Value());
    bus_write32(SK4_REVERSE_PORT1, m_Reverse[1].Value());
}

int CSarnikTranslation::Configure_Nodes()
{
    bool bWanted = false;
    for (int p = 0; p < TT_PORTS; ++p)
    {
        const CONFIG_PORT& rPort = m_Tables.m_Port[p];
        // Counts are stored minus one, so a low byte of 0 means one device and asks for
        // configuration, while 0xFF, the low byte of TT_NONE, means none.
        if (rPort.dwOutputEnable == 1 && ((rPort.dwMLCs & 0xFF) != 0xFF || (rPort.dwKelvraDrivers & 0xFF) != 0xFF))
            bWanted = true;
    }
    // One request serves both ports. Only the polling state changes here; the configuration itself
    // is left to the diagnostics.
    if (bWanted && m_pDriver != nullptr)
        m_pDriver->m_Sarnik4DiagnosticsAPP.Set_Polling_State(SK4_STATE_MLC_CONFIG);
    return 0;
}

int CSarnikTranslation::ZentrionHack(int nRows, int nColumns, int nModuleRows, int nModuleColumns)
{
    // Guards the divisions below. It returns before anything is reset, so a table in force stays
    // so although the status turns to an error.
    if (nModuleRows <= 0 || nModuleColumns <= 0 || nRows <= 0 || nColumns <= 0)
    {
        mon_printf("Module Size Error\n\r");
        m_byStatus = TT_CONFIG_ERROR;
        return TT_CONFIG_ERROR;
    }
    // No data words are sent on this path, so the control goes straight to the done value.
    bus_write32(SK4_TT_CONTROL, SK4_TT_DONE);
    ResetHeaderState();
    // Everything not set below stays TT_NONE, port 1 included, which Calculate_Output_Config
    // therefore leaves disabled.
    m_Tables.Clear();
    m_byStatus = TT_SUCCESS;
    m_bTableInForce = 1;
    const uint32_t dwNodes = m_pDriver != nullptr ? m_pDriver->m_byNodeCount : 0;
    // Whole modules only, as a remainder is dropped. A 64 x 128 display with 16 x 32 modules gives
    // 4 across and 4 outputs.
    const uint32_t dwAcross = static_cast<uint32_t>(nColumns / nModuleColumns);
    const uint32_t dwOutputs = static_cast<uint32_t>(nRows / nModuleRows);

    SIGN_HEADER_CONFIG& rGeneral = m_Tables.m_General;
    rGeneral.dwNumBytes = 0;
    rGeneral.dwRevision = 2;
    rGeneral.dwRows = static_cast<uint32_t>(nRows - 1);
    rGeneral.dwCols = static_cast<uint32_t>(nColumns - 1);
    rGeneral.dwStartPortConfig = 0;
    rGeneral.dwStartNodeConfig = 0;
    rGeneral.dwStartExternalSensors = 0;
    rGeneral.dwHeaderChecksum = 0;
    rGeneral.dwDataChecksum = 0;
    rGeneral.dwNumSarnikOutputs = 0;
    m_Tables.m_Node[0].dwSize = 0;

    CONFIG_PORT& rPort = m_Tables.m_Port[0];
    rPort.dwPort = 0;
    rPort.dwStartAddr = 0;
    // Address of the last pixel, counted from 0: 64 x 128 gives 8191.
    rPort.dwEndAddr = static_cast<uint32_t>(nRows) * static_cast<uint32_t>(nColumns) - 1;
    // One of the nodes is not counted as an MLC, so fewer than two leave nothing to drive. The
    // test also keeps dwNodes - 2 below from wrapping.
    if (dwNodes < 2)
    {
        rPort.dwOutputEnable = 0;
        rPort.dwReverseEnable = 0;
    }
    else
    {
        rPort.dwOutputEnable = 1;
        rPort.dwReverseEnable = 0;
        // dwNodes - 1 MLCs, stored minus one: 3 nodes give 1, meaning two MLCs, and the loop below
        // fills entries 0 and 1.
        rPort.dwMLCs = dwNodes - 2;
        // With 4 across, 4 outputs and 3 nodes: 4 x 4 x 2 - 1 = 31.
        rPort.dwMods = dwAcross * dwOutputs * (dwNodes - 1) - 1;
        for (uint32_t e = 0; e + 2 <= dwNodes && e < TT_MLCS; ++e)
        {
            MLC_CONFIG& rMLC = m_Tables.m_Node[0].aMLC[e];
            rMLC.dwAddress = e;
            rMLC.dwIsacCnt = TT_NONE;
            for (uint32_t o = 0; o < dwOutputs && o < TT_MLC_OUTPUTS; ++o)
            {
                // A last index, not a count: 4 modules of 32 columns give 4 x 8 x 32 - 1 = 1023,
                // the same for both data lines.
                rMLC.aOutput[o].dwDat0Pix = dwAcross * 8 * static_cast<uint32_t>(nModuleColumns) - 1;
                rMLC.aOutput[o].dwDat1Pix = rMLC.aOutput[o].dwDat0Pix;
                rMLC.aOutput[o].dwNode = dwAcross - 1;
            }
        }
    }
    // Both calls read m_Tables, so they come after the port is filled in. With the output
    // disabled, no node configuration is asked for.
    Calculate_Output_Config();
    Configure_Nodes();
    return 0;
}

void CSarnikTranslation::Display_Config()
{
    const SIGN_HEADER_CONFIG& g = m_Tables.m_General;
    mon_printf("\rGeneral Config\r\n");
    // This is the last load's status. After a refused load it shows that error while the values
    // below are still those of the earlier table.
    mon_printf("Status: %s\n\r", StatusName(m_byStatus));
    mon_printf("Revision: %06x\n\r", g.dwRevision);
    mon_printf("Rows: %06x\n\r", g.dwRows);
    mon_printf("Cols: %06x\n\r", g.dwCols);
    mon_printf("Num Sarnik Outputs: %06x \n\r", g.dwNumSarnikOutputs);
    for (int p = 0; p < TT_PORTS; ++p)
    {
        const CONFIG_PORT& c = m_Tables.m_Port[p];
        mon_printf("\n\rSign Config Port %d\n\r", p);
        mon_printf("Start Addr: %06x\n\r", c.dwStartAddr);
        mon_printf("End Addr: %06x\n\r", c.dwEndAddr);
        mon_printf("# Logic Cards: %06x\n\r", c.dwLogicCards);
        mon_printf("# Repeater Cards: %06x\n\r", c.dwRepeaterCards);
        mon_printf("# Kelvra Drivers: %06x\n\r", c.dwKelvraDrivers);
        mon_printf("# Panel Controllers: %06x\n\r", c.dwPanelControllers);
        mon_printf("# Fan Controllers: %06x\n\r", c.dwFanControllers);
        mon_printf("Ouput Enable: %06x\n\r", c.dwOutputEnable);
        mon_printf("Reverse Enable: %06x\n\r", c.dwReverseEnable);
        mon_printf("# MLCs: %06x\n\r", c.dwMLCs);
        mon_printf("# Mods: %06x\n\r", c.dwMods);
        mon_printf("ISAC Cnt: %06x\n\r", c.dwIsacCnt);
        const NODE_CONFIG_BLOCK& b = m_Tables.m_Node[p];
        // The stored count is one less than the real one: 0x000001 lists 2 MLCs, and 0xFFFF in the
        // low half lists none. The loop also stops at TT_MLCS, whatever the file claims.
        const uint32_t dwMLCs = (c.dwMLCs & 0xFFFF) == 0xFFFF ? 0 : (c.dwMLCs & 0xFFFF) + 1;
        for (uint32_t e = 0; e < dwMLCs && e < TT_MLCS; ++e)
        {
            const MLC_CONFIG& m = b.aMLC[e];
            mon_printf("MLC %x\n\r", e);
            mon_printf("ISAC Cnt: %06x\n\r", m.dwIsacCnt);
            mon_printf("Port :");
            // Three passes over the same outputs, so each field prints as one row across the eight
            // outputs.
            for (const MLC_PORT& o : m.aOutput)
                mon_printf(" %06x", o.dwNode);
            mon_printf("\n\rPix0 :");
            for (const MLC_PORT& o : m.aOutput)
                mon_printf(" %06x", o.dwDat0Pix);
            mon_printf("\n\rPix1 :");
            for (const MLC_PORT& o : m.aOutput)
                mon_printf(" %06x", o.dwDat1Pix);
            mon_printf("\n\r");
        }
    }
}

void CSarnikTranslation::Display_Results(const HEX_RECORD* pRecord)
{
    if (pRecord == nullptr)
        return;
    mon_printf("Length: %x Addr: %x Type: %x\n\r", pRecord->byLength, pRecord->wAddress, pRecord->byType);
    // Expects a record read in 3-byte units, where byLength counts words.
    for (uint32_t i = 0; i < pRecord->byLength; ++i)
        mon_printf("%06x\n\r", ConvThreeBytes_Long(pRecord->abyData + 3 * i));
}
