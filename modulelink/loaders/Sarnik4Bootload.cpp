// The node firmware loader: image checks, the display's bootload mode, the boot-buffer passes,
// the status walk and the way back.
#include "Sarnik4Bootload.h"

#include "DisplayDriver.h"
#include "Managers.h"
#include "DebugLogger.h"
#include "Sarnik4DiagnosticsDBS.h"
#include "board_bus.h"
#include "byte_order.h"
#include "message_files.h"
#include "mon_services.h"
#include "shared_buffers.h"

#include <cstdio>
#include <cstring>

namespace
{

const char* const kFastLinkDriver = "KM4069185";
const uint8_t kBootFrameRate = 120;
const uint32_t kEndOfFile = 1;

// Saved while a bootload runs: the link dimming, and the status walk's place.
uint8_t s_bySavedDimming = 0;
uint16_t s_wStatusIndex = 0;
uint8_t s_byStatusPort = 0;

// A count stored minus 1 in a port record, taken in 16 bits as the polling walk takes it (all
// ones, in 16, 24 or 32 bits, is none), bounded by what a port's addresses can reach.
uint32_t StoredCount(uint32_t dwField)
{
    const uint32_t dwCount = static_cast<uint16_t>(dwField + 1);
    return dwCount > 1024 ? 1024 : dwCount;
}

struct Family
{
    uint8_t byHigh;
    const char* szKind;
    unsigned short wType;
};

const Family kFamilies[] = {
    {0x09, "repeater_card", 4}, {0x0A, "logic_card", 0}, {0x0B, "logic_card", 0}, {0x0C, "logic_card", 0},
    {0x0D, "vantix", 3},        {0x0E, "vantix", 3},     {0x0F, "isac", 6},       {0x10, "mod", 5},
    {0x11, "mod", 5},           {0x12, "mod", 5},        {0x13, "mlc", 2},
};

} // namespace

CSarnik4Bootload::CSarnik4Bootload()
    : m_wDiagNodeType(0), m_HexParser(), m_abyHeader{}, m_wDeviceType(0), m_szKind{}, m_szLocation{},
      m_wSavedMode(0), m_wSavedSubMode(0), m_bSettling(0), m_bRemoveAfter(0), m_szImageName{},
      m_wSavedFrameRate(0), m_bInProgress(0), m_bRateChanged(0), m_bFromCard(false),
      m_qwCardVersion(0), m_FlashImage{}, m_bImageLost(0), m_pDriver(nullptr)
{
}

uint32_t CSarnik4Bootload::Calculate_Checksum(const uint16_t* pwWords, uint32_t dwCount)
{
    uint32_t dwSum = 0;
    for (uint32_t i = 0; i < dwCount; i++)
        dwSum += pwWords[i];
    return dwSum;
}

int CSarnik4Bootload::Get_Bootload_File_Info(const tfshdr* pFile, unsigned char byVerbosity)
{
    m_HexParser.SetRecordByteSize(1);
    uint32_t dwPosition = 0;
    // The image header is the first record's 96 bytes; a short type-5 record (a start address)
    // is no image header.
    if (pFile == nullptr || m_HexParser.ReturnHexRecord(pFile, dwPosition) != 0 ||
        m_HexParser.m_Record.byType != HEX_TYPE_START_LINEAR || m_HexParser.m_Record.byLength < SK4_BOOT_HEADER_SIZE)
    {
        ip_printf("Bootload File Info: no image header\n\r");
        return -1;
    }
    memcpy(m_abyHeader, m_HexParser.m_Record.abyData, SK4_BOOT_HEADER_SIZE);
    put_be16(m_abyHeader + 18, 0);
    put_be16(m_abyHeader + 20, 0xFFFF);
    uint16_t awWords[46];
    for (uint32_t i = 0; i < 46; i++)
        awWords[i] = get_be16(m_abyHeader + 2 * i);
    put_be32(m_abyHeader + 92, Calculate_Checksum(awWords, 46));
    if (byVerbosity > 0)
    {
        ip_printf("Bootload File Info:\n\r");
        ip_printf("Hardware ID:\t0x%x\n\r", get_be16(m_abyHeader));
        ip_printf("Program Location: 0x%x\n\r", get_be16(m_abyHeader + 2));
        ip_printf("Program Rev: 0x%x\n\r", get_be16(m_abyHeader + 4));
        ip_printf("File Start: 0x%x\n\r", static_cast<unsigned>(get_be32(m_abyHeader + 6)));
        ip_printf("File Length: 0x%x\n\r", static_cast<unsigned>(get_be32(m_abyHeader + 10)));
        ip_printf("File Checksum: 0x%x\n\r", static_cast<unsigned>(get_be32(m_abyHeader + 14)));
        ip_printf("SK4 Start Addr: 0x%x\n\r", get_be16(m_abyHeader + 18));
        ip_printf("SK4 End Addr: 0x%x\n\r", get_be16(m_abyHeader + 20));
        ip_printf("Program Type: 0x%x\n\r", get_be16(m_abyHeader + 22));
        ip_printf("Header Checksum: 0x%x\n\r", static_cast<unsigned>(get_be32(m_abyHeader + 92)));
    }
    return 0;
}

unsigned short CSarnik4Bootload::Get_Bootload_Device_Type()
{
    const uint16_t wHardwareId = get_be16(m_abyHeader);
    snprintf(m_szLocation, sizeof m_szLocation, "%s", get_be16(m_abyHeader + 2) < 256 ? "micro" : "logic");
    for (const Family& f : kFamilies)
        if (f.byHigh == (wHardwareId >> 8))
        {
            snprintf(m_szKind, sizeof m_szKind, "%s", f.szKind);
            m_wDeviceType = f.wType;
            return f.wType;
        }
    snprintf(m_szKind, sizeof m_szKind, "unknown");
    m_wDeviceType = 0;
    ip_printf("Unknown Hardware ID: 0x%x\n\r", wHardwareId);
    return SK4_BOOT_UNKNOWN_TYPE;
}

int32_t CSarnik4Bootload::Image_Words(const tfshdr* pFile)
{
    m_HexParser.SetRecordByteSize(1);
    const uint32_t dwSize = CIntelHexParser::FileSize(pFile);
    uint32_t dwPosition = 0;
    uint32_t dwWords = 0;
    while (dwPosition < dwSize)
    {
        if (m_HexParser.ReturnHexRecord(pFile, dwPosition) != 0)
            return -1;
        const HEX_RECORD& r = m_HexParser.m_Record;
        if (r.byType == kEndOfFile)
            return static_cast<int32_t>(dwWords);
        if (r.byType == HEX_TYPE_DATA || r.byType == HEX_TYPE_START_LINEAR)
            dwWords += (r.byLength + 3u) / 4u;
    }
    return -1; // cut off before its end-of-file record
}

bool CSarnik4Bootload::SendPass(const tfshdr* pFile, bool bHeaderFromRecord)
{
    if (!ImageStillThere())
        return false;
    const uint32_t dwSize = CIntelHexParser::FileSize(pFile);
    bus_write32(SK4_BOOT_CONTROL, SK4_BOOT_FILL);
    uint32_t dwPosition = 0;
    uint32_t dwWords = 0;
    while (dwPosition < dwSize && dwWords < SK4_BOOT_PASS_WORDS)
    {
        // Other threads may have run at any word written: a file deleted meanwhile loses its
        // memory at the second compaction after, which a new file can then be given.
        if (!ImageStillThere())
            return false;
        if (m_HexParser.ReturnHexRecord(pFile, dwPosition) != 0)
            continue;
        const HEX_RECORD& r = m_HexParser.m_Record;
        if (r.byType == kEndOfFile)
            break;
        if (r.byType != HEX_TYPE_DATA && r.byType != HEX_TYPE_START_LINEAR)
            continue;
        const bool bHeader = r.byType == HEX_TYPE_START_LINEAR && !bHeaderFromRecord;
        // Bytes past the record's length are 0xFF (the reader fills the record first).
        for (uint32_t i = 0; i < r.byLength && dwWords < SK4_BOOT_PASS_WORDS; i += 4, dwWords++)
        {
            uint8_t aby[4];
            for (uint32_t b = 0; b < 4; b++)
                aby[b] = bHeader && i + b < SK4_BOOT_HEADER_SIZE ? m_abyHeader[i + b] : r.abyData[i + b];
            bus_write32(SK4_BOOT_DATA, get_be32(aby));
        }
    }
    for (; dwWords < SK4_BOOT_PASS_WORDS; dwWords++)
        bus_write32(SK4_BOOT_DATA, 0xFFFFFFFFu);
    bus_write32(SK4_BOOT_CONTROL, SK4_BOOT_SEND);
    return true;
}

bool CSarnik4Bootload::ImageStillThere() const
{
    return m_FlashImage.pHeader == nullptr || flash_hold_live(&m_FlashImage) != 0;
}

bool CSarnik4Bootload::SendPasses(const tfshdr* pFile, bool bHeaderFromRecord)
{
    bool bThere = true;
    mon_enawatchdog(0);
    for (int nPass = 0; nPass < SK4_BOOT_PASSES && bThere; nPass++)
        bThere = SendPass(pFile, bHeaderFromRecord);
    mon_enawatchdog(255);
    if (!bThere)
        StopForLostImage();
    return bThere;
}

void CSarnik4Bootload::StopForLostImage()
{
    // Nothing more of it is sent, and no image is removed: a new one can be loaded.
    ip_printf("Bootload Image Gone: %s\n\r", m_FlashImage.szName);
    m_bImageLost = 1;
    m_bRemoveAfter = 0;
    Bootload_Complete();
}

void CSarnik4Bootload::RestoreFrameRate()
{
    if (m_bRateChanged == 0 || m_pDriver == nullptr)
        return;
    m_pDriver->m_byLinkFrameRate = static_cast<uint8_t>(m_wSavedFrameRate);
    m_pDriver->SetSarnik4SpeedRegisters();
    m_bRateChanged = 0;
}

int CSarnik4Bootload::PrepareImage(const tfshdr* pFile)
{
    m_wSavedMode = g_Display.m_byMode;
    m_wSavedSubMode = g_Display.m_byTestPattern;
    g_Display.m_Calibrate.SetFace(0, false);
    if (Get_Bootload_File_Info(pFile, 4) != 0)
        return 0; // no image header: not a node image
    const unsigned short wType = Get_Bootload_Device_Type();
    ip_printf("Bootload Device: %s:%s\n\r", m_szKind, m_szLocation);
    if (wType != 2)
        return 0;
    // The whole image is read before the display changes: a record that cannot be read would
    // leave a partial image in the nodes, and the boot buffer holds one pass only.
    const int32_t nWords = ImageStillThere() ? Image_Words(pFile) : -1;
    if (nWords < 0)
    {
        ip_printf("Bootload File Unreadable\n\r");
        return -1;
    }
    if (static_cast<uint32_t>(nWords) > SK4_BOOT_PASS_WORDS)
    {
        ip_printf("Bootload File Too Large: %d words\n\r", static_cast<int>(nWords));
        return 0;
    }
    // Without a loaded table the diagnostics do not run, so no node would ever be asked.
    if (!m_pDriver->m_SarnikTranslation.TableInForce())
    {
        ip_printf("Bootload Needs The Translation Table\n\r");
        return 0;
    }
    return 1;
}

int CSarnik4Bootload::Bootload_Device(const char* szName, bool bRemoveAfter)
{
    if (m_pDriver == nullptr || szName == nullptr || szName[0] == '\0')
        return -1;
    // Only a load that starts may remove its image at its end.
    m_bRemoveAfter = 0;
    m_bImageLost = 0;
    flash_hold_release(&m_FlashImage);
    if (bRemoveAfter)
        snprintf(m_szImageName, sizeof m_szImageName, "%s", szName);

    m_bRateChanged = 0;
    if (strncmp(m_pDriver->GetDisplayDriverVersion(), kFastLinkDriver, strlen(kFastLinkDriver)) == 0)
    {
        m_wSavedFrameRate = m_pDriver->m_byLinkFrameRate;
        m_pDriver->m_byLinkFrameRate = kBootFrameRate;
        m_pDriver->SetSarnik4SpeedRegisters();
        m_bRateChanged = 1;
    }

    const tfshdr* pFile = nullptr;
    bool bBorrowed = false;
    FX_FILE file;
    // The store the name finds, by the rule of message files: the card first, an image that is
    // only in flash there, and a "_FLASH\" name in the flash whatever the card holds.
    m_bFromCard = message_file_on_card(szName) &&
                  fx_file_open(&g_FileSystem_SD.m_Media, &file, szName, FX_OPEN_FOR_READ) == FX_SUCCESS;
    if (m_bFromCard)
    {
        // The file read now is the one a removal after the load may delete.
        m_qwCardVersion = file.fx_file_version;
        uint8_t* pBuffer = GetBuffer1();
        ULONG dwRead = 0;
        const UINT nStatus = pBuffer != nullptr
                                 ? fx_file_read(&file, pBuffer + SK4_CARD_HEADER_SIZE, SK4_CARD_IMAGE_LIMIT, &dwRead)
                                 : FX_PTR_ERROR;
        fx_file_close(&file);
        if (pBuffer == nullptr || (nStatus != FX_SUCCESS && nStatus != FX_END_OF_FILE) ||
            dwRead >= SK4_CARD_IMAGE_LIMIT)
        {
            if (pBuffer != nullptr)
                PutBuffer1();
            RestoreFrameRate();
            return pBuffer != nullptr && dwRead >= SK4_CARD_IMAGE_LIMIT ? 0 : -1;
        }
        memset(pBuffer, 0, SK4_CARD_HEADER_SIZE);
        put_be16(pBuffer, SK4_CARD_HEADER_SIZE);
        put_be16(pBuffer + 2, 1);
        put_be32(pBuffer + 4, static_cast<uint32_t>(dwRead));
        pFile = reinterpret_cast<const tfshdr*>(pBuffer);
        bBorrowed = true;
    }
    else
    {
        char szFlashName[MESSAGE_FLASH_NAME_SIZE];
        pFile = flash_hold_take(
            &m_FlashImage, mon_tfsstat(message_file_flash_name(szName, szFlashName, sizeof szFlashName)));
        if (pFile == nullptr)
        {
            RestoreFrameRate();
            return -1;
        }
    }

    int nResult = PrepareImage(pFile);
    if (nResult == 1)
    {
        m_bInProgress = 1;
        g_Display.SetMode(SK4_DISPLAY_MODE_BOOTLOAD, 0, 0);
        m_bSettling = 1;
        tx_thread_sleep(500);
        m_bSettling = 0;
        tx_thread_sleep(100);
        m_pDriver->m_bFrameDmaEnable = 0;
        tx_thread_sleep(100);
        m_wDiagNodeType = 2;
        m_bRemoveAfter = bRemoveAfter ? 1 : 0;
        Send_Bootloader_Frames(pFile, 0);
        if (m_bImageLost != 0)
            nResult = -1;
        else
        {
            if (CSarnik4DiagnosticsDBS* pDatabase = m_pDriver->m_Sarnik4DiagnosticsAPP.Database())
                pDatabase->ClearMLCData();
            tx_thread_sleep(500);
        }
    }
    else
    {
        // Refused before anything was sent: the image is held no longer.
        RestoreFrameRate();
        flash_hold_release(&m_FlashImage);
    }
    if (bBorrowed)
        PutBuffer1();
    return nResult;
}

void CSarnik4Bootload::Send_Bootloader_Frames(const tfshdr* pFile, unsigned char byDebug)
{
    s_bySavedDimming = static_cast<uint8_t>(m_pDriver->m_Sarnik4Header[0].awWord[SK4_HDR_DIMMING] & 0xFF);
    m_HexParser.SetRecordByteSize(1);
    if (pFile == nullptr)
    {
        ip_printf("File Not Found\n\r");
        return;
    }
    // The settling took seconds: the image is read again only if it is still its file.
    if (!ImageStillThere())
    {
        StopForLostImage();
        return;
    }
    m_pDriver->Set_Sarnik4_Dimming(0);
    bus_write32(SK4_OUTPUT_PORT0_WORD, 0x01000000u);
    bus_write32(SK4_OUTPUT_PORT1_WORD, 0x01000000u);
    bus_write32(SK4_REVERSE_PORT0_WORD, SK4_BOOT_PASS_WORDS);
    bus_write32(SK4_REVERSE_PORT1_WORD, SK4_BOOT_PASS_WORDS);
    ip_printf("\rBL\t\tFile Size:%d\n\r", static_cast<int>(CIntelHexParser::FileSize(pFile)));
    m_pDriver->Set_Sarnik4_Dimming(0);
    if (!SendPasses(pFile, false))
        return;
    ip_printf("Bootload Send Complete..\n\r");
    if (byDebug >= 2)
        mon_printf("Bootload Send Complete..\n\r");

    // A new load: the walk starts at the first node, and no earlier verdict stands.
    s_byStatusPort = 0;
    s_wStatusIndex = 0;
    m_pDriver->m_Sarnik4DiagnosticsAPP.m_byBootloadResult = 0;
    if (m_pDriver->m_Sarnik4DiagnosticsAPP.Set_Polling_State(SK4_STATE_BOOTLOAD) != 0)
    {
        ip_printf("Error Setting Bootload State.. Quit\n\r");
        Bootload_Complete();
        return;
    }
    tx_thread_sleep(50);
    m_pDriver->Set_Sarnik4_Frame_Type(SK4_BOOT_FRAME_TYPE);
    m_pDriver->Disable_Gamma();
    m_pDriver->Disable_Sarnik4_Psuedo_Random();
}

void CSarnik4Bootload::Send_Bootloader_Frames(const char* szName, unsigned char byDebug)
{
    // A load that ends before its passes are sent holds no file: its hold goes at each such end.
    const tfshdr* pFile = szName != nullptr ? flash_hold_take(&m_FlashImage, mon_tfsstat(szName)) : nullptr;
    if (m_pDriver == nullptr || pFile == nullptr)
    {
        flash_hold_release(&m_FlashImage);
        ip_printf("1File Not Found\n\r");
        return;
    }
    ip_printf("\r1BL File Opened:%s\t\tFile Size:%d\n\r", szName, static_cast<int>(CIntelHexParser::FileSize(pFile)));
    m_bRemoveAfter = 0; // the console's load keeps its image
    m_bImageLost = 0;
    m_bFromCard = false;
    // The console may have kept the line waiting: the image is read only if it is still its file.
    if (!ImageStillThere())
    {
        flash_hold_release(&m_FlashImage);
        ip_printf("Bootload Image Gone: %s\n\r", szName);
        return;
    }
    const int32_t nWords = Image_Words(pFile);
    if (nWords < 0 || static_cast<uint32_t>(nWords) > SK4_BOOT_PASS_WORDS)
    {
        flash_hold_release(&m_FlashImage);
        ip_printf("1Bootload File Refused\n\r");
        return;
    }
    // The end of the load puts the display back as it is now.
    m_wSavedMode = g_Display.m_byMode;
    m_wSavedSubMode = g_Display.m_byTestPattern;
    s_bySavedDimming = static_cast<uint8_t>(m_pDriver->m_Sarnik4Header[0].awWord[SK4_HDR_DIMMING] & 0xFF);
    m_pDriver->Set_Sarnik4_Dimming(0);
    bus_write32(SK4_OUTPUT_PORT0_WORD, 0x01000000u);
    bus_write32(SK4_OUTPUT_PORT1_WORD, 0x01000000u);
    bus_write32(SK4_REVERSE_PORT0_WORD, SK4_BOOT_PASS_WORDS);
    bus_write32(SK4_REVERSE_PORT1_WORD, SK4_BOOT_PASS_WORDS);
    m_pDriver->Set_Sarnik4_Dimming(0);
    if (!SendPasses(pFile, true))
        return;
    ip_printf("1Bootload Send Complete..\n\r");
    if (byDebug >= 2)
        mon_printf("1Bootload Send Complete..\n\r");
    s_byStatusPort = 0;
    s_wStatusIndex = 0;
    m_pDriver->m_Sarnik4DiagnosticsAPP.m_byBootloadResult = 0;
    if (m_pDriver->m_Sarnik4DiagnosticsAPP.Set_Polling_State(SK4_STATE_BOOTLOAD) != 0)
    {
        ip_printf("1Error Setting Bootload State.. Quit\n\r");
        Bootload_Complete();
        return;
    }
    bus_write32(SK4_BOOT_CONTROL, SK4_BOOT_FILL);
    m_pDriver->Set_Sarnik4_Frame_Type(SK4_BOOT_FRAME_TYPE);
    m_pDriver->Disable_Gamma();
    m_pDriver->Disable_Sarnik4_Psuedo_Random();
}

unsigned char CSarnik4Bootload::Bootload_Node_Status_Request()
{
    if (s_byStatusPort >= 2 || m_pDriver == nullptr)
    {
        s_byStatusPort = 0;
        s_wStatusIndex = 0;
        return 2;
    }
    const CONFIG_PORT& rPort = m_pDriver->m_SarnikTranslation.m_Tables.m_Port[s_byStatusPort];
    uint32_t dwCount = 0;
    if (rPort.dwReverseEnable != 1 && rPort.dwOutputEnable == 1)
    {
        switch (m_wDiagNodeType)
        {
        case 0:
            dwCount = StoredCount(rPort.dwLogicCards);
            break;
        case 1:
            dwCount = StoredCount(rPort.dwPanelControllers);
            break;
        case 2:
            dwCount = StoredCount(rPort.dwMLCs);
            break;
        case 3:
            dwCount = StoredCount(rPort.dwKelvraDrivers);
            break;
        case 4:
            dwCount = StoredCount(rPort.dwRepeaterCards);
            break;
        case 5:
            dwCount = StoredCount(rPort.dwMods);
            break;
        default:
            break;
        }
    }
    if (s_wStatusIndex >= dwCount)
    {
        s_wStatusIndex = 0;
        s_byStatusPort++;
        return 0;
    }
    if (m_pDriver->m_Sarnik4DiagnosticsAPP.Tx_NodeBootloadStatusRequest(m_wDiagNodeType, s_byStatusPort,
                                                                        s_wStatusIndex) != SK4_TX_QUEUED)
        return 0;
    s_wStatusIndex++;
    return 1;
}

void CSarnik4Bootload::Bootload_Complete()
{
    ip_printf("Bootload Complete\n\r");
    if (m_pDriver == nullptr)
        return;
    // Only a load that every node reported good lets the image go.
    const bool bGood = m_pDriver->m_Sarnik4DiagnosticsAPP.m_byBootloadResult == SK4_BOOTLOAD_DONE;
    bus_write32(SK4_BOOT_CONTROL, SK4_BOOT_IDLE);
    m_pDriver->m_bFrameDmaEnable = 1;
    RestoreFrameRate();
    m_pDriver->Set_Sarnik4_Dimming(s_bySavedDimming);
    m_pDriver->Enable_Gamma();
    m_pDriver->Enable_Sarnik4_Psuedo_Random();
    m_pDriver->Set_Sarnik4_Frame_Type(0xFFFF);
    m_pDriver->m_SarnikTranslation.Calculate_Output_Config();
    g_Display.SetMode(static_cast<uint8_t>(m_wSavedMode), static_cast<uint8_t>(m_wSavedSubMode), 0);
    m_bInProgress = 0;
    if (m_bRemoveAfter != 0 && bGood)
        RemoveImage();
    else if (m_bRemoveAfter != 0)
        ip_printf("Bootload Image Kept: %s\n\r", m_szImageName);
    m_bRemoveAfter = 0;
    flash_hold_release(&m_FlashImage);
}

void CSarnik4Bootload::RemoveImage()
{
    // Only the file that was sent, from the store it was read from, while it still has its name:
    // one uploaded under its name during the load (the nodes took minutes to answer) is not the
    // image they have, and an image on a card taken out stays.
    MESSAGE_FILE_ID image{};
    image.bOnCard = m_bFromCard;
    image.qwVersion = m_qwCardVersion;
    image.Flash = m_FlashImage;
    const MessageFileDeletion eRemoved = message_file_delete_same(m_szImageName, image);
    if (eRemoved != MessageFileDeletion::Gone)
        ip_printf("Bootload Image Kept: %s\n\r", m_szImageName);
}
