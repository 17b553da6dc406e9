// The module link's diagnostics application layer: polling, answers, bootload supervision.
#include "Sarnik4DiagnosticsAPP.h"

#include "ConsoleState.h"
#include "DebugLogger.h"
#include "DisplayDriver.h"
#include "Managers.h"
#include "Sarnik4DiagnosticsDBS.h"
#include "SarnikTranslation.h"
#include "mon_services.h"

#include <cstring>

namespace
{

// The port record field that holds a device type's count (stored as count - 1).
uint32_t StoredCount(const CONFIG_PORT& rPort, uint32_t dwType)
{
    // SK4_TYPE_ISAC has no case of its own: it and any number not listed here get the ISAC count
    // from the default branch.
    switch (dwType)
    {
    case SK4_TYPE_LOGIC_CARD:
        return rPort.dwLogicCards;
    case SK4_TYPE_PANEL_CONTROLLER:
        return rPort.dwPanelControllers;
    case SK4_TYPE_MLC:
        return rPort.dwMLCs;
    case SK4_TYPE_VANTIX:
        return rPort.dwKelvraDrivers;
    case SK4_TYPE_REPEATER:
        return rPort.dwRepeaterCards;
    case SK4_TYPE_MODULE:
        return rPort.dwMods;
    default:
        return rPort.dwIsacCnt;
    }
}

// Module indices count from 0, so a port with 120 modules has the MLCs asked again before modules
// 50 and 100. Module 0 needs no such sweep, because the walk has just been through the MLCs.
const uint32_t kModuleSweepEvery = 50; // the MLCs are asked again before every 50th module

} // namespace

CSarnik4DiagnosticsAPP::CSarnik4DiagnosticsAPP()
    : m_byMLCConfigStatus(SK4_CFG_PENDING), m_awFaceTemperature{}, m_abyModuleID{}, m_adwGatheredHealth{},
      m_adwHealthFlags{}, m_awFanHysteresis{}, m_dwMLCTaskStep(0), m_dwPLCTaskStep(0), m_dwBootloadStep(0),
      m_byPreviousPollingState(SK4_STATE_NORMAL), m_byPollingState(SK4_STATE_NORMAL), m_CurrentAnswer{},
      m_byDebugLevel(0), m_abyReverse{}, m_byAnswersPerSecond(0), m_dwLastCycleSeconds(0), m_LastPollRequest{},
      m_byBootloadResult(0), m_bOldFormatMLC(0), m_bReconfigCheck(1), m_dwIsacStep(0), m_wFanCeiling(255),
      m_wIsacAddress(0xFFFF), m_dwIsacTask(0), m_byFanControlMode(0), m_wGlobalPanelAdjust(0xFFFF),
      m_dwModuleFamily(SK4_MODULE_FAMILY_DEFAULT), m_pDriver(nullptr), m_pDatabase(&g_DiagDB), m_StepMutex{},
      m_bStepMutexCreated(0), m_Walk{}, m_Pass{}, m_dwBootloadFailures(0), m_dwBootloadWaitStart(0),
      m_dwBootloadStatusStart(0)
{
    // m_Pass{} has cleared the whole record, but these two flags have to start at 1.
    m_Pass.bNewNode = 1;
    m_Pass.bIsacNewNode = 1;
}

// Until this has run with a driver, TablesLoaded() is false, so ticks do nothing and console
// queries are turned down with SK4_TX_NO_LINK.
void CSarnik4DiagnosticsAPP::Attach(CDisplayDriver* pDriver)
{
    m_pDriver = pDriver;
    m_MAC.Attach(pDriver);
}

bool CSarnik4DiagnosticsAPP::TablesLoaded() const
{
    return m_pDriver != nullptr && m_pDriver->m_SarnikTranslation.TableInForce();
}

// The result points into the driver's live tables and is no copy. It is null without a driver or
// for a port beyond the records, so every caller has to test it.
const CONFIG_PORT* CSarnik4DiagnosticsAPP::PortRecord(uint32_t dwPort) const
{
    if (m_pDriver == nullptr || dwPort >= TT_PORT_RECORDS)
        return nullptr;
    return &m_pDriver->m_SarnikTranslation.m_Tables.m_Port[dwPort];
}

// Unlike PortRecord, this record is writable, and a write through it changes the driver's own
// table. Null means no driver, or a port or index outside the table.
MLC_CONFIG* CSarnik4DiagnosticsAPP::NodeRecord(uint32_t dwPort, uint32_t dwIndex) const
{
    if (m_pDriver == nullptr || dwPort >= TT_NODE_BLOCKS || dwIndex >= TT_MLCS)
        return nullptr;
    return &m_pDriver->m_SarnikTranslation.m_Tables.m_Node[dwPort].aMLC[dwIndex];
}

// The number of devices of a type on a port; none when the port's record is not enabled.
uint16_t CSarnik4DiagnosticsAPP::TypeCount(uint32_t dwPort, uint32_t dwType) const
{
    const CONFIG_PORT* pPort = PortRecord(dwPort);
    if (pPort == nullptr || pPort->dwOutputEnable != 1)
        return 0;
    // The field holds count - 1, so 7 means 8 devices and an enabled port with a field of 0 still
    // has one. A field of all ones wraps round to 0 devices. The limits below apply after the
    // addition: a stored 299 ISACs becomes 300 and is then cut to SK4_MAX_WALK_ISACS, 200.
    uint16_t wCount = static_cast<uint16_t>(StoredCount(*pPort, dwType) + 1);
    if (dwType == SK4_TYPE_ISAC && wCount > SK4_MAX_WALK_ISACS)
        wCount = SK4_MAX_WALK_ISACS;
    if ((dwType == SK4_TYPE_MLC || dwType == SK4_TYPE_VANTIX) && wCount > SK4_MAX_WALK_NODES)
        wCount = SK4_MAX_WALK_NODES;
    return wCount;
}

uint32_t CSarnik4DiagnosticsAPP::ReadCommand(uint32_t dwPort) const
{
    // Only ports 0 to 3 have a reverse flag. The range test comes first, so a higher port reads
    // nothing past the array and gets the normal command.
    return dwPort < 4 && m_abyReverse[dwPort] == 1 ? SK4_CMD_READ_REVERSE : SK4_CMD_READ;
}

uint32_t CSarnik4DiagnosticsAPP::WriteCommand(uint32_t dwPort) const
{
    return dwPort < 4 && m_abyReverse[dwPort] == 1 ? SK4_CMD_WRITE_REVERSE : SK4_CMD_WRITE;
}

// Builds every request except those of the polling walk, which fills in its own. pdwData must hold
// dwCount words. The copy stops at SK4_TX_DATA_WORDS while the word count goes out as given, so
// callers have to keep dwCount within that size. The result is the MAC's own queueing result.
uint8_t CSarnik4DiagnosticsAPP::Send(uint32_t dwType, uint32_t dwPort, uint32_t dwAddress, bool bWrite,
                                    uint8_t byDebug, const uint32_t* pdwData, uint32_t dwCount)
{
    Diagnostic_Packet_Tx request{};
    request.m_dwDebugLevel = byDebug;
    request.m_dwPort = dwPort;
    request.m_dwCommand = bWrite ? WriteCommand(dwPort) : ReadCommand(dwPort);
    request.m_dwDeviceType = dwType;
    request.m_dwAddress = dwAddress;
    request.m_dwWordCount = dwCount;
    for (uint32_t i = 0; i < dwCount && i < SK4_TX_DATA_WORDS; i++)
        request.m_adwData[i] = pdwData[i];
    return m_MAC.SendDiagnosticRequest(&request);
}

uint8_t CSarnik4DiagnosticsAPP::Query(uint32_t dwType, uint16_t wPort, uint16_t wAddress, uint8_t byDebug,
                                     uint32_t dwQuery)
{
    // Until a table has loaded the MAC does not run: a query would never be answered.
    if (!TablesLoaded())
        return SK4_TX_NO_LINK;
    // Word 0 selects the query and the rest stay zero. The array has four words because
    // SK4_QUERY_VARIOUS sends four; the other queries send three.
    const uint32_t adwData[4] = {dwQuery, 0, 0, 0};
    return Send(dwType, wPort, wAddress, false, byDebug, adwData, dwQuery == SK4_QUERY_VARIOUS ? 4 : 3);
}

// ---------------------------------------------------------------------------------------------
// The tick and the polling states

void CSarnik4DiagnosticsAPP::DiagnosticTaskAPP()
{
    if (!TablesLoaded())
        return;
    // Made on first use: creating a kernel object does not give up the processor.
    if (m_bStepMutexCreated == 0 && tx_mutex_create(&m_StepMutex, "SK4 APP Step Mutex", TX_NO_INHERIT) == TX_SUCCESS)
        m_bStepMutexCreated = 1;
    // The same mutex guards the state changes in Set_Polling_State, so a switch cannot land in the
    // middle of a step. bLocked records whether the get succeeded, since a ThreadX mutex may only
    // be put back by the thread that owns it.
    const bool bLocked = m_bStepMutexCreated != 0 && tx_mutex_get(&m_StepMutex, TX_WAIT_FOREVER) == TX_SUCCESS;
    RunStep();
    if (bLocked)
        tx_mutex_put(&m_StepMutex);
}

void CSarnik4DiagnosticsAPP::RunStep()
{
    // The MAC moves in every state, and before the state's own work, so an answer it has just put
    // in the receive buffer can be taken in the same tick.
    m_MAC.DiagnosticTask();
    switch (m_byPollingState)
    {
    case SK4_STATE_MLC_CONFIG:
        // The retry limit goes with the state: 5 here, 4 for the ISAC task and 0 for normal
        // polling. The bootload and override states do not set it and so run with the limit they
        // find.
        m_MAC.m_dwHardRetryLimit = 5;
        if (MLC_Config() != 0)
            m_byPollingState = m_byPreviousPollingState;
        break;
    case SK4_STATE_BOOTLOAD:
        // Done (0x88) and given up (0x98) are both nonzero, so either one ends the state, and
        // Bootload_Complete is called in both cases.
        if (Bootload_Test() != 0)
        {
            mon_printf("Bootload Complete %d\n\r", m_byPreviousPollingState);
            if (m_pDriver != nullptr)
                m_pDriver->m_Sarnik4Bootload.Bootload_Complete();
            m_byPollingState = m_byPreviousPollingState;
        }
        break;
    case SK4_STATE_NORMAL:
        m_MAC.m_dwHardRetryLimit = 0;
        Poll_Task();
        [[fallthrough]];
    // Override is normal polling without Poll_Task: no new poll requests are made, but answers are
    // still taken, one a tick. Set_Polling_State relies on this to run the receive buffer empty
    // before it switches.
    case SK4_STATE_OVERRIDE:
        if (!m_MAC.ReceiveBufferEmpty())
        {
            m_CurrentAnswer = m_MAC.ReadDiagnosticBuffer();
            ProcessReceiveData();
        }
        break;
    case SK4_STATE_ISAC:
        m_MAC.m_dwHardRetryLimit = 4;
        if (ISAC_Task() != 0)
            m_byPollingState = m_byPreviousPollingState;
        break;
    // Set_Polling_State does not check the number it is given. With an unknown state only the MAC
    // keeps stepping, and no answers are read.
    default:
        break;
    }
}

uint8_t CSarnik4DiagnosticsAPP::Set_Polling_State(uint8_t byState)
{
    // Created here as well, because a switch may be asked for before the first diagnostics tick
    // has made the mutex.
    if (m_bStepMutexCreated == 0 && tx_mutex_create(&m_StepMutex, "SK4 APP Step Mutex", TX_NO_INHERIT) == TX_SUCCESS)
        m_bStepMutexCreated = 1;
    bool bLocked = m_bStepMutexCreated != 0 && tx_mutex_get(&m_StepMutex, TX_WAIT_FOREVER) == TX_SUCCESS;
    // The configuration and bootload passes wait for answers to their own requests, which emptying
    // the queues would throw away. They have to end by themselves first.
    if (m_byPollingState == SK4_STATE_MLC_CONFIG || m_byPollingState == SK4_STATE_BOOTLOAD)
    {
        if (bLocked)
            tx_mutex_put(&m_StepMutex);
        return 1;
    }
    EmptyQueues();
    // Saved before the state is overwritten, because the task states go back to this value when
    // they finish. A switch asked for during override therefore returns to override.
    m_byPreviousPollingState = m_byPollingState;
    m_byPollingState = SK4_STATE_OVERRIDE;
    if (bLocked)
        tx_mutex_put(&m_StepMutex);
    // The lock has to be free before sleeping, or the diagnostics thread could not take a step in
    // the meantime. As this function sleeps, it can only be called from a thread.
    tx_thread_sleep(5);

    // Let the exchange under way end. The MAC only moves while a table is loaded, so without
    // one (or with a node that keeps the MAC busy) the wait is bounded.
    for (int nRound = 0; nRound < SK4_SWITCH_ROUNDS && TablesLoaded(); nRound++)
    {
        // All three must hold: no unread answer, no request still queued and no exchange on the
        // link. Otherwise the new state could take an answer meant for the old one.
        if (m_MAC.ReceiveBufferEmpty() && m_MAC.m_TxQueue.m_nElemCount <= 0 && m_MAC.m_dwState == SK4_MAC_IDLE)
            break;
        // Set again in each round, so that polling stays off while the queues run out. With 200
        // rounds of 5 ticks, the sleeps add up to 1000 ticks at most.
        m_byPollingState = SK4_STATE_OVERRIDE;
        tx_thread_sleep(5);
        // The waiting thread takes steps itself, so the exchange moves on even if the diagnostics
        // thread is not running.
        DiagnosticTaskAPP();
    }

    bLocked = m_bStepMutexCreated != 0 && tx_mutex_get(&m_StepMutex, TX_WAIT_FOREVER) == TX_SUCCESS;
    // Reached also when the rounds ran out or no table is loaded, so the new state takes over even
    // if the MAC is still busy.
    m_byPollingState = byState;
    if (bLocked)
        tx_mutex_put(&m_StepMutex);
    return 0;
}

void CSarnik4DiagnosticsAPP::EmptyQueues()
{
    m_MAC.DrainQueues();
    m_MAC.Reset_EPLD_Diag_Fifo();
}

// ---------------------------------------------------------------------------------------------
// The polling walk

uint32_t CSarnik4DiagnosticsAPP::Poll_Task()
{
    // One round takes dwCycleStep through ports 0, 1 and 2 with at most one request a call. Only
    // the call that closes the round returns 1.
    const uint32_t dwNow = tx_time_get();
    // Zero means that no round has started yet, so the first round is timed from the first poll
    // and not from power-up.
    if (m_Walk.dwCycleStart == 0)
        m_Walk.dwCycleStart = dwNow;
    if (m_Walk.bReconfigNeeded != 0)
    {
        g_Log.AddEntry(11, "MLC Configuration State Initiated");
        // Inside a step: switch directly (the step lock is ours, the queues are emptied here).
        EmptyQueues();
        m_byPreviousPollingState = m_byPollingState;
        m_byPollingState = SK4_STATE_MLC_CONFIG;
        // The flag is raised only at the end of a round, when the port step and all device indices
        // are back at 0. Polling therefore resumes with a fresh round after the configuration
        // pass. The time of that pass counts towards the next round's seconds, as dwCycleStart is
        // already set.
        m_Walk.bReconfigNeeded = 0;
        return 0;
    }
    if (Poll_Devices(static_cast<uint16_t>(m_Walk.dwCycleStep)) == 0)
        return 0;
    if (m_pDatabase != nullptr)
        m_pDatabase->UsePollCount(true);
    // A port whose record is not enabled finishes in a single call, so an unused port costs the
    // round one tick.
    if (m_Walk.dwCycleStep < 2)
    {
        m_Walk.dwCycleStep++;
        return 0;
    }
    if (m_bReconfigCheck != 0 && m_pDatabase != nullptr)
        m_Walk.bReconfigNeeded = m_pDatabase->ChecksMLCsNeedsConfig() != 0 ? 1 : 0;
    m_Walk.dwCycleStep = 0;
    // Ticks become whole seconds at 100 a second, so 1250 ticks give 12. The unsigned subtraction
    // stays right when the tick counter wraps.
    m_dwLastCycleSeconds = (dwNow - m_Walk.dwCycleStart) / 100;
    m_Walk.dwCycleStart = dwNow;
    if (m_pDatabase != nullptr)
    {
        // A round in which every MLC reported closes the MLCs' node check (the temperature
        // summary it would feed is not kept).
        m_pDatabase->HandlesMLCsNodeCheck();
        m_pDatabase->m_dwPollCycleCount++;
    }
    return 1;
}

uint32_t CSarnik4DiagnosticsAPP::Poll_Devices(uint16_t wPort)
{
    const CONFIG_PORT* pPort = PortRecord(wPort);
    uint16_t* awNext = m_Walk.awNext;
    if (pPort == nullptr || pPort->dwOutputEnable != 1)
    {
        // The indices are shared by all ports, so they have to be 0 before the walk goes on to the
        // next one.
        memset(m_Walk.awNext, 0, sizeof m_Walk.awNext);
        return 1;
    }
    // The counts are read again in each call, so a newly loaded table takes effect in the middle
    // of a walk.
    uint16_t awCount[SK4_DEVICE_TYPES];
    for (uint32_t t = 0; t < SK4_DEVICE_TYPES; t++)
        awCount[t] = TypeCount(wPort, t);

    // Before every 50th module the MLCs of both link ports are asked again.
    if (m_Walk.bSweepActive != 0 && awNext[SK4_TYPE_MODULE] % kModuleSweepEvery != 0)
        m_Walk.bSweepActive = 0;
    // bSweepActive stays set while the index rests on 50 for that module's several queries, which
    // keeps the sweep from starting over. At 51 the test above clears it, ready for 100. The index
    // only reaches 50 once module 49's last query is queued, so the query phase is 0 and the MLCs
    // start with their static query.
    if (awNext[SK4_TYPE_MODULE] != 0 && m_Walk.bSweepActive == 0 && awNext[SK4_TYPE_MODULE] < awCount[SK4_TYPE_MODULE] &&
        awNext[SK4_TYPE_MODULE] % kModuleSweepEvery == 0)
    {
        m_Walk.wSweepPort = 0;
        awNext[SK4_TYPE_MLC] = 0;
        m_Walk.bSweepActive = 1;
        m_Walk.bSweepDone = 0;
    }
    // The port for MLC requests. It differs from wPort only while a sweep is asking another port's
    // MLCs.
    uint16_t wMLCPort = wPort;
    if (m_Walk.bSweepActive != 0 && m_Walk.bSweepDone == 0)
    {
        awCount[SK4_TYPE_MLC] = TypeCount(m_Walk.wSweepPort, SK4_TYPE_MLC);
        // Skips ports that are finished or have no MLCs. With 3 MLCs on port 0, indices 0 to 2 go
        // out in earlier calls; at index 3 the loop moves on to port 1 and starts again at 0.
        while (m_Walk.wSweepPort < SK4_LINK_PORTS && awNext[SK4_TYPE_MLC] >= awCount[SK4_TYPE_MLC])
        {
            m_Walk.wSweepPort++;
            awNext[SK4_TYPE_MLC] = 0;
            awCount[SK4_TYPE_MLC] = TypeCount(m_Walk.wSweepPort, SK4_TYPE_MLC);
        }
        if (m_Walk.wSweepPort < SK4_LINK_PORTS)
            wMLCPort = m_Walk.wSweepPort;
        else
        {
            awCount[SK4_TYPE_MLC] = TypeCount(wPort, SK4_TYPE_MLC);
            // The sweep used this port's own MLC index. Setting it to the full count marks the
            // MLCs as finished; left at 0, they would all be asked once more before the module.
            awNext[SK4_TYPE_MLC] = awCount[SK4_TYPE_MLC];
            m_Walk.bSweepDone = 1;
        }
    }

    // The lowest type number with devices left goes first, one request a call. The sweep depends
    // on this: SK4_TYPE_MLC has to be lower than SK4_TYPE_MODULE, or the module would be asked
    // before the MLCs.
    for (uint32_t t = 0; t < SK4_DEVICE_TYPES; t++)
        if (awNext[t] < awCount[t])
        {
            Poll_Devices_Type(t == SK4_TYPE_MLC ? wMLCPort : wPort, static_cast<uint16_t>(t), awNext[t]);
            return 0;
        }
    memset(m_Walk.awNext, 0, sizeof m_Walk.awNext);
    return 1;
}

uint32_t CSarnik4DiagnosticsAPP::Poll_Devices_Type(uint16_t wPort, uint16_t wDeviceType, uint16_t& rwIndex)
{
    Diagnostic_Packet_Tx request{};
    request.m_dwDebugLevel = m_byDebugLevel;
    request.m_dwPort = wPort;
    request.m_dwCommand = ReadCommand(wPort);
    request.m_dwDeviceType = wDeviceType;
    // The device address is the index itself, counted from 0.
    request.m_dwAddress = rwIndex;
    request.m_dwWordCount = 3;
    uint8_t byNextPhase = 0;
    switch (m_Walk.byPhase)
    {
    case 0:
        request.m_adwData[0] = SK4_QUERY_STATIC;
        byNextPhase = 1;
        break;
    case 1:
        request.m_adwData[0] = SK4_QUERY_DYNAMIC;
        // Modules and ISACs get a third, created query. ISAC 4 goes through phases 0, 1 and 3 in
        // three calls, then the phase is 0 again and the index 5. Other types are finished after
        // the dynamic query. Phase 3 is handled by the default branch.
        byNextPhase = wDeviceType == SK4_TYPE_MODULE || wDeviceType == SK4_TYPE_ISAC ? 3 : 0;
        break;
    default:
        request.m_adwData[0] = SK4_QUERY_CREATED;
        byNextPhase = 0;
        break;
    }
    m_LastPollRequest = request;
    // When the request is not queued, neither phase nor index moves, so the next call makes the
    // same query again and no device is skipped.
    if (m_MAC.SendDiagnosticRequest(&request) != SK4_TX_QUEUED)
        return 1;
    m_Walk.byPhase = byNextPhase;
    if (byNextPhase == 0)
        rwIndex++;
    return 0;
}

void CSarnik4DiagnosticsAPP::ProcessReceiveData()
{
    const uint32_t dwNow = tx_time_get();
    m_Walk.dwRateCount++;
    // The count is published and restarted by the first answer more than 100 ticks after the last
    // restart. Without answers nothing updates it, so a silent link keeps showing its last rate.
    if (dwNow - m_Walk.dwRateTick > 100)
    {
        m_byAnswersPerSecond = static_cast<uint8_t>(m_Walk.dwRateCount);
        m_Walk.dwRateCount = 0;
        m_Walk.dwRateTick = dwNow;
    }
    ProcessZentrionDiagnostics();
    // The level comes back with the answer, so a console query made at level 2 is printed while
    // the walk's own answers, asked at m_byDebugLevel, stay quiet.
    if (m_CurrentAnswer.m_wDebugLevel >= 2)
        Display_Diagnostic_Data(static_cast<uint8_t>(m_CurrentAnswer.m_wDebugLevel));
    // The port from the answer indexes the MAC's counters, so it has to be checked before use.
    if (m_pDatabase != nullptr && m_CurrentAnswer.m_wPort < SK4_LINK_PORTS)
        m_pDatabase->UpdateDatabase(m_CurrentAnswer, m_MAC.m_Counters[m_CurrentAnswer.m_wPort]);
}

uint32_t CSarnik4DiagnosticsAPP::GetHealthFlags(uint32_t dwFace, uint32_t dwModule) const
{
    if (dwFace >= SK4_FACES || dwModule >= SK4_FACE_MODULES)
        return 0;
    return m_adwHealthFlags[dwFace][dwModule];
}

// ---------------------------------------------------------------------------------------------
// Bootload supervision

uint8_t CSarnik4DiagnosticsAPP::Bootload_Test()
{
    const uint32_t dwNow = tx_time_get();
    // 12000 ticks are 120 s at 100 ticks a second. They count from the first status request and
    // are not restarted when a further round begins.
    const uint32_t dwGiveUp = 12000;
    bool bAsk = false;
    switch (m_dwBootloadStep)
    {
    case 0:
        m_dwBootloadFailures = 0;
        m_dwBootloadStep = 1;
        m_dwBootloadWaitStart = dwNow;
        m_byBootloadResult = 0;
        break;
    case 1:
        // The nodes get 300 ticks, or 3 s, before they are first asked for their status.
        if (dwNow - m_dwBootloadWaitStart < 300)
        {
            if (dwNow % 100 == 0)
                ip_printf("BL waiting...\n\r");
            break;
        }
        m_dwBootloadFailures = 0;
        m_byBootloadResult = 0;
        m_dwBootloadStatusStart = dwNow;
        bAsk = true;
        break;
    case 2:
        bAsk = true;
        break;
    case 3:
        // The time limit is tested before the buffer, so an answer that arrives after it is no
        // longer read.
        if (dwNow - m_dwBootloadStatusStart > dwGiveUp)
        {
            m_dwBootloadStep = 0;
            m_byBootloadResult = SK4_BOOTLOAD_GIVEN_UP;
            ip_printf("Retries Expired.. Quit Bootloading\n\r");
        }
        else if (!m_MAC.ReceiveBufferEmpty())
        {
            m_CurrentAnswer = m_MAC.ReadDiagnosticBuffer();
            // Any nonzero status adds one failure, however many bits it has. Step 2 then asks for
            // the next status.
            if (Rx_NodeBootloadStatus() != 0)
                m_dwBootloadFailures++;
            m_dwBootloadStep = 2;
        }
        break;
    case 4:
        // Reached when a round of requests is over. One without failures ends the supervision;
        // otherwise the count is cleared and another round starts, as long as the time limit
        // allows.
        if (m_dwBootloadFailures == 0)
        {
            m_dwBootloadStep = 0;
            m_byBootloadResult = SK4_BOOTLOAD_DONE;
            ip_printf("DONE Bootloading\n\r");
        }
        else if (dwNow - m_dwBootloadStatusStart < dwGiveUp)
        {
            m_dwBootloadStep = 2;
            m_dwBootloadFailures = 0;
        }
        else
        {
            ip_printf("Retries Expired.. Quit Bootloading2\n\r");
            m_dwBootloadStep = 0;
            m_byBootloadResult = SK4_BOOTLOAD_GIVEN_UP;
        }
        break;
    default:
        m_dwBootloadStep = 0;
        break;
    }
    if (bAsk)
    {
        m_byBootloadResult = 0;
        // A result of 1 means that an answer is now due, 2 that the round is over, and anything
        // else that the request is tried again next tick. Without a driver the round counts as
        // over.
        const uint8_t byAsked = m_pDriver != nullptr ? m_pDriver->m_Sarnik4Bootload.Bootload_Node_Status_Request() : 2;
        if (byAsked == 1)
            m_dwBootloadStep = 3;
        else if (byAsked == 2)
            m_dwBootloadStep = 4;
        else
            m_dwBootloadStep = 2;
    }
    return m_byBootloadResult;
}

// Judges the answer in m_CurrentAnswer: 0 means the node is in order, anything else is a failure
// to Bootload_Test.
uint32_t CSarnik4DiagnosticsAPP::Rx_NodeBootloadStatus()
{
    const Diagnostic_Packet_Rx& rAnswer = m_CurrentAnswer;
    if (rAnswer.m_wStatus == SK4_RX_NO_ANSWER)
    {
        mon_printf("BL Timeout..\n\r");
        return 1;
    }
    const uint16_t wPort = rAnswer.m_wPort;
    const uint16_t wAddress = rAnswer.m_awWords[SK4_RX_ADDRESS];
    // For types up to SK4_TYPE_MODULE the low four bits of word 10 must all be set: 0x005F passes,
    // 0x0053 fails. A node failing here is not judged by its status word.
    if (rAnswer.m_awWords[SK4_RX_TYPE] <= SK4_TYPE_MODULE && (rAnswer.m_awWords[10] & 0xF) != 0xF)
    {
        if (m_byDebugLevel >= 1)
            mon_printf("Port %d Node %d BL Micro Type: %04x\n\r", wPort, wAddress, rAnswer.m_awWords[10]);
        return 1;
    }
    // The table only supplies texts. A status of 0x041 prints "Flash Error" and "Sequence Not
    // Complete", while a bit without a text, such as 0x004, still makes the returned status
    // nonzero.
    static const struct
    {
        uint16_t wBit;
        const char* szText;
    } kBits[] = {{0x001, "Flash Error"},         {0x002, "Header Frame Error"},     {0x008, "Header Checksum Error"},
                 {0x010, "Program Type Error"},  {0x020, "Micro Checksum Error"},   {0x040, "Sequence Not Complete"},
                 {0x080, "Hardware Type Fail"},  {0x100, "Address Fail"},           {0x200, "Data Checksum Fail"}};
    const uint16_t wStatus = rAnswer.m_awWords[21];
    if (m_byDebugLevel >= 1)
        for (const auto& bit : kBits)
            if ((wStatus & bit.wBit) != 0)
                mon_printf("Port %d Node %d BL %s\n\r", wPort, wAddress, bit.szText);
    return wStatus;
}

uint8_t CSarnik4DiagnosticsAPP::Tx_NodeBootloadStatusRequest(uint32_t dwDeviceType, uint8_t byPort, uint16_t wAddress)
{
    // The static query is used because its answer carries the two words, 10 and 21, that
    // Rx_NodeBootloadStatus judges.
    return Query(dwDeviceType, byPort, wAddress, m_byDebugLevel, SK4_QUERY_STATIC);
}

// ---------------------------------------------------------------------------------------------
// Console node queries

uint8_t CSarnik4DiagnosticsAPP::LogicCardStaticRequest(uint16_t p, uint16_t a, uint8_t d)
{
    // Like all the console queries below, this only queues the request. In normal polling and
    // override the answer arrives through ProcessReceiveData, where d decides whether it is
    // printed. The address is not compared with the port's device count, so nodes that the tables
    // do not declare can be asked too.
    return Query(SK4_TYPE_LOGIC_CARD, p, a, d, SK4_QUERY_STATIC);
}
uint8_t CSarnik4DiagnosticsAPP::LogicCardDynamicRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_LOGIC_CARD, p, a, d, SK4_QUERY_DYNAMIC);
}
uint8_t CSarnik4DiagnosticsAPP::LogicCardVariousRequest(uint16_t p, uint16_t a, uint8_t d)
{
    // The polling walk never makes the various query, so for each type it goes out only through
    // these console requests.
    return Query(SK4_TYPE_LOGIC_CARD, p, a, d, SK4_QUERY_VARIOUS);
}
uint8_t CSarnik4DiagnosticsAPP::MLCStaticRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_MLC, p, a, d, SK4_QUERY_STATIC);
}
uint8_t CSarnik4DiagnosticsAPP::MLCDynamicRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_MLC, p, a, d, SK4_QUERY_DYNAMIC);
}
uint8_t CSarnik4DiagnosticsAPP::MLCVariousRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_MLC, p, a, d, SK4_QUERY_VARIOUS);
}
uint8_t CSarnik4DiagnosticsAPP::VantixStaticRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_VANTIX, p, a, d, SK4_QUERY_STATIC);
}
uint8_t CSarnik4DiagnosticsAPP::VantixDynamicRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_VANTIX, p, a, d, SK4_QUERY_DYNAMIC);
}
uint8_t CSarnik4DiagnosticsAPP::VantixVariousRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_VANTIX, p, a, d, SK4_QUERY_VARIOUS);
}
uint8_t CSarnik4DiagnosticsAPP::MLC_Module_StaticRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_MODULE, p, a, d, SK4_QUERY_STATIC);
}
uint8_t CSarnik4DiagnosticsAPP::MLC_Module_DynamicRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_MODULE, p, a, d, SK4_QUERY_DYNAMIC);
}
uint8_t CSarnik4DiagnosticsAPP::MLC_Module_Created(uint16_t p, uint16_t a, uint8_t d)
{
    // As in the walk, the created query exists for modules and ISACs only.
    return Query(SK4_TYPE_MODULE, p, a, d, SK4_QUERY_CREATED);
}
uint8_t CSarnik4DiagnosticsAPP::ISAC_StaticRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_ISAC, p, a, d, SK4_QUERY_STATIC);
}
uint8_t CSarnik4DiagnosticsAPP::ISAC_DynamicRequest(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_ISAC, p, a, d, SK4_QUERY_DYNAMIC);
}
uint8_t CSarnik4DiagnosticsAPP::ISAC_Master_Created(uint16_t p, uint16_t a, uint8_t d)
{
    return Query(SK4_TYPE_ISAC, p, a, d, SK4_QUERY_CREATED);
}
