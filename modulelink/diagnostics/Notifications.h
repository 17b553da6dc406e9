// The module-diagnostics databases and the display-health grading: how fast the error and
// event counters of the display drivers, MLCs and modules rise, whether devices deliver data,
// how often they restart and whether their over-temperature flags change, each finding turned
// into a level (1 healthy, 6, 7 or 8 the worst) and an event-log entry of type 21; the worst
// level is the display-health value. Only the display-driver poll thread drives it.
#pragma once

#include "HandlesDiagnosticData.h"

#include <cstdint>

#define NOTIFY_TEXT_SIZE 120
#define NOTIFY_LOG_TYPE 21

class CNotifications : public CHandlesDiagnosticData
{
  public:
    CNotifications();
    ~CNotifications() override;

    // The health pass: the worst level of every check, stored as the health value.
    uint32_t GetDisplayHealth();
    // The first full pass, once, after the poll read its first driver.
    void SetDBReady();

    uint32_t GetDDCommunicationViolation();
    uint32_t GetDDDiagnosticDataViolation();
    uint32_t GetDDDisplayDataViolation();
    uint32_t GetDDResetViolation(bool bReport);
    uint32_t GetMLCDiagnosticDataViolation();
    uint32_t GetMLCDisplayDataViolation();
    uint32_t GetMLCResetViolation(bool bReport);
    uint32_t GetModDiagnosticDataViolation();
    uint32_t GetModDisplayDataViolation();
    uint32_t GetModOverTempViolation();
    uint32_t GetSarnik4MLCDiagnosticDataViolation();
    uint32_t GetSarnik4MLCDisplayDataViolation();
    uint32_t GetSarnik4MLCResetViolation(bool bReport);
    uint32_t GetSarnik4ModDiagnosticDataViolation();
    uint32_t GetSarnik4ModDisplayDataViolation();
    uint32_t GetSarnik4ModOverTempViolation();
    // The average module temperature in degrees F; without any module temperature the last
    // value is kept.
    uint32_t GetDisplayTemp();
    uint32_t GetSarnik4DisplayTemp();

    // One counter pair of a module-link MLC's dynamic block (pairs 0-3); 1 when both words
    // exist. Both flags must be true.
    uint32_t GetDisplayDataViolationDetection0(bool b1, bool b2, uint32_t dwPort, uint32_t dwMLC,
                                               uint32_t& rFirst, uint32_t& rSecond);
    uint32_t GetDisplayDataViolationDetection1(bool b1, bool b2, uint32_t dwPort, uint32_t dwMLC,
                                               uint32_t& rFirst, uint32_t& rSecond);
    uint32_t GetDisplayDataViolationDetection2(bool b1, bool b2, uint32_t dwPort, uint32_t dwMLC,
                                               uint32_t& rFirst, uint32_t& rSecond);
    uint32_t GetDisplayDataViolationDetection3(bool b1, bool b2, uint32_t dwPort, uint32_t dwMLC,
                                               uint32_t& rFirst, uint32_t& rSecond);
    uint32_t GetLogicTimeSinceReset(bool b1, bool b2, uint32_t dwPort, uint32_t dwMLC, uint32_t& rTime);
    // 1 when b, c, d and e all equal a.
    static uint32_t Defaults(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);

    // Allocate the previous values of the checks of the older database / of the module link.
    // 1 when they exist.
    uint32_t Init();
    uint32_t InitSarnik4();

    uint8_t m_byLogFlag;   // findings are logged only while set
    uint8_t m_bPollingOff; // the poll thread's timer work does nothing while set
    uint32_t* m_pdwModDisplay;
    uint32_t* m_pdwModDiagnostic;
    uint16_t* m_pwModStatus;
    uint32_t* m_pdwMLCResets;    // older layout: last value, count
    uint32_t* m_pdwSk4MLCResets; // module link: last value, count
    uint32_t* m_pdwDDResets;     // last value, count
    uint32_t* m_pdwDDErrors;
    uint32_t* m_pdwDDDisplay;     // 3 per driver
    uint32_t* m_pdwMLCDisplay;    // older layout: 3 per MLC
    uint32_t* m_pdwSk4MLCDisplay; // module link: 8 per MLC
    uint8_t m_bFirstPass;
    uint32_t m_dwDisplayDataThreshold;
    uint32_t m_dwDiagnosticDataThreshold;
    uint32_t m_dwCommunicationThreshold;
    uint32_t m_dwResetThreshold;
    uint32_t m_dwOverTempThreshold;
    char m_szText[NOTIFY_TEXT_SIZE];

    // The service console tunnels to serial port 2: the display-driver poll leaves the line alone.
    uint8_t m_bDDTunnel;

  private:
    void FreeArrays();
    // Slots the arrays hold (devices counted as the checks visit them).
    uint32_t m_dwModSlots;
    uint32_t m_dwMLCSlots;
    uint32_t m_dwDDSlots;
    uint32_t m_dwSk4MLCSlots;
    bool OlderReady() const { return m_bSarnik4Database == 0 && m_pdwDDErrors != nullptr; }
    bool Sarnik4Ready() const { return m_bSarnik4Database != 0 && m_pdwSk4MLCResets != nullptr; }
    // Formats the text of a finding and logs it when the level is not 1 (only while the log
    // flag is set).
    void Report(uint32_t dwLevel, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
    bool ReadOlder32(uint16_t wDriver, uint16_t wIndex, uint8_t byType, uint8_t byBlock, uint16_t wWord,
                     uint32_t& rValue);
    bool ReadOlder16(uint16_t wDriver, uint16_t wIndex, uint8_t byType, uint8_t byBlock, uint16_t wWord,
                     uint16_t& rValue);
    uint32_t ResetCount(uint32_t* pSlot, uint32_t dwValue, uint32_t dwLevel, bool bReport,
                        const char* szFormat, uint32_t dwDevice);
    // A counter's new reading against the last one kept in its slot: the slot takes the reading,
    // and a rise is graded against the threshold and reported (szFormat: device, rise, level).
    uint32_t GradeRise(uint32_t* pSlot, uint32_t dwValue, uint32_t dwThreshold, uint32_t dwLevel,
                       const char* szFormat, uint32_t dwDevice);
    // A module counter (the word of the older module block 2, or of the module-link module's
    // created block) graded for every module: the modules' diagnostic and display checks.
    uint32_t OlderModCounterRises(uint16_t wWord, uint32_t* pSlots, uint32_t dwThreshold,
                                  const char* szFormat);
    uint32_t Sk4ModCounterRises(uint16_t wWord, uint32_t* pSlots, uint32_t dwThreshold, const char* szFormat);
    uint32_t DisplayData3(uint32_t* pSlot, const uint32_t (&adwNew)[3], uint32_t dwLevel,
                          const char* szFormat, uint32_t dwDevice);
};
