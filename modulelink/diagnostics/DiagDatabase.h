// The diagnostic memory of a sign on the older module interface (the Turvo family): one record
// per display driver with its link address, its error word and the data blocks of the driver,
// of each of its MLCs and of each of its modules, laid out from the Turvo sign configuration.
// The display-driver poll is its only writer; readers are the value access, the upload and the
// display-health grading.
#pragma once

#include "Config.h"
#include "tx_api.h"

#include <cstdint>

class CDiagScheduleEntry;

// Words of each block, its count word included.
#define DD_DRIVER_BLOCK0_WORDS 65
#define DD_DRIVER_BLOCK1_WORDS 54
#define DD_MLC_BLOCK0_WORDS 30
#define DD_MLC_BLOCK1_WORDS 33
#define DD_MLC_BLOCK2_WORDS 7
#define DD_MOD_BLOCK0_WORDS 32
#define DD_MOD_BLOCK1_WORDS 31
#define DD_MOD_BLOCK2_WORDS 12

// Device types of the older database.
#define DD_DEV_DRIVER 0
#define DD_DEV_MLC 1
#define DD_DEV_MODULE 2

// Size of one driver's header in the database image.
#define DD_IMAGE_HEADER_SIZE 55

// The display-health values: the critical flag and the level (1 healthy, 6, 7, 8 the worst).
class CDisplayStatus
{
  public:
    CDisplayStatus() : m_byCritical(0), m_dwLevel(1) {}
    virtual ~CDisplayStatus() {}

    uint8_t m_byCritical;
    uint32_t m_dwLevel;
};

// One display driver.
struct DD_RECORD
{
    uint32_t dwErrorWord; // bits 0-29 failed polls, 31 connected, 30 complete
    uint8_t abyAddress[3]; // position in its face, face, 0
    uint16_t wNumMLCs;
    uint16_t wNumMods;
    uint16_t wMLCsWide;
    uint16_t wMLCsHigh;
    uint16_t wModsWide;
    uint16_t wModsHigh;
    uint16_t* pDriverBlock0;
    uint16_t* pDriverBlock1;
    uint16_t* pMLCBlock[3];
    uint16_t* pModBlock[3];
};

class CDiagDatabase
{
  public:
    CDiagDatabase();
    virtual ~CDiagDatabase();

    // Lays the records out from the configuration and fills every block with its default
    // image; creates "DIAG_MUTEX". A configuration the block cannot hold (module size 0, no
    // drivers per face, more layout records than the block holds) or a heap that cannot
    // hold the records leaves the database without records. Returns 0.
    uint32_t CreateDatabase(_Turvo4_SIGN_CONFIG* pConfig, uint16_t wModuleWidth, uint16_t wModuleHeight);
    // Gives back the records (the database then holds none).
    void FreeDatabase();

    // One value, big-endian into pbyValue; 1 when it was read (the whole value lies inside
    // its block), else 0 with status 0.
    uint32_t GetDataBaseValue(uint16_t wDriver, uint16_t wIndex, uint8_t byDeviceType, uint8_t byBlock,
                              uint16_t wWordOffset, uint8_t byValueType, uint8_t* pbyStatus, uint8_t* pbyValue);
    // The addressed word and the geometry of a request for it; null when it does not exist.
    uint16_t* GetDataBaseMemory(uint16_t wDriver, uint16_t wIndex, uint8_t byDeviceType, uint8_t byBlock,
                                uint8_t byWordOffset, uint16_t* pwRow, uint16_t* pwColumn, uint16_t* pwRemaining,
                                uint16_t* pwSize);

    // Layout (driver = record index).
    uint16_t GetNumDDs() const { return m_wNumDDs; }
    uint16_t GetMLCsWide(uint16_t wDriver);
    uint16_t GetMLCsHigh(uint16_t wDriver);
    uint16_t GetModsWide(uint16_t wDriver);
    uint16_t GetModsHigh(uint16_t wDriver);
    uint16_t GetNumMLCs(uint16_t wDriver);
    uint16_t GetNumMods(uint16_t wDriver);
    uint16_t GetMLCRow(uint16_t wDriver, uint16_t wMLC);
    uint16_t GetMLCCol(uint16_t wDriver, uint16_t wMLC);
    uint16_t GetNumSCMods(uint16_t wDriver, uint16_t wColumn);
    uint16_t GetNumSCOutputs(uint16_t wDriver, uint16_t wRow);
    uint16_t GetModDevAddrFromSrnk(uint16_t wDriver, uint16_t wMLCRow, uint16_t wMLCColumn, uint16_t wModRow,
                                   uint16_t wModColumn);
    uint32_t GetDDAddress(uint16_t wDriver, uint8_t* pbyA, uint8_t* pbyB, uint8_t* pbyC);

    // The error word.
    void GetCommErr(uint16_t wDriver, uint32_t* pdwCount, uint8_t* pbyConnected, uint8_t* pbyComplete);
    void SetCommErr(uint16_t wDriver, bool bConnected, bool bComplete);

    // A remote write command: 0 when it is not one for this database, else 1 with the code
    // (0 done, 1 graded locally, 2 wrong device type, 3 wrong block, 4 unknown command,
    // 5 missing or out-of-range value).
    uint32_t SetDisplayStatus(CDiagScheduleEntry& rEntry, int& nCode);

    void LoadDefaults();
    // The database image; with a null image only its length.
    void GetFileData(uint8_t* pbyImage, uint32_t* pdwLength);

    uint32_t m_dwDisplayTemperature; // degrees F, written by the grading
    CDisplayStatus m_DisplayStatus;
    uint16_t m_wNumDDs;
    uint16_t m_wModuleWidth;
    uint16_t m_wModuleHeight;
    DD_RECORD* m_pRecords;
    _Turvo4_SIGN_CONFIG* m_pSignConfig;
    uint8_t m_bLocalGrading;

    TX_MUTEX m_DDMutex = {}; // "DIAG_MUTEX"
    uint8_t m_bDDMutexCreated = 0;

    // "DIAG_MUTEX" for at most 500 ticks; true when taken (the caller goes on either way).
    bool TakeMutex();
    void GiveMutex(bool bTaken);

  private:
    // The layout record of a driver's position within its face (offset into the block).
    uint32_t LayoutOffset(uint16_t wDriver) const;
    uint16_t CountRows(uint16_t wDriver) const;
    uint16_t CountColumns(uint16_t wDriver) const;
    uint16_t RowHeight(uint16_t wDriver, uint16_t wRow) const;
    uint16_t ColumnWidth(uint16_t wDriver, uint16_t wColumn) const;
    uint16_t DriversPerFace() const;
    bool LayoutAllocated(DD_RECORD& r);
};
