// The module link's diagnostics application layer. Once a tick, on the diagnostics thread, the
// MAC takes a step and then the polling state does its work: the polling walk over every node
// the translation tables declare (static, dynamic and created queries), the MLC and pixel-driver
// configuration pass, the node-bootload supervision or the ISAC task. Answers go to the module
// link's database. The console's node queries and its status view and answer dump live here too.
#pragma once

#include "Sarnik4DiagnosticsMAC.h"
#include "tx_api.h"

#include <cstdint>

class CDisplayDriver;
class CSarnik4DiagnosticsDBS;
struct CONFIG_PORT;
struct MLC_CONFIG;

#define SK4_MODULE_FAMILY_DEFAULT 0x56u
#define SK4_MODULE_FAMILY_ZENTRION 0x54u // brightness levels run 0-255 on these modules

// Polling states.
#define SK4_STATE_MLC_CONFIG 1u
#define SK4_STATE_BOOTLOAD 2u
#define SK4_STATE_NORMAL 3u
#define SK4_STATE_OVERRIDE 4u
#define SK4_STATE_ISAC 5u

// MLC configuration status.
#define SK4_CFG_SUCCESS 0u
#define SK4_CFG_ERROR 1u
#define SK4_CFG_PENDING 2u

// Results of one node's configuration or ISAC task.
#define SK4_TASK_DONE 0x88u
#define SK4_TASK_REFUSED 0x01u
#define SK4_TASK_STILL_DIFFERS 0x20u
#define SK4_TASK_NO_ANSWER 0x40u

// Results of the bootload supervision.
#define SK4_BOOTLOAD_DONE 0x88u
#define SK4_BOOTLOAD_GIVEN_UP 0x98u

// ISAC tasks. A host's task number is carried as it came, known or not (the node refuses one
// it does not know), so the type holds any 32-bit value.
enum ISAC_ENUM : uint32_t
{
    ISAC_FAN_CEILING = 2,
    ISAC_FAN_CONTROL_MODE = 4,
    ISAC_PDU_RESET = 6,
};

#define SK4_FACES 4
#define SK4_FACE_MODULES 256
#define SK4_MAX_WALK_ISACS 200 // ISACs a port's walk and ISAC pass reach
#define SK4_MAX_WALK_NODES 24  // MLCs and pixel-driver cards a port's walk reaches
#define SK4_SWITCH_ROUNDS 200  // 5-tick rounds a polling-state switch waits for the MAC at most

class CSarnik4DiagnosticsAPP
{
  public:
    CSarnik4DiagnosticsAPP();
    virtual ~CSarnik4DiagnosticsAPP() {}

    void Attach(CDisplayDriver* pDriver);
    // The database the answers go to (the global one unless a test gives another).
    void UseDatabase(CSarnik4DiagnosticsDBS* pDatabase) { m_pDatabase = pDatabase; }
    CSarnik4DiagnosticsDBS* Database() { return m_pDatabase; }

    // One tick: nothing until a translation table has loaded; then the MAC's step and the work
    // of the polling state. One step at a time, whoever runs it.
    void DiagnosticTaskAPP();
    // 1 MLC configuration, 2 boot-load, 3 normal polling, 4 override, 5 ISAC: 1 refused
    // (configuring or bootloading), 0 switched. Both queues are emptied and the exchange under
    // way is allowed to finish (for a bounded time) before the new state takes over.
    uint8_t Set_Polling_State(uint8_t byState);

    // The polling walk.
    uint32_t Poll_Task();
    uint32_t Poll_Devices(uint16_t wPort);
    uint32_t Poll_Devices_Type(uint16_t wPort, uint16_t wDeviceType, uint16_t& rwIndex);
    void ProcessReceiveData();
    // The per-module health picture of face displays: every answer passes here first. Module
    // created answers deliver health flags and identities, MLC dynamic answers a face
    // temperature, no-answers mark their module; the last module of a face has the face judged
    // (fans, thermal dimming or relief) and the flags published.
    void ProcessZentrionDiagnostics();
    // The published flags of a module; 0 outside 4 faces of 256 modules.
    uint32_t GetHealthFlags(uint32_t dwFace, uint32_t dwModule) const;
    void JudgeFace(uint32_t dwFace, uint32_t dwModulesPerFace);
    // (display height / module height) x (display width / module width), 16 bits; 0 without a
    // module size.
    static uint16_t ModulesPerFace();

    // Node-bootload supervision.
    uint8_t Bootload_Test();
    uint32_t Rx_NodeBootloadStatus();
    uint8_t Tx_NodeBootloadStatusRequest(uint32_t dwDeviceType, uint8_t byPort, uint16_t wAddress);

    // The configuration pass and the tasks of one node (0 while running, else the result).
    uint32_t MLC_Config();
    uint8_t MLC_Config_Task(uint16_t wPort, uint8_t byMLC);
    uint8_t PLC_Config_Task(uint16_t wPort, uint8_t byPLC);
    uint8_t Rx_MLC_Verify_Config(uint16_t wPort, uint16_t wMLC, uint8_t byDebug);
    uint8_t Rx_MLC_Verify_Config_Old(uint16_t wPort, uint16_t wMLC, uint8_t byDebug);
    uint8_t Rx_PLC_Verify_Config(uint16_t wPort, uint16_t wPLC, uint8_t byDebug);
    uint8_t Verify_MLC_Config(uint16_t wPort, uint16_t wMLC, const Diagnostic_Packet_Rx& rAnswer, uint8_t byDebug);
    uint8_t Verify_PLC_Config(uint16_t wPort, uint16_t wPLC, const Diagnostic_Packet_Rx& rAnswer, uint8_t byDebug);
    uint32_t ISAC_Task();
    uint8_t ISAC_Task(uint16_t wPort, uint8_t byIsac, ISAC_ENUM eTask);
    void PerformIsacTask(uint8_t byTask, uint16_t wAddress);

    // Node write requests (0 queued, 1 link logic absent, 2 request queue full).
    uint8_t Node_Unlock(uint32_t dwType, uint16_t wPort, uint16_t wAddress, uint32_t dwCode);
    uint8_t Tx_MLC_Verify_Config(uint16_t wPort, uint16_t wMLC);
    uint8_t Tx_MLC_Verify_Config_Old(uint16_t wPort, uint16_t wMLC);
    uint8_t MLC_Send_Output_Config(uint16_t wPort, uint16_t wMLC, uint8_t byOutput);
    uint8_t MLC_Send_Pixel_Config(uint16_t wPort, uint16_t wMLC, uint8_t byLine);
    uint8_t MLC_Send_Isac_Config(uint16_t wPort, uint16_t wMLC);
    uint8_t MLC_Send_Panel_Config(uint16_t wPort, uint16_t wMLC);
    uint8_t MLC_Send_Panel_Config_Disable(uint16_t wPort, uint16_t wMLC);
    uint8_t Tx_PLC_Verify_Config(uint16_t wPort, uint16_t wPLC);
    uint8_t PLC_Send_Pixel_Config(uint16_t wPort, uint16_t wPLC, uint8_t byIndex);
    uint8_t Send_ISAC_PDU_Reset(uint16_t wPort, uint16_t wIsac);
    uint8_t Send_ISAC_Fan_Control_Mode(uint16_t wPort, uint16_t wIsac, uint8_t byMode);
    uint8_t Set_ISAC_Node_Fan_Ceiling(uint16_t wPort, uint16_t wIsac, uint8_t byCeiling);

    // Node queries for the console (port, address, debug level): 0 queued, 1 link logic absent
    // or no such port, 2 request queue full. At debug level 2 or more the answer is printed.
    uint8_t LogicCardStaticRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t LogicCardDynamicRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t LogicCardVariousRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t VantixStaticRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t VantixDynamicRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t VantixVariousRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t MLCStaticRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t MLCDynamicRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t MLCVariousRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t MLC_Module_StaticRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t MLC_Module_DynamicRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t MLC_Module_Created(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t ISAC_StaticRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t ISAC_DynamicRequest(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);
    uint8_t ISAC_Master_Created(uint16_t wPort, uint16_t wAddress, uint8_t byDebug);

    // Console views: the link's status and the dump of the current answer.
    void Display_Status();
    void Display_Diagnostic_Data(uint8_t byDebug);

    static const char* PollingStateName(uint8_t byState);
    static const char* ConfigStatusName(uint8_t byStatus);

    uint8_t m_byMLCConfigStatus;
    int16_t m_awFaceTemperature[SK4_FACES];
    uint8_t m_abyModuleID[SK4_FACES][SK4_FACE_MODULES];
    uint32_t m_adwGatheredHealth[SK4_FACES][SK4_FACE_MODULES];
    uint32_t m_adwHealthFlags[SK4_FACES][SK4_FACE_MODULES];
    int16_t m_awFanHysteresis[SK4_FACES];
    CSarnik4DiagnosticsMAC m_MAC;
    uint32_t m_dwMLCTaskStep;
    uint32_t m_dwPLCTaskStep;
    uint32_t m_dwBootloadStep;
    uint8_t m_byPreviousPollingState;
    uint8_t m_byPollingState;
    Diagnostic_Packet_Rx m_CurrentAnswer;
    uint8_t m_byDebugLevel; // the level of the requests this layer makes by itself
    uint8_t m_abyReverse[4]; // per port: the reverse command words are used
    uint8_t m_byAnswersPerSecond;
    uint32_t m_dwLastCycleSeconds;
    Diagnostic_Packet_Tx m_LastPollRequest;
    uint8_t m_byBootloadResult;
    uint8_t m_bOldFormatMLC;
    uint8_t m_bReconfigCheck;
    uint32_t m_dwIsacStep;
    uint16_t m_wFanCeiling;
    uint16_t m_wIsacAddress;
    uint32_t m_dwIsacTask;
    uint8_t m_byFanControlMode;
    uint16_t m_wGlobalPanelAdjust;
    // Set by the module diagnostics from the module type the modules report.
    uint32_t m_dwModuleFamily;

  private:
    void RunStep();
    const CONFIG_PORT* PortRecord(uint32_t dwPort) const;
    MLC_CONFIG* NodeRecord(uint32_t dwPort, uint32_t dwIndex) const;
    uint16_t TypeCount(uint32_t dwPort, uint32_t dwType) const;
    bool TablesLoaded() const;
    uint32_t ReadCommand(uint32_t dwPort) const;
    uint32_t WriteCommand(uint32_t dwPort) const;
    uint8_t Send(uint32_t dwType, uint32_t dwPort, uint32_t dwAddress, bool bWrite, uint8_t byDebug,
                 const uint32_t* pdwData, uint32_t dwCount);
    uint8_t Query(uint32_t dwType, uint16_t wPort, uint16_t wAddress, uint8_t byDebug, uint32_t dwQuery);
    // A wait step: 0 nothing yet, 1 an answer taken into the current answer, 2 a no-answer record.
    int TakeAnswer();
    void EmptyQueues();
    uint8_t TaskRequest(uint8_t byResult, uint32_t& rdwStep, uint32_t dwNext, uint32_t dwEnd, uint8_t& rbyTaskResult);

    CDisplayDriver* m_pDriver;
    CSarnik4DiagnosticsDBS* m_pDatabase;
    TX_MUTEX m_StepMutex;
    uint8_t m_bStepMutexCreated;

    // The polling walk.
    struct WALK
    {
        uint8_t byPhase;
        uint16_t awNext[7];
        uint16_t wSweepPort;
        uint8_t bSweepActive;
        uint8_t bSweepDone;
        uint32_t dwCycleStep;
        uint32_t dwCycleStart;
        uint8_t bReconfigNeeded;
        uint32_t dwRateTick;
        uint32_t dwRateCount;
    } m_Walk;

    // The configuration pass.
    struct CONFIG_PASS
    {
        uint32_t dwPort;
        uint32_t dwMLC;
        uint32_t dwPLC;
        uint8_t bNewNode;
        uint32_t dwRetries;
        uint8_t bFailed; // a node of this pass failed
        uint8_t byMLCResult;
        uint8_t byOutput;
        uint8_t byLine;
        uint8_t byPLCResult;
        uint8_t byValue;
        uint32_t dwIsacPort;
        uint32_t dwIsac;
        uint8_t bIsacNewNode;
        uint32_t dwIsacResult;
    } m_Pass;

    // The bootload supervision.
    uint32_t m_dwBootloadFailures;
    uint32_t m_dwBootloadWaitStart;
    uint32_t m_dwBootloadStatusStart;
};
