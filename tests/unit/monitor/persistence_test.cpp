// What survives a restart or a kill of the program, and how damaged or truncated flash images
// are reported and recovered with their good files.
#include "monitor_fixture.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr uint32_t kFlashBase = 0xFF2C0000u;
// Header fields of this monitor's records (see monitor_tfs.h): completion and deletion marks.
constexpr uint32_t kCompleteMark = 208;
constexpr uint32_t kDeleteMark = 212;

// Image-file offset of a file's header.
uint32_t image_offset(const char* name)
{
    return tfshdr_address(mon_tfsstat(name)) - kFlashBase;
}

} // namespace

using MonitorPersistence = MonitorTest;

TEST_F(MonitorPersistence, FilesEnvironmentClockAndScratchSurviveARestart)
{
    ASSERT_EQ(add_text("CONFIG.XML", "<CFG/>", "p"), 0);
    ASSERT_EQ(add_text("MSG.OMS", "message"), 0);
    ASSERT_EQ(mon_tfsadd("LOG.XML", nullptr, "i", nullptr, 100), 0);
    ASSERT_EQ(mon_tfsipmod("LOG.XML", "<LOG>", -1, 5), 0);
    ASSERT_EQ(mon_tfsunlink("RW7305916.EXE"), 0);
    const uint32_t config_address = tfshdr_address(mon_tfsstat("CONFIG.XML"));
    const long dead = mon_tfsctrl(TFS_CTRL_DEADBYTES, 0, 0);
    ASSERT_EQ(mon_setenv("IPADD", "192.168.1.20"), 0);
    struct tm t = {};
    t.tm_year = 2030 - 1900;
    t.tm_mon = 6;
    t.tm_mday = 4;
    t.tm_hour = 5;
    ASSERT_EQ(mon_settime(&t), 0);
    monitor_set_scratch_register(0x02);
    mon_restart(1);

    ASSERT_TRUE(restart_monitor());
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"MSG.OMS", "LOG.XML", "CONFIG.XML"}));
    EXPECT_EQ(file_data("CONFIG.XML"), "<CFG/>");
    EXPECT_EQ(file_data("MSG.OMS"), "message");
    EXPECT_EQ(file_data("LOG.XML"), "<LOG>");
    EXPECT_EQ(tfshdr_address(mon_tfsstat("CONFIG.XML")), config_address);
    EXPECT_EQ(mon_tfsctrl(TFS_CTRL_DEADBYTES, 0, 0), dead);
    ASSERT_EQ(mon_tfsipmod("LOG.XML", "<E/>", -1, 4), 0); // the append point came back too
    EXPECT_EQ(file_data("LOG.XML"), "<LOG><E/>");
    EXPECT_STREQ(mon_getenv("IPADD"), "192.168.1.20");
    EXPECT_STREQ(mon_getenv("ETHERADD"), "02:00:00:53:46:01");
    struct tm now = {};
    ASSERT_EQ(mon_gettime(&now), 0);
    EXPECT_EQ(now.tm_year, 2030 - 1900);
    EXPECT_EQ(now.tm_mon, 6);
    EXPECT_EQ(now.tm_mday, 4);
    EXPECT_EQ(now.tm_hour, 5);
    EXPECT_EQ(monitor_scratch_register(), 0x02);
    ASSERT_TRUE(monitor_previous_restart().has_value());
    EXPECT_EQ(monitor_previous_restart()->kind, MonitorRestartKind::Restart);
    EXPECT_EQ(monitor_previous_restart()->reason, 1);
    EXPECT_EQ(monitor_previous_restart()->scratch, 0x02);
    EXPECT_EQ(take_output().find("TFS:"), std::string::npos); // nothing to report
}

TEST_F(MonitorPersistence, AKillLeavesNoRestartRecordAndKeepsEveryStoredFile)
{
    ASSERT_EQ(add_text("A", "alpha"), 0);
    // No restart request: as if the process had been killed.
    ASSERT_TRUE(restart_monitor());
    EXPECT_FALSE(monitor_previous_restart().has_value());
    EXPECT_EQ(file_data("A"), "alpha");
}

TEST_F(MonitorPersistence, AWriteCutOffBeforeItsCompletionDropsOnlyThatFile)
{
    ASSERT_EQ(add_text("GOOD", "kept"), 0);
    ASSERT_EQ(add_text("HALF", "being written"), 0);
    const uint32_t half = image_offset("HALF");
    ASSERT_TRUE(restart_monitor());
    // The completion mark never made it to the file.
    monitor_stop();
    patch_image(flash_path(), half + kCompleteMark, std::string(4, '\xFF'));
    ASSERT_TRUE(start());
    const std::string report = take_output();
    EXPECT_NE(report.find("incomplete file HALF"), std::string::npos) << report;
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"RW7305916.EXE", "GOOD"}));
    EXPECT_EQ(file_data("GOOD"), "kept");
    // Usable, and the recovered image stays clean.
    ASSERT_EQ(add_text("NEXT", "after"), 0);
    ASSERT_TRUE(restart_monitor());
    EXPECT_EQ(take_output().find("TFS:"), std::string::npos);
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"RW7305916.EXE", "GOOD", "NEXT"}));
}

TEST_F(MonitorPersistence, AReplaceCutOffBeforeTheOldCopyWentKeepsTheNewCopyOnly)
{
    ASSERT_EQ(add_text("CONFIG.XML", "old", "p"), 0);
    const uint32_t old_copy = image_offset("CONFIG.XML");
    ASSERT_EQ(add_text("CONFIG.XML", "new", "p"), 0);
    monitor_stop();
    patch_image(flash_path(), old_copy + kDeleteMark, std::string(4, '\xFF')); // old copy never marked
    ASSERT_TRUE(start());
    EXPECT_NE(take_output().find("older copy of CONFIG.XML"), std::string::npos);
    EXPECT_EQ(file_data("CONFIG.XML"), "new");
    const std::vector<std::string> names = walk_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "CONFIG.XML"), 1);
}

TEST_F(MonitorPersistence, DamagedOrTruncatedImagesAreReportedAndKeepTheirGoodFiles)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::string& path, uint32_t a, uint32_t b, uint32_t c)> damage;
        std::vector<std::string> kept;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"truncated inside the third file",
         [](const std::string& p, uint32_t, uint32_t, uint32_t c)
         { ASSERT_EQ(truncate(p.c_str(), c + 300), 0); },
         {"RW7305916.EXE", "A", "B"},
         "truncated"},
        {"truncated to nothing",
         [](const std::string& p, uint32_t, uint32_t, uint32_t) { WriteFile(p, ""); },
         {},
         "truncated"},
        {"a header overwritten",
         [](const std::string& p, uint32_t, uint32_t b, uint32_t) { patch_image(p, b + 4, "garbage!"); },
         {"RW7305916.EXE", "A", "C"},
         "damaged data"},
        {"a data byte changed",
         [](const std::string& p, uint32_t a, uint32_t, uint32_t) { patch_image(p, a + 256, "X"); },
         {"RW7305916.EXE", "B", "C"},
         "file A damaged"},
        {"garbage everywhere",
         [](const std::string& p, uint32_t, uint32_t, uint32_t)
         {
             std::string junk(0xD00000, '\0');
             uint32_t x = 12345;
             for (char& ch : junk)
                 ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
             WriteFile(p, junk);
         },
         {},
         "damaged data"},
        {"longer than the flash",
         [](const std::string& p, uint32_t, uint32_t, uint32_t) { WriteFile(p, ReadFile(p) + "tail"); },
         {"RW7305916.EXE", "A", "B", "C"},
         "longer"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        monitor_stop();
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(start());
        ASSERT_EQ(add_text("A", "aaaa"), 0);
        ASSERT_EQ(add_text("B", "bbbb"), 0);
        ASSERT_EQ(add_text("C", std::string(1000, 'c')), 0);
        const uint32_t a = image_offset("A"), b = image_offset("B"), cc = image_offset("C");
        monitor_stop();
        c.damage(flash_path(), a, b, cc);
        take_output();
        ASSERT_TRUE(start());
        const std::string report = take_output();
        EXPECT_NE(report.find(c.message), std::string::npos) << report;
        EXPECT_NE(report.find("recovered"), std::string::npos) << report;
        EXPECT_EQ(walk_names(), c.kept);
        for (const std::string& name : c.kept)
            if (name.size() == 1)
            {
                EXPECT_EQ(file_data(name.c_str()),
                          name == "C" ? std::string(1000, 'c') : std::string(4, name[0] + 32));
            }
        // The image is whole again and usable; the next start finds nothing to report.
        EXPECT_EQ(std::filesystem::file_size(flash_path()), 0xD00000u);
        ASSERT_EQ(add_text("NEW", "n"), 0);
        ASSERT_TRUE(restart_monitor());
        EXPECT_EQ(take_output().find("TFS:"), std::string::npos);
        EXPECT_EQ(file_data("NEW"), "n");
    }
}

TEST_F(MonitorPersistence, AnUnusableStateFolderIsRefused)
{
    monitor_stop();
    const std::string file = dir + "/plain-file";
    WriteFile(file, "x");
    settings.state_dir = file;
    EXPECT_FALSE(monitor_start(settings));
    EXPECT_FALSE(monitor_running());
    settings.state_dir = dir;
}

namespace
{

std::string content_of(int i)
{
    std::string s = "file " + std::to_string(i) + ":";
    s.resize(static_cast<size_t>(100 + (i * 7919) % 40000), static_cast<char>('a' + i % 26));
    return s;
}

// Child process: adds files and replaces one, confirming each finished step on the pipe, until
// killed.
[[noreturn]] void writer_process(const std::string& dir, int first, int confirm_fd)
{
    MonitorSettings s;
    s.state_dir = dir;
    s.stdout_writer = [](const char*, size_t) {};
    if (!monitor_start(s))
        _exit(3);
    monConnect(monitor_entry_point(), nullptr, nullptr);
    // A bounded run, so that a parent slowed down by load never lets the writer fill the flash;
    // then it waits for the kill.
    for (int i = first; i < first + 40; i++)
    {
        const std::string data = content_of(i);
        const std::string name = "F" + std::to_string(i);
        if (add_text(name.c_str(), data) != 0 || add_text("R", data) != 0)
            _exit(4);
        if (i % 3 == 0)
            mon_tfsunlink(("F" + std::to_string(i - 1)).c_str());
        if (write(confirm_fd, &i, sizeof i) != sizeof i)
            _exit(5);
    }
    for (;;)
        pause();
}

} // namespace

TEST_F(MonitorPersistence, KillingTheProgramWhileItWritesLosesNothingThatWasStored)
{
    monitor_stop();
    std::vector<int> steps; // every step confirmed so far, over all rounds
    // Files that the step begun before a kill may have deleted: that step is never run again,
    // so such a file may be missing in every later round too.
    std::vector<int> maybe_deleted;
    int next = 1;
    for (int round = 0; round < 4; round++)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            close(fds[0]);
            writer_process(dir, next, fds[1]);
        }
        close(fds[1]);
        // Let it get some steps done, then kill it wherever it is.
        const int wanted = 3 + round * 5;
        int done = 0;
        int i;
        while (done < wanted && read(fds[0], &i, sizeof i) == sizeof i)
            steps.push_back(i), done++;
        kill(child, SIGKILL);
        while (read(fds[0], &i, sizeof i) == sizeof i)
            steps.push_back(i); // steps finished before the kill landed
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
        const int last = steps.back();
        if ((last + 1) % 3 == 0)
            maybe_deleted.push_back(last);

        ASSERT_TRUE(start());
        const auto listed = [](const std::vector<int>& list, int k)
        { return std::find(list.begin(), list.end(), k) != list.end(); };
        for (int k : steps)
        {
            const std::string name = "F" + std::to_string(k);
            // Step k + 1 deletes F<k> when k + 1 is a multiple of 3; the step after a round's
            // last confirmed one may have got that far before the kill.
            const bool deleted = (k + 1) % 3 == 0 && listed(steps, k + 1);
            const bool maybe = listed(maybe_deleted, k);
            if (deleted)
            {
                EXPECT_EQ(mon_tfsstat(name.c_str()), nullptr) << name;
            }
            else if (!maybe || mon_tfsstat(name.c_str()) != nullptr)
            {
                EXPECT_TRUE(file_data(name.c_str()) == content_of(k)) << name;
            }
        }
        // The replaced file holds the last confirmed content or the next one.
        const std::string r = file_data("R");
        EXPECT_TRUE(r == content_of(last) || r == content_of(last + 1)) << "round " << round;
        next = last + 2; // the step begun before the kill may have stored its file
        monitor_stop();
    }
}
