// The firmware's binding of the display core to the neighbouring subsystems. Where a neighbour
// does not offer a service yet, its binding does nothing (no output ports, no real-time data,
// no temperature or humidity readings, no fan overrides, no module-link tables): the display
// then shows those fields empty and drives nothing.
#include "DisplayServices.h"

#include "Managers.h"

uint8_t CDisplayServices::GetSignBrightness()
{
    return g_Peripheral.m_Light.GetSignBrightness();
}

bool CDisplayServices::IsSerialFileTransferInProgress()
{
    const CKestApplicationLayer& kest = g_Comm.m_KestSerialStack.m_ApplicationLayer;
    return kest.m_bFileRxInProgress != 0 || kest.m_bFileTxInProgress != 0;
}

void CDisplayServices::DebugSerialPort(bool) {}

void CDisplayServices::InitPort(CIOPort*) {}

void CDisplayServices::CheckIOPorts() {}

void CDisplayServices::ClearPorts() {}

void CDisplayServices::SetIOTickScale(uint8_t) {}

void CDisplayServices::DisableFanOverride(uint8_t, uint8_t) {}

void CDisplayServices::UpdateRTD() {}

const uint8_t* CDisplayServices::ReadRTD(uint32_t, uint32_t)
{
    return nullptr;
}

uint32_t CDisplayServices::GetTemperatureField(const char*, char* pOut, int nSize, int*)
{
    if (pOut != nullptr && nSize > 0)
        pOut[0] = '\0';
    return 0;
}

uint32_t CDisplayServices::GetHumidityField(const char*, char* pOut, int nSize)
{
    if (pOut != nullptr && nSize > 0)
        pOut[0] = '\0';
    return 0;
}

// The peripheral aggregate keeps counters 1 to 3.
bool CDisplayServices::GetCounterValue(uint8_t byNumber, int32_t* pnValue)
{
    if (byNumber < 1 || byNumber > CPeripheral::kCounterCount || pnValue == nullptr)
        return false;
    *pnValue = g_Peripheral.m_Counters[byNumber - 1].m_nValue;
    return true;
}

bool CDisplayServices::GetTimerValue(uint8_t, int32_t*)
{
    return false;
}

bool CDisplayServices::GetNetworkHeartbeatFlag()
{
    return false;
}

bool CDisplayServices::IsModuleBootloadInProgress()
{
    return false;
}

void CDisplayServices::StartModuleDiagnostics() {}

void CDisplayServices::SetUpModuleTables(const _SRNK4_SIGN_CONFIG*, int, int, int, int) {}

CDisplayServices& CDisplayServices::Default()
{
    static CDisplayServices s_Services;
    return s_Services;
}
