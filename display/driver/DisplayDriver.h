// The display engine's door to the display hardware: loads the display logic, programs its
// size, control, gamma and calibration registers, drives the module link's packet headers and
// link registers, sends the module-interface (Turvo) configuration block by DMA, and converts
// and sends each frame to the logic's frame memory.
#pragma once

#include "Config.h"
#include "Diagnostic_Zentrion.h"
#include "Diagnostics_2x14.h"
#include "Gamma.h"
#include "Sarnik4Bootload.h"
#include "Sarnik4DiagnosticsAPP.h"
#include "SarnikTranslation.h"
#include "tx_api.h"

#include <cstdint>

class CConfigFile;

// Display-logic registers (16-bit).
#define DL_CONTROL 0xF0400000u // high byte display type, low byte brightness
#define DL_WIDTH 0xF0400002u
#define DL_HEIGHT 0xF0400004u
#define DL_GAMMA 0xF0400006u
#define DL_STATUS 0xF0400008u   // memory-map codes
#define DL_REVISION 0xF040000Eu // high byte refresh code, low byte logic version
#define DL_2X14_FRAME_TYPE 0xF0400016u
#define DL_2X14_FACE_CAL 0xF0400018u
#define DL_START_VALUE 0xF0400022u
#define DL_CONFIG_A 0xF0400026u
#define DL_CONFIG_B 0xF0400028u
#define DL_2X14_CAL_VALID 0xF0400032u
#define DL_SHALLOW_SECTION 0x1000u // control: the first sign section is shallow

// Module-link logic registers (32-bit).
#define SK4_CONTROL 0xF0500010u // top byte 0x5A when present; bit 0 pseudo-random off, bit 1 gamma off
#define SK4_INTERLEAVE_A 0xF0500020u
#define SK4_INTERLEAVE_B 0xF0500024u
#define SK4_INTERLEAVE_C 0xF0500028u
#define SK4_PORT1 0xF050002Cu // one register per port; bit 24 calibration enable
#define SK4_HEADER_DATA 0xF050004Cu
#define SK4_HEADER_COMMAND 0xF0500050u // (port mask << 16) | command
#define SK4_COLOR_MATRIX 0xF050005Cu
#define SK4_PRESENT 0x5Au
#define SK4_PSEUDO_RANDOM_OFF 0x1u
#define SK4_GAMMA_OFF 0x2u
#define SK4_PORT_CAL_ENABLE 0x01000000u
#define SK4_HEADER_FOLLOWS 1u
#define SK4_HEADER_COMPLETE 2u
#define SK4_HEADER_BANK_SWAP 4u
#define SK4_CALIBRATION_FRAME_TYPE 0x211u

// Board registers.
#define BOARD_IDENTITY 0xF0200004u // bits 9-12: module type of one logic image
#define BOARD_DMA_GATE 0xF0200010u
#define DISPLAY_DMA_MARK 0xF030006Cu // in the SD-card logic's window

// Processor DMA controller (device-control registers).
#define DMA0_CR0 0x100u
#define DMA0_CT0 0x101u
#define DMA0_SA0 0x103u
#define DMA0_SG0 0x104u
#define DMA0_CR1 0x108u
#define DMA0_CT1 0x109u
#define DMA0_SA1 0x10Bu
#define DMA0_CR2 0x110u
#define DMA0_CT2 0x111u
#define DMA0_SA2 0x113u
#define DMA0_SR 0x120u
#define DMA0_SGC 0x123u
#define DMA_CONTROL_START 0x8B8803A0u
#define DMA_SR_SG_ACTIVE0 0x80u
#define DMA_SGC_ENABLE0 0x8000u
#define DMA_SGC_START0 0x80000000u
#define DMA_MAX_WORDS 0xFFFFu
#define DMA_CHUNK_WORDS 65535u
#define DMA_MAX_DESCRIPTORS 10
#define DMA_DESCRIPTOR_SIZE 20
#define DMA_BUSY_POLLS 180

// One module-link packet header: 29 words, of which all but word 20 are sent.
#define SK4_HEADER_WORDS 29
enum
{
    SK4_HDR_SIZE = 0,
    SK4_HDR_PKT_REV = 1,
    SK4_HDR_FRAME_TYPE = 5,
    SK4_HDR_FRAME_RATE_LS = 7,
    SK4_HDR_DIMMING = 8,
    SK4_HDR_BANKSWAP_DELAY = 9,
    SK4_HDR_DATA_LENGTH_LS = 11,
    SK4_HDR_CRC_PACKETS = 12,
    SK4_HDR_UNSENT = 20,
    SK4_HDR_TARGET_TEMP = 27,
};

struct SRNK4_PACKET_HEADER
{
    uint16_t awWord[SK4_HEADER_WORDS];
};

class CDisplayDriver
{
  public:
    CDisplayDriver();
    virtual ~CDisplayDriver();

    // Set-up (render thread, during the display's configuration).
    int Configure(unsigned char* pFrame, int nHeight, int nWidth, unsigned char byBpp, unsigned short wGamma,
                  int, int, _Turvo4_SIGN_CONFIG* pTurvoConfig, unsigned long dwConfigA,
                  unsigned long dwConfigB);
    void SetDynamicSarnik4Registers();
    void SetSarnik4SpeedRegisters();
    int Interleave_Init(unsigned int a, unsigned int b, unsigned int c);
    void SetModuleID(const char* szName);

    // Queries.
    int GetRefreshRate();
    int GetMemoryMap(int nPort);
    unsigned char GetType() { return m_byDisplayType; }
    char* GetDisplayDriverVersion() { return m_szLogicName; }
    bool Sarnik4_ID_Enable();

    // Per tick and per frame.
    void SetBrightness(unsigned char byLevel);
    // The brightness level last written to the display logic.
    unsigned char GetBrightness() const;
    int DMABusy();
    void DMA_Xfer(unsigned char* pBuffer, int nCount, unsigned char byChannel, unsigned char);
    int CopyToDualPort(unsigned char* pData, int nHeight, int nWidth, int nPort);

    // Modes and calibration.
    void Set_Display_Mode(unsigned short wMode, unsigned char byFace);
    void SetTurvoDisplayMode(unsigned char byMode, unsigned char byModule);
    void Set_2x14_Frame_Type(unsigned short wType);
    void Set_2x14_Face_Cal_Enable(unsigned short wFace);
    unsigned short Get_2x14_Face_Cal_Enable();
    void Mark_2x14_Face_Num_Cal_Invalid(unsigned short wFace);
    void Mark_2x14_Face_Num_Cal_Valid(unsigned short wFace);
    void Write_2x14_All_Face_Cal_Invalid();

    // Module link.
    int Set_Sarnik4_Frame_Type(unsigned short wType);
    void Set_Sarnik4_Dimming(unsigned char byLevel);
    void Enable_Fans(unsigned char byMask);
    void Disable_Fans(unsigned char byMask);
    void Enable_Gamma();
    void Disable_Gamma();
    void Enable_Sarnik4_Psuedo_Random();
    void Disable_Sarnik4_Psuedo_Random();
    void Syncronize_Sarnik4_Dual_Port();
    void Write_Sarnik4_Header(unsigned char byPort);
    void Bankswap_Sarnik4_Header();
    void PrintSarnik4Headers();
    void Print_Sarnik4_Header(unsigned char byPort);
    uint32_t GetSarnik4ConfigStatus();
    void SetGamma(unsigned short wGamma, bool bResend);
    void ConfigureTurvo();
    void UseSarnik4ColorCorrection(CConfigFile& rConfigFile);

    uint8_t* m_pFrameBuffer; // staging buffer of the converted frame (the display's)
    SRNK4_PACKET_HEADER m_Sarnik4Header[4];
    CSarnikTranslation m_SarnikTranslation;
    CSarnik4DiagnosticsAPP m_Sarnik4DiagnosticsAPP;
    CDiagnostic_Zentrion m_Diagnostic_Zentrion;
    uint32_t m_dwSarnik4ConfigStatus; // last value read from the link control register
    CGamma m_Gamma;
    CDiagnostics_2x14 m_Diagnostics_2x14;
    CSarnik4Bootload m_Sarnik4Bootload;
    uint32_t m_dw2x14CalFace;     // 0 none, 1-4 a face, 255 all off
    uint16_t m_w2x14CalValidMask; // shadow of the calibration-valid register
    int32_t m_nDMAState;          // -1 idle, 0 single transfer, 1 chained transfer
    uint8_t m_bTransferGivenUp;   // the last frame transfer was given up before it ended
    uint8_t m_byColorAssignment;  // output bytes that carry a shallow pixel
    char m_szLogicName[111];
    uint8_t m_byDisplayType;
    uint8_t m_byBytesPerPixel;
    uint8_t m_byBitsPerPixel;
    uint8_t m_bLogicLoaded;
    _Turvo4_SIGN_CONFIG* m_pTurvoConfig;
    uint8_t* m_pDescriptors;    // ten DMA descriptors, 4-byte aligned
    uint32_t m_dwHeaderCommand; // shadow of the header command register
    uint32_t m_dwLinkControl;   // shadow of the link control register
    uint8_t m_byLinkFrameRate;  // setting: 240, 120, 60, 50 or 30 (255 means 240)
    uint8_t m_byLinkFrameRateInForce;
    uint16_t m_wSarnik4FrameType; // the configured frame type
    uint8_t m_bFrameDmaEnable;    // cleared while the module bootloader owns the link
    uint8_t m_abSarnik4PortReversed[4]; // set by the translation-table loader
    uint8_t m_byNodeCount;             // module-link nodes of the display model without a table

    // Frame output's own state: the staging buffer's size (3 bytes per pixel of the display and
    // 4), the lock that keeps the whole-display and section outputs apart, and whether the first
    // section waits in the staging buffer for the second.
    uint32_t m_dwStagingSize;
    TX_MUTEX m_FrameMutex;
    uint8_t m_bFrameMutexCreated;
    uint8_t m_bSectionStarted;

  private:
    int DMABusyLocked();
    void StartFrameTransfer(uint32_t dwBytes);
    // 1 when the lock is held (give it back with UnlockFrame), 0 when the caller runs where no
    // thread can interleave, -1 when another thread holds it and the caller did not wait.
    int LockFrame(ULONG dwWait);
    void UnlockFrame(int nLocked);

    uint8_t* m_pDescriptorMemory;
};
