// The boot thread and the heartbeat, the console's heap and kernel-object listings, and the
// start-up's helpers: the factory reset's flash clean-up and the diagnostics database.
#include "SystemManager.h"

#include "DefaultConfigFile.h"
#include "Managers.h"
#include "card_room.h"
#include "flash_files.h"
#include "flash_room.h"
#include "mon_services.h"
#include "nx_ppc405_ether.h"
#include "sd_card_driver.h"
#include "sd_card_format.h"
#include "startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Brings the controller up in one thread, then keeps that thread as a heartbeat loop. Initialize
// creates the thread, whose entry runs Boot and then SystemTask. Boot reads the configuration,
// tries the card, settles the files between flash and card and restores the managers through
// WriteSystemFiles before it resumes the communication and render threads. Two fields set in Boot
// are used later: m_bCardMounted, half of IsCardReady's answer, and m_pHeapBase, the zero point of
// the heap listings. The remaining methods are warnings about space and walks through the kernel's
// object lists for the console.
CSystemManager::CSystemManager()
    : m_File{}, m_Thread{}, m_pCopyBuffer(nullptr), m_bCardMounted(0),
      m_pHeapBase(nullptr), m_DirectoryFileMutex{}, m_dwSyncMode(0), m_pTestBlock(nullptr), m_szGUID{},
      m_bRewriteConfig(0), m_tmAutoReset{}, m_nFrequencyDays(-1), m_MirrorMutex{}, m_bMirrorMutexCreated(0),
      m_nMirrorDepth(0), m_dwGuidCount(0), m_bFlashHostDiskFull(0)
{
    // Zero would read as a real minute, hour and month (January); -1 lies outside the range of
    // those fields, so it cannot be mistaken for a time that was set.
    m_tmAutoReset.tm_min = -1;
    m_tmAutoReset.tm_hour = -1;
    m_tmAutoReset.tm_mday = -1;
    m_tmAutoReset.tm_mon = -1;
    m_tmAutoReset.tm_year = -1;
    m_tmAutoReset.tm_isdst = 0;
}

// The result is TX_NO_MEMORY when the heap has no room for the stack, else the status of the
// thread's creation. The object must outlive the thread, which gets its address as input.
UINT CSystemManager::Initialize()
{
    void* pStack = new (std::nothrow) uint8_t[SYSTEM_STACK_SIZE];
    if (pStack == nullptr)
    {
        mon_printf("malloc failed\n");
        return TX_NO_MEMORY;
    }
    // TX_AUTO_START makes the thread ready at once, so no resume follows. With the preemption
    // threshold equal to the priority and no time slice, it runs until it blocks or a thread of
    // higher priority takes over.
    const UINT nStatus = tx_thread_create(&m_Thread, "System Management Task", SystemManagementThreadProc,
                                          (ULONG_PTR)this, pStack, SYSTEM_STACK_SIZE, SYSTEM_PRIORITY,
                                          SYSTEM_PRIORITY, TX_NO_TIME_SLICE, TX_AUTO_START);
    if (nStatus != TX_SUCCESS)
        g_Log.AddEntry(11, "tx_thread_create SystemManager ERROR");
    return nStatus;
}

// ThreadX calls a plain function, so the object comes back out of the input value. Boot and
// SystemTask share this thread, so the heartbeat loop cannot begin before the start-up is through.
void CSystemManager::SystemManagementThreadProc(ULONG_PTR input)
{
    CSystemManager* pThis = (CSystemManager*)input;
    pThis->Boot();
    pThis->SystemTask();
}

// The dots show on the console how far the start-up came. Calling this after each slow step also
// means the watchdog has to outlast one step, not the sum of them.
void CSystemManager::Progress()
{
    mon_putchar('.');
    mon_watchdog();
}

int CSystemManager::BoardAddress()
{
    return g_Peripheral.m_Address.GetAddress();
}

// The order of the steps matters: the factory reset comes before the configuration is read, the
// configuration before the display that is built from it, and the card before anything that
// chooses between card and flash.
void CSystemManager::Boot()
{
    tx_mutex_create(&m_DirectoryFileMutex, "DirectoryFileMutex", TX_INHERIT);
    // A one-byte block shows where the heap stands at this moment. Only its address is kept, as a
    // number to subtract from; the block is gone, so the pointer must not be read through.
    uint8_t* pProbe = new (std::nothrow) uint8_t[1];
    m_pHeapBase = pProbe;
    delete[] pProbe;

    // Factory reset: before CONFIG.XML is read the address is the switch's own.
    if (BoardAddress() == SYSTEM_ADDRESS_FACTORY_RESET)
    {
        mon_printf("Address 0x%X - reset controller to factory state\n", BoardAddress());
        CleanTFS();
        // Written after the clean-up, since CleanTFS deletes every flash file except the firmware
        // and would take this one too.
        CDefaultConfigFile oDefault;
        oDefault.ToFile(nullptr, 0);
    }

    // An upload written in place into the flash (no card ready) and cut short by a power cut left
    // its working file behind, holding flash space; the file itself is whole, old or new. No
    // upload is open yet.
    const int nWorkingFiles = flash_remove_working_files();
    if (nWorkingFiles != 0)
        mon_printf("flash working files removed:%d\r\n", nWorkingFiles);

    // CONFIG.XML: every value goes to its owner.
    g_ConfigFile.FromFile(nullptr);
    Progress();

    // A reference, not a copy: the display is handed the addresses of two members, and these stay
    // valid because g_ConfigFile is a global.
    CConfig& config = g_ConfigFile.m_Config;
    g_Display.Initialize(nullptr, static_cast<int>(config.m_dwRows), static_cast<int>(config.m_dwCols),
                         config.m_byBitsPerPixel, config.m_wGamma, static_cast<int>(config.m_dwModuleRows),
                         static_cast<int>(config.m_dwModuleCols), &config.m_TurvoConfig,
                         &config.m_Sarnik4Config);
    Progress();

    // FileX must be initialised before a medium is opened, so this stands ahead of the card tries.
    fx_system_initialize();
    Progress();

    // The SD card: up to three tries; without it every store is the flash.
    if (m_dwSyncMode != SYSTEM_SYNC_NO_CARD && sd_card_is_card_present())
    {
        mon_watchdog();
        for (int nTry = 0; nTry < 3; nTry++)
        {
            // Zero means the card was opened, and only then is the mounted flag set. After a third
            // failure it is still 0, and the start-up goes on with the flash. Each try has its own
            // watchdog call, so slow tries do not add up.
            if (g_FileSystem_SD.Init() == 0)
            {
                m_bCardMounted = 1;
                mon_watchdog();
                break;
            }
            mon_printf("fx_media_open failed %d\r\n", 0);
            mon_watchdog();
        }
    }
    else
        mon_watchdog();

    // The card's part of the factory reset has to wait until the card is mounted, and it comes
    // before the system files are copied to the card, which it would otherwise wipe.
    if (BoardAddress() == SYSTEM_ADDRESS_FACTORY_RESET && IsCardReady())
        sd_card_format(&g_FileSystem_SD.m_SdCardInfo);

    mon_watchdog();
    // Held in a local so that this branch and the copying further down make the same choice, even
    // if the card is pulled between them.
    const bool bCardReady = IsCardReady() != 0;
    if (bCardReady)
    {
        SetCardTimeToClock();
        MakeCardFilesWritable();
        SayCardShort();
    }
    else
    {
        // Without a card the controller keeps its own files in the flash.
        g_Log.KeepWithinFlash();
        // Measured after KeepWithinFlash, whose own log entry may already have taken some flash.
        SayFlashShort();
    }
    // Logged only now because AddEntry writes to the card when it is ready and otherwise to the
    // flash, and the card has just been tried. The level mask applies: 255 or a mask with bit 0
    // lets type 1 through, a mask of 4 drops it. The debug log line below does not depend on the
    // mask.
    g_Log.AddEntry(1, "RESET");
    g_Log.m_DebugLogger.Write("RESET\r\n\n", true);
    Progress();

    if (BoardAddress() == SYSTEM_ADDRESS_NEW_IDENTITY)
    {
        mon_printf("Address 0x%X - Delete GUID.DAT and KEY.XML files\n", BoardAddress());
        // Both stores are cleared, and before the synchronisation below: a KEY.XML left in one of
        // them could be copied back to the other. The results are not looked at, so a file that
        // does not exist changes nothing.
        if (IsCardReady())
        {
            fx_file_delete(&g_FileSystem_SD.m_Media, "KEY.XML");
            fx_file_delete(&g_FileSystem_SD.m_Media, "GUID.DAT");
        }
        mon_tfsunlink("KEY.XML");
        mon_tfsunlink("GUID.DAT");
    }

    // The system files from the flash to the card; the key pair both ways.
    if (bCardReady)
    {
        Write_SDCard_File("CONFIG.XML");
        Progress();
        Write_SDCard_File(FIRMWARE_PART_NUMBER ".EXE");
        mon_watchdog();
        // Only a key pair that came from the card is logged; the other outcomes pass without an
        // entry.
        if (Sync_SDCard_File("KEY.XML") == SYNC_TAKEN_FROM_CARD)
            g_Log.AddEntry(10, "New RSA KEY found");
        mon_watchdog();
        Write_SDCard_File("TRANSLATIONTABLE.HEX");
        mon_watchdog();
        // SYSTEM.XML is read from the card: the flash's copy takes the card's where a cut between
        // a save's flash and card writes left them different, so both stores hold the setting
        // the controller runs with.
        Take_SDCard_File("SYSTEM.XML");
        mon_watchdog();
        FlushCard();
    }

    // Runs with or without a card. It has to come before the two resumes below, as it initialises
    // g_Comm and loads the state those threads work with.
    WriteSystemFiles();

    mon_watchdog();
    FlushCard();

    if (BoardAddress() == SYSTEM_ADDRESS_TEST_PATTERN)
        g_Display.SetMode(6, 0, 0);
    // The threads are let go only after the managers are loaded and the test pattern, if asked
    // for, is set.
    tx_thread_resume(&g_Comm.m_CommThread);
    tx_thread_resume(&g_Display.m_RenderThread);

    // The display and the network get up to 120 s, and at least 2 s.
    for (int nPass = 0; nPass < SYSTEM_WAIT_PASSES; nPass++)
    {
        if (nPass >= SYSTEM_WAIT_FIRST_TEST)
        {
            const bool bDisplayStarted = g_Display.m_byRunState != 0 || g_Display.m_byMode != 0;
            // A finished DHCP start counts whatever address it brought. Without DHCP a non-zero
            // address is enough. If neither comes, the loop runs out of passes and the start-up
            // goes on all the same.
            const bool bNetworkReady =
                g_Enet.m_bDhcpStartDone != 0 || (g_Enet.m_bDhcpInUse == 0 && g_Enet.m_dwIpAddress != 0);
            if (bDisplayStarted && bNetworkReady)
                break;
        }
        // SystemTask does not run until Boot returns, so the display gets its heartbeat from this
        // loop in the meantime.
        g_Display.Heartbeat();
        tx_thread_sleep(SYSTEM_HEARTBEAT_TICKS);
    }

    // The GUID is handed over first, so it is in place when the services begin.
    g_WebClientManager.SetGuid(GetGUID());
    g_WebClientManager.StartServices();
}

// Loads before it writes: the saved state, the playlist, the clock and the schedule come first,
// and the status, diagnostics and directory files follow. The results of the steps are not looked
// at and 1 is returned in any case, so a step that fails does not stop the start-up.
int CSystemManager::WriteSystemFiles()
{
    // The run-time state of the last run returns to its owners.
    CSystemFile oSystemFile;
    oSystemFile.FromFile(nullptr);
    Progress();
    // Has to precede g_StatusFile.ToFile below, which would otherwise work without the values just
    // read from CONFIG.XML.
    g_StatusFile.m_Config = g_ConfigFile.m_Config;
    Progress();
    g_PlaylistManager.FromFile(nullptr);
    g_Display.SwapInWaitingUploads();
    Progress();
    g_Peripheral.m_Clock.Init();
    Progress();
    g_Peripheral.Init();
    Progress();
    g_ScheduleManager.Initialize();
    Progress();
    g_Comm.Initialize();
    Progress();
    // The database is laid out before the diagnostics file is written a few steps on.
    InitDiagnosticsDatabase();
    Progress();
    g_StatusFile.ToFile(nullptr, 0);
    Progress();
    g_DiagnosticsFile.ToFile(nullptr, 0);
    Progress();
    g_DirectoryFile.ToFile(nullptr, 0);
    Progress();
    // The file cache reads its listing with the watchdog off: a full card takes long.
    mon_enawatchdog(0);
    g_DirectoryFile.FromFile(nullptr);
    Progress();
    // Written a second time, now that FromFile has read the listing.
    g_DirectoryFile.ToFile(nullptr, 0);
    Progress();
    // The watchdog comes back on only here. A return added between the two mon_enawatchdog calls
    // would leave it off.
    mon_enawatchdog(255);
    g_WebClientManager.Initialize();
    // Ends the row of dots that Progress printed.
    mon_putchar('\r');
    mon_putchar('\n');
    return 1;
}

// Each pass lasts as long as its work plus the sleep, so the beat is not an exact period. Anything
// slow added here delays the display's heartbeat and the handling of the card.
void CSystemManager::SystemTask()
{
    for (;;)
    {
        g_Display.Heartbeat();
        // A card taken out is closed and one put back is opened again (a card that was not
        // mounted at boot stays unused: IsCardReady keeps answering 0 for it).
        g_FileSystem_SD.EventHandler();
        WatchFlashHostDisk();
        tx_thread_sleep(SYSTEM_HEARTBEAT_TICKS);
    }
}

void CSystemManager::SayFlashShort()
{
    // A card taken out of a controller whose flash a host filled: the flash may hold less than
    // the controller keeps there without a card, and saves are refused until files go.
    const FLASH_ROOM room = flash_room_now(TFS_DRIVE_STANDARD);
    // Dead space counts as free because a compaction can win it back. With 300000 bytes erased,
    // 100000 dead and a reserve of 500000, 400000 are free and the text reports 100000 short.
    const uint64_t qwFree = room.qwErased + room.qwDead;
    // Exactly the reserve is enough. Returning here also keeps the unsigned subtraction below from
    // wrapping around.
    if (qwFree >= room.qwReserve)
        return;
    // Sized for what an event entry keeps; snprintf cuts anything longer. The advice about
    // deleting files goes only to the console and the debug log, which have room for it.
    char szText[LOG_TEXT_LENGTH + 1];
    snprintf(szText, sizeof szText, "FLASH: %llu bytes free, %llu short of the %u kept without a card",
             static_cast<unsigned long long>(qwFree),
             static_cast<unsigned long long>(room.qwReserve - qwFree), static_cast<unsigned>(flash_kept()));
    mon_printf("%s: saves may be refused until files are deleted\r\n", szText);
    g_Log.m_DebugLogger.Write(std::string(szText) + ": saves may be refused until files are deleted\r\n",
                              true);
    // Type 11 is in two groups of the level mask, so bit 0 or bit 2 lets it through.
    g_Log.AddEntry(11, szText);
}

void CSystemManager::MakeCardFilesWritable()
{
    // The function captures nothing and reaches the logs through the global object. It turns each
    // name and status reported to it into one console line, one debug log line and one event
    // entry.
    card_own_files_writable(
        [](const char* szName, UINT nStatus)
        {
            char szText[LOG_TEXT_LENGTH + 1];
            if (nStatus == FX_SUCCESS)
                snprintf(szText, sizeof szText, "SDCARD READ-ONLY CLEARED %s", szName);
            else
                snprintf(szText, sizeof szText, "SDCARD READ-ONLY = %u %s", static_cast<unsigned>(nStatus),
                         szName);
            const std::string sLine =
                std::string(szText) + (nStatus == FX_SUCCESS
                                           ? ": made writable for its saves\r\n"
                                           : ": it stays read-only, its saves are refused\r\n");
            mon_printf("%s", sLine.c_str());
            g_Log.m_DebugLogger.Write(sLine, true);
            // The two types differ under the level mask: with a mask of 1 only the failures (11)
            // are logged, with a mask of 4 both are.
            g_Log.AddEntry(nStatus == FX_SUCCESS ? 10 : 11, szText);
        });
}

void CSystemManager::SayCardShort()
{
    // A card a card reader filled: it may hold less than the controller keeps there for its own
    // files, and saves may be refused until files go.
    const CARD_ROOM room = card_room_now();
    // When the free space is not known nothing is said, as a warning would rest on no figure. Free
    // space equal to the reserve is enough.
    if (room.bKnown == 0 || room.qwFree >= room.qwReserve)
        return;
    char szText[LOG_TEXT_LENGTH + 1];
    snprintf(szText, sizeof szText,
             "SDCARD: %llu bytes free, less than the %llu kept for the controller's files",
             static_cast<unsigned long long>(room.qwFree), static_cast<unsigned long long>(room.qwReserve));
    const std::string sLine = std::string(szText) + ": saves may be refused until files are deleted\r\n";
    mon_printf("%s", sLine.c_str());
    g_Log.m_DebugLogger.Write(sLine, true);
    g_Log.AddEntry(11, szText);
}

// Called at every heartbeat, so it reports the change to full and not the state. The answers 0, 1,
// 1, 0, 1 in turn give two entries.
void CSystemManager::WatchFlashHostDisk()
{
    // Only the answer 1 means full; any other value reads as not full.
    const bool bFull = mon_tfsctrl(TFS_CTRL_HOSTDISKFULL, 0, 0) == 1;
    if (bFull && m_bFlashHostDiskFull == 0)
    {
        static const char kText[] = "FLASH: no room on the host disk for a compaction";
        g_Log.AddEntry(11, kText);
        g_Log.m_DebugLogger.Write(std::string(kText) + "\r\n", true);
    }
    // Also stored when the disk is not full, which is what lets the next shortage be reported.
    m_bFlashHostDiskFull = bFull ? 1 : 0;
}

// The card was mounted at boot and the SD logic still reports it present.
int CSystemManager::IsCardReady()
{
    // Presence is asked anew at each call, so two calls may answer differently; code that needs
    // one answer for several steps has to keep it.
    return m_bCardMounted != 0 && sd_card_is_card_present() != 0 ? 1 : 0;
}

int CSystemManager::InitDiagnosticsDatabase()
{
    if (g_Display.m_DisplayDriver.Sarnik4_ID_Enable())
    {
        // Sized from the translation tables loaded with the display.
        g_DiagDB.CreateDatabase(&g_Display.m_DisplayDriver.m_SarnikTranslation.m_Tables);
        g_DiagDB.m_bSarnik4Database = 1;
        // Each MLC's static answer is checked against its node record.
        g_DiagDB.m_pfnVerifyMLCConfig = [](uint32_t dwPort, uint32_t dwAddress, Diagnostic_Packet_Rx& rAnswer) -> uint32_t
        {
            // Port and address are cut to 16 bits here, so values above 65535 would reach another
            // node's check.
            return g_Display.m_DisplayDriver.m_Sarnik4DiagnosticsAPP.Verify_MLC_Config(
                static_cast<uint16_t>(dwPort), static_cast<uint16_t>(dwAddress), rAnswer, 0);
        };
    }
    else
    {
        CConfig& config = g_ConfigFile.m_Config;
        // A module size beyond 16 bits is no size the database can lay out: it is refused as 0.
        auto Size = [](uint32_t dwPixels) { return static_cast<uint16_t>(dwPixels <= 0xFFFFu ? dwPixels : 0u); };
        // Columns go before rows here, the reverse of g_Display.Initialize. Without the size test
        // a width of 65600 would be cut to 64 and pass for a real one.
        g_DiagDB.CreateDatabase(&config.m_TurvoConfig, Size(config.m_dwModuleCols), Size(config.m_dwModuleRows));
        g_DiagDB.m_bSarnik4Database = 0;
    }
    return 1;
}

// Walks the flash files and deletes all but the firmware, which is recognised by its exact name,
// upper and lower case included. CONFIG.XML and the key file go too.
void CSystemManager::CleanTFS()
{
    const char* szFirmware = FIRMWARE_PART_NUMBER ".EXE";
    tfshdr* pHeader = mon_tfsnext(nullptr);
    while (pHeader != nullptr)
    {
        // The next file is found before this one goes.
        tfshdr* pNext = mon_tfsnext(pHeader);
        char szName[TFSHDR_NAME_SIZE];
        // The delete gets a copy of the name, not text that belongs to the header being deleted.
        // strncpy leaves out the terminator when the name fills the buffer, so the next line sets
        // it.
        strncpy(szName, tfshdr_name(pHeader), sizeof szName - 1);
        szName[sizeof szName - 1] = '\0';
        if (strcmp(szName, szFirmware) != 0)
            mon_tfsunlink(szName);
        pHeader = pNext;
    }
}

void CSystemManager::ResetDisplayThreadComponents()
{
    UINT nOld = 0;
    // ThreadX requires a place for the old priority. It is not used afterwards, so this method
    // does not put the old priority back.
    tx_thread_priority_change(&g_Display.m_RenderThread, 11, &nOld);
    g_Display.RestartDisplayTask();
    // Deleting and creating the mutex leaves it without an owner, whoever held it. Threads waiting
    // for it are woken with TX_DELETED and do not hold it.
    tx_mutex_delete(&g_PlaylistManager.m_PlaylistMutex);
    tx_mutex_create(&g_PlaylistManager.m_PlaylistMutex, "PlaylistManagerMutex", TX_INHERIT);
}

// --- Console listings ---------------------------------------------------------------------------

int CSystemManager::GetHeapUsage()
{
    // The use is estimated from an address: how far a fresh large block lies from the one noted in
    // Boot. Free gaps below that block count as used, and a block that fits into such a gap gives
    // a lower figure.
    uint8_t* pArray = new (std::nothrow) uint8_t[100000];
    void* pBlock = malloc(100000);
    mon_printf("value = 0x%lx, new = 0x%lx, malloc = 0x%lx\n\r", (unsigned long)(uintptr_t)m_pHeapBase,
               (unsigned long)(uintptr_t)pArray, (unsigned long)(uintptr_t)pBlock);
    // With the base at 0x100000 and the block at 0x500000 the distance is 4194304 bytes, printed
    // as 4096 KB. If either address is null the figure is 0.
    const int64_t qwUsed = (pArray != nullptr && m_pHeapBase != nullptr)
                               ? (int64_t)((uintptr_t)pArray - (uintptr_t)m_pHeapBase)
                               : 0;
    delete[] pArray;
    free(pBlock);
    mon_printf("Used = %ld KB, Free = %ld KB\n\r", (long)(qwUsed >> 10),
               (long)(((int64_t)SYSTEM_HEAP_SIZE - qwUsed) >> 10));
    // Multiplied before the division, in 64 bits: dividing first would give 0 for any use below
    // the whole heap.
    return (int)(qwUsed * 100 / (int64_t)SYSTEM_HEAP_SIZE);
}

// The block stays allocated until Free is called, so the listings can be watched with it in place.
// There is one pointer for it, so Free belongs between two calls.
void CSystemManager::Malloc(unsigned long dwSize)
{
    m_pTestBlock = static_cast<uint8_t*>(malloc(dwSize));
    mon_printf("Malloc Results = 0x%lx, size = %lu\n\r", (unsigned long)(uintptr_t)m_pTestBlock, dwSize);
    const int64_t qwUsed = (m_pTestBlock != nullptr && m_pHeapBase != nullptr)
                               ? (int64_t)((uintptr_t)m_pTestBlock - (uintptr_t)m_pHeapBase)
                               : 0;
    mon_printf("Used = %ld KB, Free = %ld KB\n\r", (long)(qwUsed >> 10),
               (long)(((int64_t)SYSTEM_HEAP_SIZE - qwUsed) >> 10));
    mon_printf("Percent Used = %ld\n\r", (long)(qwUsed * 100 / (int64_t)SYSTEM_HEAP_SIZE));
}

void CSystemManager::Free()
{
    free(m_pTestBlock);
    // With the pointer cleared, a second Free does nothing, as free accepts null.
    m_pTestBlock = nullptr;
}

// Starts at the calling thread and follows the kernel's list of created threads. Outside a thread
// there is no starting point and nothing is printed.
void CSystemManager::DisplayThreadsStat()
{
    TX_THREAD* pFirst = tx_thread_identify();
    TX_THREAD* pThread = pFirst;
    while (pThread != nullptr)
    {
        CHAR* szName = nullptr;
        UINT nState = 0, nPriority = 0, nPreempt = 0;
        ULONG dwRunCount = 0, dwSlice = 0;
        TX_THREAD* pNext = nullptr;
        TX_THREAD* pSuspended = nullptr;
        const UINT nStatus = tx_thread_info_get(pThread, &szName, &nState, &dwRunCount, &nPriority, &nPreempt,
                                                &dwSlice, &pNext, &pSuspended);
        mon_printf("Get Info Stat = %d\n\r", (int)nStatus);
        if (nStatus != TX_SUCCESS)
            break;
        mon_printf("name = %s\n\r", szName != nullptr ? szName : "");
        mon_printf("state = %d\n\r", (int)nState);
        mon_printf("run count = %d\n\r", (int)dwRunCount);
        mon_printf("priority = %d\n\r", (int)nPriority);
        mon_printf("preempt = %d\n\r", (int)nPreempt);
        // Null is passed for the values not wanted. szName is reused for the neighbour, which
        // works only because this thread's own name has been printed already.
        if (pNext != nullptr && tx_thread_info_get(pNext, &szName, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr) == TX_SUCCESS)
            mon_printf("Next Thread = %s\n\r", szName);
        else
            mon_printf("Next Thread Pointer unavailable\n\r");
        if (pSuspended != nullptr && tx_thread_info_get(pSuspended, &szName, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr) == TX_SUCCESS)
            mon_printf("Suspended Thread = %s\n\r", szName);
        else
            mon_printf("Suspended Thread Pointer unavailable\n\r");
        pThread = pNext;
        // The list is a ring, so coming back to the start ends the walk. A single thread is its
        // own successor and is printed once.
        if (pThread == pFirst)
            break;
    }
}

namespace
{

// No thread, a failed query and a thread without a name all give null, so callers need one test
// before printing. The text is the kernel's own pointer and must not be changed or freed.
const char* ThreadName(TX_THREAD* pThread)
{
    CHAR* szName = nullptr;
    if (pThread == nullptr ||
        tx_thread_info_get(pThread, &szName, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) !=
            TX_SUCCESS ||
        szName == nullptr)
        return nullptr;
    return szName;
}

} // namespace

void CSystemManager::DisplayMutexStats()
{
    // Any created mutex would do as the way into the ring. This one must exist, or the first query
    // fails and the listing ends there.
    TX_MUTEX* pFirst = &g_PlaylistManager.m_PlaylistMutex;
    TX_MUTEX* pMutex = pFirst;
    while (pMutex != nullptr)
    {
        CHAR* szName = nullptr;
        ULONG dwCount = 0, dwSuspended = 0;
        TX_THREAD* pOwner = nullptr;
        TX_THREAD* pFirstSuspended = nullptr;
        TX_MUTEX* pNext = nullptr;
        const UINT nStatus =
            tx_mutex_info_get(pMutex, &szName, &dwCount, &pOwner, &pFirstSuspended, &dwSuspended, &pNext);
        mon_printf("Get Mutex Stat = %d\n\r", (int)nStatus);
        if (nStatus != TX_SUCCESS)
            break;
        mon_printf("name = %s\n\r", szName != nullptr ? szName : "");
        mon_printf("status = %d\n\r", (int)nStatus);
        // Zero means the mutex is free, and the owner line then says unavailable. Above 1 the
        // owner has taken it more than once and must put it back as often.
        mon_printf("count = %d\n\r", (int)dwCount);
        if (const char* szOwner = ThreadName(pOwner))
            mon_printf("owner name = %s\n\r", szOwner);
        else
            mon_printf("owner thread pointer unavailable\n\r");
        if (const char* szWaiter = ThreadName(pFirstSuspended))
            mon_printf("First Suspended = %s\n\r", szWaiter);
        else
            mon_printf("first suspended thread pointer unavailable\n\r");
        mon_printf("suspended Count = %d\n\r", (int)dwSuspended);
        pMutex = pNext;
        if (pMutex == pFirst)
            break;
    }
}

void CSystemManager::DisplaySemaphoreStats()
{
    // Serves only as the way into the ring of semaphores, as the playlist mutex does for the
    // mutexes.
    TX_SEMAPHORE* pFirst = &rec_protect;
    TX_SEMAPHORE* pSemaphore = pFirst;
    while (pSemaphore != nullptr)
    {
        CHAR* szName = nullptr;
        ULONG dwCount = 0, dwSuspended = 0;
        TX_THREAD* pFirstSuspended = nullptr;
        TX_SEMAPHORE* pNext = nullptr;
        const UINT nStatus =
            tx_semaphore_info_get(pSemaphore, &szName, &dwCount, &pFirstSuspended, &dwSuspended, &pNext);
        mon_printf("Get Semaphore Stat = %d\n\r", (int)nStatus);
        if (nStatus != TX_SUCCESS)
            break;
        mon_printf("name = %s\n\r", szName != nullptr ? szName : "");
        mon_printf("status = %d\n\r", (int)nStatus);
        // The number of gets that would succeed now without waiting; a semaphore has no owner to
        // list.
        mon_printf("count = %d\n\r", (int)dwCount);
        if (const char* szWaiter = ThreadName(pFirstSuspended))
            mon_printf("First Suspended = %s\n\r", szWaiter);
        else
            mon_printf("first suspended thread pointer unavailable\n\r");
        mon_printf("suspended Count = %d\n\r", (int)dwSuspended);
        pSemaphore = pNext;
        if (pSemaphore == pFirst)
            break;
    }
}

void CSystemManager::DisplayMutexPerformance()
{
    TX_MUTEX* pFirst = &g_PlaylistManager.m_PlaylistMutex;
    TX_MUTEX* pMutex = pFirst;
    while (pMutex != nullptr)
    {
        CHAR* szName = nullptr;
        TX_MUTEX* pNext = nullptr;
        const UINT nStatus = tx_mutex_info_get(pMutex, &szName, nullptr, nullptr, nullptr, nullptr, &pNext);
        mon_printf("Mutex Get = %d\n\r", (int)nStatus);
        if (nStatus != TX_SUCCESS)
            break;
        ULONG dwPuts = 0, dwGets = 0, dwSuspensions = 0, dwTimeouts = 0, dwInversions = 0, dwInheritances = 0;
        // ThreadX keeps these counts only when built with mutex performance information. Otherwise
        // the status printed below is not 0 and the figures stay at their initial 0. The walk goes
        // on either way, as only the first query can end it.
        const UINT nPerformance = tx_mutex_performance_info_get(pMutex, &dwPuts, &dwGets, &dwSuspensions,
                                                                &dwTimeouts, &dwInversions, &dwInheritances);
        mon_printf("name = %s\n\r", szName != nullptr ? szName : "");
        mon_printf("Mutex Performance = %d\n\r", (int)nPerformance);
        mon_printf("puts = %d\n\r", (int)dwPuts);
        mon_printf("gets = %d\n\r", (int)dwGets);
        mon_printf("suspensions = %d\n\r", (int)dwSuspensions);
        mon_printf("timeouts = %d\n\r", (int)dwTimeouts);
        mon_printf("inversions = %d\n\r", (int)dwInversions);
        mon_printf("inheritances = %d\n\r", (int)dwInheritances);
        pMutex = pNext;
        if (pMutex == pFirst)
            break;
    }
}
