// The module-link diagnostics database (see the header).
#include "Sarnik4DiagnosticsDBS.h"

#include "Managers.h"
#include "SarnikTranslation.h"
#include "mon_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

// A table word holds a 24-bit value; the database reads its low 16 bits.
uint32_t Low16(uint32_t dwWord)
{
    return dwWord & 0xFFFFu;
}

// A count stored as count - 1 (a word the file did not give reads as 0).
uint32_t Count(uint32_t dwWord)
{
    // The sum wraps at 16 bits, so a stored 0xFFFF gives 0 (none), while 0 gives 1 and 7 gives 8.
    return (Low16(dwWord) + 1u) & 0xFFFFu;
}

// The block is seen as 16-bit words in the processor's own byte order; code that hands values out
// splits them into bytes with shifts, so the order in memory does not show.
uint16_t* Words(uint8_t* pBlock)
{
    return reinterpret_cast<uint16_t*>(pBlock);
}

// The block comes from malloc, so its owner must release it with free, as FreeDatabase does. Null
// means there was no memory, and then nothing has been filled.
uint8_t* Allocate(size_t nBytes, uint8_t byFill)
{
    uint8_t* p = static_cast<uint8_t*>(malloc(nBytes));
    if (p != nullptr)
        memset(p, byFill, nBytes);
    return p;
}

// An answer's data section (count word and data words) into a block, cut to the block size.
void StoreAnswer(uint8_t* pBlock, uint32_t dwBlockSize, const Diagnostic_Packet_Rx& rAnswer)
{
    // The count word counts the data words after it and not itself, hence the extra 2 bytes: a
    // count of 10 gives 22 bytes.
    uint32_t dwBytes = 2u * rAnswer.m_awWords[SK4_RX_DATA_COUNT] + 2u;
    const uint32_t dwAvailable = 2u * (SK4_RX_WORDS - SK4_RX_DATA_COUNT);
    // The count comes from the device, so it is first held to what the packet can contain and then
    // to what the block can take; without both limits the copy could run past either end.
    if (dwBytes > dwAvailable)
        dwBytes = dwAvailable;
    if (dwBytes > dwBlockSize)
        dwBytes = dwBlockSize;
    // The count word lands in word 0 of the block, so data word k of the answer is also word k of
    // the block. A shorter answer leaves the tail of the previous one in place.
    memcpy(pBlock, &rAnswer.m_awWords[SK4_RX_DATA_COUNT], dwBytes);
}

// Data word k of an answer (word 0 is the count).
uint16_t DataWord(const Diagnostic_Packet_Rx& rAnswer, uint32_t k)
{
    // An index beyond the packet reads as 0 instead of touching memory behind the array.
    const uint32_t i = SK4_RX_DATA_COUNT + k;
    return i < SK4_RX_WORDS ? rAnswer.m_awWords[i] : 0;
}

// Two block words as one unsigned 32-bit value, the first the high half.
uint32_t ReadLong(const uint8_t* pBlock, uint32_t dwWord)
{
    // The high half comes first whatever the processor's byte order: words 0x0001 and 0x0002 give
    // 0x00010002. The caller must make sure that dwWord + 1 still lies in the block.
    const uint16_t* pw = reinterpret_cast<const uint16_t*>(pBlock);
    return (static_cast<uint32_t>(pw[dwWord]) << 16) | pw[dwWord + 1];
}

// The inverse of ReadLong, with the same word order; the two must change together or the counters
// will be read back with their halves swapped.
void WriteLong(uint8_t* pBlock, uint32_t dwWord, uint32_t dwValue)
{
    Words(pBlock)[dwWord] = static_cast<uint16_t>(dwValue >> 16);
    Words(pBlock)[dwWord + 1] = static_cast<uint16_t>(dwValue);
}

// A 32-bit counter that starts at word 20 also fills word 21, so the counter block must be at
// least 22 words long.
const uint32_t kCounterWordLimit = 20; // highest counter word an update may address
// First word of the 32-bit count of requests that got no answer (words 2 and 3).
const uint32_t kFailedWord = 2;
// First word of the 32-bit count of requests that were answered, whatever the query (words 8 and
// 9).
const uint32_t kAnsweredWord = 8;

} // namespace

// --- The small classes ------------------------------------------------------------------------

void CSK4DeviceID::UseData()
{
    memset(m_awWords, 0, sizeof m_awWords);
}

// Keeps five words of a static answer: data word 1, then data words 7 to 10. Words beyond the
// packet come out as 0 through DataWord.
void CSK4DeviceID::UseMLCsData(const Diagnostic_Packet_Rx& rAnswer)
{
    m_awWords[0] = DataWord(rAnswer, 1);
    for (uint32_t i = 0; i < 4; i++)
        m_awWords[1 + i] = DataWord(rAnswer, 7 + i);
}

// A new device starts as needing configuration, so ChecksMLCsNeedsConfig reports it until a status
// of 0 or "no answer" arrives.
void CSK4Config::UseData()
{
    m_bNeedsConfig = 1;
    m_dwUpdates = 0;
    m_dwStatus = SK4_DB_STATUS_UNKNOWN;
}

void CSK4Config::UseData(uint32_t dwStatus)
{
    m_dwStatus = dwStatus;
    m_dwUpdates++;
    // A silent device is not counted as needing configuration. Because the flag is then 0, its
    // next static answer goes through the verify hook in RecordStatus again.
    m_bNeedsConfig = (dwStatus == 0 || dwStatus == SK4_DB_STATUS_NO_ANSWER) ? 0 : 1;
}

// The round starts unseen with a full countdown. The last value starts at 0, so a first answer
// carrying 0 counts as unchanged.
void CSK4NodeCheck::Use()
{
    m_bSeen = 0;
    m_dwLast = 0;
    m_dwCountdown = SK4_DB_NODE_CHECK_COUNT;
}

void CSK4NodeCheck::UseMLCsData(const Diagnostic_Packet_Rx& rAnswer)
{
    // Data words 46 and 47 form one 32-bit value, high half first, which is compared with the one
    // from the previous dynamic answer.
    const uint32_t v = (static_cast<uint32_t>(DataWord(rAnswer, 46)) << 16) | DataWord(rAnswer, 47);
    // A changed value marks the node as seen at once; an unchanged one does so when the countdown
    // has run out. With a count of 3, two unchanged answers take it from 3 to 1 and the third
    // marks the node.
    if (v != m_dwLast || m_dwCountdown <= 1)
    {
        m_bSeen = 1;
        m_dwCountdown = SK4_DB_NODE_CHECK_COUNT;
    }
    else
        m_dwCountdown--;
    m_dwLast = v;
}

// --- Creation -----------------------------------------------------------------------------------

CSarnik4DiagnosticsDBS::CSarnik4DiagnosticsDBS()
{
    // The pointers must be null from the start, because the lookups and FreeDatabase take a null
    // pointer to mean that there is no such device.
    memset(m_aPort, 0, sizeof m_aPort);
}

CSarnik4DiagnosticsDBS::~CSarnik4DiagnosticsDBS()
{
    FreeDatabase();
}

// Builds the database from the translation tables and returns 1 when it exists. The caller must go
// through FreeDatabase before a different table can take effect.
uint32_t CSarnik4DiagnosticsDBS::CreateDatabase(const TRANSLATION_TABLES* pTables)
{
    if (pTables == nullptr)
        return 0;
    if (m_bCreated != 0)
        return 1; // sized once: a table loaded later does not change the layout
    if (GetMemoryNeeded(pTables) == 0)
        return 0;
    // The mutex flag is not reset by FreeDatabase, so building the database again does not create
    // the same mutex a second time.
    if (m_bDiagMutexCreated == 0 &&
        tx_mutex_create(&m_DiagMutex, "SK4_DIAG_MUTEX", TX_NO_INHERIT) == TX_SUCCESS)
        m_bDiagMutexCreated = 1;
    m_bCreated = 1;
    return 1;
}

// Returns success or failure, not a size: it reads the tables, fills the port blocks and allocates
// every device's memory on the way. A 0 means a port count out of range or a failed allocation.
uint32_t CSarnik4DiagnosticsDBS::GetMemoryNeeded(const TRANSLATION_TABLES* pTables)
{
    const SIGN_HEADER_CONFIG& rHeader = pTables->m_General;
    m_dwRevision = Low16(rHeader.dwRevision);
    m_dwDisplayDriver = Low16(rHeader.dwDDNumber);
    m_dwFace = Low16(rHeader.dwFaceNumber);
    m_dwSign = Low16(rHeader.dwDDNumber);
    m_dwRows = Count(rHeader.dwRows);
    m_dwColumns = Count(rHeader.dwCols);
    const uint32_t dwPorts = Count(rHeader.dwNumSarnikOutputs);
    // The port count indexes fixed arrays, so a count outside 1 to SK4_DB_MAX_PORTS is refused
    // whole and not cut down. m_dwPorts is set to 0 in that case.
    if (dwPorts == 0 || dwPorts > SK4_DB_MAX_PORTS)
    {
        m_dwPorts = 0;
        return 0;
    }
    m_dwPorts = dwPorts;

    for (uint32_t p = 0; p < dwPorts; p++)
    {
        const CONFIG_PORT& rConfig = pTables->m_Port[p];
        SK4_PORT_BLOCK& rPort = m_aPort[p];
        // The switches are plain flags, not counts stored less one, so they go through Low16 and
        // just the value 1 turns them on.
        rPort.bOutputEnabled = Low16(rConfig.dwOutputEnable) == 1 ? 1 : 0;
        // A disabled port keeps the zero counts and null pointers it was cleared to, so lookups
        // find no devices there.
        if (rPort.bOutputEnabled == 0)
            continue;
        rPort.bSecondaryPath = Low16(rConfig.dwReverseEnable) == 1 ? 1 : 0;
        uint32_t dwMLCs = Count(rConfig.dwMLCs);
        // The device counts are cut to the size of the pointer arrays they index; the loops below
        // and the lookups rely on this.
        rPort.dwMLCs = dwMLCs > SK4_DB_MAX_DEVICES ? SK4_DB_MAX_DEVICES : dwMLCs;
        const uint32_t dwDrivers = Count(rConfig.dwKelvraDrivers);
        rPort.dwVantixDrivers = dwDrivers > SK4_DB_MAX_DEVICES ? SK4_DB_MAX_DEVICES : dwDrivers;
        // Logic cards and modules have no pointer array in the port block, so these counts are
        // kept as the table gives them.
        rPort.dwLogicCards = Count(rConfig.dwLogicCards);
        const uint32_t dwIsacs = Count(rConfig.dwIsacCnt);
        rPort.dwIsacs = dwIsacs > SK4_DB_MAX_ISACS ? SK4_DB_MAX_ISACS : dwIsacs;
        rPort.dwModules = Count(rConfig.dwMods);
        const bool bPrimary = rPort.bSecondaryPath == 0;

        // ISACs are reached through MLCs, so a port without MLCs gets no ISAC blocks even if the
        // table gives it an ISAC count.
        if (rPort.dwMLCs != 0)
        {
            for (uint32_t i = 0; i < rPort.dwIsacs; i++)
            {
                CSK4DiagISAC* pIsac = static_cast<CSK4DiagISAC*>(calloc(1, sizeof(CSK4DiagISAC)));
                if (pIsac == nullptr)
                    return 0;
                // The object is hung in the port block before its own blocks are allocated, so
                // that FreeDatabase can find it if one of those allocations fails.
                rPort.apIsac[i] = pIsac;
                // ISAC blocks start as 0xFF bytes, so a word reads 0xFFFF until an answer has
                // filled it; the MLC and module blocks below start as 0.
                if ((pIsac->m_pStatic = Allocate(SK4_DB_ISAC_BLOCK, 0xFF)) == nullptr ||
                    (pIsac->m_pDynamic = Allocate(SK4_DB_ISAC_BLOCK, 0xFF)) == nullptr ||
                    (pIsac->m_pCreated = Allocate(SK4_DB_ISAC_BLOCK, 0xFF)) == nullptr)
                    return 0;
            }
            for (uint32_t m = 0; m < rPort.dwMLCs; m++)
            {
                const MLC_CONFIG& rEntry = pTables->m_Node[p].aMLC[m];
                // These counts are what WhatMLCIsIsacOn and ReverseIsacAddress walk to turn an
                // ISAC number on the port into a place on an MLC.
                m_awMLCIsacs[p][m] = static_cast<uint16_t>(Count(rEntry.dwIsacCnt));
                void* pMemory = calloc(1, sizeof(CSK4DiagMLC));
                if (pMemory == nullptr)
                    return 0;
                // The object is built in calloc memory by placement new, so it must be taken down
                // by an explicit destructor call and free, not by delete.
                CSK4DiagMLC* pMLC = new (pMemory) CSK4DiagMLC();
                rPort.apMLC[m] = pMLC;
                pMLC->m_Config.UseData();
                pMLC->m_ID.UseData();
                pMLC->m_NodeCheck.Use();
                // The module counts are kept for a secondary path too, so GetNumberMLCsMODs can
                // add them up there although no module blocks exist.
                for (uint32_t o = 0; o < SK4_DB_MLC_OUTPUTS; o++)
                    pMLC->m_adwModules[o] = Count(rEntry.aOutput[o].dwNode);
                // Answers from a secondary path are filed under the port before it, so its MLCs
                // carry configuration and node state but no data blocks. Code that uses the block
                // pointers must expect null here.
                if (!bPrimary)
                    continue;
                if ((pMLC->m_pStatic = Allocate(SK4_DB_MLC_BLOCK, 0)) == nullptr ||
                    (pMLC->m_pDynamic = Allocate(SK4_DB_MLC_BLOCK, 0)) == nullptr ||
                    (pMLC->m_pCounters = Allocate(SK4_DB_COUNTER_BLOCK, 0)) == nullptr)
                    return 0;
                for (uint32_t o = 0; o < SK4_DB_MLC_OUTPUTS; o++)
                {
                    const uint32_t n = pMLC->m_adwModules[o];
                    if (n == 0)
                        continue;
                    SK4_MODULE_BLOCKS& rOut = pMLC->m_aOutput[o];
                    // One allocation serves all n modules of the output: module k starts k *
                    // SK4_DB_MODULE_BLOCK bytes in. GetMLCsMODDeviceContext relies on this layout.
                    if ((rOut.pStatic = Allocate(n * SK4_DB_MODULE_BLOCK, 0)) == nullptr ||
                        (rOut.pDynamic = Allocate(n * SK4_DB_MODULE_BLOCK, 0)) == nullptr ||
                        (rOut.pCreated = Allocate(n * SK4_DB_MODULE_BLOCK, 0)) == nullptr)
                        return 0;
                    // One timestamp for each module, 0 until UpdateModPreviousProcessedTimestamp
                    // sets it.
                    rOut.pdwTimestamps = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
                    if (rOut.pdwTimestamps == nullptr)
                        return 0;
                }
            }
        }
        // Drivers stand outside the MLC branch, so a port that has drivers and no MLCs still gets
        // them.
        for (uint32_t i = 0; i < rPort.dwVantixDrivers; i++)
        {
            void* pMemory = calloc(1, sizeof(CSK4DiagPLC));
            if (pMemory == nullptr)
                return 0;
            CSK4DiagPLC* pPLC = new (pMemory) CSK4DiagPLC();
            rPort.apPLC[i] = pPLC;
            pPLC->m_Config.UseData();
        }
    }
    return 1;
}

// Gives back everything GetMemoryNeeded allocated, including a layout left half built by a
// failure. Pointers handed out earlier by the lookups or by GetDataBaseMemory are dead afterwards.
void CSarnik4DiagnosticsDBS::FreeDatabase()
{
    for (SK4_PORT_BLOCK& rPort : m_aPort)
    {
        for (CSK4DiagMLC* pMLC : rPort.apMLC)
        {
            if (pMLC == nullptr)
                continue;
            // The blocks must go before the object that holds their pointers. On a secondary path
            // they are null, which free accepts.
            free(pMLC->m_pStatic);
            free(pMLC->m_pDynamic);
            free(pMLC->m_pCounters);
            for (SK4_MODULE_BLOCKS& rOut : pMLC->m_aOutput)
            {
                free(rOut.pStatic);
                free(rOut.pDynamic);
                free(rOut.pCreated);
                free(rOut.pdwTimestamps);
            }
            // Pairs with the placement new in GetMemoryNeeded; delete would not match the calloc
            // memory.
            pMLC->~CSK4DiagMLC();
            free(pMLC);
        }
        for (CSK4DiagISAC* pIsac : rPort.apIsac)
        {
            if (pIsac == nullptr)
                continue;
            free(pIsac->m_pStatic);
            free(pIsac->m_pDynamic);
            free(pIsac->m_pCreated);
            free(pIsac);
        }
        for (CSK4DiagPLC* pPLC : rPort.apPLC)
            if (pPLC != nullptr)
            {
                pPLC->~CSK4DiagPLC();
                free(pPLC);
            }
    }
    // With the pointers cleared, a second call, such as the one from the destructor, frees nothing
    // twice, and CreateDatabase can build from a clean state.
    memset(m_aPort, 0, sizeof m_aPort);
    memset(m_awMLCIsacs, 0, sizeof m_awMLCIsacs);
    memset(m_adwCfgMask, 0, sizeof m_adwCfgMask);
    m_dwPorts = 0;
    m_dwPollCount = 0;
    m_dwPollCycleCount = 0;
    m_bCreated = 0;
}

// --- Filling ------------------------------------------------------------------------------------

void CSarnik4DiagnosticsDBS::CountRequest(uint32_t dwPort, uint32_t dwMLC, uint16_t wWordOffset)
{
    IncrementMasterCreatedMLCCounter(dwPort, dwMLC, wWordOffset, 4);
}

// Updates counters, configuration state and node check from an answer or a missing one.
// UpdateDatabase calls it before it redirects a secondary path, so the configuration state belongs
// to the port that was really asked.
void CSarnik4DiagnosticsDBS::RecordStatus(const Diagnostic_Packet_Rx& rAnswer)
{
    const uint32_t dwPort = rAnswer.m_wPort;
    const uint32_t dwAddress = rAnswer.m_awWords[SK4_RX_ADDRESS];
    const uint32_t dwType = rAnswer.m_awWords[SK4_RX_TYPE];
    const bool bNoAnswer = rAnswer.m_wStatus == SK4_RX_NO_ANSWER;
    if (dwType == SK4_TYPE_MLC)
    {
        CSK4DiagMLC* pMLC = GetMLCDeviceContext(dwPort, dwAddress);
        if (pMLC == nullptr)
            return;
        // A silent MLC is marked as seen, because HandlesMLCsNodeCheck would otherwise wait for it
        // and the round could not end while it is away.
        if (bNoAnswer)
        {
            CountRequest(dwPort, dwAddress, kFailedWord);
            UseMLCsConfigStatus(dwPort, dwAddress, SK4_DB_STATUS_NO_ANSWER);
            pMLC->m_NodeCheck.m_bSeen = 1;
            return;
        }
        CountRequest(dwPort, dwAddress, kAnsweredWord);
        // The device ID and the configuration check use the static answer, so other answers just
        // add to the count.
        if (rAnswer.m_awWords[SK4_RX_QUERY] != SK4_QUERY_STATIC)
            return;
        pMLC->m_ID.UseMLCsData(rAnswer);
        uint32_t dwChanged = 1;
        // When the flag is already set, the hook is skipped and dwChanged stays 1: the MLC is
        // already known to need configuration.
        if (pMLC->m_Config.m_bNeedsConfig == 0)
        {
            // The hook works on a copy, so the answer that UpdateDatabase files afterwards stays
            // as it was received.
            Diagnostic_Packet_Rx copy = rAnswer;
            // Without a hook the configuration counts as unchanged.
            dwChanged = m_pfnVerifyMLCConfig != nullptr ? m_pfnVerifyMLCConfig(dwPort, dwAddress, copy) : 0;
            pMLC->m_Config.m_bNeedsConfig = dwChanged != 0 ? 1 : 0;
        }
        // While the flag is set, each static answer logs this line again. It ends when
        // UseMLCsConfigStatus is called with 0 or the MLC stops answering, since both clear the
        // flag.
        if (dwChanged != 0)
        {
            char szText[80];
            snprintf(szText, sizeof szText, "MLC Configuration Change Detected: Port = %d, MLC = %d",
                     static_cast<int>(dwPort), static_cast<int>(dwAddress));
            g_Log.AddEntry(11, szText);
        }
        else
            UseMLCsConfigStatus(dwPort, dwAddress, 0);
    }
    else if (dwType == SK4_TYPE_VANTIX)
    {
        // The status is set here directly, because UseMLCsConfigStatus looks for an MLC first and
        // would update the MLC of the same index if the port has one.
        CSK4DiagPLC* pPLC = GetPLCDeviceContext(dwPort, dwAddress);
        if (pPLC == nullptr)
            return;
        const uint32_t dwStatus = bNoAnswer ? SK4_DB_STATUS_NO_ANSWER : 0;
        // The mask has one bit per device in 32 bits; a shift by 32 or more is undefined, so
        // higher addresses get no bit.
        if (dwPort < SK4_DB_MAX_PORTS && dwAddress < 32)
        {
            if (dwStatus != 0)
                m_adwCfgMask[dwPort] |= 1u << dwAddress;
            else
                m_adwCfgMask[dwPort] &= ~(1u << dwAddress);
        }
        pPLC->m_Config.UseData(dwStatus);
    }
}

// Takes one poll result: port counters first, then device state, then the data into its block.
// Returns 1 when the answer was stored or needs no storing, 0 when nothing was filed. The caller's
// packet may come back with its port number lowered by one.
uint32_t CSarnik4DiagnosticsDBS::UpdateDatabase(Diagnostic_Packet_Rx& rAnswer, const DIAG_STATUS_CNTRS& rCounters)
{
    if (m_bCreated == 0)
        return 0;
    if (rAnswer.m_wPort < SK4_DB_MAX_PORTS)
    {
        // The counters are running totals kept by the caller, so they replace the stored ones and
        // are not added. They go to the port as received, before any redirection.
        CSK4DiagSCB& rStatus = m_aPort[rAnswer.m_wPort].Status;
        rStatus.dwGood = rCounters.dwGood;
        rStatus.dwTimeouts = rCounters.dwTimeouts;
        rStatus.dwSoftErrors = rCounters.dwSoftErrors;
        rStatus.dwHardErrors = rCounters.dwHardErrors;
        rStatus.dwLastGoodTick = rCounters.dwLastGoodTick;
        rStatus.dwLastTimeoutTick = rCounters.dwLastTimeoutTick;
        rStatus.dwLastSoftTick = rCounters.dwLastSoftTick;
        rStatus.dwLastHardTick = rCounters.dwLastHardTick;
    }
    // Must come before the port is changed below, or the configuration state of a secondary path
    // would land on the primary one.
    RecordStatus(rAnswer);
    // A missing answer has been recorded by now and carries no data to store.
    if (rAnswer.m_wStatus == SK4_RX_NO_ANSWER)
        return 0;
    // Data of a secondary path is filed under the port before it (a port 0 so marked files none).
    if (IsSecondaryPath(rAnswer.m_wPort) != 0)
        rAnswer.m_wPort = static_cast<uint16_t>(rAnswer.m_wPort - 1);

    // From here on the port is the one the data is filed under. Port 0 marked as secondary has
    // wrapped to 0xFFFF, which the lookups below refuse.
    const uint32_t dwPort = rAnswer.m_wPort;
    const uint32_t dwAddress = rAnswer.m_awWords[SK4_RX_ADDRESS];
    const uint32_t dwQuery = rAnswer.m_awWords[SK4_RX_QUERY];
    switch (rAnswer.m_awWords[SK4_RX_TYPE])
    {
    case SK4_TYPE_MLC:
    {
        CSK4DiagMLC* pMLC = GetMLCDeviceContext(dwPort, dwAddress);
        if (pMLC == nullptr)
            return 0;
        // This query is accepted, but there is no block to keep its data in.
        if (dwQuery == SK4_QUERY_VARIOUS)
            return 1;
        if (dwQuery != SK4_QUERY_STATIC && dwQuery != SK4_QUERY_DYNAMIC)
        {
            mon_printf("Sarnik4 Diagnostics Update Problem: MLC Command 0 (%02x)\n\r", static_cast<unsigned>(dwQuery));
            return 0;
        }
        uint8_t* pBlock = dwQuery == SK4_QUERY_STATIC ? pMLC->m_pStatic : pMLC->m_pDynamic;
        if (pBlock == nullptr)
            return 0;
        StoreAnswer(pBlock, SK4_DB_MLC_BLOCK, rAnswer);
        // The node check runs on the MLC of the primary port, as the port has been redirected;
        // this is why HandlesMLCsNodeCheck does not wait for secondary paths.
        if (dwQuery == SK4_QUERY_DYNAMIC)
            pMLC->m_NodeCheck.UseMLCsData(rAnswer);
        return 1;
    }
    case SK4_TYPE_MODULE:
    {
        // For modules the address is a number that runs over the whole port, not a number within
        // one MLC; the lookup turns it into an MLC, an output and a position.
        CSK4DiagMLCsMOD module;
        if (GetMLCsMODDeviceContext(dwPort, dwAddress, module) == 0)
            return 0;
        // A query without a block of its own yields null, which is reported below and not stored.
        uint8_t* pBlock = dwQuery == SK4_QUERY_STATIC    ? module.pStatic
                          : dwQuery == SK4_QUERY_DYNAMIC ? module.pDynamic
                          : dwQuery == SK4_QUERY_CREATED ? module.pCreated
                                                         : nullptr;
        if (pBlock == nullptr)
        {
            mon_printf("Sarnik4 Diagnostics Update Problem: MLC's MOD Command 0 (%02x)\n\r",
                       static_cast<unsigned>(dwQuery));
            return 0;
        }
        StoreAnswer(pBlock, SK4_DB_MODULE_BLOCK, rAnswer);
        return 1;
    }
    case SK4_TYPE_ISAC:
    {
        CSK4DiagISAC* pIsac = GetISACDeviceContext(dwPort, dwAddress);
        if (pIsac == nullptr)
            return 0;
        if (dwQuery == SK4_QUERY_VARIOUS)
            return 1;
        uint8_t* pBlock = dwQuery == SK4_QUERY_STATIC    ? pIsac->m_pStatic
                          : dwQuery == SK4_QUERY_DYNAMIC ? pIsac->m_pDynamic
                          : dwQuery == SK4_QUERY_CREATED ? pIsac->m_pCreated
                                                         : nullptr;
        if (pBlock == nullptr)
        {
            mon_printf("Sarnik4 Diagnostics Update Problem:\tISAC Command 0 (%02x)\n\r", static_cast<unsigned>(dwQuery));
            return 0;
        }
        StoreAnswer(pBlock, SK4_DB_ISAC_BLOCK, rAnswer);
        return 1;
    }
    // Known types that have no data block: they are dropped without a message. A Vantix driver's
    // status has already been taken by RecordStatus.
    case SK4_TYPE_LOGIC_CARD:
    case SK4_TYPE_VANTIX:
    case SK4_TYPE_REPEATER:
        return 0;
    default:
        mon_printf("Sarnik4 Diagnostics Update Problem: Packet ID (%04x)\n\r",
                   static_cast<unsigned>(rAnswer.m_awWords[SK4_RX_TYPE]));
        return 0;
    }
}

// Sets the status for the MLC at this index or, if there is none, for the driver at it. Returns
// the configuration record that changed, or null if neither exists.
CSK4Config* CSarnik4DiagnosticsDBS::UseMLCsConfigStatus(uint32_t dwPort, uint32_t dwIndex, uint32_t dwStatus)
{
    // Indexes from 32 up do not fit the 32-bit mask; their status is still kept in the device
    // itself.
    if (dwPort < SK4_DB_MAX_PORTS && dwIndex < 32)
    {
        if (dwStatus != 0)
            m_adwCfgMask[dwPort] |= 1u << dwIndex;
        else
            m_adwCfgMask[dwPort] &= ~(1u << dwIndex);
    }
    if (CSK4DiagMLC* pMLC = GetMLCDeviceContext(dwPort, dwIndex))
    {
        pMLC->m_Config.UseData(dwStatus);
        return &pMLC->m_Config;
    }
    if (CSK4DiagPLC* pPLC = GetPLCDeviceContext(dwPort, dwIndex))
    {
        pPLC->m_Config.UseData(dwStatus);
        return &pPLC->m_Config;
    }
    return nullptr;
}

uint32_t CSarnik4DiagnosticsDBS::UsePollCount(bool bAdvance)
{
    if (bAdvance)
        m_dwPollCount++;
    return m_dwPollCount;
}

// Secondary paths are checked as well, because each path keeps a configuration state of its own.
uint32_t CSarnik4DiagnosticsDBS::ChecksMLCsNeedsConfig()
{
    for (uint32_t p = 0; p < Ports(); p++)
        for (uint32_t m = 0; m < m_aPort[p].dwMLCs; m++)
        {
            const CSK4DiagMLC* pMLC = m_aPort[p].apMLC[m];
            if (pMLC != nullptr && pMLC->m_Config.m_bNeedsConfig != 0)
                return 1;
        }
    return 0;
}

// Returns 1 once each MLC on the primary paths has been seen and then starts the next round;
// otherwise it returns 0 and changes nothing. Since a 1 also resets the marks, one completed round
// is reported once. With no MLCs it returns 1 at once.
uint32_t CSarnik4DiagnosticsDBS::HandlesMLCsNodeCheck()
{
    for (uint32_t p = 0; p < Ports(); p++)
    {
        if (m_aPort[p].bSecondaryPath != 0)
            continue;
        for (uint32_t m = 0; m < m_aPort[p].dwMLCs; m++)
        {
            const CSK4DiagMLC* pMLC = m_aPort[p].apMLC[m];
            if (pMLC != nullptr && pMLC->m_NodeCheck.m_bSeen == 0)
                return 0;
        }
    }
    // The marks are cleared on secondary paths too, because a missing answer can have set them
    // there.
    for (uint32_t p = 0; p < Ports(); p++)
        for (CSK4DiagMLC* pMLC : m_aPort[p].apMLC)
            if (pMLC != nullptr)
                pMLC->m_NodeCheck.m_bSeen = 0;
    return 1;
}

// Zeroes the blocks of the MLCs themselves, counters included. Module and ISAC data, IDs and
// configuration state stay as they are.
void CSarnik4DiagnosticsDBS::ClearMLCData()
{
    for (uint32_t p = 0; p < Ports(); p++)
    {
        const SK4_PORT_BLOCK& rPort = m_aPort[p];
        // These ports hold no MLC blocks, so there is nothing to clear.
        if (rPort.bOutputEnabled == 0 || rPort.bSecondaryPath != 0)
            continue;
        for (uint32_t m = 0; m < rPort.dwMLCs; m++)
        {
            CSK4DiagMLC* pMLC = rPort.apMLC[m];
            if (pMLC == nullptr)
                continue;
            if (pMLC->m_pStatic != nullptr)
                memset(pMLC->m_pStatic, 0, SK4_DB_MLC_BLOCK);
            if (pMLC->m_pDynamic != nullptr)
                memset(pMLC->m_pDynamic, 0, SK4_DB_MLC_BLOCK);
            if (pMLC->m_pCounters != nullptr)
                memset(pMLC->m_pCounters, 0, SK4_DB_COUNTER_BLOCK);
        }
    }
}

// Sets MLC and module data to 0xFF bytes, so old readings are not taken for current ones. The
// request counters, the module timestamps and the ISAC blocks are kept.
void CSarnik4DiagnosticsDBS::LoadDefaults()
{
    for (uint32_t p = 0; p < Ports(); p++)
        for (CSK4DiagMLC* pMLC : m_aPort[p].apMLC)
        {
            if (pMLC == nullptr)
                continue;
            // Just the status goes back to unknown; the needs-configuration flag and the update
            // count keep their values.
            pMLC->m_Config.m_dwStatus = SK4_DB_STATUS_UNKNOWN;
            if (pMLC->m_pStatic != nullptr)
                memset(pMLC->m_pStatic, 0xFF, SK4_DB_MLC_BLOCK);
            if (pMLC->m_pDynamic != nullptr)
                memset(pMLC->m_pDynamic, 0xFF, SK4_DB_MLC_BLOCK);
            for (uint32_t o = 0; o < SK4_DB_MLC_OUTPUTS; o++)
            {
                SK4_MODULE_BLOCKS& rOut = pMLC->m_aOutput[o];
                // The same size in bytes as was allocated for the output, so one memset covers all
                // its modules.
                const size_t n = pMLC->m_adwModules[o] * SK4_DB_MODULE_BLOCK;
                if (rOut.pStatic != nullptr)
                    memset(rOut.pStatic, 0xFF, n);
                if (rOut.pDynamic != nullptr)
                    memset(rOut.pDynamic, 0xFF, n);
                if (rOut.pCreated != nullptr)
                    memset(rOut.pCreated, 0xFF, n);
            }
        }
}

// --- Counts and contexts -------------------------------------------------------------------------

uint32_t CSarnik4DiagnosticsDBS::GetNumberMLCs(uint32_t dwPort) const
{
    return dwPort < Ports() ? m_aPort[dwPort].dwMLCs : 0;
}

uint32_t CSarnik4DiagnosticsDBS::GetNumberLogicCards(uint32_t dwPort) const
{
    return dwPort < Ports() ? m_aPort[dwPort].dwLogicCards : 0;
}

uint32_t CSarnik4DiagnosticsDBS::GetNumberVantixDrivers(uint32_t dwPort) const
{
    return dwPort < Ports() ? m_aPort[dwPort].dwVantixDrivers : 0;
}

uint32_t CSarnik4DiagnosticsDBS::GetNumberPanelControllers(uint32_t dwPort) const
{
    return dwPort < Ports() ? m_aPort[dwPort].dwPanelControllers : 0;
}

uint32_t CSarnik4DiagnosticsDBS::GetNumberRepeaterCards(uint32_t dwPort) const
{
    return dwPort < Ports() ? m_aPort[dwPort].dwRepeaterCards : 0;
}

uint32_t CSarnik4DiagnosticsDBS::GetNumberMODs(uint32_t dwPort) const
{
    return dwPort < Ports() ? m_aPort[dwPort].dwModules : 0;
}

uint16_t CSarnik4DiagnosticsDBS::GetIsacCount(uint8_t byPort) const
{
    // Unlike the other counts, this one is 0 for a secondary path, although the port block holds
    // its ISAC number.
    if (byPort >= Ports() || m_aPort[byPort].bOutputEnabled == 0 || m_aPort[byPort].bSecondaryPath != 0)
        return 0;
    return static_cast<uint16_t>(m_aPort[byPort].dwIsacs);
}

uint32_t CSarnik4DiagnosticsDBS::GetNumberMLCsMODs(uint32_t dwPort, uint32_t dwMLC) const
{
    // Checking against the port's MLC count first also turns away a port out of range, for which
    // that count is 0.
    const CSK4DiagMLC* pMLC = dwMLC < GetNumberMLCs(dwPort) ? GetMLCDeviceContext(dwPort, dwMLC) : nullptr;
    if (pMLC == nullptr)
        return 0;
    uint32_t dwSum = 0;
    for (uint32_t n : pMLC->m_adwModules)
        dwSum += n;
    return dwSum;
}

uint8_t CSarnik4DiagnosticsDBS::IsSecondaryPath(uint32_t dwPort) const
{
    return dwPort < Ports() ? m_aPort[dwPort].bSecondaryPath : 0;
}

uint8_t CSarnik4DiagnosticsDBS::IsOutputEnabled(uint32_t dwPort) const
{
    return dwPort < Ports() ? m_aPort[dwPort].bOutputEnabled : 0;
}

CSK4DiagMLC* CSarnik4DiagnosticsDBS::GetMLCDeviceContext(uint32_t dwPort, uint32_t dwMLC) const
{
    // The index is checked against the array size and not the MLC count; slots above the count
    // hold null, so the caller gets null either way.
    return dwPort < Ports() && dwMLC < SK4_DB_MAX_DEVICES ? m_aPort[dwPort].apMLC[dwMLC] : nullptr;
}

CSK4DiagPLC* CSarnik4DiagnosticsDBS::GetPLCDeviceContext(uint32_t dwPort, uint32_t dwIndex) const
{
    return dwPort < Ports() && dwIndex < SK4_DB_MAX_DEVICES ? m_aPort[dwPort].apPLC[dwIndex] : nullptr;
}

CSK4DiagISAC* CSarnik4DiagnosticsDBS::GetISACDeviceContext(uint32_t dwPort, uint32_t dwIsac) const
{
    return dwPort < Ports() && dwIsac < SK4_DB_MAX_ISACS ? m_aPort[dwPort].apIsac[dwIsac] : nullptr;
}

// Finds a module by its number on the port, counting through the MLCs in order and through the
// outputs of each. rOut is written just when 1 is returned.
uint32_t CSarnik4DiagnosticsDBS::GetMLCsMODDeviceContext(uint32_t dwPort, uint32_t dwModule,
                                                         CSK4DiagMLCsMOD& rOut) const
{
    if (dwPort >= Ports())
        return 0;
    uint32_t dwFirst = 0;
    for (const CSK4DiagMLC* pMLC : m_aPort[dwPort].apMLC)
    {
        if (pMLC == nullptr)
            continue;
        for (uint32_t o = 0; o < SK4_DB_MLC_OUTPUTS; o++)
        {
            const uint32_t n = pMLC->m_adwModules[o];
            // dwFirst is the number of the output's first module. With outputs of 3 and 5 modules,
            // module 4 fails 4 < 3, then passes 4 < 3 + 5 and is position 1 of the second output.
            if (dwModule < dwFirst + n)
            {
                const SK4_MODULE_BLOCKS& rBlocks = pMLC->m_aOutput[o];
                // A secondary path keeps no module blocks: nothing to hand out.
                if (rBlocks.pStatic == nullptr)
                    return 0;
                const uint32_t k = dwModule - dwFirst;
                rOut.pStatic = rBlocks.pStatic + k * SK4_DB_MODULE_BLOCK;
                rOut.pDynamic = rBlocks.pDynamic + k * SK4_DB_MODULE_BLOCK;
                rOut.pCreated = rBlocks.pCreated + k * SK4_DB_MODULE_BLOCK;
                rOut.pdwTimestamp = rBlocks.pdwTimestamps + k;
                return 1;
            }
            dwFirst += n;
        }
    }
    return 0;
}

uint8_t CSarnik4DiagnosticsDBS::GetMLCsNeedsConfig(uint32_t dwPort, uint32_t dwMLC) const
{
    const CSK4DiagMLC* pMLC = dwMLC < GetNumberMLCs(dwPort) ? GetMLCDeviceContext(dwPort, dwMLC) : nullptr;
    return pMLC != nullptr ? pMLC->m_Config.m_bNeedsConfig : 0;
}

uint32_t CSarnik4DiagnosticsDBS::GetMLCsConfigStatus(uint32_t dwPort, uint32_t dwMLC) const
{
    const CSK4DiagMLC* pMLC = GetMLCDeviceContext(dwPort, dwMLC);
    // A device that does not exist reads as unknown, the same as one that has not reported yet.
    return pMLC != nullptr ? pMLC->m_Config.m_dwStatus : SK4_DB_STATUS_UNKNOWN;
}

uint32_t CSarnik4DiagnosticsDBS::GetPLCsConfigStatus(uint32_t dwPort, uint32_t dwIndex) const
{
    const CSK4DiagPLC* pPLC = GetPLCDeviceContext(dwPort, dwIndex);
    return pPLC != nullptr ? pPLC->m_Config.m_dwStatus : SK4_DB_STATUS_UNKNOWN;
}

uint32_t CSarnik4DiagnosticsDBS::GetPortStatus(uint32_t dwPort, CSK4DiagSCB& rOut, bool bClear)
{
    if (dwPort >= Ports())
        return 0;
    // The copy is taken before the optional clear, so the caller gets the values that are being
    // wiped.
    rOut = m_aPort[dwPort].Status;
    if (bClear)
        memset(&m_aPort[dwPort].Status, 0, sizeof m_aPort[dwPort].Status);
    return 1;
}

// --- Values ---------------------------------------------------------------------------------------

uint8_t* CSarnik4DiagnosticsDBS::Block(uint16_t wPort, uint16_t wDevice, uint8_t byDeviceType, uint8_t byBlock,
                                       uint32_t* pdwSize)
{
    // Refuses the port before the ISAC case below uses it as an index directly.
    if (wPort >= Ports())
        return nullptr;
    switch (byDeviceType)
    {
    // For MLCs block 0 is static, 1 dynamic and 2 the counters; for modules and ISACs block 2 is
    // the created data. Any other number gives null, and so does an MLC of a secondary path.
    case SK4_VALUE_MLC:
    {
        const CSK4DiagMLC* pMLC = wDevice < GetNumberMLCs(wPort) ? GetMLCDeviceContext(wPort, wDevice) : nullptr;
        if (pMLC == nullptr)
            return nullptr;
        *pdwSize = byBlock == 2 ? SK4_DB_COUNTER_BLOCK : SK4_DB_MLC_BLOCK;
        return byBlock == 0 ? pMLC->m_pStatic : byBlock == 1 ? pMLC->m_pDynamic : byBlock == 2 ? pMLC->m_pCounters : nullptr;
    }
    case SK4_VALUE_MODULE:
    {
        CSK4DiagMLCsMOD module;
        // The number must pass both the port's module count and the layout built from the MLC
        // outputs, as the table gives these two separately.
        if (wDevice >= GetNumberMODs(wPort) || GetMLCsMODDeviceContext(wPort, wDevice, module) == 0)
            return nullptr;
        *pdwSize = SK4_DB_MODULE_BLOCK;
        return byBlock == 0 ? module.pStatic : byBlock == 1 ? module.pDynamic : byBlock == 2 ? module.pCreated : nullptr;
    }
    case SK4_VALUE_ISAC:
    {
        const CSK4DiagISAC* pIsac = wDevice < m_aPort[wPort].dwIsacs ? GetISACDeviceContext(wPort, wDevice) : nullptr;
        if (pIsac == nullptr)
            return nullptr;
        *pdwSize = SK4_DB_ISAC_BLOCK;
        return byBlock == 0 ? pIsac->m_pStatic : byBlock == 1 ? pIsac->m_pDynamic : byBlock == 2 ? pIsac->m_pCreated : nullptr;
    }
    default:
        return nullptr;
    }
}

// Copies one value out of a block as bytes, high byte first. The caller's buffer must fit the
// type: 8 bytes for the 48-bit type, 4 for a long, 2 for a word and 1 for a byte.
uint32_t CSarnik4DiagnosticsDBS::GetDataBaseValue(uint16_t wPort, uint16_t wDevice, uint8_t byDeviceType,
                                                  uint8_t byBlock, uint16_t wWordOffset, uint8_t byValueType,
                                                  uint8_t* pbyStatus, uint8_t* pbyValue)
{
    if (wPort >= Ports() || pbyValue == nullptr)
        return 0;
    if (byDeviceType < SK4_VALUE_MLC || byDeviceType > SK4_VALUE_ISAC)
    {
        if (pbyStatus != nullptr)
            *pbyStatus = 0;
        return 0;
    }
    uint32_t dwSize = 0;
    const uint8_t* pBlock = Block(wPort, wDevice, byDeviceType, byBlock, &dwSize);
    if (pBlock == nullptr)
        return 0;
    // The offset is remote input: the whole value must lie inside the block.
    const uint32_t dwWord = wWordOffset & 0xFFu;
    // Offsets count words, so the test below doubles them: a long at word 10 needs 2 * (10 + 2) =
    // 24 bytes in the block. The offset was cut to 8 bits before, so 0x105 means word 5.
    const uint32_t dwWords = byValueType == SK4_VT_48BIT ? 3u : byValueType == SK4_VT_LONG ? 2u : 1u;
    if (2u * (dwWord + dwWords) > dwSize)
        return 0;
    const uint16_t* pw = reinterpret_cast<const uint16_t*>(pBlock) + dwWord;
    switch (byValueType)
    {
    case SK4_VT_48BIT:
        // The 48-bit value is widened to 8 bytes with two leading zero bytes, so it can be read as
        // one 64-bit big-endian number.
        pbyValue[0] = 0;
        pbyValue[1] = 0;
        for (uint32_t i = 0; i < 3; i++)
        {
            pbyValue[2 + 2 * i] = static_cast<uint8_t>(pw[i] >> 8);
            pbyValue[3 + 2 * i] = static_cast<uint8_t>(pw[i]);
        }
        break;
    case SK4_VT_BYTE:
        // A byte value is the high half of its word; the low half is not returned.
        pbyValue[0] = static_cast<uint8_t>(pw[0] >> 8);
        break;
    case SK4_VT_WORD:
    case SK4_VT_SIGNED_WORD:
        pbyValue[0] = static_cast<uint8_t>(pw[0] >> 8);
        pbyValue[1] = static_cast<uint8_t>(pw[0]);
        break;
    case SK4_VT_LONG:
        for (uint32_t i = 0; i < 2; i++)
        {
            pbyValue[2 * i] = static_cast<uint8_t>(pw[i] >> 8);
            pbyValue[2 * i + 1] = static_cast<uint8_t>(pw[i]);
        }
        break;
    default:
        break;
    }
    if (pbyStatus != nullptr)
        *pbyStatus = 0;
    return 1;
}

// Returns a pointer into the live block, not a copy, so later answers show through it and it ends
// with FreeDatabase.
uint8_t* CSarnik4DiagnosticsDBS::GetDataBaseMemory(uint16_t wPort, uint16_t wDevice, uint8_t byDeviceType,
                                                   uint8_t byBlock, uint8_t byWordOffset, uint16_t* pw1,
                                                   uint16_t* pw2, uint16_t* pw3, uint16_t* pw4)
{
    // The four outputs are set to 0 on each call, found or not, and each may be null.
    for (uint16_t* pw : {pw1, pw2, pw3, pw4})
        if (pw != nullptr)
            *pw = 0;
    uint32_t dwSize = 0;
    uint8_t* pBlock = Block(wPort, wDevice, byDeviceType, byBlock, &dwSize);
    // Just the one addressed word is checked to lie in the block; a caller that reads further must
    // keep within the block size itself.
    if (pBlock == nullptr || 2u * (byWordOffset + 1u) > dwSize)
        return nullptr;
    return pBlock + 2u * byWordOffset;
}

uint32_t CSarnik4DiagnosticsDBS::GetMLCData(uint32_t dwPort, uint32_t dwMLC, uint16_t wWordOffset, uint8_t byBlock)
{
    // Data of a secondary path lives under the port before it, so the read is moved there just as
    // UpdateDatabase moves the write.
    if (dwPort > 0 && IsSecondaryPath(dwPort) != 0)
        dwPort--;
    // The MLC number is narrowed to 16 bits below; without this limit 0x10001 would read MLC 1.
    if (dwPort >= Ports() || dwMLC > 0xFFFFu)
        return 0;
    uint8_t abyValue[2];
    uint8_t byStatus = 1;
    // GetDataBaseValue cuts the offset to 8 bits, so a larger one is refused here and does not
    // return some other word.
    if (GetDataBaseValue(static_cast<uint16_t>(dwPort), static_cast<uint16_t>(dwMLC), SK4_VALUE_MLC, byBlock,
                         wWordOffset, SK4_VT_WORD, &byStatus, abyValue) == 0 ||
        wWordOffset > 0xFF)
        return 0;
    return (static_cast<uint32_t>(abyValue[0]) << 8) | abyValue[1];
}

// Reads one word like GetMLCData but for any device type, and it takes the port as given, with no
// move from a secondary path. A 0 can be a stored 0 or a failed read.
uint32_t CSarnik4DiagnosticsDBS::GetCachedIndex(uint16_t wPort, uint16_t wDevice, uint8_t byDeviceType,
                                                uint8_t byBlock, uint8_t byWordOffset)
{
    uint8_t abyValue[2];
    uint8_t byStatus = 1;
    if (GetDataBaseValue(wPort, wDevice, byDeviceType, byBlock, byWordOffset, SK4_VT_WORD, &byStatus, abyValue) == 0)
        return 0;
    return (static_cast<uint32_t>(abyValue[0]) << 8) | abyValue[1];
}

uint32_t CSarnik4DiagnosticsDBS::GetModTempData(uint32_t dwPort, uint32_t dwModule, CSK4DiagMODTempData& rOut)
{
    // The results are cleared first, so a caller that ignores the return value sees zeros for a
    // module that is not found.
    rOut.wTemperature = 0;
    rOut.dwPreviousTimestamp = 0;
    rOut.dwCreatedWord12 = 0;
    CSK4DiagMLCsMOD module;
    const uint32_t dwFound = GetMLCsMODDeviceContext(dwPort, dwModule, module);
    if (dwFound == 0)
        return 0;
    // The temperature is word 4 of the dynamic block, and words 12 and 13 of the created block are
    // joined as one 32-bit value.
    rOut.wTemperature = Words(module.pDynamic)[4];
    rOut.dwPreviousTimestamp = *module.pdwTimestamp;
    rOut.dwCreatedWord12 = ReadLong(module.pCreated, 12);
    return dwFound;
}

// Stores the time that GetModTempData later returns as dwPreviousTimestamp; the module must be on
// a port that holds module blocks.
uint32_t CSarnik4DiagnosticsDBS::UpdateModPreviousProcessedTimestamp(uint32_t dwPort, uint32_t dwModule,
                                                                     uint32_t dwTime)
{
    CSK4DiagMLCsMOD module;
    if (GetMLCsMODDeviceContext(dwPort, dwModule, module) == 0)
        return 0;
    *module.pdwTimestamp = dwTime;
    return 1;
}

// Overwrites a counter with bytes from the caller. The port is not moved for a secondary path,
// which has no counter block, so such a call returns 0.
uint32_t CSarnik4DiagnosticsDBS::UpdateMasterCreatedMLC(uint32_t dwPort, uint32_t dwMLC, uint16_t wWordOffset,
                                                        const uint8_t* pbyData, uint8_t bySize)
{
    // The limit leaves room for a second word: a 4-byte value at word 20 ends in word 21.
    if (dwPort >= Ports() || wWordOffset > kCounterWordLimit || pbyData == nullptr)
        return 0;
    CSK4DiagMLC* pMLC = GetMLCDeviceContext(dwPort, dwMLC);
    if (pMLC == nullptr || pMLC->m_pCounters == nullptr)
        return 0;
    // The bytes are taken as they come (big-endian words, as the link carries them).
    const uint32_t dwWords = bySize == 4 ? 2 : 1;
    // A size of 4 writes two words and any other size writes one, so pbyData must hold 4 or 2
    // bytes. The bytes 0x12 and 0x34 become the word 0x1234.
    for (uint32_t i = 0; i < dwWords; i++)
        Words(pMLC->m_pCounters)[wWordOffset + i] =
            static_cast<uint16_t>((static_cast<uint16_t>(pbyData[2 * i]) << 8) | pbyData[2 * i + 1]);
    return 1;
}

// Adds one to a 32-bit counter of an MLC. A secondary path counts on the port before it, where the
// counter block is, so both paths share the same counters.
uint32_t CSarnik4DiagnosticsDBS::IncrementMasterCreatedMLCCounter(uint32_t dwPort, uint32_t dwMLC,
                                                                  uint16_t wWordOffset, uint8_t)
{
    if (dwPort > 0 && IsSecondaryPath(dwPort) != 0)
        dwPort--;
    else if (IsSecondaryPath(dwPort) != 0)
        return 0; // a port 0 marked as a secondary path has no port before it
    if (dwPort >= Ports() || wWordOffset > kCounterWordLimit)
        return 0;
    CSK4DiagMLC* pMLC = GetMLCDeviceContext(dwPort, dwMLC);
    // A missing MLC or counter block is passed over and still returns 1; 0 is kept for a port or
    // offset that is refused.
    if (pMLC == nullptr || pMLC->m_pCounters == nullptr)
        return 1;
    // Going through the joined 32-bit value carries from the low word into the high one: 0x0000
    // 0xFFFF becomes 0x0001 0x0000. At 0xFFFFFFFF the counter starts again from 0.
    WriteLong(pMLC->m_pCounters, wWordOffset, ReadLong(pMLC->m_pCounters, wWordOffset) + 1);
    return 1;
}

// Walks the ISAC counts of the MLCs until the number falls in one's range. With counts 4 and 2,
// ISAC 5 fails 5 < 4, then passes 5 < 6 and is on MLC 1.
uint16_t CSarnik4DiagnosticsDBS::WhatMLCIsIsacOn(uint8_t byPort, uint8_t byIsac) const
{
    const uint32_t dwMLCs = GetNumberMLCs(byPort);
    uint32_t dwFirst = 0;
    for (uint32_t m = 0; m < dwMLCs; m++)
    {
        if (byIsac < dwFirst + m_awMLCIsacs[byPort][m])
            return static_cast<uint16_t>(m);
        dwFirst += m_awMLCIsacs[byPort][m];
    }
    // An ISAC beyond all ranges gives the MLC count, one past the last valid index, so the caller
    // must compare before using it as an index.
    return static_cast<uint16_t>(dwMLCs);
}

// Translates an ISAC number counted from the last MLC backwards into the normal number. The order
// of the MLCs is reversed, but ISACs within one MLC keep their order.
uint16_t CSarnik4DiagnosticsDBS::ReverseIsacAddress(uint8_t byPort, uint8_t byIsac) const
{
    const uint32_t dwMLCs = GetNumberMLCs(byPort);
    uint32_t dwLeft = byIsac;
    // The test comes before the decrement takes effect in the body, so the unsigned index stops
    // after 0 and the loop does not run at all for a port without MLCs.
    for (uint32_t m = dwMLCs; m-- > 0;)
    {
        const uint32_t n = m_awMLCIsacs[byPort][m];
        if (dwLeft < n)
        {
            // With counts 4, 2 and 3, number 4 passes the last MLC (4 - 3 = 1 left) and falls in
            // the middle one; the 4 ISACs before that MLC plus 1 give 5.
            uint32_t dwBefore = 0;
            for (uint32_t k = 0; k < m; k++)
                dwBefore += m_awMLCIsacs[byPort][k];
            return static_cast<uint16_t>(dwBefore + dwLeft);
        }
        dwLeft -= n;
    }
    return byIsac; // beyond every MLC's range: left as given
}
