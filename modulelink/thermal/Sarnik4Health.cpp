// The module link's health picture of face displays: module health flags and identities from the
// polling's answers, face temperatures from the MLCs, and the judgement of each face once its
// last module has reported.
#include "Diagnostic_Zentrion.h"
#include "Managers.h"
#include "Sarnik4DiagnosticsAPP.h"
#include "mon_services.h"

#include <cstring>

namespace
{

// An address equal to this limit is still accepted; FaceSlot then decides whether it has a place
// in the tables.
const uint32_t kMaxPortAddress = 1024;
const uint16_t kNoIdentity = 0xFFFF;
const int16_t kFanHysteresis = 20;

// Where a port-wide module address falls: false when outside the tables.
bool FaceSlot(uint32_t dwAddress, uint32_t dwModulesPerFace, uint32_t& rdwFace, uint32_t& rdwModule)
{
    // Zero is what ModulesPerFace returns for an unusable configuration, and it must not reach the
    // division. With 100 modules per face, address 250 becomes face 2, module 50. Both outputs are
    // written even when the result is false.
    if (dwModulesPerFace == 0)
        return false;
    rdwFace = dwAddress / dwModulesPerFace;
    rdwModule = dwAddress - rdwFace * dwModulesPerFace;
    return rdwFace < SK4_FACES && rdwModule < SK4_FACE_MODULES;
}

} // namespace

// Whole modules only: a display 64 high and 160 wide with modules of 32 by 32 gives 2 * 5 = 10.
// Any size that is zero or negative gives 0, which makes FaceSlot refuse every address.
uint16_t CSarnik4DiagnosticsAPP::ModulesPerFace()
{
    CDisplay& rDisplay = g_Display;
    const int nModuleHeight = rDisplay.m_nSignConfigA, nModuleWidth = rDisplay.m_nSignConfigB;
    if (nModuleHeight <= 0 || nModuleWidth <= 0 || rDisplay.GetHeight() <= 0 || rDisplay.GetWidth() <= 0)
        return 0;
    const unsigned nRows = static_cast<unsigned>(rDisplay.GetHeight()) / static_cast<unsigned>(nModuleHeight);
    const unsigned nColumns = static_cast<unsigned>(rDisplay.GetWidth()) / static_cast<unsigned>(nModuleWidth);
    return static_cast<uint16_t>(nRows * nColumns);
}

// Sorts the current answer by status, then sender type, then query. Only a created-query answer
// from a module feeds the health tables, and a good answer from a face's last module sets off
// JudgeFace.
void CSarnik4DiagnosticsAPP::ProcessZentrionDiagnostics()
{
    const Diagnostic_Packet_Rx& rAnswer = m_CurrentAnswer;
    const uint16_t* w = rAnswer.m_awWords;
    const uint32_t dwType = w[SK4_RX_TYPE], dwAddress = w[SK4_RX_ADDRESS], dwQuery = w[SK4_RX_QUERY];
    const bool bTrace = m_byDebugLevel != 0;
    uint32_t dwFace = 0, dwModule = 0;

    if (rAnswer.m_wStatus == SK4_RX_NO_ANSWER)
    {
        if (bTrace)
            mon_printf("Port %d Addr %d ID %02x CMD %02x Timeout..\n\r", rAnswer.m_wPort, dwAddress, dwType, dwQuery);
        // Only a module has a slot in the health tables; it is found as its answers are.
        if (dwType == SK4_TYPE_MODULE && FaceSlot(dwAddress, ModulesPerFace(), dwFace, dwModule))
            m_adwGatheredHealth[dwFace][dwModule] |= 1u;
        return;
    }

    if (dwType == SK4_TYPE_MLC)
    {
        if (dwQuery == SK4_QUERY_STATIC || dwQuery == SK4_QUERY_VARIOUS)
            return;
        if (dwQuery != SK4_QUERY_DYNAMIC)
        {
            if (bTrace)
                mon_printf("unknown MLC type %04x \n\r", dwQuery);
            return;
        }
        if (dwAddress >= SK4_FACE_MODULES)
        {
            if (bTrace)
                mon_printf("Outside Address Bounds\r\n");
            return;
        }
        if (bTrace)
            mon_printf("Internal Temp:0x%08x\r\n", static_cast<unsigned>(w[11]));
        // One temperature per face: an MLC beyond the faces has none to keep.
        if (dwAddress < SK4_FACES)
            m_awFaceTemperature[dwAddress] = static_cast<int16_t>(w[11]);
        return;
    }

    if (dwType != SK4_TYPE_MODULE)
    {
        if (bTrace)
            mon_printf("\n\runknown ID type %04x \n\r", dwType);
        return;
    }
    if (dwQuery == SK4_QUERY_STATIC || dwQuery == SK4_QUERY_DYNAMIC)
        return;
    if (dwQuery != SK4_QUERY_CREATED)
    {
        if (bTrace)
            mon_printf("\n\runknown MLC Module Cmnd %04x \n\r", dwQuery);
        return;
    }
    const uint32_t dwModulesPerFace = ModulesPerFace();
    if (dwAddress > kMaxPortAddress || !FaceSlot(dwAddress, dwModulesPerFace, dwFace, dwModule))
    {
        if (bTrace)
            mon_printf("Outside Address Bounds\r\n");
        return;
    }
    // Returning here leaves the module's gathered flags and its stored identity as they were, and
    // does not set off a judgement.
    if (w[SK4_RX_DATA] == kNoIdentity)
    {
        if (bTrace)
            mon_printf("Invalid MLC mod response [Face:0x%02x][MOD:0x%03x]\r\n", dwFace, dwModule);
        return;
    }
    // Word 12 is the upper half: 0x000C and 0x0000 give 0x000C0000, which JudgeFace reads as level
    // 3.
    const uint32_t dwFlags = (static_cast<uint32_t>(w[12]) << 16) | w[13];
    const uint8_t byIdentity = static_cast<uint8_t>(w[SK4_RX_DATA]);
    if (bTrace)
    {
        mon_printf("HealthFlags[Face:0x%02x][MOD:0x%03x]:0x%08x\r\n", dwFace, dwModule, static_cast<unsigned>(dwFlags));
        mon_printf("ModID[Face:0x%02x][MOD:0x%03x]:0x%08x\r\n", dwFace, dwModule, byIdentity);
    }
    m_adwGatheredHealth[dwFace][dwModule] = dwFlags;
    m_abyModuleID[dwFace][dwModule] = byIdentity;
    // Counts on the modules of a face being polled in address order, so that the others have been
    // gathered by now. FaceSlot has already ruled out a count of 0, so the subtraction cannot
    // wrap.
    if (dwModule == dwModulesPerFace - 1)
        JudgeFace(dwFace, dwModulesPerFace);
}

void CSarnik4DiagnosticsAPP::JudgeFace(uint32_t dwFace, uint32_t dwModulesPerFace)
{
    if (dwFace >= SK4_FACES)
        return;
    // The numbers needed come from the Zentrion identification and stay 0 until it has completed
    // once, which keeps fans and dimming from being called for.
    const CDiagnostic_Zentrion& rZentrion = m_pDriver != nullptr ? m_pDriver->m_Diagnostic_Zentrion
                                                                  : g_Display.m_DisplayDriver.m_Diagnostic_Zentrion;
    CZentrionModuleThermalControl& rThermal = g_Peripheral.m_ZentrionThermalControl;
    const bool bTrace = m_byDebugLevel != 0;
    uint32_t dwFans = 0, dwOver = 0;
    for (uint32_t m = 0; m < dwModulesPerFace && m < SK4_FACE_MODULES; m++)
    {
        const uint32_t dwFlags = m_adwGatheredHealth[dwFace][m];
        // An identity of 0 selects the first row, but a module with no flags gathered has level 0,
        // below the lowest fan level of 1, and so counts for nothing.
        const ZENTRION_MOD_INFO* pInfo = ZentrionModInfo(m_abyModuleID[dwFace][m]);
        if ((dwFlags & 1u) != 0 || pInfo == nullptr)
            continue;
        uint32_t dwLevel = (dwFlags >> 18) & 0x0Fu;
        // When either of bits 22 and 23 is set, the level bits are inverted. Flags 0x00700000 hold
        // 0xC in bits 18-21 and a set bit 22, so the level becomes 3.
        if (((dwFlags >> 22) & 3u) != 0)
            dwLevel = ~dwLevel & 0x0Fu;
        if (dwLevel >= pInfo->byFanLevel)
            dwFans++;
        if (dwLevel >= pInfo->byDimmingLevel)
            dwOver++;
    }
    const uint32_t dwRelief = rZentrion.m_dwReliefNeeded, dwDimming = rZentrion.m_dwDimmingNeeded;
    // Each face has its own counter, moved by one per judgement. From 0, the 22nd judgement in a
    // row that calls for fans switches them on.
    int16_t& rnHysteresis = m_awFanHysteresis[dwFace];
    // With no module identified the numbers needed are 0: nothing can call for fans or dimming.
    if (dwRelief != 0 && dwFans >= dwRelief)
    {
        if (bTrace)
            mon_printf("SK4 Enable Fans Face 0x%02x Hyst:0x%02x\r\n", dwFace + 1, static_cast<unsigned>(rnHysteresis) & 0xFFFFu);
        if (rnHysteresis > kFanHysteresis)
            rThermal.m_abyFansEnable[dwFace] = 1;
        else
            rnHysteresis++;
    }
    else
    {
        if (bTrace)
            mon_printf("SK4 Disable Fans Face 0x%02x Hyst:0x%02x\r\n", dwFace + 1, static_cast<unsigned>(rnHysteresis) & 0xFFFFu);
        if (rnHysteresis < 0)
            rThermal.m_abyFansEnable[dwFace] = 0;
        else
            rnHysteresis--;
    }
    // Unlike the fans, relief and dimming have no counter here: one judgement sets them and one
    // clears them.
    if (dwRelief != 0 && dwOver >= dwRelief)
    {
        if (bTrace)
            mon_printf("Enable Dimming Face 0x%x ModsOver:%x Relief:NumberNeeded:0x%02x Dimming:NumberNeeded:0x%02x\r\n",
                       dwFace + 1, dwOver, dwRelief, dwDimming);
        // The output not chosen keeps its value, so both can be 1 until a judgement falls below
        // the relief number.
        if (dwOver >= dwDimming)
            rThermal.m_abyThermalDimming[dwFace] = 1;
        else
            rThermal.m_abyThermalRelief[dwFace] = 1;
    }
    else
    {
        if (bTrace)
            mon_printf("Disable Dimming Face 0x%x\r\n", dwFace + 1);
        rThermal.m_abyThermalDimming[dwFace] = 0;
        rThermal.m_abyThermalRelief[dwFace] = 0;
    }
    // Publishes what was gathered since the last judgement, then starts from zero so that old bits
    // do not linger. The identities are kept. This must follow the counting loop, which reads the
    // gathered table.
    memcpy(m_adwHealthFlags, m_adwGatheredHealth, sizeof m_adwHealthFlags);
    memset(m_adwGatheredHealth, 0, sizeof m_adwGatheredHealth);
}
