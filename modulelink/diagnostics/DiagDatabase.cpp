// The older display-driver diagnostics database.
#include "DiagDatabase.h"

#include "DiagScheduleEntry.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

// A default image as runs of (word, repeat).
struct Run
{
    uint16_t wWord;
    uint16_t wTimes;
};

// Each pair is a word and its repeat count. In these images the first word equals the number of
// words that follow it: here 0x0040 is 64, and the runs total 65 words. Keep the two in step when
// changing a run.
const Run kDriver0[] = {{0x0040, 1}, {0xffff, 5}, {0x0000, 2}, {0x7f7f, 2}, {0xffff, 7},
                        {0x0000, 4}, {0xffff, 1}, {0x0000, 1}, {0xffff, 42}};
const Run kDriver1[] = {{0x0035, 1}, {0x0000, 2}, {0x7f7f, 1}, {0x0000, 3}, {0xffff, 2}, {0x0000, 1},
                        {0xffff, 2}, {0x0000, 2}, {0xffff, 6}, {0x0000, 1}, {0xffff, 33}};
const Run kMLC0[] = {{0x001d, 1}, {0xffff, 20}, {0x7f7f, 2}, {0x0000, 5}, {0xffff, 1}, {0x0000, 1}};
const Run kMLC1[] = {{0x0020, 1}, {0x0000, 2}, {0x7f7f, 1}, {0x0000, 3}, {0xffff, 2},
                     {0x0000, 1}, {0xffff, 10}, {0x0000, 1}, {0xffff, 12}};
const Run kMLC2[] = {{0x0006, 1}, {0x0000, 1}, {0xffff, 4}, {0x0000, 1}};
const Run kMod0[] = {{0x001f, 1}, {0xffff, 5}, {0x0000, 1}, {0xffff, 5}, {0x7f7f, 2},
                     {0xffff, 14}, {0x0000, 1}, {0xffff, 3}};
const Run kMod1[] = {{0x001e, 1}, {0x0000, 3}, {0x7f7f, 5}, {0xffff, 3}, {0x0000, 6}, {0xffff, 13}};
const Run kMod2[] = {{0x000b, 1}, {0x0000, 1}, {0xffff, 4}, {0x0000, 3}, {0x000b, 1}, {0xffff, 2}};

// Writes as many words as the runs add up to, with no check against the block, so an image must
// not total more than its block's word count. A null block is skipped.
template <size_t N> void Fill(uint16_t* pBlock, const Run (&runs)[N])
{
    if (pBlock == nullptr)
        return;
    for (const Run& run : runs)
        for (uint16_t i = 0; i < run.wTimes; i++)
            *pBlock++ = run.wWord;
}

// Words per device, indexed by block number. Allocation and lookup both use these tables, so the
// stride between two devices is the same in both.
const uint16_t kMLCWords[3] = {DD_MLC_BLOCK0_WORDS, DD_MLC_BLOCK1_WORDS, DD_MLC_BLOCK2_WORDS};
const uint16_t kModWords[3] = {DD_MOD_BLOCK0_WORDS, DD_MOD_BLOCK1_WORDS, DD_MOD_BLOCK2_WORDS};

// Byte offsets into the sign configuration block. The layout records start right behind the
// two-byte drivers-per-face value, at 112 + 2 = 114.
const uint32_t kFacesAt = 22;
const uint32_t kDriversPerFaceAt = 112;
const uint32_t kLayoutAt = 114;
// A record is exactly filled: 16 one-byte row heights from 24 to 39, then 32 two-byte column
// widths from 40 to 103.
const uint32_t kLayoutSize = 104;
const uint32_t kLayoutHeight = 0;
const uint32_t kLayoutWidth = 2;
const uint32_t kLayoutRowHeights = 24;
const uint32_t kLayoutColumnWidths = 40;
const uint16_t kLayoutRows = 16;
const uint16_t kLayoutColumns = 32;
// Layout records the 2,048-byte block holds.
const uint16_t kMaxLayouts = static_cast<uint16_t>((LOGIC_CONFIG_BLOCK::kSize - kLayoutAt) / kLayoutSize);

// Null means either no memory or zero words asked for; LayoutAllocated tells the two apart by the
// device count.
uint16_t* NewBlock(size_t words)
{
    return words != 0 ? new (std::nothrow) uint16_t[words] : nullptr;
}

// High byte first: 0x1234 becomes 12 34. Block words and values handed out use this order, while
// the image's counts and positions use the low-byte-first helpers below.
void PutBE16(uint8_t* p, uint16_t w)
{
    p[0] = static_cast<uint8_t>(w >> 8);
    p[1] = static_cast<uint8_t>(w);
}

void PutLE16(uint8_t* p, uint16_t w)
{
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
}

void PutLE32(uint8_t* p, uint32_t dw)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(dw >> (8 * i));
}

} // namespace

CDiagDatabase::CDiagDatabase()
    : m_dwDisplayTemperature(0), m_wNumDDs(0), m_wModuleWidth(0), m_wModuleHeight(0), m_pRecords(nullptr),
      m_pSignConfig(nullptr), m_bLocalGrading(0)
{
}

CDiagDatabase::~CDiagDatabase()
{
    FreeDatabase();
}

// Releases the blocks of each record before the record array, which holds the sole pointers to
// them. Also used on a partly built database, since delete[] accepts null. Pointer and count are
// reset together, so a second call does nothing and the driver range checks refuse each index.
void CDiagDatabase::FreeDatabase()
{
    if (m_pRecords != nullptr)
    {
        for (uint16_t d = 0; d < m_wNumDDs; d++)
        {
            DD_RECORD& r = m_pRecords[d];
            delete[] r.pDriverBlock0;
            delete[] r.pDriverBlock1;
            for (int b = 0; b < 3; b++)
            {
                delete[] r.pMLCBlock[b];
                delete[] r.pModBlock[b];
            }
        }
        delete[] m_pRecords;
    }
    m_pRecords = nullptr;
    m_wNumDDs = 0;
}

uint16_t CDiagDatabase::DriversPerFace() const
{
    return m_pSignConfig != nullptr ? m_pSignConfig->Get16(kDriversPerFaceAt) : 0;
}

// Drivers at the same place on different faces share one layout record. With 2 drivers per face,
// driver 3 uses record 3 % 2 = 1, at 114 + 104 = 218. The zero test avoids a division by zero and
// falls back to the first record.
uint32_t CDiagDatabase::LayoutOffset(uint16_t wDriver) const
{
    const uint16_t wPerFace = DriversPerFace();
    return kLayoutAt + (wPerFace != 0 ? wDriver % wPerFace : 0) * kLayoutSize;
}

// Heights are single bytes and column widths are two-byte words, so the two readers step
// differently. An index outside the record, or no configuration, gives 0, which the counting
// methods treat as an absent row.
uint16_t CDiagDatabase::RowHeight(uint16_t wDriver, uint16_t wRow) const
{
    if (m_pSignConfig == nullptr || wRow >= kLayoutRows)
        return 0;
    return m_pSignConfig->Get8(LayoutOffset(wDriver) + kLayoutRowHeights + wRow);
}

uint16_t CDiagDatabase::ColumnWidth(uint16_t wDriver, uint16_t wColumn) const
{
    if (m_pSignConfig == nullptr || wColumn >= kLayoutColumns)
        return 0;
    return m_pSignConfig->Get16(LayoutOffset(wDriver) + kLayoutColumnWidths + 2u * wColumn);
}

// Counts nonzero heights wherever they stand, whereas GetMLCRow adds entries from index 0 upwards.
// The two agree when the used entries come first.
uint16_t CDiagDatabase::CountRows(uint16_t wDriver) const
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < kLayoutRows; i++)
        n += RowHeight(wDriver, i) != 0 ? 1 : 0;
    return n;
}

uint16_t CDiagDatabase::CountColumns(uint16_t wDriver) const
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < kLayoutColumns; i++)
        n += ColumnWidth(wDriver, i) != 0 ? 1 : 0;
    return n;
}

// Tries each allocation even after one has failed, so each pointer in the record ends up as a
// block or null and FreeDatabase can release it. A null block counts as a failure only if there
// are devices to store in it.
bool CDiagDatabase::LayoutAllocated(DD_RECORD& r)
{
    r.pDriverBlock0 = NewBlock(DD_DRIVER_BLOCK0_WORDS);
    r.pDriverBlock1 = NewBlock(DD_DRIVER_BLOCK1_WORDS);
    bool bAll = r.pDriverBlock0 != nullptr && r.pDriverBlock1 != nullptr;
    for (int b = 0; b < 3; b++)
    {
        r.pMLCBlock[b] = NewBlock(static_cast<size_t>(r.wNumMLCs) * kMLCWords[b]);
        r.pModBlock[b] = NewBlock(static_cast<size_t>(r.wNumMods) * kModWords[b]);
        bAll = bAll && (r.wNumMLCs == 0 || r.pMLCBlock[b] != nullptr) && (r.wNumMods == 0 || r.pModBlock[b] != nullptr);
    }
    return bAll;
}

// Rebuilds the database for a new configuration: the old records go first, so a refused
// configuration leaves an empty database. The configuration pointer is kept, not copied, and later
// lookups read through it, so it must outlive its use here.
uint32_t CDiagDatabase::CreateDatabase(_Turvo4_SIGN_CONFIG* pConfig, uint16_t wModuleWidth, uint16_t wModuleHeight)
{
    FreeDatabase();
    m_pSignConfig = pConfig;
    m_wModuleWidth = wModuleWidth;
    m_wModuleHeight = wModuleHeight;
    // Made once and kept across rebuilds. It precedes the configuration checks, so the mutex can
    // exist even when no records do.
    if (m_bDDMutexCreated == 0 && tx_mutex_create(&m_DDMutex, const_cast<char*>("DIAG_MUTEX"), TX_NO_INHERIT) == TX_SUCCESS)
        m_bDDMutexCreated = 1;
    if (pConfig == nullptr || wModuleWidth == 0 || wModuleHeight == 0)
        return 0;
    const uint16_t wFaces = pConfig->Get16(kFacesAt);
    const uint16_t wPerFace = pConfig->Get16(kDriversPerFaceAt);
    // Each driver on a face needs its own layout record inside the block; with 2,048 bytes, (2048
    // - 114) / 104 leaves room for 18.
    if (wPerFace == 0 || wPerFace > kMaxLayouts)
        return 0;
    // Multiplied in 32 bits because driver numbers are 16 bits wide: 4,000 faces with 18 drivers
    // make 72,000, which is refused here instead of wrapping.
    const uint32_t dwCount = static_cast<uint32_t>(wFaces) * wPerFace;
    if (dwCount == 0 || dwCount > 0xFFFFu)
        return 0;
    DD_RECORD* pRecords = new (std::nothrow) DD_RECORD[dwCount]();
    if (pRecords == nullptr)
        return 0;
    // Stored before the blocks are allocated, because FreeDatabase needs both the array and the
    // count to undo a partial build.
    m_pRecords = pRecords;
    m_wNumDDs = static_cast<uint16_t>(dwCount);
    bool bAll = true;
    // d runs on across the faces, so a driver's number is face * wPerFace + place. With 2 per
    // face, face 1 place 0 is driver 2, with the address 0, 1, 0.
    for (uint16_t f = 0, d = 0; f < wFaces; f++)
        for (uint16_t p = 0; p < wPerFace; p++, d++)
        {
            DD_RECORD& r = m_pRecords[d];
            r.abyAddress[0] = static_cast<uint8_t>(p);
            r.abyAddress[1] = static_cast<uint8_t>(f);
            r.abyAddress[2] = 0;
            const uint32_t at = LayoutOffset(d);
            r.wMLCsHigh = CountRows(d);
            r.wMLCsWide = CountColumns(d);
            // Rounds up so that a partly used module still counts: a height of 100 with modules of
            // 16 gives (100 + 15) / 16 = 7.
            r.wModsHigh = static_cast<uint16_t>((pConfig->Get16(at + kLayoutHeight) + wModuleHeight - 1u) / wModuleHeight);
            r.wModsWide = static_cast<uint16_t>((pConfig->Get16(at + kLayoutWidth) + wModuleWidth - 1u) / wModuleWidth);
            r.wNumMLCs = static_cast<uint16_t>(r.wMLCsWide * r.wMLCsHigh);
            r.wNumMods = static_cast<uint16_t>(r.wModsWide * r.wModsHigh);
            // The call stands left of && so that it runs for each record even after an earlier
            // failure; otherwise the later records' pointers would not be set before FreeDatabase
            // reads them.
            bAll = LayoutAllocated(r) && bAll;
        }
    // A heap too small for every block leaves no half-built database behind.
    if (!bAll)
    {
        FreeDatabase();
        return 0;
    }
    LoadDefaults();
    return 0;
}

// Gives each device its own copy of the default image, at its index times the block's word count.
// CreateDatabase calls it after all blocks exist, since an offset added to a null block would get
// past Fill's null check.
void CDiagDatabase::LoadDefaults()
{
    for (uint16_t d = 0; d < m_wNumDDs && m_pRecords != nullptr; d++)
    {
        DD_RECORD& r = m_pRecords[d];
        Fill(r.pDriverBlock0, kDriver0);
        Fill(r.pDriverBlock1, kDriver1);
        for (uint16_t i = 0; i < r.wNumMLCs; i++)
        {
            Fill(r.pMLCBlock[0] + i * DD_MLC_BLOCK0_WORDS, kMLC0);
            Fill(r.pMLCBlock[1] + i * DD_MLC_BLOCK1_WORDS, kMLC1);
            Fill(r.pMLCBlock[2] + i * DD_MLC_BLOCK2_WORDS, kMLC2);
        }
        for (uint16_t i = 0; i < r.wNumMods; i++)
        {
            Fill(r.pModBlock[0] + i * DD_MOD_BLOCK0_WORDS, kMod0);
            Fill(r.pModBlock[1] + i * DD_MOD_BLOCK1_WORDS, kMod1);
            Fill(r.pModBlock[2] + i * DD_MOD_BLOCK2_WORDS, kMod2);
        }
    }
}

// This and the next five getters prefer the count stored in the record and work it out from the
// configuration when the driver has no record or the count is zero. A nonzero answer therefore
// does not prove that blocks exist.
uint16_t CDiagDatabase::GetMLCsHigh(uint16_t wDriver)
{
    if (wDriver < m_wNumDDs && m_pRecords[wDriver].wMLCsHigh != 0)
        return m_pRecords[wDriver].wMLCsHigh;
    return CountRows(wDriver);
}

uint16_t CDiagDatabase::GetMLCsWide(uint16_t wDriver)
{
    if (wDriver < m_wNumDDs && m_pRecords[wDriver].wMLCsWide != 0)
        return m_pRecords[wDriver].wMLCsWide;
    return CountColumns(wDriver);
}

uint16_t CDiagDatabase::GetModsHigh(uint16_t wDriver)
{
    if (wDriver < m_wNumDDs && m_pRecords[wDriver].wModsHigh != 0)
        return m_pRecords[wDriver].wModsHigh;
    if (m_pSignConfig == nullptr || m_wModuleHeight == 0)
        return 0;
    return static_cast<uint16_t>((m_pSignConfig->Get16(LayoutOffset(wDriver) + kLayoutHeight) + m_wModuleHeight - 1u) /
                                 m_wModuleHeight);
}

uint16_t CDiagDatabase::GetModsWide(uint16_t wDriver)
{
    if (wDriver < m_wNumDDs && m_pRecords[wDriver].wModsWide != 0)
        return m_pRecords[wDriver].wModsWide;
    if (m_pSignConfig == nullptr || m_wModuleWidth == 0)
        return 0;
    return static_cast<uint16_t>((m_pSignConfig->Get16(LayoutOffset(wDriver) + kLayoutWidth) + m_wModuleWidth - 1u) /
                                 m_wModuleWidth);
}

// Uses the two size getters for the fallback, so it also works before any records have been built.
uint16_t CDiagDatabase::GetNumMLCs(uint16_t wDriver)
{
    if (wDriver < m_wNumDDs && m_pRecords[wDriver].wNumMLCs != 0)
        return m_pRecords[wDriver].wNumMLCs;
    return static_cast<uint16_t>(GetMLCsWide(wDriver) * GetMLCsHigh(wDriver));
}

uint16_t CDiagDatabase::GetNumMods(uint16_t wDriver)
{
    if (wDriver < m_wNumDDs && m_pRecords[wDriver].wNumMods != 0)
        return m_pRecords[wDriver].wNumMods;
    return static_cast<uint16_t>(GetModsWide(wDriver) * GetModsHigh(wDriver));
}

// Adds the heights of the MLC rows above this one. With 4 MLCs to a row, number 9 is in row 9 / 4
// = 2, so rows 0 and 1 are added; heights of 16 give 32. The sum is in the unit of the configured
// heights.
uint16_t CDiagDatabase::GetMLCRow(uint16_t wDriver, uint16_t wMLC)
{
    const uint16_t wWide = GetMLCsWide(wDriver);
    if (wWide == 0)
        return 0;
    uint32_t dwRow = 0;
    for (uint16_t i = 0; i < wMLC / wWide && i < kLayoutRows; i++)
        dwRow += RowHeight(wDriver, i);
    return static_cast<uint16_t>(dwRow);
}

// The same for the columns to the left: with 4 to a row, number 9 is in column 9 % 4 = 1, so the
// result is the width of column 0.
uint16_t CDiagDatabase::GetMLCCol(uint16_t wDriver, uint16_t wMLC)
{
    const uint16_t wWide = GetMLCsWide(wDriver);
    if (wWide == 0)
        return 0;
    uint32_t dwColumn = 0;
    for (uint16_t i = 0; i < wMLC % wWide && i < kLayoutColumns; i++)
        dwColumn += ColumnWidth(wDriver, i);
    return static_cast<uint16_t>(dwColumn);
}

// Whole modules that fit across one MLC column, rounded down: a width of 64 with modules of 16
// gives 4. GetNumSCOutputs does the same for the height of a row.
uint16_t CDiagDatabase::GetNumSCMods(uint16_t wDriver, uint16_t wColumn)
{
    return m_wModuleWidth != 0 ? static_cast<uint16_t>(ColumnWidth(wDriver, wColumn) / m_wModuleWidth) : 0;
}

uint16_t CDiagDatabase::GetNumSCOutputs(uint16_t wDriver, uint16_t wRow)
{
    return m_wModuleHeight != 0 ? static_cast<uint16_t>(RowHeight(wDriver, wRow) / m_wModuleHeight) : 0;
}

// Turns a module's place inside an MLC into its index on the whole driver, counted row by row.
// With 8 modules across and MLCs 4 wide and 2 high, module row 0, column 3 of the MLC at row 1,
// column 1 lies in row 2, column 7: 2 * 8 + 7 = 23.
uint16_t CDiagDatabase::GetModDevAddrFromSrnk(uint16_t wDriver, uint16_t wMLCRow, uint16_t wMLCColumn,
                                              uint16_t wModRow, uint16_t wModColumn)
{
    uint32_t dwRow = wModRow, dwColumn = wModColumn;
    for (uint16_t r = 0; r < wMLCRow && r < kLayoutRows; r++)
        dwRow += GetNumSCOutputs(wDriver, r);
    for (uint16_t c = 0; c < wMLCColumn && c < kLayoutColumns; c++)
        dwColumn += GetNumSCMods(wDriver, c);
    return static_cast<uint16_t>(dwRow * GetModsWide(wDriver) + dwColumn);
}

// Any output may be null. For an unknown driver the outputs keep their old contents, so check the
// result before using them.
uint32_t CDiagDatabase::GetDDAddress(uint16_t wDriver, uint8_t* pbyA, uint8_t* pbyB, uint8_t* pbyC)
{
    if (wDriver >= m_wNumDDs)
        return 0;
    const DD_RECORD& r = m_pRecords[wDriver];
    if (pbyA != nullptr)
        *pbyA = r.abyAddress[0];
    if (pbyB != nullptr)
        *pbyB = r.abyAddress[1];
    if (pbyC != nullptr)
        *pbyC = r.abyAddress[2];
    return 1;
}

// Unpacks the word that SetCommErr keeps: bit 31 connected, bit 30 complete, the lower 30 bits a
// failure count. An unknown driver reads as zero in each output.
void CDiagDatabase::GetCommErr(uint16_t wDriver, uint32_t* pdwCount, uint8_t* pbyConnected, uint8_t* pbyComplete)
{
    const uint32_t dwWord = wDriver < m_wNumDDs ? m_pRecords[wDriver].dwErrorWord : 0;
    if (pdwCount != nullptr)
        *pdwCount = dwWord & 0x3FFFFFFFu;
    if (pbyConnected != nullptr)
        *pbyConnected = (dwWord >> 31) & 1u;
    if (pbyComplete != nullptr)
        *pbyComplete = (dwWord >> 30) & 1u;
}

void CDiagDatabase::SetCommErr(uint16_t wDriver, bool bConnected, bool bComplete)
{
    if (wDriver >= m_wNumDDs)
        return;
    uint32_t& rWord = m_pRecords[wDriver].dwErrorWord;
    // A full success sets both flags and leaves the failure count as it was, so the count adds up
    // over time and is not a run of consecutive failures.
    if (bConnected && bComplete)
    {
        rWord |= 0xC0000000u;
        return;
    }
    // The mask makes the count wrap from 0x3FFFFFFF to 0 instead of spilling into the flag bits. A
    // connected but incomplete poll turns 0xC0000005 into 0x80000006.
    const uint32_t dwCount = ((rWord & 0x3FFFFFFFu) + 1u) & 0x3FFFFFFFu;
    rWord = dwCount | (bConnected ? 0x80000000u : 0u) | (bComplete ? 0x40000000u : 0u);
}

// Finds one device's block and returns the address of a word in it, along with the device's
// position, the block's size and how many devices remain in its row. The pointer leads straight
// into the database and lasts until FreeDatabase. The outputs are written once a block is found,
// even if the word offset then proves too large; earlier exits leave them untouched.
uint16_t* CDiagDatabase::GetDataBaseMemory(uint16_t wDriver, uint16_t wIndex, uint8_t byDeviceType, uint8_t byBlock,
                                           uint8_t byWordOffset, uint16_t* pwRow, uint16_t* pwColumn,
                                           uint16_t* pwRemaining, uint16_t* pwSize)
{
    if (wDriver >= m_wNumDDs)
        return nullptr;
    DD_RECORD& r = m_pRecords[wDriver];
    uint16_t* pBlock = nullptr;
    // A driver stands alone, so it keeps a remaining count of 1 and position 0, 0; wIndex has no
    // effect for it.
    uint16_t wSize = 0, wRow = 0, wColumn = 0, wRemaining = 1;
    switch (byDeviceType)
    {
    case DD_DEV_DRIVER:
        if (byBlock == 0)
        {
            pBlock = r.pDriverBlock0;
            wSize = DD_DRIVER_BLOCK0_WORDS;
        }
        else if (byBlock == 1)
        {
            pBlock = r.pDriverBlock1;
            wSize = DD_DRIVER_BLOCK1_WORDS;
        }
        else
            return nullptr; // the size output keeps what it held
        break;
    case DD_DEV_MLC:
        // Checked against the record's own count, not GetNumMLCs, which can report a count from
        // the configuration without blocks behind it. The width test guards the division below.
        if (wIndex >= r.wNumMLCs || byBlock > 2 || r.wMLCsWide == 0)
            return nullptr;
        wSize = kMLCWords[byBlock];
        pBlock = r.pMLCBlock[byBlock] + static_cast<size_t>(wIndex) * wSize;
        wRemaining = static_cast<uint16_t>(r.wMLCsWide - wIndex % r.wMLCsWide);
        wRow = GetMLCRow(wDriver, wIndex);
        wColumn = GetMLCCol(wDriver, wIndex);
        break;
    case DD_DEV_MODULE:
        if (wIndex >= r.wNumMods || byBlock > 2 || r.wModsWide == 0)
            return nullptr;
        wSize = kModWords[byBlock];
        pBlock = r.pModBlock[byBlock] + static_cast<size_t>(wIndex) * wSize;
        // Counts this module and those to its right: with 10 modules to a row, index 23 is in
        // column 3 and leaves 7.
        wRemaining = static_cast<uint16_t>(r.wModsWide - wIndex % r.wModsWide);
        // Division comes first, giving the whole row number, which is then scaled by the module
        // height: index 23 with 10 to a row and a height of 16 starts at 2 * 16 = 32.
        wRow = static_cast<uint16_t>(wIndex / r.wModsWide * m_wModuleHeight);
        wColumn = static_cast<uint16_t>(wIndex % r.wModsWide * m_wModuleWidth);
        break;
    default:
        return nullptr;
    }
    if (pBlock == nullptr)
        return nullptr;
    if (pwSize != nullptr)
        *pwSize = wSize;
    if (pwRow != nullptr)
        *pwRow = wRow;
    if (pwColumn != nullptr)
        *pwColumn = wColumn;
    if (pwRemaining != nullptr)
        *pwRemaining = wRemaining;
    // A word beyond the block is not there.
    return byWordOffset < wSize ? pBlock + byWordOffset : nullptr;
}

// Waits at most 500 ticks. The result must go to the matching GiveMutex, which then releases just
// what was really obtained.
bool CDiagDatabase::TakeMutex()
{
    return m_bDDMutexCreated != 0 && tx_mutex_get(&m_DDMutex, 500) == TX_SUCCESS;
}

void CDiagDatabase::GiveMutex(bool bTaken)
{
    if (bTaken)
        tx_mutex_put(&m_DDMutex);
}

// Copies one value out high byte first, so the caller's buffer must fit the type: 8 bytes for type
// 8, 1 for type 9, 2 for type 10 and 4 for type 12. A result of 0 means that nothing was written
// to it.
uint32_t CDiagDatabase::GetDataBaseValue(uint16_t wDriver, uint16_t wIndex, uint8_t byDeviceType, uint8_t byBlock,
                                         uint16_t wWordOffset, uint8_t byValueType, uint8_t* pbyStatus,
                                         uint8_t* pbyValue)
{
    if (pbyValue == nullptr)
        return 0;
    const bool bTaken = TakeMutex();
    uint32_t dwResult = 0;
    uint16_t wSize = 0;
    uint16_t* pWord = nullptr;
    // The offset is narrowed to one byte for the lookup; without this limit 256 would turn into 0
    // and return the wrong word.
    if (byDeviceType <= DD_DEV_MODULE && wWordOffset <= 0xFF)
        pWord = GetDataBaseMemory(wDriver, wIndex, byDeviceType, byBlock, static_cast<uint8_t>(wWordOffset), nullptr,
                                  nullptr, nullptr, &wSize);
    // Words the value takes: it must lie inside its block.
    const uint16_t wWords = byValueType == 8 ? 3 : byValueType == 12 ? 2 : 1;
    // The lookup checks the first word alone, so the full width is checked here. Type 12 at offset
    // 11 of a 12-word block would need 13 words and is refused.
    if (pWord != nullptr && wWordOffset + wWords <= wSize)
    {
        switch (byValueType)
        {
        case 8:
            // Three words fill six bytes, so two zero bytes go in front to make an eight-byte
            // value.
            pbyValue[0] = pbyValue[1] = 0;
            for (int i = 0; i < 3; i++)
                PutBE16(pbyValue + 2 + 2 * i, pWord[i]);
            break;
        case 9:
            pbyValue[0] = static_cast<uint8_t>(pWord[0] >> 8);
            break;
        case 10:
            PutBE16(pbyValue, pWord[0]);
            break;
        case 12:
            PutBE16(pbyValue, pWord[0]);
            PutBE16(pbyValue + 2, pWord[1]);
            break;
        default:
            break;
        }
        dwResult = 1;
    }
    if (pbyStatus != nullptr)
        *pbyStatus = 0;
    GiveMutex(bTaken);
    return dwResult;
}

// Returns 0 for a free entry or a read, leaving nCode alone; for other entries it returns 1 and
// puts the outcome in nCode, where 0 means the status was changed. The first check that fails
// decides the code, so reordering them changes what is reported.
uint32_t CDiagDatabase::SetDisplayStatus(CDiagScheduleEntry& rEntry, int& nCode)
{
    if (rEntry.m_bFree != 0 || rEntry.m_bRead != 0)
        return 0;
    if (m_bLocalGrading != 0)
        nCode = 1;
    else if (rEntry.m_byGT != 4)
        nCode = 3;
    else if (rEntry.m_szPRMS[0] == '\0')
        nCode = 5;
    else if (rEntry.m_byHT != 16)
        nCode = 2;
    else
    {
        // The empty text was turned away above because strtoul would read it as 0, a value both
        // commands accept.
        const unsigned long v = strtoul(rEntry.m_szPRMS, nullptr, 10);
        if (rEntry.m_wCMDID == 56)
        {
            if (v <= 1)
            {
                m_DisplayStatus.m_byCritical = static_cast<uint8_t>(v);
                nCode = 0;
            }
            else
                nCode = 5;
        }
        else if (rEntry.m_wCMDID == 61)
        {
            // Levels 0 to 8 are accepted; anything higher gives code 5 and keeps the old level.
            if (v < 9)
            {
                m_DisplayStatus.m_dwLevel = static_cast<uint32_t>(v);
                nCode = 0;
            }
            else
                nCode = 5;
        }
        else
            nCode = 4;
    }
    return 1;
}

// Builds a flat image: the driver count, one fixed-size header per driver, then the blocks of each
// driver in turn. With a null image it just works out the length, so a caller can measure first
// and then pass a buffer of that size; the buffer itself is not checked. The database must not be
// rebuilt between the two calls.
void CDiagDatabase::GetFileData(uint8_t* pbyImage, uint32_t* pdwLength)
{
    // Block data starts behind the last header; dwAt then runs on across all drivers, so the
    // positions in the headers count from the start of the image.
    uint32_t dwAt = 2u + DD_IMAGE_HEADER_SIZE * static_cast<uint32_t>(m_wNumDDs);
    if (pbyImage != nullptr)
        PutLE16(pbyImage, m_wNumDDs);
    for (uint16_t d = 0; d < m_wNumDDs; d++)
    {
        const DD_RECORD& r = m_pRecords[d];
        const uint32_t adwSizes[8] = {
            DD_DRIVER_BLOCK0_WORDS * 2u,
            DD_DRIVER_BLOCK1_WORDS * 2u,
            2u * r.wNumMLCs * DD_MLC_BLOCK0_WORDS,
            2u * r.wNumMLCs * DD_MLC_BLOCK1_WORDS,
            2u * r.wNumMLCs * DD_MLC_BLOCK2_WORDS,
            2u * r.wNumMods * DD_MOD_BLOCK0_WORDS,
            2u * r.wNumMods * DD_MOD_BLOCK1_WORDS,
            2u * r.wNumMods * DD_MOD_BLOCK2_WORDS,
        };
        // Sizes, pointers and kPositionAt share one order; a change to one list has to be made in
        // the other two.
        const uint16_t* apBlocks[8] = {r.pDriverBlock0, r.pDriverBlock1, r.pMLCBlock[0], r.pMLCBlock[1],
                                       r.pMLCBlock[2],  r.pModBlock[0],  r.pModBlock[1], r.pModBlock[2]};
        // The positions are four bytes each, but 23 is followed by 31, so bytes 27 to 30 keep the
        // zeros from the memset.
        static const uint32_t kPositionAt[8] = {19, 23, 31, 35, 39, 43, 47, 51};
        uint8_t* pHeader = pbyImage != nullptr ? pbyImage + 2 + DD_IMAGE_HEADER_SIZE * d : nullptr;
        if (pHeader != nullptr)
        {
            memset(pHeader, 0, DD_IMAGE_HEADER_SIZE);
            // The error word goes out high byte first, unlike the counts and positions in the same
            // header.
            for (int i = 0; i < 4; i++)
                pHeader[i] = static_cast<uint8_t>(r.dwErrorWord >> (24 - 8 * i));
            memcpy(pHeader + 4, r.abyAddress, 3);
            const uint16_t awCounts[6] = {r.wNumMLCs, r.wNumMods, r.wMLCsWide, r.wMLCsHigh, r.wModsWide, r.wModsHigh};
            // Six two-byte counts fill bytes 7 to 18, right up to the first block position at 19.
            for (int i = 0; i < 6; i++)
                PutLE16(pHeader + 7 + 2 * i, awCounts[i]);
        }
        for (int b = 0; b < 8; b++)
        {
            if (pHeader != nullptr)
            {
                PutLE32(pHeader + kPositionAt[b], dwAt);
                for (uint32_t w = 0; w < adwSizes[b] / 2 && apBlocks[b] != nullptr; w++)
                    PutBE16(pbyImage + dwAt + 2 * w, apBlocks[b][w]);
            }
            // Advanced with or without an image, and also for a null block, so the measuring call
            // and the writing call arrive at the same length.
            dwAt += adwSizes[b];
        }
    }
    if (pdwLength != nullptr)
        *pdwLength = dwAt;
}
