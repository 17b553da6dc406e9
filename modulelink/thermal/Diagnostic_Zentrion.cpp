// The Zentrion module diagnostics: identification, diagnostic rounds over the module FIFO and the
// decisions taken at the end of each round.
#include "Diagnostic_Zentrion.h"

#include "Managers.h"
#include "board_bus.h"
#include "mon_services.h"

#include <cstring>

// Per module type 0x60-0x6E: fan level, dimming level, modules per relief unit and the two
// values the remote diagnostics report.
const ZENTRION_MOD_INFO ModInfo[ZENTRION_MOD_INFO_ROWS] = {
    {0x60, 1, 3, 10, 55, 90},  {0x61, 1, 3, 10, 55, 90},  {0x62, 1, 3, 10, 55, 90},  {0x63, 1, 3, 10, 0, 0},
    {0x64, 1, 3, 10, 0, 0},    {0x65, 1, 3, 10, 0, 0},    {0x66, 3, 15, 10, 55, 75}, {0x67, 3, 15, 10, 55, 75},
    {0x68, 3, 15, 10, 55, 75}, {0x69, 1, 3, 10, 0, 0},    {0x6A, 1, 3, 10, 0, 0},    {0x6B, 1, 3, 10, 0, 0},
    {0x6C, 3, 15, 10, 55, 75}, {0x6D, 3, 15, 10, 55, 75}, {0x6E, 3, 15, 10, 55, 75},
};

// Only the low five bits pick the row, so 0x60 gives row 0 and 0x6E row 14, while 0x6F and 0xFF
// give null. An identity of 0 also lands on row 0, so the callers in this class test ValidModID as
// well.
const ZENTRION_MOD_INFO* ZentrionModInfo(uint32_t dwModuleId)
{
    const uint32_t dwRow = dwModuleId & 0x1Fu;
    return dwRow < ZENTRION_MOD_INFO_ROWS ? &ModInfo[dwRow] : nullptr;
}

namespace
{

// Bounds the work of one step: answers read per identification step, answers read between two
// command batches while running, and FIFO resets tried before identifying again.
const uint8_t kMaxReads = 10;
// Dimming counts up while below 21 and the fans act when above 20, so both switch at a count of
// 21. From 0 that takes 21 rounds of counting, and the 22nd round switches.
const int16_t kDimmingHysteresis = 21;
const int16_t kFanHysteresis = 20;
// Commands 11 and 12 fetch the revision bits, which must be known before the temperature answers
// 9, 10, 13 and 14 of the second batch can be judged.
const uint8_t kFirstBatch[] = {11, 12, 1, 2, 3, 4};
// Keep 14 at the end: its answer from the last module closes the round in Run. Command 8 comes
// before the temperature commands so that a position's identity can be stored before ProcessResp
// tests it.
const uint8_t kSecondBatch[] = {5, 6, 7, 8, 9, 10, 13, 14};

// Module types whose second red memory is not checked, and those without a first or a second
// green and blue memory.
bool NoSecondRed(uint8_t byType)
{
    return byType >= 0x63 && byType <= 0x68;
}

// Applies to answers 3 and 5. Types 0x60, 0x63, 0x66, 0x69 and 0x6C are the ones still checked.
bool NoFirstGreenBlue(uint8_t byType)
{
    switch (byType)
    {
    case 0x61:
    case 0x62:
    case 0x64:
    case 0x65:
    case 0x67:
    case 0x68:
    case 0x6A:
    case 0x6B:
    case 0x6D:
    case 0x6E:
        return true;
    default:
        return false;
    }
}

// Applies to answers 4 and 6. It excludes more than NoFirstGreenBlue does: 0x63 and 0x66 have
// their first memories checked but not their second.
bool NoSecondGreenBlue(uint8_t byType)
{
    return (byType >= 0x61 && byType <= 0x68) || byType == 0x6A || byType == 0x6B || byType == 0x6D || byType == 0x6E;
}

// A decision on a count needs at least one module: with no module identified the numbers needed
// are 0 and would otherwise be met by nothing at all.
bool Reaches(uint32_t dwCount, uint32_t dwNeeded)
{
    return dwNeeded != 0 && dwCount >= dwNeeded;
}

} // namespace

CDiagnostic_Zentrion::CDiagnostic_Zentrion() {}

uint32_t CDiagnostic_Zentrion::TemperatureLevel(uint32_t dwFlags)
{
    // The four flag bits are not adjacent, so each is mapped to its weight by hand. Flags 0x26
    // hold TEMP_1, TEMP_2 and TEMP_4 and give 1 + 2 + 4 = 7.
    return ((dwFlags & ZENTRION_FLAG_TEMP_1) != 0 ? 1u : 0u) | ((dwFlags & ZENTRION_FLAG_TEMP_2) != 0 ? 2u : 0u) |
           ((dwFlags & ZENTRION_FLAG_TEMP_4) != 0 ? 4u : 0u) | ((dwFlags & ZENTRION_FLAG_TEMP_8) != 0 ? 8u : 0u);
}

uint32_t CDiagnostic_Zentrion::GetHealthFlags(uint32_t dwRow, uint32_t dwColumn) const
{
    if (dwRow >= ZENTRION_ROWS || dwColumn >= ZENTRION_COLUMNS)
        return 0;
    // Taken from the copy made in EndOfRound, not from m_adwFlags, which is still filling up
    // during a round.
    return m_adwLastFlags[dwRow][dwColumn];
}

uint32_t CDiagnostic_Zentrion::GetModuleDiagnosticRev(uint32_t dwRow, uint32_t dwColumn) const
{
    if (dwRow >= ZENTRION_ROWS || dwColumn >= ZENTRION_COLUMNS)
        return 0;
    // Rewritten position by position as Run moves over the grid, so unlike the health flags it is
    // not held back until the round ends.
    return m_adwRevision[dwRow][dwColumn];
}

// Works in two stages: wParameter selects the value, then byFormat selects how many bytes of it
// are stored. A refused request returns 0 before anything is written to pValue or pbyStatus.
uint8_t CDiagnostic_Zentrion::GetModDataBaseValue(uint16_t wRow, uint16_t wColumn, uint8_t byDevice, uint8_t byClass,
                                                  uint16_t wParameter, uint8_t byFormat, uint8_t* pbyStatus,
                                                  void* pValue) const
{
    if (pValue == nullptr || byDevice != 4 || byClass != 2 || wRow >= ZENTRION_ROWS || wColumn >= ZENTRION_COLUMNS)
        return 0;
    uint32_t dwValue = 0;
    switch (wParameter)
    {
    case 1:
        dwValue = m_abyModuleID[wRow][wColumn];
        break;
    // Flags of the round still in progress; parameter 4 gives those of the last complete one.
    case 2:
        dwValue = m_adwFlags[wRow][wColumn];
        break;
    case 4:
        dwValue = m_adwLastFlags[wRow][wColumn];
        break;
    case 6:
        dwValue = m_adwAbsentCount[wRow][wColumn];
        break;
    case 8:
        dwValue = m_adwAbsentTime[wRow][wColumn];
        break;
    case 10:
        dwValue = m_adwPresentCount[wRow][wColumn];
        break;
    case 12:
        dwValue = m_adwPresentTime[wRow][wColumn];
        break;
    case 14:
        dwValue = m_adwChecksumCount[wRow][wColumn];
        break;
    case 16:
        dwValue = m_adwChecksumTime[wRow][wColumn];
        break;
    case 34:
    {
        const ZENTRION_MOD_INFO* pInfo = ZentrionModInfo(m_abyModuleID[wRow][wColumn]);
        if (ValidModID(m_abyModuleID[wRow][wColumn]) && pInfo != nullptr)
        {
            const uint32_t dwLevel = TemperatureLevel(m_adwLastFlags[wRow][wColumn]);
            // 2 means the dimming level is reached, 1 the fan level, 0 neither. Level 2 gives 1
            // for type 0x60 (levels 1 and 3) but 0 for type 0x66 (levels 3 and 15). The higher
            // threshold has to be tested first.
            dwValue = dwLevel >= pInfo->byDimmingLevel ? 2u : dwLevel >= pInfo->byFanLevel ? 1u : 0u;
        }
        break;
    }
    default:
        return 0;
    }
    // The format fixes the width of the caller's buffer: 1, 2 or 4 bytes. Wider values lose their
    // upper bits, so 0x1234 in format 9 is stored as 0x34. Copying with memcpy puts no alignment
    // demand on pValue.
    switch (byFormat)
    {
    case 9:
    case 49:
    {
        const uint8_t byValue = static_cast<uint8_t>(dwValue);
        memcpy(pValue, &byValue, sizeof byValue);
        break;
    }
    case 10:
    case 50:
    {
        const uint16_t wValue = static_cast<uint16_t>(dwValue);
        memcpy(pValue, &wValue, sizeof wValue);
        break;
    }
    case 12:
    case 51:
        memcpy(pValue, &dwValue, sizeof dwValue);
        break;
    default:
        return 0;
    }
    if (pbyStatus != nullptr)
        *pbyStatus = 0;
    return 1;
}

void CDiagnostic_Zentrion::WriteDiagnosticCommand(uint8_t byCommand, uint8_t byRow, uint8_t byColumn)
{
    // Row in bits 31-29, column in 28-24, command in 23-20; answers carry the same layout on top.
    // Command 8 for row 2, column 5 is 0x45800000. The masks keep an oversized argument from
    // spilling into the neighbouring field.
    const uint32_t dwWord = (static_cast<uint32_t>(byRow & 0x07u) << 29) | (static_cast<uint32_t>(byColumn & 0x1Fu) << 24) |
                            (static_cast<uint32_t>(byCommand & 0x0Fu) << 20);
    if (m_byDebugLevel >= 6)
        mon_printf("Writing: 0x%08x\r\n", static_cast<unsigned>(dwWord));
    bus_write32(ZENTRION_FIFO_COMMAND, dwWord);
}

bool CDiagnostic_Zentrion::ResponseWaiting() const
{
    // The status bit means empty, so a clear bit is what signals a waiting answer.
    return (bus_read32(ZENTRION_FIFO_STATUS) & ZENTRION_STATUS_EMPTY) == 0;
}

uint32_t CDiagnostic_Zentrion::ReadResponse()
{
    const uint32_t dwWord = bus_read32(ZENTRION_FIFO_RESPONSE);
    if (m_byDebugLevel >= 6)
        mon_printf("Reading: 0x%08x\r\n", static_cast<unsigned>(dwWord));
    return dwWord;
}

void CDiagnostic_Zentrion::ResetFifos()
{
    if (m_byDebugLevel >= 4)
        mon_printf("Resetting\r\n");
    // The fan bit of the same register is the logic's own: a reset leaves it as it is.
    bus_write32(ZENTRION_FIFO_STATUS, ZENTRION_STATUS_RESET);
}

// One bounded step that does not wait for answers; whatever has not arrived is picked up by a
// later step. Identify switches the mode to 1 and CheckInvalidModuleID switches it back to 0.
// Enter through DiagnosticTaskAPP, which holds the step lock.
void CDiagnostic_Zentrion::DiagnosticStep()
{
    if (m_byMode == 0)
        Identify();
    else if (m_byMode == 1)
        Run();
    else if (m_byDebugLevel >= 2)
        mon_printf("Invalid Mode\r\n");
}

// Looks for a row whose first two columns agree, then settles for any identity in column 0, then
// for the last type used, then for the default. With row 0 holding 0x60 and 0 and row 1 holding
// 0x66 twice, the answer is 0x66. The result can lie outside 0x60-0x6E, so Identify checks it.
uint8_t CDiagnostic_Zentrion::DetermineDisplayModuleID()
{
    for (int nRow = 0; nRow < ZENTRION_ROWS; nRow++)
    {
        const uint8_t byId = m_abyModuleID[nRow][0];
        if (byId != 0 && byId != 0xFF && byId == m_abyModuleID[nRow][1])
            return byId;
    }
    for (int nRow = 0; nRow < ZENTRION_ROWS; nRow++)
    {
        const uint8_t byId = m_abyModuleID[nRow][0];
        if (byId != 0 && byId != 0xFF)
            return byId;
    }
    return m_byLastModuleID != 0 ? m_byLastModuleID : static_cast<uint8_t>(ZENTRION_DEFAULT_MODULE_ID);
}

// The scan runs in the same row and column order as Run, so the last hit is the last known module
// to be asked in a round. With no valid module the previous last position stays in place.
void CDiagnostic_Zentrion::FindLastMod()
{
    m_dwModuleCount = 0;
    for (uint8_t byRow = 0; byRow < ZENTRION_ROWS; byRow++)
        for (uint8_t byColumn = 0; byColumn < ZENTRION_COLUMNS; byColumn++)
            if (ValidModID(m_abyModuleID[byRow][byColumn]))
            {
                m_dwModuleCount++;
                m_byLastRow = byRow;
                m_byLastColumn = byColumn;
            }
    if (m_byDebugLevel >= 2)
        mon_printf("Last Mod Row:0x%02x Column:0x%02x\r\n", m_byLastRow, m_byLastColumn);
}

// Each step asks the 8 rows of one column. A pass is 32 such steps plus one that closes it, so
// after two passes, 66 steps, the 67th picks the module type. Answers are collected at the start
// of each step, whichever column they belong to.
void CDiagnostic_Zentrion::Identify()
{
    for (uint8_t byRead = 0; byRead < kMaxReads && ResponseWaiting(); byRead++)
    {
        const uint32_t dwWord = ReadResponse();
        // Three row bits and five column bits cannot leave the 8 by 32 grid, so no range check is
        // needed. The identity sits in bits 15-8.
        m_abyModuleID[(dwWord >> 29) & 0x07u][(dwWord >> 24) & 0x1Fu] = static_cast<uint8_t>(dwWord >> 8);
    }
    if (m_byPass >= 2)
    {
        m_byPass = 0;
        m_byPrimaryModuleID = DetermineDisplayModuleID();
        FindLastMod();
        if (m_byDebugLevel >= 2)
            mon_printf("Using Module ID:0x%02x\r\n", m_byPrimaryModuleID);
        bus_write16(ZENTRION_MODULE_TYPE_REGISTER, m_byPrimaryModuleID);
        m_byLastModuleID = m_byPrimaryModuleID;
        m_byRow = 0;
        m_byColumn = 0;
        const ZENTRION_MOD_INFO* pInfo = ZentrionModInfo(m_byPrimaryModuleID);
        // Type 0x69 has a row in ModInfo but is kept out of running mode. An empty grid does get
        // through, since the type then falls back to the last one used or to the default.
        if (ValidModID(m_byPrimaryModuleID) && m_byPrimaryModuleID != 0x69 && pInfo != nullptr)
        {
            m_byMode = 1;
            // Answers to identification commands must not be left over for Run, which would count
            // them among its own. The batch flag and the read count start afresh for the same
            // reason.
            ResetFifos();
            m_bSecondBatch = 0;
            m_byReads = 0;
            // Adding 0.99 before truncating rounds up: 20 modules at 10 per unit give 2, 21 give
            // 3, and 0 stay 0. This holds for unit sizes below 100; with larger ones a small
            // remainder could be lost.
            m_dwReliefNeeded = static_cast<uint32_t>(static_cast<double>(m_dwModuleCount) / pInfo->dwModulesPerUnit + 0.99);
            // Rounded to the nearest module: 21 modules at 50 percent give (1050 + 50) / 100 = 11.
            m_dwDimmingNeeded = (m_dwModuleCount * m_dwDimmingPercent + 50) / 100;
            return;
        }
        // No usable type: the table is emptied and this same step goes on to ask column 0 of a new
        // first pass.
        memset(m_abyModuleID, 0, sizeof m_abyModuleID);
        if (m_byDebugLevel >= 2)
            mon_printf("Invalid Module ID From Algorithm\r\n");
    }
    if (m_byColumn >= ZENTRION_COLUMNS)
    {
        m_byColumn = 0;
        m_byPass++;
        return;
    }
    for (uint8_t byRow = 0; byRow < ZENTRION_ROWS; byRow++)
        WriteDiagnosticCommand(8, byRow, m_byColumn);
    m_byColumn++;
}

// Handles waiting answers first, then sends one batch. A position needs two batches, so the whole
// grid takes at least 512 steps.
void CDiagnostic_Zentrion::Run()
{
    // m_byReads is a member because the limit spans steps: it goes back to 0 when a batch is sent,
    // not when a step begins.
    while (m_byReads < kMaxReads && ResponseWaiting())
    {
        const uint32_t dwWord = ReadResponse();
        m_byReads++;
        ProcessResp(dwWord);
        const uint32_t dwRow = (dwWord >> 29) & 0x07u, dwColumn = (dwWord >> 24) & 0x1Fu;
        // Command 14 is the last one sent to a position, so its answer from the last known module
        // ends the round. Positions after that module are still asked, and their answers count
        // towards the next round.
        if (((dwWord >> 20) & 0x0Fu) == 14 && dwRow == m_byLastRow && dwColumn == m_byLastColumn)
        {
            if (m_byDebugLevel >= 3)
                mon_printf("Completed Diagnostic Round\r\n");
            EndOfRound();
            // EndOfRound may have gone back to identifying; sending a running batch now would mix
            // its answers into the identification.
            if (m_byMode != 1)
                return;
        }
    }
    // Nothing has been advanced yet, so the same batch for the same position is tried again in the
    // next step.
    if ((bus_read32(ZENTRION_FIFO_STATUS) & ZENTRION_STATUS_FULL) != 0)
    {
        if (m_byDebugLevel >= 2)
            mon_printf("Diagnostic Command Fifo Full\r\n");
        return;
    }
    m_byReads = 0;
    if (m_bSecondBatch != 0)
    {
        // Must be stored before the second batch goes out, because ProcessResp reads it to
        // interpret the temperature bits. The cast through int32_t keeps the sign for the signed
        // test made there.
        m_adwRevision[m_byRow][m_byColumn] = static_cast<uint32_t>(static_cast<int32_t>(m_chRevision));
        for (uint8_t byCommand : kSecondBatch)
            WriteDiagnosticCommand(byCommand, m_byRow, m_byColumn);
        // Columns advance first: after row 0, column 31 comes row 1, column 0, and after row 7,
        // column 31 the walk starts over.
        if (++m_byColumn >= ZENTRION_COLUMNS)
        {
            m_byColumn = 0;
            if (++m_byRow >= ZENTRION_ROWS)
                m_byRow = 0;
        }
        m_bSecondBatch = 0;
    }
    else
    {
        // Answers 11 and 12 add to this sum, so it has to be cleared before each new position is
        // asked.
        m_chRevision = 0;
        for (uint8_t byCommand : kFirstBatch)
            WriteDiagnosticCommand(byCommand, m_byRow, m_byColumn);
        m_bSecondBatch = 1;
    }
}

// The order matters: the decisions, counters and trace read m_adwFlags and the identities, which
// CheckInvalidModuleID may clear. If it does clear the flags, the copy kept as the last round is
// all zero too. Flags are only ever added during a round, hence the final memset.
void CDiagnostic_Zentrion::EndOfRound()
{
    CheckFanControl();
    CheckThermalDimming();
    UpdateULVOCounters();
    if (m_byDebugLevel > 0)
        ShowModules();
    CheckInvalidModuleID();
    memcpy(m_adwLastFlags, m_adwFlags, sizeof m_adwLastFlags);
    memset(m_adwFlags, 0, sizeof m_adwFlags);
}

void CDiagnostic_Zentrion::ProcessResp(uint32_t dwResponse)
{
    const uint32_t dwRow = (dwResponse >> 29) & 0x07u, dwColumn = (dwResponse >> 24) & 0x1Fu;
    const uint32_t dwType = (dwResponse >> 20) & 0x0Fu, dwValue = dwResponse & 0xFFFFFu;
    uint32_t& rdwFlags = m_adwFlags[dwRow][dwColumn];
    uint8_t& rbyId = m_abyModuleID[dwRow][dwColumn];
    // The memory checks go by the type in use for the whole display, not by the identity stored
    // for this position.
    const uint8_t byType = m_byPrimaryModuleID;
    if (dwType == 8)
    {
        const uint8_t byId = static_cast<uint8_t>(dwValue >> 8);
        // With 0x60 in use and nothing stored, an answer of 0x60 sets NEW_MODULE alone and leads
        // to a new identification. An answer of 0x66 sets both flags: it is stored but left out of
        // the thermal counts and does not restart anything.
        if (!ValidModID(byId) || byId != byType)
            rdwFlags |= ZENTRION_FLAG_BAD_ID;
        if (ValidModID(byId) && byId != rbyId)
        {
            rbyId = byId;
            rdwFlags |= ZENTRION_FLAG_NEW_MODULE;
        }
        return;
    }
    if (dwType == 11 || dwType == 12)
    {
        // The two bits build a revision from 0 to 3. It is summed for the position being asked and
        // needs no known identity, so this comes before the identity test below.
        if ((dwValue & 0x80000u) != 0)
            m_chRevision = static_cast<int8_t>(m_chRevision + (dwType == 11 ? 1 : 2));
        return;
    }
    if (!ValidModID(rbyId))
        return;
    const uint32_t dwRevision = m_adwRevision[dwRow][dwColumn];
    const bool bRevised = static_cast<int32_t>(dwRevision) > 0;
    switch (dwType)
    {
    case 1:
        if ((dwValue & 0x01u) != 0)
            rdwFlags |= ZENTRION_FLAG_CHECKSUM;
        break;
    case 2:
        if ((dwValue & 0x02u) != 0 && !NoSecondRed(byType))
            rdwFlags |= ZENTRION_FLAG_CHECKSUM;
        break;
    case 3:
        if ((dwValue & 0x04u) != 0 && !NoFirstGreenBlue(byType))
            rdwFlags |= ZENTRION_FLAG_CHECKSUM;
        break;
    case 4:
        if ((dwValue & 0x08u) != 0 && !NoSecondGreenBlue(byType))
            rdwFlags |= ZENTRION_FLAG_CHECKSUM;
        break;
    case 5:
        if ((dwValue & 0x10u) != 0 && !NoFirstGreenBlue(byType))
            rdwFlags |= ZENTRION_FLAG_CHECKSUM;
        break;
    case 6:
        if ((dwValue & 0x20u) != 0 && !NoSecondGreenBlue(byType))
            rdwFlags |= ZENTRION_FLAG_CHECKSUM;
        break;
    case 7:
        if ((dwValue & 0x10000u) != 0)
            rdwFlags |= ZENTRION_FLAG_CHECKSUM;
        break;
    case 9:
    case 10:
    {
        const bool bBit = (dwValue & (dwType == 9 ? 0x40u : 0x80u)) != 0;
        // Revision 0 reports heat with a set bit, revision 1 with a clear one. Revisions 2 and 3
        // set neither flag here, so their level comes from answers 13 and 14 alone and reaches 12
        // at most.
        if ((dwRevision == 0 && bBit) || (dwRevision == 1 && !bBit))
            rdwFlags |= dwType == 9 ? ZENTRION_FLAG_TEMP_1 : ZENTRION_FLAG_TEMP_2;
        break;
    }
    case 13:
        // Revision 0 is skipped, as a clear bit would otherwise read as heat; its level therefore
        // stays at 3 or below.
        if (bRevised && (dwValue & 0x20000u) == 0)
            rdwFlags |= ZENTRION_FLAG_TEMP_4;
        break;
    case 14:
        if (bRevised && (dwValue & 0x40000u) == 0)
            rdwFlags |= ZENTRION_FLAG_TEMP_8;
        break;
    default:
        break;
    }
}

uint32_t CDiagnostic_Zentrion::CountModulesAtLevel(bool bDimming) const
{
    uint32_t dwCount = 0;
    for (int nRow = 0; nRow < ZENTRION_ROWS; nRow++)
        for (int nColumn = 0; nColumn < ZENTRION_COLUMNS; nColumn++)
        {
            const uint8_t byId = m_abyModuleID[nRow][nColumn];
            const uint32_t dwFlags = m_adwFlags[nRow][nColumn];
            const ZENTRION_MOD_INFO* pInfo = ZentrionModInfo(byId);
            if (!ValidModID(byId) || pInfo == nullptr || (dwFlags & ZENTRION_FLAG_BAD_ID) != 0)
                continue;
            // Thresholds are those of the module's own type. In ModInfo the fan level is below the
            // dimming level in each row, so a module counted for dimming is counted for the fans
            // too.
            if (TemperatureLevel(dwFlags) >= (bDimming ? pInfo->byDimmingLevel : pInfo->byFanLevel))
                dwCount++;
        }
    return dwCount;
}

// Relief and dimming share one counter that moves by one per round, so a brief change in the count
// switches nothing. With 21 modules and 100 percent, 3 hot modules call for relief and 21 for
// dimming.
void CDiagnostic_Zentrion::CheckThermalDimming()
{
    CZentrionModuleThermalControl& rThermal = g_Peripheral.m_ZentrionThermalControl;
    const uint32_t dwOver = CountModulesAtLevel(true);
    const char* pszState = "Enabled";
    if (!Reaches(dwOver, m_dwReliefNeeded))
    {
        pszState = "Disabled";
        // Both outputs hold until the counter has fallen to -1. Coming down from 21 takes 22
        // rounds, and the 23rd clears them.
        if (m_nDimmingHysteresis < 0)
        {
            rThermal.m_abyThermalDimming[0] = 0;
            rThermal.m_abyThermalRelief[0] = 0;
        }
        else
            m_nDimmingHysteresis--;
    }
    else if (m_nDimmingHysteresis < kDimmingHysteresis)
        m_nDimmingHysteresis++;
    else if (dwOver < m_dwDimmingNeeded)
        rThermal.m_abyThermalRelief[0] = 1;
    else
        rThermal.m_abyThermalDimming[0] = 1;
    if (m_byDebugLevel >= 2)
        mon_printf("Thermal Dim %s On:0x%02x Relief:NumberNeeded:0x%02x Dimming:NumberNeeded:0x%02x Hyst:0x%02x\r\n",
                   pszState, static_cast<unsigned>(dwOver), static_cast<unsigned>(m_dwReliefNeeded),
                   static_cast<unsigned>(m_dwDimmingNeeded), static_cast<unsigned>(m_nDimmingHysteresis) & 0xFFFFu);
}

// Same scheme as the dimming, with its own counter and the fan level, but against the same number
// of modules needed for relief.
void CDiagnostic_Zentrion::CheckFanControl()
{
    CZentrionModuleThermalControl& rThermal = g_Peripheral.m_ZentrionThermalControl;
    const uint32_t dwWarm = CountModulesAtLevel(false);
    if (Reaches(dwWarm, m_dwReliefNeeded))
    {
        if (m_byDebugLevel >= 2)
            mon_printf("Fans On  Hyst:0x%02x\r\n", static_cast<unsigned>(m_nFanHysteresis) & 0xFFFFu);
        if (m_nFanHysteresis > kFanHysteresis)
            rThermal.m_abyFansEnable[0] = 1;
        else
            m_nFanHysteresis++;
    }
    else
    {
        if (m_byDebugLevel >= 2)
            mon_printf("Fans Off  Hyst:0x%02x\r\n", static_cast<unsigned>(m_nFanHysteresis) & 0xFFFFu);
        if (m_nFanHysteresis < 0)
            rThermal.m_abyFansEnable[0] = 0;
        else
            m_nFanHysteresis--;
    }
}

void CDiagnostic_Zentrion::UpdateULVOCounters()
{
    // Read once so that all positions of a round carry the same time.
    const uint32_t dwNow = g_Peripheral.m_Clock.GetGMTime();
    for (int nRow = 0; nRow < ZENTRION_ROWS; nRow++)
        for (int nColumn = 0; nColumn < ZENTRION_COLUMNS; nColumn++)
        {
            const uint8_t byId = m_abyModuleID[nRow][nColumn];
            // Presence here means any stored identity other than 0 and 0xFF, a wider test than
            // ValidModID. The counts are numbers of rounds.
            if (byId == 0 || byId == 0xFF)
            {
                m_adwAbsentCount[nRow][nColumn]++;
                m_adwAbsentTime[nRow][nColumn] = dwNow;
                continue;
            }
            m_adwPresentCount[nRow][nColumn]++;
            m_adwPresentTime[nRow][nColumn] = dwNow;
            // Several failed memories share one flag, so a module adds at most one per round.
            if ((m_adwFlags[nRow][nColumn] & ZENTRION_FLAG_CHECKSUM) != 0)
            {
                m_adwChecksumCount[nRow][nColumn]++;
                m_adwChecksumTime[nRow][nColumn] = dwNow;
            }
        }
}

void CDiagnostic_Zentrion::ShowModules()
{
    mon_printf("ShowModules\r\n");
    for (int nRow = 0; nRow < ZENTRION_ROWS; nRow++)
        for (int nColumn = 0; nColumn < ZENTRION_COLUMNS; nColumn++)
        {
            const uint8_t byId = m_abyModuleID[nRow][nColumn];
            const uint32_t dwFlags = m_adwFlags[nRow][nColumn];
            if (ValidModID(byId) && (dwFlags & ZENTRION_FLAG_BAD_ID) == 0)
                mon_printf("Row->0x%02x, Col->0x%02x, ModID->0x%02x, Flags->0x%02x\r\n", nRow, nColumn, byId,
                           static_cast<unsigned>(dwFlags));
        }
}

// A new module changes the module count, and with it the numbers needed for relief and dimming, so
// the whole identification is repeated rather than one position patched.
void CDiagnostic_Zentrion::CheckInvalidModuleID()
{
    bool bNew = false;
    for (int nRow = 0; nRow < ZENTRION_ROWS; nRow++)
        for (int nColumn = 0; nColumn < ZENTRION_COLUMNS; nColumn++)
        {
            const uint32_t dwFlags = m_adwFlags[nRow][nColumn];
            if (ValidModID(m_abyModuleID[nRow][nColumn]) && (dwFlags & ZENTRION_FLAG_NEW_MODULE) != 0 &&
                (dwFlags & ZENTRION_FLAG_BAD_ID) == 0)
            {
                if (m_byDebugLevel >= 3)
                    mon_printf("Row->0x%02x, Col->0x%02x New Mod\r\n", nRow, nColumn);
                bNew = true;
            }
        }
    if (!bNew)
        return;
    if (m_byDebugLevel >= 2)
        mon_printf("Get Mod ID Again\r\n");
    m_byMode = 0;
    // Identification starts over from the first column with both passes to come.
    m_byPass = 0;
    m_byRow = 0;
    m_byColumn = 0;
    // Repeats the reset while answers still show up, at most 10 times. If none is waiting, the
    // flags stay as gathered and EndOfRound keeps them as the last round.
    for (uint8_t byTry = 0; byTry < kMaxReads && ResponseWaiting(); byTry++)
    {
        ResetFifos();
        memset(m_abyModuleID, 0, sizeof m_abyModuleID);
        memset(m_adwFlags, 0, sizeof m_adwFlags);
        if (m_byDebugLevel >= 2)
            mon_printf("Clearing\r\n");
    }
    // Needed even when the loop did not run: identities left from before would otherwise take part
    // in choosing the type.
    memset(m_abyModuleID, 0, sizeof m_abyModuleID);
}
