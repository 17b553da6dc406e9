// A controller for the fuzz targets of the protocols: the boot monitor on a scratch state folder
// in virtual time, the kernel objects of the application set-up (monitor lock, console commands,
// playlist, schedule and buffer locks), the board with a card in its slot, the card's FAT file
// system served from memory and a few files on the card and in the flash. Each input's work runs
// in a kernel thread and must leave no lock held; afterwards the card is laid back as it was, the
// flash loses the files the input added and gets back the ones it changed, the playlist and
// schedule are emptied, and the firmware's own card driver and the board's card behind it are as
// the boot left them, as are the monitor's environment, watchdog and clock, so every input meets
// the same controller. A restart the input asks for, or a flash too full of dead files, boots the
// controller anew. Header-only, so the test build's replay of the corpora needs no other source.
#pragma once

#include "fuzz_common.h"
#include "fuzz_flash.h"

#include "Managers.h"
#include "board.h"
#include "fx_api.h"
#include "fx_ram_media.h"
#include "mon_services.h"
#include "monitor.h"
#include "monitor_commands.h"
#include "monitor_state.h"
#include "monitor_tfs.h"
#include "sd_card_cache.h"
#include "sd_card_driver.h"
#include "sd_logic.h"
#include "shared_buffers.h"
#include "startup.h"
#include "tx_api.h"
#include "tx_host.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fuzzctl
{

// A file of the fixture: its name on the card or in the flash and its bytes.
struct File
{
    std::string name;
    std::string data;
};

// A message file for the fixtures.
inline const std::string kMessage =
    "<?xml version=\"1.0\"?><message><frame><text>HELLO</text></frame></message>";

// What lies on the card and in the flash before every input.
struct Fixture
{
    std::vector<std::string> cardFolders;
    std::vector<File> cardFiles;
    std::vector<File> flashFiles;
};

class Controller
{
  public:
    // The card's size; mkfs.fat makes a FAT12 file system of it.
    static constexpr int kCardKib = 1024;
    // A job that has not returned in this many ticks (virtual time) hangs, unless it asked for
    // a restart (the monitor then parks the thread for good).
    static constexpr uint64_t kJobTicks = 200000;
    // The flash is laid anew once this much of it is held by deleted files.
    static constexpr long kDeadBytesLimit = 2l * 1024 * 1024;
    static constexpr unsigned kRestoresPerBoot = 20000;

    explicit Controller(Fixture fixture) : m_fixture(std::move(fixture))
    {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        RemoveOrphans(base);
        std::string pattern = std::string(base) + "/signfw-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        m_dir = pattern;
        s_dirs().push_back(m_dir);
        static bool s_bCleanup = [] { return atexit([] { RemoveDirs(); }) == 0; }();
        (void)s_bCleanup;
        MakeBlankCard();
        Boot();
    }

    // Runs the job in the worker thread until it returns; false when the controller restarted
    // instead (it has then been booted anew, and the job's layers must be made anew too). A
    // job that neither returns nor restarts the controller hangs: the run stops there.
    bool Run(const std::function<void()>& job)
    {
        m_job = job;
        m_bDone = false;
        txhost::with_cpu([this] { tx_semaphore_put(&m_JobReady); });
        const bool bEnded = txhost::advance_until([this] { return m_bDone || m_bRestarted; }, kJobTicks);
        if (m_bDone && !m_bRestarted)
            return true;
        if (!bEnded)
        {
            fprintf(stderr, "fuzz: the job did not return within %llu ticks\n",
                    static_cast<unsigned long long>(kJobTicks));
            abort();
        }
        Reboot();
        return false;
    }

    // Lays the controller back as the fixture has it: playlist and schedule emptied (in a kernel
    // thread, as they take their locks), the card's image as it was, the flash without the
    // files the input added.
    void Restore()
    {
        if (!Run(
                []
                {
                    g_PlaylistManager.RemoveAllEntries();
                    g_ScheduleManager.StopSchedule();
                }))
            return;
        txhost::with_cpu(
            [this]
            {
                fx_media_close(&g_FileSystem_SD.m_Media);
                m_card = m_pristineCard;
                FUZZ_CHECK(OpenMedia() == FX_SUCCESS);
            });
        ResetCardDriver();
        RestoreMonitor();
        g_SystemManager.m_bCardMounted = 1;
        // Now and then the controller is booted anew all the same, so that what the kernel and
        // the monitor keep of a run (the record of every kernel object made) stays small.
        if (!RestoreFlash() || ++m_nRestores % kRestoresPerBoot == 0)
            Reboot();
    }

    // The card's media and image, for checks of what an input wrote.
    static FX_MEDIA* Media() { return &g_FileSystem_SD.m_Media; }
    const std::vector<uint8_t>& CardImage() const { return m_card; }
    const std::string& Dir() const { return m_dir; }

  private:
    static constexpr UINT kJobPriority = 20;
    // The board's own card, behind the SD logic: what the firmware's card driver reaches.
    static constexpr uint32_t kBoardCardMb = 1;
    std::string BoardCardImage() const { return m_dir + "/state/present.img"; }

    static std::vector<std::string>& s_dirs()
    {
        static std::vector<std::string> dirs;
        return dirs;
    }
    // The folders of runs that ended by a crash (which skips the exit handlers): their
    // process, named in the folder's name, is gone.
    static void RemoveOrphans(const char* szBase)
    {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(szBase, ec))
        {
            const std::string name = entry.path().filename().string();
            const std::string prefix = "signfw-fuzz-";
            if (name.compare(0, prefix.size(), prefix) != 0)
                continue;
            const long pid = strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                std::filesystem::remove_all(entry.path(), ec);
        }
    }

    static void RemoveDirs()
    {
        std::error_code ec;
        for (const std::string& dir : s_dirs())
            std::filesystem::remove_all(dir, ec);
    }

    // The worker: one kernel thread for every job (no thread is made per input).
    static void WorkerEntry(ULONG_PTR input)
    {
        Controller* self = reinterpret_cast<Controller*>(input);
        for (;;)
        {
            if (tx_semaphore_get(&self->m_JobReady, TX_WAIT_FOREVER) != TX_SUCCESS)
                continue;
            self->m_job();
            CheckNoLockHeld();
            self->m_bDone = true;
        }
    }

    // Every mutex made since the boot, from the monitor's lock round the kernel's ring.
    static std::vector<TX_MUTEX*> Mutexes()
    {
        std::vector<TX_MUTEX*> mutexes;
        TX_MUTEX* pMutex = &MicromonitorMutex;
        while (pMutex != nullptr && mutexes.size() < 10000)
        {
            TX_MUTEX* pNext = nullptr;
            if (tx_mutex_info_get(pMutex, nullptr, nullptr, nullptr, nullptr, nullptr, &pNext) != TX_SUCCESS)
                break;
            mutexes.push_back(pMutex);
            if (pNext == &MicromonitorMutex)
                break;
            pMutex = pNext;
        }
        return mutexes;
    }

    // A job has ended (its connection closed, its command returned): it holds no lock.
    static void CheckNoLockHeld()
    {
        for (TX_MUTEX* pMutex : Mutexes())
        {
            CHAR* szName = nullptr;
            TX_THREAD* pOwner = nullptr;
            tx_mutex_info_get(pMutex, &szName, nullptr, &pOwner, nullptr, nullptr, nullptr);
            if (pOwner != nullptr)
            {
                fprintf(stderr, "fuzz: \"%s\" is still held after the input\n",
                        szName != nullptr ? szName : "?");
                abort();
            }
        }
    }

    // The FAT file system of the card, made once by mkfs.fat.
    void MakeBlankCard()
    {
        const std::string path = m_dir + "/blank.img";
        const std::string command =
            "mkfs.fat -C '" + path + "' " + std::to_string(kCardKib) + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
        {
            fprintf(stderr, "fuzz: mkfs.fat (dosfstools) is needed to make the card\n");
            abort();
        }
        FILE* file = fopen(path.c_str(), "rb");
        FUZZ_CHECK(file != nullptr);
        m_blankCard.resize(static_cast<size_t>(kCardKib) * 1024);
        FUZZ_CHECK(fread(m_blankCard.data(), 1, m_blankCard.size(), file) == m_blankCard.size());
        fclose(file);
    }

    // The card's image the driver serves. Not the media's driver information: the firmware
    // opens the media again with its own (the card's description) when it formats the card.
    static std::vector<uint8_t>*& CardImagePointer()
    {
        static std::vector<uint8_t>* s_pImage = nullptr;
        return s_pImage;
    }

    static void RamDisk(FX_MEDIA* media) { fx_ram_media_request(media, *CardImagePointer()); }

    // The card's media, opened as the firmware's driver leaves it (the card's description
    // names the media).
    UINT OpenMedia()
    {
        CardImagePointer() = &m_card;
        g_FileSystem_SD.m_SdCardInfo.pMedia = Media();
        return fx_media_open(Media(), const_cast<char*>("SD CARD"), RamDisk, &m_card, m_mediaMemory.data(),
                             static_cast<ULONG>(m_mediaMemory.size()));
    }

    // The monitor, the kernel in virtual time, the buffers, the board with a card and the card's
    // media on the image in memory; then the fixture's files.
    void Boot()
    {
        txhost::reset_for_tests();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        MonitorSettings settings;
        settings.state_dir = m_dir + "/state";
        settings.virtual_epoch = 1700000000; // 14 November 2023: every run the same clock
        settings.stdout_writer = [](const char*, size_t) {};
        FUZZ_CHECK(monitor_start(settings));
        monitor_set_restart_hook([this](const MonitorRestartRequest&) { m_bRestarted = true; });
        m_bRestarted = false;
        // The kernel objects the application set-up makes before any thread runs: the byte
        // pool, the monitor's lock and binding, the console's commands, the playlist's, schedule's and name
        // look-ups' locks, the shared buffers; the flash's time stamps from the firmware's clock. (The
        // watchdog stays off: nothing here serves it.)
        txhost::with_cpu(
            []
            {
                tx_byte_pool_create(&g_BytePool, const_cast<char*>("byte pool 0"),
                                    static_cast<uint8_t*>(txhost::first_free_memory()) + 2048,
                                    BYTE_POOL_SIZE);
                tx_mutex_create(&MicromonitorMutex, const_cast<char*>("MicromonitorMutex"), TX_NO_INHERIT);
                monConnect(monitor_entry_point(), monLock, monUnlock);
                mon_addcommand(FynMonitorCommands);
                tx_mutex_create(&g_PlaylistManager.m_PlaylistMutex, const_cast<char*>("PlaylistManagerMutex"),
                                TX_INHERIT);
                tx_mutex_create(&g_ScheduleManager.m_ScheduleMutex, const_cast<char*>("ScheduleManagerMutex"),
                                TX_INHERIT);
                tx_mutex_create(&g_Enet.m_DnsMutex, const_cast<char*>("DNS Mutex"), TX_INHERIT);
                InitBuffers();
                mon_tfsctrl(TFS_CTRL_TIMEHOOKS, reinterpret_cast<long>(tfs_time_getter),
                            reinterpret_cast<long>(tfs_time_formatter));
            });
        txhost::start_scheduler();
        m_bootMutexes.clear();
        txhost::with_cpu(
            [this]
            {
                for (TX_MUTEX* pMutex : Mutexes())
                    m_bootMutexes.insert(pMutex);
            });

        board::Settings board;
        board.serial.ptys = false;
        board.state_dir = m_dir + "/state";
        board.card_image = BoardCardImage();
        board.card_mb = kBoardCardMb;
        board::start(board);

        m_card = m_blankCard;
        txhost::with_cpu(
            [this]
            {
                fx_system_initialize();
                FUZZ_CHECK(OpenMedia() == FX_SUCCESS);
                for (const std::string& folder : m_fixture.cardFolders)
                    FUZZ_CHECK(fx_directory_create(Media(), const_cast<char*>(folder.c_str())) == FX_SUCCESS);
                for (const File& file : m_fixture.cardFiles)
                    WriteCardFile(file);
                fx_media_flush(Media());
                for (const File& file : m_fixture.flashFiles)
                    FUZZ_CHECK(mon_tfsadd(file.name.c_str(), nullptr, "",
                                          reinterpret_cast<const unsigned char*>(file.data.data()),
                                          static_cast<int>(file.data.size())) == TFS_OKAY);
            });
        g_SystemManager.m_bCardMounted = 1;
        m_pristineCard = m_card;
        m_bootCardInfo = g_FileSystem_SD.m_SdCardInfo;
        m_cardCounters = board::sd_logic_counters();
        m_bootEnvironment = monhost::state()->env.all();
        m_bootClock = monhost::state()->rtc.local_seconds();
        RestoreMonitor();
        txhost::with_cpu(
            [this]
            {
                m_JobReady = TX_SEMAPHORE{};
                m_Worker = TX_THREAD{};
                tx_semaphore_create(&m_JobReady, const_cast<char*>("Fuzz Jobs"), 0);
                tx_thread_create(&m_Worker, const_cast<char*>("Comm Tasks"), WorkerEntry,
                                 reinterpret_cast<ULONG_PTR>(this), nullptr, 0, kJobPriority, kJobPriority,
                                 TX_NO_TIME_SLICE, TX_AUTO_START);
            });
        m_pristineFlash.Take();
    }

    // The controller anew. Locks the firmware made on first use (the console's send lock) are
    // made again in the same place, as they would still be there on a controller whose kernel
    // never started again: the firmware does not make them twice.
    void Reboot()
    {
        // The driver's record of the card goes back as at boot (the new board's card has never
        // been identified), its lock and event group with the old kernel.
        ResetCardDriver();
        std::vector<std::pair<TX_MUTEX*, CHAR*>> madeOnUse;
        txhost::with_cpu(
            [&]
            {
                for (TX_MUTEX* pMutex : Mutexes())
                {
                    if (m_bootMutexes.count(pMutex) != 0)
                        continue;
                    CHAR* szName = nullptr;
                    tx_mutex_info_get(pMutex, &szName, nullptr, nullptr, nullptr, nullptr, nullptr);
                    madeOnUse.emplace_back(pMutex, szName);
                }
                fx_media_close(Media());
            });
        board::stop();
        monitor_stop();
        txhost::reset_for_tests();
        std::error_code ec;
        std::filesystem::remove_all(m_dir + "/state", ec);
        Boot();
        txhost::with_cpu(
            [&]
            {
                for (const auto& [pMutex, szName] : madeOnUse)
                {
                    *pMutex = TX_MUTEX{};
                    tx_mutex_create(pMutex, szName, TX_INHERIT);
                }
            });
    }

    // The firmware's own card driver as the boot left it. An input may have initialised it (a
    // format, "xum -d sd init"): its cache, lock and event group go, its record and globals are
    // as at boot, and the board's card (the card the driver reaches through the SD logic) is a
    // new blank one, identified by nobody. Else the next input would find an identified card,
    // and after a reboot the driver would believe in a card the new logic has never seen: every
    // read would poll the logic until it gave up.
    void ResetCardDriver()
    {
        SD_CARD_INFO& info = g_FileSystem_SD.m_SdCardInfo;
        const board::SdLogicCounters counters = board::sd_logic_counters();
        if (memcmp(&info, &m_bootCardInfo, sizeof info) == 0 && sd_format_state == 1 &&
            g_byEnableSmartCacheDebug == 0 && counters.commands == m_cardCounters.commands &&
            counters.blocks_written == m_cardCounters.blocks_written &&
            counters.resets == m_cardCounters.resets)
            return;
        txhost::with_cpu(
            [&]
            {
                sd_card_cache_destroy(&info);
                if (info.bLogicMutexCreated != 0)
                    tx_mutex_delete(&info.LogicMutex);
                if (info.bDmaEventsCreated != 0)
                    tx_event_flags_delete(&info.DmaEvents);
            });
        info = m_bootCardInfo;
        sd_format_state = 1;
        g_byEnableSmartCacheDebug = 0;
        FUZZ_CHECK(truncate(BoardCardImage().c_str(), 0) == 0);
        FUZZ_CHECK(board::sd_logic_insert(BoardCardImage(), kBoardCardMb).empty());
        m_cardCounters = board::sd_logic_counters();
    }

    // The monitor as the boot left it: its environment (a "set" of the input's), its watchdog
    // (which a loader switches on) and its clock (which a command may set, and which the input's
    // time moved on), the file system's clock with it; the C library's random numbers (the
    // firmware's ids) start anew too.
    void RestoreMonitor()
    {
        monhost::State* state = monhost::state();
        const auto environment = state->env.all();
        if (environment != m_bootEnvironment)
        {
            for (const auto& [name, value] : environment)
                state->env.set(name.c_str(), nullptr);
            for (const auto& [name, value] : m_bootEnvironment)
                state->env.set(name.c_str(), value.c_str());
        }
        if (monitor_watchdog_enabled())
            txhost::with_cpu([] { mon_enawatchdog(0); });
        state->rtc.set_local_seconds(m_bootClock);
        // The file system's own clock (its files' time stamps) at the same time.
        const time_t clock = static_cast<time_t>(m_bootClock);
        struct tm fields
        {
        };
        gmtime_r(&clock, &fields);
        txhost::with_cpu(
            [&]
            {
                fx_system_date_set(static_cast<UINT>(fields.tm_year + 1900),
                                   static_cast<UINT>(fields.tm_mon + 1), static_cast<UINT>(fields.tm_mday));
                fx_system_time_set(static_cast<UINT>(fields.tm_hour), static_cast<UINT>(fields.tm_min),
                                   static_cast<UINT>(fields.tm_sec));
            });
        srand(1);
    }

    void WriteCardFile(const File& file)
    {
        static FX_FILE s_File;
        char* szName = const_cast<char*>(file.name.c_str());
        FUZZ_CHECK(fx_file_create(Media(), szName) == FX_SUCCESS);
        FUZZ_CHECK(fx_file_open(Media(), &s_File, szName, FX_OPEN_FOR_WRITE) == FX_SUCCESS);
        FUZZ_CHECK(fx_file_write(&s_File, file.data.data(), static_cast<ULONG>(file.data.size())) ==
                   FX_SUCCESS);
        fx_file_close(&s_File);
    }

    // The flash as the fixture has it; false when deleted files fill too much of it (the
    // controller is then booted anew).
    bool RestoreFlash()
    {
        m_pristineFlash.Restore();
        return mon_tfsctrl(TFS_CTRL_DEADBYTES, 0, 0) < kDeadBytesLimit;
    }

    Fixture m_fixture;
    std::string m_dir;
    std::vector<uint8_t> m_blankCard;
    std::vector<uint8_t> m_pristineCard;
    std::vector<uint8_t> m_card;
    std::vector<uint8_t> m_mediaMemory = std::vector<uint8_t>(51200);
    fuzzflash::Snapshot m_pristineFlash;
    std::set<TX_MUTEX*> m_bootMutexes;
    SD_CARD_INFO m_bootCardInfo{};
    std::vector<std::pair<std::string, std::string>> m_bootEnvironment;
    int64_t m_bootClock = 0;
    board::SdLogicCounters m_cardCounters;
    TX_THREAD m_Worker{};
    TX_SEMAPHORE m_JobReady{};
    std::function<void()> m_job;
    volatile bool m_bDone = false;
    volatile bool m_bRestarted = false;
    unsigned m_nRestores = 0;
};

} // namespace fuzzctl
