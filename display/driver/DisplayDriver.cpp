// The display driver: logic loading and configuration, brightness and gamma, the module link's
// headers and control bits, the module-interface configuration block, display modes and the
// 2x14 calibration registers. Frame conversion and the DMA are in DisplayDriverFrame.cpp.
#include "DisplayDriver.h"

#include "Managers.h"
#include "board_bus.h"
#include "bootloader.h"
#include "bus_memory.h"
#include "byte_order.h"
#include "mon_services.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

const char* const kDefaultLogicName = "KM4069185.RBF";
// The board-typed image, compared in SetModuleID over exactly these 15 characters, so whatever
// follows "-003" in a configured name makes no difference there.
const char* const kBoardTypedLogic = "QF20106.RBF-003"; // the module type comes from the board

// External bus controller: indirect registers, and bank 6 (1 MB at 0xF0500000, read/write,
// 32-bit) where the link logic sits.
const uint32_t kEbcAddress = 0x12;
const uint32_t kEbcData = 0x13;
const uint32_t kEbcBank6Configuration = 6;
const uint32_t kEbcBank6Timing = 0x16;
const uint32_t kBank6Configuration = 0xF051C000;
const uint32_t kBank6Timing = 0x048D5280;

// The two sizes describe the same buffer, 1024 words of 4 bytes being 4096 bytes, and have to
// change together: one bounds the copy, the other is the count given to DMA_Xfer.
const uint32_t kTurvoImageSize = 4096;
const uint32_t kTurvoWords = 1024;
// Ten descriptors of 20 bytes take 200 bytes; the other 4 cover the up to 3 bytes that Configure
// skips to reach a 4-byte boundary.
const uint32_t kDescriptorMemory = 204; // ten descriptors and room to align them

// The module-interface configuration block's DMA buffer and sizes, shared by every user.
uint8_t* s_pTurvoDmaBuffer = nullptr;
uint32_t s_dwTurvoCopySize = 0;
uint32_t s_dwTurvoDmaCount = 0;
// Holds the level after the scaling in SetBrightness, so for the Zentrion family it is on the 0 to
// 255 scale and not the percentage passed in.
uint8_t s_byLastBrightness = 0;

// Link timing by frame rate: frame rate ls, bankswap delay, CRC packets.
struct SpeedRow
{
    uint8_t byRate;
    uint16_t wFrameRateLs;
    uint16_t wBankswapDelay;
    uint16_t wCrcPackets;
};
// The frame rate ls value grows as the rate falls: 16827 at 60 becomes 33654 at 30 and 8413 at
// 120. The bankswap delay doesn't follow to the end, since twice 50000 would not fit its 16 bits.
// A rate added here is accepted by ResolveFrameRate at once, as both functions that search the
// rates use this table.
const SpeedRow kSpeeds[] = {
    {240, 4206, 12500, 18}, {120, 8413, 25000, 37}, {60, 16827, 50000, 74},
    {50, 20192, 59400, 88}, {30, 33654, 59050, 93},
};

// Indexed by header word, so the order must match the SK4_HDR_ numbers. The null entry at index 20
// is SK4_HDR_UNSENT, which the printout skips.
const char* const kHeaderLabels[SK4_HEADER_WORDS] = {
    "Size",           "pkt rev",        "mod addr",       "quillon addr",      "sk4 addr",
    "frame type",     "frame rate ms",  "frame rate ls",  "dimming",           "bankswap delay",
    "Data_Length_MS", "Data_Length_LS", "CRC_Packets",    "Mod_Panel_Address", "MLC_Address",
    "Vantix_Address", "Pixel_Start_LS", "Pixel_Start_MS", "Sync_Dim_Offset",   "Repeater_Address",
    nullptr,          "Reserved0",      "Reserved1",      "Reserved2",         "Reserved3",
    "Reserved4",      "Reserved5",      "Target_Temp",    "Reserved6",
};

// The rate a setting gives: 255 means 240; unknown settings give 60.
uint8_t ResolveFrameRate(uint8_t bySetting)
{
    if (bySetting == 255)
        return 240;
    for (const SpeedRow& row : kSpeeds)
        if (row.byRate == bySetting)
            return bySetting;
    return 60;
}

// Modules counted in the Turvo block, at most as many as its per-module arrays hold.
uint32_t ModuleCount(const _Turvo4_SIGN_CONFIG* pTurvo)
{
    // The stored count comes from configuration data; the limit keeps the loops and the memset
    // that use it inside the per-module arrays.
    const uint32_t dwCount = pTurvo->Get16(_Turvo4_SIGN_CONFIG::kModuleCount);
    return dwCount < _Turvo4_SIGN_CONFIG::kMaxModules ? dwCount : _Turvo4_SIGN_CONFIG::kMaxModules;
}

// Copies 16 bytes with each pair of bytes swapped.
void CopyPairsSwapped(uint8_t* pTo, const uint8_t* pFrom)
{
    // i ^ 1 exchanges the even and odd neighbour: byte 0 lands at 1, byte 1 at 0, byte 14 at 15.
    // Source and target must be different memory, because in place the first write would destroy
    // the byte the second one reads.
    for (int i = 0; i < 16; ++i)
        pTo[i ^ 1] = pFrom[i];
}

// Header lines go to the TCP service console, which comes with the service console's transport;
// until one is connected they go nowhere.
void ServiceConsolePrint(const char*) {}

} // namespace

CDisplayDriver::CDisplayDriver()
    : m_pFrameBuffer(nullptr), m_dwSarnik4ConfigStatus(0), m_dw2x14CalFace(0), m_w2x14CalValidMask(0),
      m_nDMAState(-1), m_bTransferGivenUp(0), m_byColorAssignment(1), m_byDisplayType(0),
      m_byBytesPerPixel(0), m_byBitsPerPixel(0), m_bLogicLoaded(0), m_pTurvoConfig(nullptr),
      m_pDescriptors(nullptr), m_dwHeaderCommand(0), m_dwLinkControl(0), m_byLinkFrameRate(240),
      m_byLinkFrameRateInForce(0), m_wSarnik4FrameType(1), m_bFrameDmaEnable(1), m_abSarnik4PortReversed{},
      m_byNodeCount(0), m_dwStagingSize(0), m_FrameMutex{}, m_bFrameMutexCreated(0), m_bSectionStarted(0),
      m_pDescriptorMemory(nullptr)
{
    // The helpers reach the hardware through this driver, so they get its address before anything
    // can call them.
    m_SarnikTranslation.Attach(this);
    m_Sarnik4DiagnosticsAPP.Attach(this);
    m_Sarnik4Bootload.Attach(this);
    memset(m_Sarnik4Header, 0, sizeof m_Sarnik4Header);
    uint16_t* pwWord = m_Sarnik4Header[0].awWord;
    pwWord[SK4_HDR_SIZE] = 28;
    pwWord[SK4_HDR_PKT_REV] = 1;
    pwWord[SK4_HDR_FRAME_TYPE] = 1;
    // The rate, delay and CRC values set here are those of the 60 row, although m_byLinkFrameRate
    // starts at 240. The setting reaches the headers when SetSarnik4SpeedRegisters runs.
    pwWord[SK4_HDR_FRAME_RATE_LS] = 16827;
    // Level 0x33 in both bytes, the same form that Set_Sarnik4_Dimming builds.
    pwWord[SK4_HDR_DIMMING] = 0x3333;
    pwWord[SK4_HDR_BANKSWAP_DELAY] = 50000;
    pwWord[SK4_HDR_DATA_LENGTH_LS] = 8190;
    pwWord[SK4_HDR_CRC_PACKETS] = 74;
    for (int i = 1; i < 4; ++i)
        m_Sarnik4Header[i] = m_Sarnik4Header[0];
    memset(m_szLogicName, 0, sizeof m_szLogicName);
    strncpy(m_szLogicName, kDefaultLogicName, sizeof m_szLogicName - 1);
}

// Never run in operation: the display lives as long as the program.
CDisplayDriver::~CDisplayDriver()
{
    // The pointer malloc returned is freed, not m_pDescriptors, which may lie up to 3 bytes
    // further on.
    free(m_pDescriptorMemory);
}

// Brings the display up in a fixed order: buffers and bus bank first, then the logic image, then
// the registers that exist once the logic is loaded, and the module block last. Returns 0 when the
// logic can't be loaded, with the buffer pointers and sizes already taken over. It can run again:
// descriptor memory and mutex are created once and kept.
int CDisplayDriver::Configure(unsigned char* pFrame, int nHeight, int nWidth, unsigned char byBpp,
                              unsigned short wGamma, int, int, _Turvo4_SIGN_CONFIG* pTurvoConfig,
                              unsigned long dwConfigA, unsigned long dwConfigB)
{
    m_pFrameBuffer = pFrame;
    m_byBitsPerPixel = byBpp;
    // Rounded up to whole bytes: 1 bit per pixel gives 1, 12 give 2, 24 give 3.
    m_byBytesPerPixel = static_cast<uint8_t>(byBpp / 8 + (byBpp % 8 != 0 ? 1 : 0));
    m_pTurvoConfig = pTurvoConfig;
    if (byBpp >= 1 && byBpp <= 3)
        m_byDisplayType |= 0x10;
    // Widened before multiplying so that large dimensions can't overflow 32 bits; a zero or
    // negative dimension counts as no pixels. A display of 64 by 96 has 6144 pixels and so a
    // staging size of 18436 bytes.
    const uint64_t qwPixels = nHeight > 0 && nWidth > 0 ? static_cast<uint64_t>(nHeight) * nWidth : 0;
    // The staging buffer holds three bytes per pixel of the display and four more.
    const uint64_t qwStaging = qwPixels == 0 ? 0 : qwPixels * 3 + 4;
    m_dwStagingSize = qwStaging > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(qwStaging);
    if (pFrame != nullptr && qwPixels != 0)
    {
        memset(pFrame, 0, static_cast<size_t>(qwPixels));
        bus_address_of(pFrame, m_dwStagingSize); // the frame DMA reads it from here on
    }
    mon_pioclr(0, 18);

    // The controller is reached indirectly: the first write selects a register, the second fills
    // it. The pairs must stay together, and they must come before any access to the SK4_
    // registers, which lie in bank 6.
    dcr_write(kEbcAddress, kEbcBank6Configuration);
    dcr_write(kEbcData, kBank6Configuration);
    dcr_write(kEbcAddress, kEbcBank6Timing);
    dcr_write(kEbcData, kBank6Timing);

    if (m_pDescriptorMemory == nullptr)
    {
        m_pDescriptorMemory = static_cast<uint8_t*>(malloc(kDescriptorMemory));
        uintptr_t dwAddress = reinterpret_cast<uintptr_t>(m_pDescriptorMemory);
        // Moves up to the next multiple of 4: an address with remainder 1 advances by 3, and the
        // outer % 4 turns the 4 of an already aligned address into 0.
        m_pDescriptors =
            m_pDescriptorMemory == nullptr ? nullptr : m_pDescriptorMemory + (4 - dwAddress % 4) % 4;
    }
    // The flag is set on success alone, so a failed creation is tried again by the next Configure.
    // TX_INHERIT lends the holder the priority of a more urgent waiting thread.
    if (!m_bFrameMutexCreated &&
        tx_mutex_create(&m_FrameMutex, "DisplayDriverMutex", TX_INHERIT) == TX_SUCCESS)
        m_bFrameMutexCreated = 1;

    // A name configured earlier carries no version yet; one from an earlier configuration does.
    char* pSuffix = strchr(m_szLogicName, '-');
    // get_logic needs the bare image name, while the version added further down stays in
    // m_szLogicName for GetDisplayDriverVersion. Without the cut a second Configure would ask for
    // "KM4069185.RBF-3.23".
    if (pSuffix != nullptr)
        *pSuffix = '\0';
    if (get_logic(m_szLogicName) == 0)
    {
        g_Log.AddEntry(3, m_szLogicName);
        return 0;
    }
    m_bLogicLoaded = 1;
    bus_write16(DL_HEIGHT, static_cast<uint16_t>(nHeight));
    bus_write16(DL_WIDTH, static_cast<uint16_t>(nWidth));
    bus_write16(DL_CONFIG_A, static_cast<uint16_t>(dwConfigA));
    bus_write16(DL_CONFIG_B, static_cast<uint16_t>(dwConfigB));
    bus_write16(DL_CONTROL, static_cast<uint16_t>((m_byDisplayType << 8) | (bus_read16(DL_STATUS) & 0xFF)));
    // Writes the register alone; the module block goes out once, in the ConfigureTurvo call at the
    // end.
    SetGamma(wGamma, false);

    const uint16_t wRevision = bus_read16(DL_REVISION);
    // The KM4069185 image uses the whole low byte as its version, others the low four bits. A
    // revision of 0x4617 gives 23 and the suffix "-3.23" for the first, 7 and "-3.07" for the
    // rest.
    const unsigned nVersion =
        strncmp(m_szLogicName, "KM4069185", 9) == 0 ? (wRevision & 0xFFu) : (wRevision & 0x0Fu);
    char szSuffix[12];
    snprintf(szSuffix, sizeof szSuffix, "-3.%02u", nVersion);
    strncat(m_szLogicName, szSuffix, sizeof m_szLogicName - strlen(m_szLogicName) - 1);

    UseSarnik4ColorCorrection(g_ConfigFile);
    // wGamma is in hundredths: 280 becomes 2.8 here, while SetGamma stores it for the modules in
    // tenths, as 28.
    m_Gamma.SendGammaTableArray(static_cast<float>(wGamma) / 100.0f, 0);
    ConfigureTurvo();
    return 1;
}

// Splits a configured name such as "KM4069185.RBF-017" into the image name before the dash and the
// display type after it, here 17. A null name leaves everything as it was. It has to run before
// Configure, which loads the image and writes the type to the control register.
void CDisplayDriver::SetModuleID(const char* szName)
{
    if (szName == nullptr)
        return;
    size_t i = 0;
    while (i < sizeof m_szLogicName - 1 && szName[i] != '\0' && szName[i] != '-')
    {
        m_szLogicName[i] = szName[i];
        ++i;
    }
    m_szLogicName[i] = '\0';
    if (strncmp(szName, kBoardTypedLogic, 15) == 0)
    {
        // Assigned, not combined as below, so earlier type bits are dropped. An identity of 0x0A00
        // gives type 5.
        m_byDisplayType = static_cast<uint8_t>((bus_read16(BOARD_IDENTITY) >> 9) & 0xF);
        return;
    }
    const char* pDash = static_cast<const char*>(memchr(szName, '-', strnlen(szName, 256)));
    // Read as decimal and ORed into the type, so bits set before remain. With no digits after the
    // dash strtol gives 0 and the type is unchanged.
    if (pDash != nullptr)
        m_byDisplayType |= static_cast<uint8_t>(strtol(pDash + 1, nullptr, 10));
}

int CDisplayDriver::Interleave_Init(unsigned int a, unsigned int b, unsigned int c)
{
    bus_write32(SK4_INTERLEAVE_A, a);
    bus_write32(SK4_INTERLEAVE_B, b);
    bus_write32(SK4_INTERLEAVE_C, c);
    return 0;
}

int CDisplayDriver::GetRefreshRate()
{
    // The high byte is a refresh code that falls into three classes. A register value of 0x4617
    // has code 70 and gives 60; codes outside both lists, such as 65 or 120, give 120.
    const unsigned nCode = bus_read16(DL_REVISION) >> 8;
    if (nCode == 30 || nCode == 40 || nCode == 50)
        return 30;
    if (nCode >= 60 && nCode <= 110 && nCode % 10 == 0)
        return 60;
    return 120;
}

int CDisplayDriver::GetMemoryMap(int nPort)
{
    // The low status byte holds one 4-bit code per port. For 0xA3 port 1 gives 3, port 2 gives 10,
    // and any other port number the whole byte, 0xA3.
    const uint16_t wStatus = bus_read16(DL_STATUS);
    if (nPort == 1)
        return wStatus & 0x0F;
    if (nPort == 2)
        return (wStatus >> 4) & 0x0F;
    return wStatus & 0xFF;
}

bool CDisplayDriver::Sarnik4_ID_Enable()
{
    return (bus_read32(SK4_CONTROL) >> 24) == SK4_PRESENT;
}

void CDisplayDriver::SetBrightness(unsigned char byLevel)
{
    // This module family takes 0 to 255, so a percentage is converted first: 50 becomes 127 and
    // 100 becomes 255. Levels above 100 would wrap in the cast to a byte. The conversion precedes
    // the comparison because the remembered level is the converted one.
    if (m_Sarnik4DiagnosticsAPP.m_dwModuleFamily == SK4_MODULE_FAMILY_ZENTRION)
        byLevel = static_cast<uint8_t>((static_cast<uint32_t>(byLevel) * 255) / 100);
    // Called every display tick: the hardware hears only of changes.
    if (byLevel == s_byLastBrightness)
        return;
    bus_write16(DL_CONTROL, static_cast<uint16_t>((bus_read16(DL_STATUS) & 0xFF00) | byLevel));
    Set_Sarnik4_Dimming(byLevel);
    // Cleared in the stored block only; the modules receive it with the next ConfigureTurvo.
    if (m_pTurvoConfig != nullptr)
        memset(m_pTurvoConfig->m_byData + _Turvo4_SIGN_CONFIG::kModuleBytes, 0, ModuleCount(m_pTurvoConfig));
    s_byLastBrightness = byLevel;
}

unsigned char CDisplayDriver::GetBrightness() const
{
    return s_byLastBrightness;
}

void CDisplayDriver::Set_Sarnik4_Dimming(unsigned char byLevel)
{
    // The word carries the level twice, 0x80 becoming 0x8080. Headers 0 and 1 are changed because
    // those are the two that Syncronize_Sarnik4_Dual_Port sends.
    const uint16_t wDimming = static_cast<uint16_t>((byLevel << 8) | byLevel);
    m_Sarnik4Header[0].awWord[SK4_HDR_DIMMING] = wDimming;
    m_Sarnik4Header[1].awWord[SK4_HDR_DIMMING] = wDimming;
    Syncronize_Sarnik4_Dual_Port();
}

void CDisplayDriver::SetGamma(unsigned short wGamma, bool bResend)
{
    bus_write16(DL_GAMMA, wGamma);
    // Without bResend the stored per-module gamma stays as it is and no block is sent.
    if (!bResend || m_pTurvoConfig == nullptr)
        return;
    const uint32_t dwCount = ModuleCount(m_pTurvoConfig);
    for (uint32_t i = 0; i < dwCount; ++i)
        m_pTurvoConfig->m_byData[_Turvo4_SIGN_CONFIG::kModuleGamma + i] = static_cast<uint8_t>(wGamma / 10);
    ConfigureTurvo();
}

void CDisplayDriver::Syncronize_Sarnik4_Dual_Port()
{
    // Both headers are written before the single bank swap, which comes last because it takes its
    // port bits from the command shadow that the header writes leave behind.
    Write_Sarnik4_Header(0);
    Write_Sarnik4_Header(1);
    Bankswap_Sarnik4_Header();
}

void CDisplayDriver::Write_Sarnik4_Header(unsigned char byPort)
{
    if (byPort >= 4)
        return;
    // Opens the transfer with the port's bit in the upper half: port 1 gives 0x00020001, and the
    // closing command is 0x00020002. In between, all words go to one data address, so their order
    // is what identifies them.
    m_dwHeaderCommand = ((1u << byPort) << 16) | SK4_HEADER_FOLLOWS;
    bus_write32(SK4_HEADER_COMMAND, m_dwHeaderCommand);
    for (int i = 0; i < SK4_HEADER_WORDS; ++i)
        if (i != SK4_HDR_UNSENT)
            bus_write32(SK4_HEADER_DATA, m_Sarnik4Header[byPort].awWord[i]);
    m_dwHeaderCommand = (m_dwHeaderCommand & 0xFFFF0000u) | SK4_HEADER_COMPLETE;
    bus_write32(SK4_HEADER_COMMAND, m_dwHeaderCommand);
}

void CDisplayDriver::Bankswap_Sarnik4_Header()
{
    // Reuses the port bits left by the last Write_Sarnik4_Header, so it must follow one. The
    // shadow is cleared afterwards, and a second swap without a new header would carry no port
    // bits.
    m_dwHeaderCommand = (m_dwHeaderCommand & 0xFFFF0000u) | SK4_HEADER_BANK_SWAP;
    bus_write32(SK4_HEADER_COMMAND, m_dwHeaderCommand);
    m_dwHeaderCommand = 0;
    bus_write32(SK4_HEADER_COMMAND, 0);
}

void CDisplayDriver::SetSarnik4SpeedRegisters()
{
    // The resolved rate is one of the table's, so a row is found for any setting. Only the headers
    // in memory change; they reach the link with the next Syncronize_Sarnik4_Dual_Port.
    const uint8_t byRate = ResolveFrameRate(m_byLinkFrameRate);
    m_byLinkFrameRateInForce = byRate;
    for (const SpeedRow& row : kSpeeds)
    {
        if (row.byRate != byRate)
            continue;
        for (SRNK4_PACKET_HEADER& header : m_Sarnik4Header)
        {
            header.awWord[SK4_HDR_FRAME_RATE_LS] = row.wFrameRateLs;
            header.awWord[SK4_HDR_BANKSWAP_DELAY] = row.wBankswapDelay;
            header.awWord[SK4_HDR_CRC_PACKETS] = row.wCrcPackets;
        }
    }
}

void CDisplayDriver::SetDynamicSarnik4Registers()
{
    // Rate 50 uses frame type 2, the others type 1. The value is also kept as the configured type,
    // which Set_Sarnik4_Frame_Type(0xFFFF) restores after calibration.
    m_wSarnik4FrameType = ResolveFrameRate(m_byLinkFrameRate) == 50 ? 2 : 1;
    for (SRNK4_PACKET_HEADER& header : m_Sarnik4Header)
        header.awWord[SK4_HDR_FRAME_TYPE] = m_wSarnik4FrameType;
    SetSarnik4SpeedRegisters();
}

// Sends a new frame type in headers 0 and 1 and then sleeps 50 ticks, so it must be called from a
// thread that may block. 0xFFFF stands for the configured type.
int CDisplayDriver::Set_Sarnik4_Frame_Type(unsigned short wType)
{
    if (wType == 0xFFFF)
        wType = m_wSarnik4FrameType;
    m_Sarnik4Header[0].awWord[SK4_HDR_FRAME_TYPE] = wType;
    m_Sarnik4Header[1].awWord[SK4_HDR_FRAME_TYPE] = wType;
    // Calibration frames go out without the modules' gamma.
    if (wType == SK4_CALIBRATION_FRAME_TYPE)
        Disable_Gamma();
    // Gamma goes off before a calibration header is sent, and comes back on only after the normal
    // header has been sent and the wait has passed.
    Syncronize_Sarnik4_Dual_Port();
    tx_thread_sleep(50);
    if (wType != SK4_CALIBRATION_FRAME_TYPE)
        Enable_Gamma();
    return 0;
}

void CDisplayDriver::Enable_Sarnik4_Psuedo_Random()
{
    // The control register is written from the shadow, because a read returns the presence code in
    // the top byte. The shadow holds the bits of both switches, so changing one keeps the other.
    // The bits mean "off": clearing one enables the function.
    m_dwLinkControl &= ~SK4_PSEUDO_RANDOM_OFF;
    bus_write32(SK4_CONTROL, m_dwLinkControl);
}

void CDisplayDriver::Disable_Sarnik4_Psuedo_Random()
{
    m_dwLinkControl |= SK4_PSEUDO_RANDOM_OFF;
    bus_write32(SK4_CONTROL, m_dwLinkControl);
}

void CDisplayDriver::Enable_Gamma()
{
    m_dwLinkControl &= ~SK4_GAMMA_OFF;
    bus_write32(SK4_CONTROL, m_dwLinkControl);
}

void CDisplayDriver::Disable_Gamma()
{
    m_dwLinkControl |= SK4_GAMMA_OFF;
    bus_write32(SK4_CONTROL, m_dwLinkControl);
}

void CDisplayDriver::Enable_Fans(unsigned char byMask)
{
    // The mask goes in the high byte and 0xFF in the low byte: mask 0x0F gives 0x0FFF here and
    // 0x0F00 in Disable_Fans. Header 0 alone carries it.
    m_Sarnik4Header[0].awWord[SK4_HDR_TARGET_TEMP] = static_cast<uint16_t>((byMask << 8) | 0xFF);
    Syncronize_Sarnik4_Dual_Port();
}

void CDisplayDriver::Disable_Fans(unsigned char byMask)
{
    m_Sarnik4Header[0].awWord[SK4_HDR_TARGET_TEMP] = static_cast<uint16_t>(byMask << 8);
    Syncronize_Sarnik4_Dual_Port();
}

uint32_t CDisplayDriver::GetSarnik4ConfigStatus()
{
    m_dwSarnik4ConfigStatus = bus_read32(SK4_CONTROL);
    mon_printf("SAI Config Reg: %08x\n\r", static_cast<unsigned>(m_dwSarnik4ConfigStatus));
    return m_dwSarnik4ConfigStatus;
}

void CDisplayDriver::PrintSarnik4Headers()
{
    Print_Sarnik4_Header(0);
    Print_Sarnik4_Header(1);
}

void CDisplayDriver::Print_Sarnik4_Header(unsigned char byPort)
{
    if (byPort >= 4)
        return;
    char szLine[64];
    snprintf(szLine, sizeof szLine, "Header Port[%d]\n\r", byPort);
    ServiceConsolePrint(szLine);
    for (int i = 0; i < SK4_HEADER_WORDS; ++i)
    {
        if (kHeaderLabels[i] == nullptr)
            continue;
        snprintf(szLine, sizeof szLine, "Hdr %s= 0x%x\n\r", kHeaderLabels[i],
                 m_Sarnik4Header[byPort].awWord[i]);
        ServiceConsolePrint(szLine);
    }
}

// Builds a byte-order-corrected copy of the configuration in the DMA buffer and sends it. The
// stored block isn't altered, so the call can be repeated after any change to it.
void CDisplayDriver::ConfigureTurvo()
{
    if (m_pTurvoConfig == nullptr)
        return;
    // Both ways out below end with mon_enawatchdog(255); a return added in between needs it too.
    mon_enawatchdog(0);
    if (s_pTurvoDmaBuffer == nullptr)
    {
        uint8_t* pMemory = static_cast<uint8_t*>(malloc(kTurvoImageSize + 4));
        if (pMemory == nullptr)
        {
            mon_enawatchdog(255);
            return;
        }
        // Skips 1 to 4 bytes, an aligned address moving by the full 4, which is why 4 extra bytes
        // are allocated. The buffer is kept for later calls; after a failed malloc the pointer is
        // still null and the next call tries again.
        s_pTurvoDmaBuffer = pMemory + (4 - reinterpret_cast<uintptr_t>(pMemory) % 4);
        s_dwTurvoCopySize = kTurvoImageSize;
        s_dwTurvoDmaCount = kTurvoWords;
    }
    // The logic-register block and the Turvo block as stored, with the per-module bytes, the
    // per-module gamma and each data distributor's row heights in swapped byte pairs.
    const uint8_t* pTurvo = m_pTurvoConfig->m_byData;
    memcpy(s_pTurvoDmaBuffer, g_ConfigFile.m_Config.m_LogicRegisters.m_byData, LOGIC_REGISTER_BLOCK::kSize);
    uint8_t* pImage = s_pTurvoDmaBuffer + LOGIC_REGISTER_BLOCK::kSize;
    // Fills what the register block leaves of the 4096 bytes, so the Turvo block must hold at
    // least that many. The swapped fields are then written over this plain copy.
    memcpy(pImage, pTurvo, s_dwTurvoCopySize - LOGIC_REGISTER_BLOCK::kSize);
    CopyPairsSwapped(pImage + _Turvo4_SIGN_CONFIG::kModuleBytes, pTurvo + _Turvo4_SIGN_CONFIG::kModuleBytes);
    CopyPairsSwapped(pImage + _Turvo4_SIGN_CONFIG::kModuleGamma, pTurvo + _Turvo4_SIGN_CONFIG::kModuleGamma);
    // Covers all kMaxDds entries, whether or not the sign uses them.
    for (uint32_t k = 0; k < _Turvo4_SIGN_CONFIG::kMaxDds; ++k)
    {
        const uint32_t dwOffset = _Turvo4_SIGN_CONFIG::DdOffset(k) + _Turvo4_SIGN_CONFIG::kDdRowHeights;
        CopyPairsSwapped(pImage + dwOffset, pTurvo + dwOffset);
    }
    DMA_Xfer(s_pTurvoDmaBuffer, static_cast<int>(s_dwTurvoDmaCount), 1, 1);
    mon_enawatchdog(255);
}

// The colour-correction matrix of the module-link block, two 16-bit values to a register.
void CDisplayDriver::UseSarnik4ColorCorrection(CConfigFile& rConfigFile)
{
    const uint16_t* pwMatrix = rConfigFile.m_Config.m_Sarnik4Config.m_wColorMatrix;
    for (uint32_t i = 0; i < 5; ++i)
    {
        const uint32_t dwHigh = pwMatrix[2 * i];
        // Nine values fill five registers: the last one holds value 8 in its high half and 0 in
        // the low half, as there is no value 9 to read.
        const uint32_t dwLow = 2 * i + 1 < 9 ? pwMatrix[2 * i + 1] : 0;
        bus_write32(SK4_COLOR_MATRIX + 4 * i, (dwHigh << 16) | dwLow);
    }
}

void CDisplayDriver::SetTurvoDisplayMode(unsigned char byMode, unsigned char byModule)
{
    if (m_pTurvoConfig == nullptr)
        return;
    uint8_t* pData = m_pTurvoConfig->m_byData;
    if (byMode == 1)
    {
        // Only the chosen module stays enabled.
        if (byModule < 8)
            pData[_Turvo4_SIGN_CONFIG::kModuleEnableA] &= static_cast<uint8_t>(1u << byModule);
        else
            pData[_Turvo4_SIGN_CONFIG::kModuleEnableB] &= static_cast<uint8_t>(1u << (byModule % 8));
    }
    else
    {
        // Sets the enable bits again that mode 1 has masked out. With 10 modules byte A gains 0xFF
        // and byte B gains 0x03; bits beyond the count are left alone.
        const uint32_t dwCount = ModuleCount(m_pTurvoConfig);
        for (uint32_t i = 0; i < dwCount; ++i)
            pData[i < 8 ? _Turvo4_SIGN_CONFIG::kModuleEnableA : _Turvo4_SIGN_CONFIG::kModuleEnableB] |=
                static_cast<uint8_t>(1u << (i % 8));
    }
    pData[_Turvo4_SIGN_CONFIG::kDisplayMode] = byMode;
    ConfigureTurvo();
}

// Mode 0 returns to normal output, mode 1 puts one face in calibration, and other modes do
// nothing. byFace counts from 0 while the face enable counts from 1: byFace 2 enables face 3 on
// link port 3 and clears bit 2 of the valid mask. The calls sleep, so this too belongs in a
// thread.
void CDisplayDriver::Set_Display_Mode(unsigned short wMode, unsigned char byFace)
{
    if (wMode == 0)
    {
        SetTurvoDisplayMode(0, 0);
        Set_Sarnik4_Frame_Type(0xFFFF);
        Set_2x14_Frame_Type(0);
    }
    else if (wMode == 1)
    {
        SetTurvoDisplayMode(1, byFace);
        Set_Sarnik4_Frame_Type(SK4_CALIBRATION_FRAME_TYPE);
        Set_2x14_Frame_Type(255);
        Set_2x14_Face_Cal_Enable(static_cast<unsigned short>(byFace + 1));
        Mark_2x14_Face_Num_Cal_Invalid(byFace);
    }
}

void CDisplayDriver::Set_2x14_Frame_Type(unsigned short wType)
{
    bus_write16(DL_2X14_FRAME_TYPE, wType);
}

void CDisplayDriver::Set_2x14_Face_Cal_Enable(unsigned short wFace)
{
    // A repeated call for the same face returns here, without the wait and without loading its
    // image again.
    if (wFace == m_dw2x14CalFace)
        return;
    const bool bOneFace = wFace >= 1 && wFace <= 4;
    // One bit per face, face 3 giving 0x0004; values outside 1 to 4 clear the register.
    bus_write16(DL_2X14_FACE_CAL, static_cast<uint16_t>(bOneFace ? 1u << (wFace - 1) : 0));
    m_dw2x14CalFace = wFace;
    // Calibration on the chosen face's link port only; 255 switches every port off, any other
    // value every port on.
    for (uint32_t dwPort = 1; dwPort <= 4; ++dwPort)
    {
        const uint32_t dwAddress = SK4_PORT1 + 4 * (dwPort - 1);
        const bool bOn = bOneFace ? dwPort == wFace : wFace != 255;
        // Read and written back so that the port's other bits survive the change of its
        // calibration bit.
        const uint32_t dwValue = bus_read32(dwAddress);
        bus_write32(dwAddress, bOn ? (dwValue | SK4_PORT_CAL_ENABLE) : (dwValue & ~SK4_PORT_CAL_ENABLE));
    }
    tx_thread_sleep(20);
    // The face's intensity image, without writing it back.
    if (wFace != 0 && wFace != 255)
    {
        char szName[CAL_NAME_SIZE];
        // Directories count from 0: face 1 loads from FACE0.
        snprintf(szName, sizeof szName, "FACE%d\\%s", wFace - 1, g_apszCalFileNames[0]);
        g_Display.m_Calibrate.LoadCalFile(szName, false, true);
    }
}

unsigned short CDisplayDriver::Get_2x14_Face_Cal_Enable()
{
    // Asks the register, not m_dw2x14CalFace, and reports the lowest bit set: 0x0004 gives 3. No
    // bit gives 0, which is also the result after face 255.
    const uint16_t wEnable = bus_read16(DL_2X14_FACE_CAL);
    for (unsigned short i = 0; i < 4; ++i)
        if ((wEnable & (1u << i)) != 0)
            return static_cast<unsigned short>(i + 1);
    return 0;
}

void CDisplayDriver::Mark_2x14_Face_Num_Cal_Invalid(unsigned short wFace)
{
    // Faces count from 0 here: clearing face 2 in 0x000F leaves 0x000B. The limit keeps the shift
    // within 32 bits; 16 to 31 fall outside the 16-bit mask and change nothing. The register is
    // written in either case.
    if (wFace < 32)
        m_w2x14CalValidMask = static_cast<uint16_t>(m_w2x14CalValidMask & ~(1u << wFace));
    bus_write16(DL_2X14_CAL_VALID, m_w2x14CalValidMask);
}

void CDisplayDriver::Mark_2x14_Face_Num_Cal_Valid(unsigned short wFace)
{
    if (wFace < 32)
        m_w2x14CalValidMask = static_cast<uint16_t>(m_w2x14CalValidMask | (1u << wFace));
    bus_write16(DL_2X14_CAL_VALID, m_w2x14CalValidMask);
}

void CDisplayDriver::Write_2x14_All_Face_Cal_Invalid()
{
    // The shadow is cleared along with the register; otherwise the next
    // Mark_2x14_Face_Num_Cal_Valid would write the old bits back.
    m_w2x14CalValidMask = 0;
    bus_write16(DL_2X14_CAL_VALID, 0);
}
