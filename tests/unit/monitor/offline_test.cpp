// The offline flash commands a technician runs on a state folder: listing and showing files
// without booting, and never changing the image.
#include "monitor_fixture.h"

#include <cstdio>
#include <unistd.h>

namespace
{

struct Result
{
    int rc;
    std::string out;
    std::string err;
};

// Output descriptor fd taken into a file until taken back.
class Capture
{
  public:
    explicit Capture(int fd) : m_fd(fd), m_file(std::tmpfile()), m_saved(dup(fd))
    {
        dup2(fileno(m_file), fd);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { std::fclose(m_file); }

    std::string take_back()
    {
        dup2(m_saved, m_fd);
        close(m_saved);
        std::rewind(m_file);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0)
            text.append(buf, n);
        return text;
    }

  private:
    int m_fd;
    FILE* m_file;
    int m_saved;
};

Result offline(const std::string& dir, std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    Capture out(1), err(2);
    const int rc = monitor_offline_command(dir, static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    Result result{rc, out.take_back(), ""};
    result.err = err.take_back();
    return result;
}

} // namespace

using MonitorOffline = MonitorTest;

TEST_F(MonitorOffline, ListsAndShowsFilesOfAStateFolder)
{
    const std::string binary("bin\0\xFF\x01"
                             "data",
                             10);
    ASSERT_EQ(add_text("CONFIG.XML", "<CFG/>", "p"), 0);
    ASSERT_EQ(add_text("DATA.BIN", binary), 0);
    ASSERT_EQ(mon_tfsadd("LOG.XML", nullptr, "i", nullptr, 50), 0);
    ASSERT_EQ(mon_tfsipmod("LOG.XML", "<LOG>", -1, 5), 0);
    monitor_stop();

    const Result ls = offline(dir, {"flash", "ls"});
    EXPECT_EQ(ls.rc, 0);
    for (const char* name : {"RW7305916.EXE", "CONFIG.XML", "DATA.BIN", "LOG.XML", "4 files"})
        EXPECT_NE(ls.out.find(name), std::string::npos) << name << "\n" << ls.out;
    EXPECT_NE(ls.out.find("0xFF84"), std::string::npos) << ls.out; // CONFIG.XML's protected address

    EXPECT_EQ(offline(dir, {"flash", "cat", "DATA.BIN"}).out, binary);
    EXPECT_EQ(offline(dir, {"flash", "cat", "LOG.XML"}).out, "<LOG>");
    EXPECT_EQ(offline(dir, {"flash", "cat", "CONFIG.XML"}).out, "<CFG/>");
    const Result info = offline(dir, {"flash", "info"});
    EXPECT_EQ(info.rc, 0);
    EXPECT_NE(info.out.find("Protected drive"), std::string::npos);
}

TEST_F(MonitorOffline, ErrorsGiveTheirExitCodes)
{
    monitor_stop();
    struct Case
    {
        std::vector<std::string> args;
        int rc;
    };
    const Case cases[] = {
        {{"flash", "cat", "MISSING"}, 1}, {{"flash"}, 2},          {{"flash", "cat"}, 2},
        {{"flash", "ls", "extra"}, 2},    {{"flash", "erase"}, 2}, {{"tfs", "ls"}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(offline(dir, c.args).rc, c.rc) << c.args.back();
    EXPECT_EQ(offline(dir + "/nowhere", {"flash", "ls"}).rc, 1);
}

TEST_F(MonitorOffline, ADamagedImageIsListedWithItsGoodFilesAndLeftAsItIs)
{
    ASSERT_EQ(add_text("A", "aaaa"), 0);
    ASSERT_EQ(add_text("B", "bbbb"), 0);
    const uint32_t b = tfshdr_address(mon_tfsstat("B")) - 0xFF2C0000u;
    monitor_stop();
    std::string image = ReadFile(flash_path());
    image[b + 256] = 'X';
    image.resize(image.size() - 1000);
    WriteFile(flash_path(), image);

    const Result ls = offline(dir, {"flash", "ls"});
    EXPECT_EQ(ls.rc, 0);
    EXPECT_NE(ls.err.find("file B damaged"), std::string::npos) << ls.err;
    EXPECT_NE(ls.out.find(" A "), std::string::npos) << ls.out;
    EXPECT_EQ(ls.out.find(" B "), std::string::npos) << ls.out;
    EXPECT_EQ(ReadFile(flash_path()), image);
}

// A reader beside a running controller sees its writes between their steps: a replace's new copy
// before the old one's deletion mark, a record before its completion mark. The listing shows the
// files as the controller's start keeps them, and says nothing of those steps, which are no damage
// (the controller's own start still says and mends them when a cut left them).
TEST_F(MonitorOffline, AWriteBetweenItsStepsIsListedAsItsEndWithoutAWord)
{
    constexpr uint32_t kFlashBase = 0xFF2C0000u;
    constexpr uint32_t kCompleteMark = 208, kDeleteMark = 212;
    ASSERT_EQ(add_text("KEPT", "old"), 0);
    const uint32_t old_copy = tfshdr_address(mon_tfsstat("KEPT")) - kFlashBase;
    ASSERT_EQ(add_text("KEPT", "new"), 0);
    ASSERT_EQ(add_text("HALF", "being written"), 0);
    const uint32_t half = tfshdr_address(mon_tfsstat("HALF")) - kFlashBase;
    monitor_stop();
    patch_image(flash_path(), old_copy + kDeleteMark, std::string(4, '\xFF'));
    patch_image(flash_path(), half + kCompleteMark, std::string(4, '\xFF'));
    const std::string image = ReadFile(flash_path());

    const Result ls = offline(dir, {"flash", "ls"});
    EXPECT_EQ(ls.rc, 0);
    EXPECT_EQ(ls.err, "");
    EXPECT_EQ(ls.out.find(" HALF "), std::string::npos) << ls.out;
    const Result cat = offline(dir, {"flash", "cat", "KEPT"});
    EXPECT_EQ(cat.out, "new");
    EXPECT_EQ(cat.err, "");
    EXPECT_EQ(ReadFile(flash_path()), image);
}
