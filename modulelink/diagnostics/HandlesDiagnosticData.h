// One read entry for the module diagnostics and the controller's own state: a value is named by
// a device type, a unit and index, a block and word offset (the two module databases) or a
// parameter id (controller values), and a value type that fixes how many bytes are written,
// big-endian, into the caller's buffer.
#pragma once

#include "DiagDatabase.h"
#include "Sarnik4DiagnosticsDBS.h"

#include <cstdint>

// Device types of the older database and of the controller values.
#define DIAG_DEV_DISPLAY_DRIVER 0u
#define DIAG_DEV_CONTROLLER_FIRST 16u
#define DIAG_DEV_CONTROLLER_LAST 20u

// Value types that only controller values write.
#define DIAG_VT_BYTE 49u
#define DIAG_VT_WORD 50u
#define DIAG_VT_LONG 51u

// Size of a text value's buffer when the caller does not give one.
#define DIAG_TEXT_DEFAULT_SIZE 64u

struct DIAG_PORT_TEMPERATURE
{
    int8_t chAverage;
    int8_t chMaximum;
    int8_t chMinimum;
    uint16_t wFirst;
    uint16_t wSamples;
    uint16_t wLast;
};

class CHandlesDiagnosticData : public CDiagDatabase, public CSarnik4DiagnosticsDBS
{
  public:
    CHandlesDiagnosticData();
    ~CHandlesDiagnosticData() override {}

    // Both databases are made and filled under the same names; the arguments tell them apart.
    using CDiagDatabase::CreateDatabase;
    using CSarnik4DiagnosticsDBS::CreateDatabase;
    using CDiagDatabase::GetDataBaseMemory;
    using CSarnik4DiagnosticsDBS::GetDataBaseMemory;
    using CSarnik4DiagnosticsDBS::FreeDatabase;
    using CSarnik4DiagnosticsDBS::LoadDefaults;

    // 1 when a value was produced, else 0. Text values stop at the buffer size (the default
    // when 0 is given) and are always terminated.
    uint32_t GetDataBaseValue(uint16_t wUnit, uint16_t wIndex, uint8_t byDeviceType, uint8_t byBlock,
                              uint16_t wOffset, uint8_t byValueType, uint8_t* pbyStatus, uint8_t* pbyValue,
                              uint32_t dwValueSize = 0);
    uint32_t GetCaddonelDatabaseValue(uint16_t wId, uint8_t byValueType, uint8_t* pbyStatus, uint8_t* pbyValue,
                                      uint32_t dwValueSize = 0);
    uint32_t Process_Sarnik4_Temperatures() { return 0; }
    uint32_t Accumulate_Diagnostics_Data();
    uint32_t Calculate_New_Target_Point_Temperature();

    // 1 when the module-link database serves device types 0-5 (it was created at start-up).
    uint8_t m_bSarnik4Database;
    DIAG_PORT_TEMPERATURE m_aPortTemperature[4];
    DIAG_PORT_TEMPERATURE m_TemperatureTotals;
    uint32_t m_adwTargetCounters[4];
    uint8_t m_byTargetPointTemperature;
    uint8_t m_bySpare;
};
