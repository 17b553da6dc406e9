// What the display core uses of the neighbouring subsystems: the light sensor's brightness, the
// serial file transfer of the programming protocol, the output ports, counters, sensors and
// real-time data, fan overrides, the network's heartbeat flag and the module link. The default
// object binds them to the global managers; a test may put its own in place.
#pragma once

#include <cstdint>

class CIOPort;
struct _SRNK4_SIGN_CONFIG;

class CDisplayServices
{
  public:
    CDisplayServices() {}
    virtual ~CDisplayServices() {}

    // Sensors: the sign brightness (0 blanks the display).
    virtual uint8_t GetSignBrightness();
    // The serial programming link is receiving or sending a file.
    virtual bool IsSerialFileTransferInProgress();
    // Exchanges the UARTs of the two serial ports and moves the boot monitor's console to the
    // first one (display mode 8, bRestore false); true puts them back.
    virtual void DebugSerialPort(bool bRestore);

    // Output ports: a message's directive, the periodic step, clearing before a message, and
    // the render ticks per tenth of a second.
    virtual void InitPort(CIOPort* pPort);
    virtual void CheckIOPorts();
    virtual void ClearPorts();
    virtual void SetIOTickScale(uint8_t byTicks);
    // Fan zones 0-3 of the one display model with fans.
    virtual void DisableFanOverride(uint8_t byZone, uint8_t byMask);

    // Real-time data: the shown buffer is brought up to date; a stretch of it, or null unless
    // the whole stretch lies inside the buffer.
    virtual void UpdateRTD();
    virtual const uint8_t* ReadRTD(uint32_t dwOffset, uint32_t dwLength);
    // Temperature and humidity fields; the characters written (at most nSize - 1 and a zero).
    virtual uint32_t GetTemperatureField(const char* pszFormat, char* pOut, int nSize, int* pnCache);
    virtual uint32_t GetHumidityField(const char* pszFormat, char* pOut, int nSize);
    // The value of a counter or of a timer (signed seconds); false when there is no such record.
    virtual bool GetCounterValue(uint8_t byNumber, int32_t* pnValue);
    virtual bool GetTimerValue(uint8_t byNumber, int32_t* pnValue);

    // Network: the flag that also lights the second heartbeat pixel.
    virtual bool GetNetworkHeartbeatFlag();
    // Module link: a bootload of the modules is running; the translation
    // tables (from the named file, or built from the sign's and modules' sizes).
    virtual bool IsModuleBootloadInProgress();
    virtual void SetUpModuleTables(const _SRNK4_SIGN_CONFIG* pConfig, int nHeight, int nWidth,
                                   int nModuleHeight, int nModuleWidth);

    // The firmware's binding.
    static CDisplayServices& Default();
};
