// The state folder's files replaced whole (written beside, synced, renamed over, the folder synced):
// the three-state result of the write and of its form for a signal handler, and the monitor's
// environment, clock and restart record on a disk that a power cut takes back (cut_disk.h).
#include "cut_disk.h"
#include "monitor_fixture.h"
#include "write_beside.h"

#include <functional>
#include <string>
#include <vector>

namespace
{

using hostdisk::Beside;
using tfscut::CutDisk;
using tfscut::Lasting;

const std::string kFile = "/state/file.txt";

// The file's content on the disk, "<none>" without one; the names beside it (anything else).
std::string content(const Lasting& disk, const std::string& name = kFile)
{
    auto it = disk.names.find(name);
    if (it == disk.names.end())
        return "<none>";
    const std::vector<uint8_t> bytes = disk.files[it->second].bytes();
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> beside(const Lasting& disk)
{
    std::vector<std::string> names;
    for (const auto& [name, file] : disk.names)
        if (name != kFile)
            names.push_back(name);
    return names;
}

// Every choice of the changes not yet lasting (they are few here).
std::vector<std::vector<bool>> every_choice(size_t n)
{
    std::vector<std::vector<bool>> out;
    for (unsigned mask = 0; mask < (1u << n); ++mask)
    {
        std::vector<bool> keep(n);
        for (size_t i = 0; i < n; ++i)
            keep[i] = (mask >> i & 1) != 0;
        out.push_back(keep);
    }
    return out;
}

// The two forms of the write: the one every store uses, and the one a signal handler uses.
struct Form
{
    const char* what;
    std::function<Beside(CutDisk&, const std::string&)> write;
};

const Form kForms[] = {
    {"the write", [](CutDisk& disk, const std::string& text)
     { return hostdisk::write_beside(disk, kFile, text.data(), text.size()); }},
    {"the signal handler's write",
     [](CutDisk& disk, const std::string& text)
     {
         hostdisk::BesideNames names;
         EXPECT_TRUE(names.set(kFile, ".sig"));
         return hostdisk::write_beside_from_signal(disk, names, text.data(), text.size());
     }},
};

Lasting with_old_file(const std::string& old)
{
    CutDisk disk;
    EXPECT_EQ(hostdisk::write_beside(disk, kFile, old.data(), old.size()), Beside::Lasting);
    return disk.now();
}

} // namespace

// Whichever step fails, the file is the old one and nothing is left beside it, and the write says
// it failed; only a folder whose sync fails leaves the new file in place, said as a rename that
// may not last. Both forms alike.
TEST(WriteBeside, EachFailingStepGivesItsResultAndLeavesNothingBeside)
{
    const std::string old_text = "old content\n", new_text = "new content, longer\n";
    struct Case
    {
        const char* failing; // the call that fails on the file beside, or the folder's sync
        Beside result;
        bool renamed;
    };
    const Case cases[] = {
        {"", Beside::Lasting, true},
        {"pwrite", Beside::Failed, false},
        {"fdatasync", Beside::Failed, false},
        {"rename", Beside::Failed, false},
        {"folder fsync", Beside::Renamed, true},
        {"no room", Beside::Failed, false},
    };
    for (const Form& form : kForms)
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(form.what) + ", failing: " + c.failing);
            CutDisk disk(with_old_file(old_text));
            const std::string failing = c.failing;
            disk.set_fault(
                [&](const char* call, const std::string& name)
                { return call == failing && (name != kFile || failing == "folder fsync") ? EIO : 0; });
            if (failing == "no room")
                disk.set_room(old_text.size() + new_text.size() / 2);
            EXPECT_EQ(form.write(disk, new_text), c.result);
            EXPECT_EQ(content(disk.now()), c.renamed ? new_text : old_text);
            EXPECT_EQ(beside(disk.now()), std::vector<std::string>{});
        }
}

// Cut at any sync of the write, with the disk keeping any choice of the changes not yet lasting
// (the new file's pages among them), the file is the old one or the new one, whole; once the
// write said it lasts, every choice holds the new one.
TEST(WriteBeside, ACutAtAnySyncLeavesTheOldFileOrTheNewOneWhole)
{
    const std::string old_text = testsupport::Pattern(6000, 1), new_text = testsupport::Pattern(9000, 2);
    for (const Form& form : kForms)
    {
        SCOPED_TRACE(form.what);
        CutDisk disk(with_old_file(old_text));
        long checked = 0;
        disk.before_each_sync(
            [&](long sync)
            {
                ASSERT_LE(disk.pending().size(), 12u);
                for (const auto& keep : every_choice(disk.pending().size()))
                {
                    const std::string got = content(disk.after(keep));
                    EXPECT_TRUE(got == old_text || got == new_text)
                        << "sync " << sync << ": " << got.size() << " bytes";
                    checked++;
                }
            });
        ASSERT_EQ(form.write(disk, new_text), Beside::Lasting);
        EXPECT_EQ(disk.syncs(), 2) << "the data, then the folder";
        EXPECT_GT(checked, 0);
        for (const auto& keep : every_choice(disk.pending().size()))
            EXPECT_EQ(content(disk.after(keep)), new_text);
    }
}

namespace
{

// The monitor on a disk a power cut takes back.
class MonitorStateFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        m_dir = testsupport::MakeTempDir("state-files");
        ASSERT_FALSE(m_dir.empty());
        m_settings.state_dir = m_dir;
        m_settings.virtual_epoch = kTestEpoch;
        m_settings.stdout_writer = [](const char*, size_t) {};
    }
    void TearDown() override
    {
        monitor_stop();
        txhost::reset_for_tests();
        testsupport::RemoveTree(m_dir);
    }

    // Starts the monitor on the disk, with the firmware's binding; the disk outlives it (until
    // monitor_stop).
    bool start(CutDisk& disk)
    {
        monitor_stop();
        m_settings.files = &disk;
        if (!monitor_start(m_settings))
            return false;
        monConnect(monitor_entry_point(), nullptr, nullptr);
        return true;
    }

    std::string m_dir;
    MonitorSettings m_settings;
};

std::string env(const char* name)
{
    const char* value = mon_getenv(name);
    return value != nullptr ? value : "<none>";
}

} // namespace

// A change of the environment, of the clock, and the record of a restart, each cut at any sync
// with the disk keeping any choice of what was not yet synced: the monitor started on what the
// disk then holds finds the value before the change or after it, and the rest of the file as it
// was (the environment's MAC address).
TEST_F(MonitorStateFiles, TheEnvironmentClockAndRestartRecordAreOldOrNewAfterACut)
{
    struct Case
    {
        const char* what;
        std::function<void()> change;
        std::function<std::string()> value;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"an environment variable", [] { ASSERT_EQ(mon_setenv("IPADD", "10.1.2.3"), 0); },
         [] { return env("IPADD"); }, "<none>", "10.1.2.3"},
        {"the clock",
         []
         {
             struct tm t = {};
             t.tm_year = 2031 - 1900;
             t.tm_mday = 2;
             ASSERT_EQ(mon_settime(&t), 0);
         },
         []
         {
             struct tm t = {};
             EXPECT_EQ(mon_gettime(&t), 0);
             return std::to_string(t.tm_year + 1900);
         },
         "2024", "2031"},
        {"a restart's record", [] { mon_restart(7); },
         []
         {
             const auto previous = monitor_previous_restart();
             return previous ? std::to_string(previous->reason) : std::string("<none>");
         },
         "<none>", "7"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Lasting booted;
        {
            CutDisk disk;
            ASSERT_TRUE(start(disk));
            booted = disk.now();
            monitor_stop();
        }
        CutDisk disk(booted);
        ASSERT_TRUE(start(disk));
        std::vector<Lasting> left;
        disk.before_each_sync(
            [&](long)
            {
                ASSERT_LE(disk.pending().size(), 12u);
                for (const auto& keep : every_choice(disk.pending().size()))
                    left.push_back(disk.after(keep));
            });
        c.change();
        disk.before_each_sync(nullptr);
        monitor_stop();
        ASSERT_FALSE(left.empty());
        left.push_back(disk.now());
        for (size_t n = 0; n < left.size(); ++n)
        {
            CutDisk kept(left[n]);
            ASSERT_TRUE(start(kept));
            const std::string value = c.value();
            EXPECT_TRUE(value == c.before || value == c.after) << "state " << n << ": " << value;
            EXPECT_EQ(env("ETHERADD"), "02:00:00:53:46:01") << "state " << n;
            if (n + 1 == left.size())
                EXPECT_EQ(value, c.after) << "the state the change left";
            monitor_stop();
        }
    }
}
