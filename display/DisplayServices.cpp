// The firmware's binding of the display core to the neighbouring subsystems. Where a neighbour
// does not offer a service yet, its binding does nothing (no fan overrides).
#include "DisplayServices.h"

#include "Managers.h"

// LoadIt reads this once per tick and hands it to the driver; on 0 it blanks the images and
// returns before the run states, so the message does not advance.
uint8_t CDisplayServices::GetSignBrightness()
{
    return g_Peripheral.m_Light.GetSignBrightness();
}

bool CDisplayServices::IsSerialFileTransferInProgress()
{
    const CKestApplicationLayer& kest = g_Comm.m_KestSerialStack.m_ApplicationLayer;
    // Either direction counts. While a finished frame waits, LoadIt uses this to set the DMA tick
    // event itself.
    return kest.m_bFileRxInProgress != 0 || kest.m_bFileTxInProgress != 0;
}

void CDisplayServices::DebugSerialPort(bool bRestore)
{
    g_Comm.DebugSerialPort(bRestore);
}

void CDisplayServices::InitPort(CIOPort* pPort)
{
    g_Peripheral.m_IOManager.InitPort(pPort);
}

// LoadIt gets here only in the modes that play messages; a waiting frame, zero brightness or
// calibration ends the tick earlier.
void CDisplayServices::CheckIOPorts()
{
    g_Peripheral.m_IOManager.CheckIOPorts();
}

// LoadNextMessage calls this before it asks the playlist for an entry, so the ports are cleared
// even when none follows.
void CDisplayServices::ClearPorts()
{
    g_Peripheral.m_IOManager.ClearPorts();
}

void CDisplayServices::SetIOTickScale(uint8_t byTicks)
{
    g_Peripheral.m_IOManager.SetTickDivider(byTicks);
}

void CDisplayServices::DisableFanOverride(uint8_t byZone, uint8_t byMask)
{
    g_Peripheral.m_ZentrionThermalControl.DisableFanOverride(byZone, byMask);
}

void CDisplayServices::UpdateRTD()
{
    g_Peripheral.m_RTD.UpdateRTD();
}

const uint8_t* CDisplayServices::ReadRTD(uint32_t dwOffset, uint32_t dwLength)
{
    // Subtracting after the offset test cannot wrap, whereas offset + length could: 4 + 0xFFFFFFFE
    // gives 2 and would pass.
    if (dwOffset >= RTD_BUFFER_SIZE || dwLength > RTD_BUFFER_SIZE - dwOffset)
        return nullptr;
    return g_Peripheral.m_RTD.Read(static_cast<uint16_t>(dwOffset));
}

uint32_t CDisplayServices::GetTemperatureField(const char* pszFormat, char* pOut, int nSize, int* pnCache)
{
    return static_cast<uint32_t>(g_Peripheral.m_Temperature.GetTemperatureField(pszFormat, pOut, nSize, pnCache));
}

uint32_t CDisplayServices::GetHumidityField(const char* pszFormat, char* pOut, int nSize)
{
    return static_cast<uint32_t>(g_Peripheral.m_Humidity.GetHumidityField(pszFormat, pOut, nSize));
}

// Counter and timer fields read the same records, counters 1 to 3: a timer field shows the
// value as a signed number of seconds.
bool CDisplayServices::GetCounterValue(uint8_t byNumber, int32_t* pnValue)
{
    // Numbers start at 1, so number 1 reads index 0; on a refusal *pnValue is left unwritten.
    if (byNumber < 1 || byNumber > CPeripheral::kCounterCount || pnValue == nullptr)
        return false;
    *pnValue = g_Peripheral.m_Counters[byNumber - 1].m_nValue;
    return true;
}

bool CDisplayServices::GetTimerValue(uint8_t byNumber, int32_t* pnValue)
{
    // The call is virtual, so an override of GetCounterValue changes the timers too.
    return GetCounterValue(byNumber, pnValue);
}

bool CDisplayServices::GetNetworkHeartbeatFlag()
{
    // With this constant, the 2 bit of ShowIdle's key stays clear.
    return false;
}

bool CDisplayServices::IsModuleBootloadInProgress()
{
    return g_Display.m_DisplayDriver.m_Sarnik4Bootload.IsInProgress();
}

void CDisplayServices::SetUpModuleTables(const _SRNK4_SIGN_CONFIG* pConfig, int nHeight, int nWidth,
                                         int nModuleHeight, int nModuleWidth)
{
    CSarnikTranslation& rTranslation = g_Display.m_DisplayDriver.m_SarnikTranslation;
    // A named file wins and the sizes go unused; a null configuration or an empty name falls back
    // to them.
    if (pConfig != nullptr && pConfig->m_szTranslationTable[0] != '\0')
        rTranslation.SendTranslationTable(pConfig->m_szTranslationTable, 0);
    else
        rTranslation.ZentrionHack(nHeight, nWidth, nModuleHeight, nModuleWidth);
}

CDisplayServices& CDisplayServices::Default()
{
    // Built at the first call, so callers do not depend on the initialisation order of globals.
    static CDisplayServices s_Services;
    return s_Services;
}
