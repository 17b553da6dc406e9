// The flash file system as the firmware uses it: adds and replaces, headers in flash, flags and
// drives, in-place files, "c" re-adds, walks, space figures and defragmentation.
#include "monitor_fixture.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr uint32_t kFlashBase = 0xFF2C0000u;
constexpr uint32_t kFlashEnd = 0xFFFC0000u;

uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

const unsigned char* bytes(const tfshdr* h)
{
    return reinterpret_cast<const unsigned char*>(h);
}

long ctrl(int request, long a = 0)
{
    return mon_tfsctrl(request, a, 0);
}

} // namespace

using MonitorTfs = MonitorTest;

TEST_F(MonitorTfs, AFreshStateHoldsOnlyTheFirmwarePlaceholderInAFullSizeImage)
{
    EXPECT_EQ(walk_names(), std::vector<std::string>{"RW7305916.EXE"});
    tfshdr* h = mon_tfsstat("RW7305916.EXE");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tfshdr_flags(h) & (TFS_FLAG_BRUN | TFS_FLAG_EXE), TFS_FLAG_BRUN | TFS_FLAG_EXE);
    EXPECT_GT(tfshdr_size(h), 0);
    EXPECT_EQ(std::filesystem::file_size(flash_path()), kFlashEnd - kFlashBase);
}

TEST_F(MonitorTfs, HeadersAreBigEndianInFlashAndMirroredInTheImageFile)
{
    ASSERT_EQ(add_text("A.TXT", "hello"), 0);
    tfshdr* h = mon_tfsstat("A.TXT");
    ASSERT_NE(h, nullptr);
    const unsigned char* b = bytes(h);
    EXPECT_EQ((b[0] << 8) | b[1], 256);                         // header size
    EXPECT_EQ(be32(b + 4), 5u);                                 // size
    EXPECT_EQ(be32(b + 8), 0u);                                 // no flags
    EXPECT_EQ(be32(b + 20), static_cast<uint32_t>(kTestEpoch)); // host UTC without time hooks
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 28), "A.TXT");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 256), 5), "hello");

    const uint32_t address = tfshdr_address(h);
    EXPECT_GE(address, kFlashBase);
    EXPECT_LT(address, TFS_PROTECTED_BASE);
    EXPECT_EQ(address % 16, 0u);
    // The image file holds the same bytes at the address's offset.
    const std::string image = ReadFile(flash_path());
    EXPECT_EQ(image.compare(address - kFlashBase, 261, std::string(reinterpret_cast<const char*>(b), 261)),
              0);
}

TEST_F(MonitorTfs, FlagLettersSetTheirBitsAndChooseTheDrive)
{
    struct Case
    {
        const char* letters;
        uint32_t bits;
        bool is_protected;
    };
    const Case cases[] = {
        {nullptr, 0, false},
        {"", 0, false},
        {"b", 0x2, false},
        {"E", 0x10, false},
        {"bE", 0x12, false},
        {"p", 0x400000, true},
        {"bEp", 0x400012, true},
        {"e", TFS_FLAG_EXEC, false},
        {"v", TFS_FLAG_VOLATILE, false},
        {"be", 0x2 | TFS_FLAG_EXEC, false},
    };
    for (const Case& c : cases)
    {
        const std::string name = std::string("F_") + (c.letters ? c.letters : "null");
        ASSERT_EQ(add_text(name.c_str(), "data", c.letters), 0) << name;
        tfshdr* h = mon_tfsstat(name.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(tfshdr_flags(h), c.bits) << name;
        EXPECT_EQ(tfshdr_address(h) >= TFS_PROTECTED_BASE, c.is_protected) << name;
        EXPECT_EQ(tfshdr_address(h) + tfshdr_hdrsize(h) + 4 <= TFS_PROTECTED_BASE, !c.is_protected) << name;
    }
}

TEST_F(MonitorTfs, AddingWithoutPMovesAFileOutOfTheProtectedDrive)
{
    ASSERT_EQ(add_text("CONFIG.XML", "<CFG/>", "p"), 0);
    ASSERT_GE(tfshdr_address(mon_tfsstat("CONFIG.XML")), TFS_PROTECTED_BASE);
    ASSERT_EQ(add_text("CONFIG.XML", "<CFG/>", nullptr), 0);
    tfshdr* h = mon_tfsstat("CONFIG.XML");
    EXPECT_LT(tfshdr_address(h), TFS_PROTECTED_BASE);
    EXPECT_EQ(tfshdr_flags(h) & TFS_FLAG_PROTECTED, 0u);
    const std::vector<std::string> names = walk_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "CONFIG.XML"), 1);
}

TEST_F(MonitorTfs, ReplacingKeepsOneCopyAndTheOldCopyBecomesDeadSpace)
{
    const long free0 = ctrl(TFS_CTRL_FREEBYTES);
    EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), 0);
    ASSERT_EQ(add_text("A", "first version"), 0);
    const long free1 = ctrl(TFS_CTRL_FREEBYTES);
    ASSERT_EQ(add_text("A", "second"), 0);
    EXPECT_EQ(file_data("A"), "second");
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"RW7305916.EXE", "A"}));
    // What the first copy took is now dead; free space shrank by both copies.
    EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), free0 - free1);
    EXPECT_LT(ctrl(TFS_CTRL_FREEBYTES), free1);
    ASSERT_EQ(mon_tfsunlink("A"), 0);
    EXPECT_EQ(mon_tfsstat("A"), nullptr);
    EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), free0 - ctrl(TFS_CTRL_FREEBYTES));
}

TEST_F(MonitorTfs, BadRequestsAreRefusedWithTheirCodes)
{
    const std::string longest(175, 'n');
    const std::string too_long(176, 'n');
    EXPECT_EQ(add_text("X", "d", "x"), TFS_ERR_BADFLAG);
    EXPECT_EQ(add_text("", "d"), TFS_ERR_BADNAME);
    EXPECT_EQ(mon_tfsadd(nullptr, nullptr, nullptr, nullptr, 0), TFS_ERR_BADNAME);
    EXPECT_EQ(add_text(too_long.c_str(), "d"), TFS_ERR_BADNAME);
    EXPECT_EQ(add_text(longest.c_str(), "d"), 0);
    EXPECT_STREQ(tfshdr_name(mon_tfsstat(longest.c_str())), longest.c_str());
    EXPECT_EQ(mon_tfsadd("X", nullptr, nullptr, reinterpret_cast<const unsigned char*>("d"), -1),
              TFS_ERR_BADARG);
    EXPECT_EQ(mon_tfsunlink("missing"), -1);
    char buf[16];
    EXPECT_LT(mon_tfsopen("missing", TFS_OPEN_COPY, buf), 0);
    EXPECT_LT(mon_tfsopen("RW7305916.EXE", 0x1234, buf), 0);
    EXPECT_EQ(mon_tfsipmod("RW7305916.EXE", "x", 0, 1), TFS_ERR_NOTIPMOD);
    EXPECT_EQ(mon_tfsipmod("missing", "x", 0, 1), TFS_ERR_NOFILE);
    EXPECT_EQ(walk_names().size(), 2u); // nothing of the refused adds was stored
}

TEST_F(MonitorTfs, InPlaceFilesAppendBehindTheirWrittenPartUntilFull)
{
    // The upload passes the size as info word; an in-place file still starts empty.
    ASSERT_EQ(mon_tfsadd("LOG.XML", reinterpret_cast<const char*>(20), "i", nullptr, 20), 0);
    tfshdr* h = mon_tfsstat("LOG.XML");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tfshdr_flags(h) & TFS_FLAG_DATALEN, TFS_FLAG_DATALEN);
    EXPECT_EQ(tfshdr_size(h), 20);
    EXPECT_EQ(tfshdr_info(h), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tfshdr_data(h)), 20), std::string(20, '\xFF'));

    struct Step
    {
        int offset;
        std::string data;
        int result;
        int info_after;
    };
    const Step steps[] = {
        {-1, "abc", 0, 3},         {-1, "defg", 0, 7},
        {10, "xy", 0, 12},         // an explicit offset moves the append point behind it
        {-1, "123456789", -9, 12}, // 12 + 9 > 20: nothing written
        {15, "123456", -9, 12},    {-1, "12345678", 0, 20}, // exactly full
        {-1, "z", -9, 20},         {0, "A", 0, 20},         // rewriting inside keeps the append point
    };
    for (const Step& s : steps)
    {
        EXPECT_EQ(mon_tfsipmod("LOG.XML", s.data.data(), s.offset, static_cast<int>(s.data.size())), s.result)
            << s.data;
        EXPECT_EQ(tfshdr_info(mon_tfsstat("LOG.XML")), s.info_after) << s.data;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tfshdr_data(mon_tfsstat("LOG.XML"))), 20),
              std::string("Abcdefg\xFF\xFF\xFFxy12345678", 20));
    // Copy mode gives the written part, raw mode the stored bytes.
    char buf[32];
    EXPECT_EQ(mon_tfsopen("LOG.XML", TFS_OPEN_COPY, buf), 20);
    ASSERT_EQ(mon_tfsadd("P.LOG", nullptr, "i", nullptr, 10), 0);
    ASSERT_EQ(mon_tfsipmod("P.LOG", "abcd", -1, 4), 0);
    EXPECT_EQ(mon_tfsopen("P.LOG", TFS_OPEN_COPY, buf), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(mon_tfsopen("P.LOG", TFS_OPEN_RAW, buf), 10);
    EXPECT_EQ(std::string(buf, 10), std::string("abcd\xFF\xFF\xFF\xFF\xFF\xFF", 10));
}

TEST_F(MonitorTfs, ACReAddKeepsTheDataLengthOfARenamedInPlaceFile)
{
    ASSERT_EQ(mon_tfsadd("OLD.OSC", nullptr, "i", nullptr, 64), 0);
    ASSERT_EQ(mon_tfsipmod("OLD.OSC", "schedule", -1, 8), 0);
    tfshdr* old = mon_tfsstat("OLD.OSC");
    std::vector<unsigned char> stored(static_cast<size_t>(tfshdr_size(old)));
    ASSERT_EQ(mon_tfsopen("OLD.OSC", TFS_OPEN_RAW, stored.data()), 64);
    const int32_t info = tfshdr_info(old);
    ASSERT_EQ(mon_tfsadd("NEW.OSC", reinterpret_cast<const char*>(static_cast<intptr_t>(info)), "c",
                         stored.data(), tfshdr_size(old)),
              0);
    ASSERT_EQ(mon_tfsunlink("OLD.OSC"), 0);
    tfshdr* h = mon_tfsstat("NEW.OSC");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tfshdr_flags(h) & TFS_FLAG_DATALEN, TFS_FLAG_DATALEN);
    EXPECT_EQ(tfshdr_info(h), 8);
    EXPECT_EQ(tfshdr_size(h), 64);
    EXPECT_EQ(file_data("NEW.OSC"), "schedule");
}

TEST_F(MonitorTfs, WalksGiveEachFileOnceAndSurviveDeletionsOnTheWay)
{
    for (const char* n : {"A", "B", "C", "D"})
        ASSERT_EQ(add_text(n, n), 0);
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"RW7305916.EXE", "A", "B", "C", "D"}));

    // Deleting the file just returned, then asking for the one after it.
    std::vector<std::string> seen;
    for (tfshdr* h = mon_tfsnext(nullptr); h != nullptr; h = mon_tfsnext(h))
    {
        seen.push_back(tfshdr_name(h));
        if (seen.back() == "B" || seen.back() == "C")
            mon_tfsunlink(seen.back().c_str());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"RW7305916.EXE", "A", "B", "C", "D"}));
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"RW7305916.EXE", "A", "D"}));
    // A pointer that is no header gives nothing.
    unsigned char junk[256] = {};
    EXPECT_EQ(mon_tfsnext(reinterpret_cast<tfshdr*>(junk)), nullptr);
    EXPECT_EQ(
        mon_tfsnext(reinterpret_cast<tfshdr*>(const_cast<unsigned char*>(tfshdr_data(mon_tfsstat("A"))))),
        nullptr);
}

TEST_F(MonitorTfs, AnAddThatDoesNotFitFailsAndChangesNothing)
{
    const long free = ctrl(TFS_CTRL_FREEBYTES);
    // The standard drive lies below the protected drive; the placeholder uses some of it.
    EXPECT_GT(free, 5000000);
    EXPECT_LT(free, static_cast<long>(TFS_PROTECTED_BASE - kFlashBase));
    std::vector<unsigned char> big(static_cast<size_t>(free) + 1, 0x5A);
    EXPECT_EQ(mon_tfsadd("BIG", nullptr, nullptr, big.data(), static_cast<int>(free + 1)), TFS_ERR_FLASHFULL);
    EXPECT_EQ(mon_tfsstat("BIG"), nullptr);
    ASSERT_EQ(mon_tfsadd("BIG", nullptr, nullptr, big.data(), static_cast<int>(free)), 0);
    EXPECT_EQ(ctrl(TFS_CTRL_FREEBYTES), 0);
    EXPECT_EQ(add_text("ONE", ""), TFS_ERR_FLASHFULL);
    // The protected drive has room of its own.
    EXPECT_EQ(add_text("CONFIG.XML", "<CFG/>", "p"), 0);
    EXPECT_EQ(file_data("BIG"), std::string(big.begin(), big.end() - 1));
}

// A drive whose erased room is used up while deleted files hold space is compacted by the add
// that needs the room: the live files keep their contents and the image file holds the
// compacted drive (a restart finds the same files). A header handed out before still reads the
// file as it was (a node's image sent from flash in place) and a walk goes on from it.
TEST_F(MonitorTfs, AnAddIntoADriveFullOfDeletedFilesCompactsIt)
{
    const long free = ctrl(TFS_CTRL_FREEBYTES);
    const int size = static_cast<int>(free / 2 - 4096);
    const std::string first(static_cast<size_t>(size), '1'), second(static_cast<size_t>(size), '2'),
        third(static_cast<size_t>(size), '3');
    ASSERT_EQ(add_text("KEEP1", "kept before"), 0);
    ASSERT_EQ(add_text("REWRITTEN", first), 0);
    ASSERT_EQ(add_text("KEEP2", "kept between"), 0);
    ASSERT_EQ(add_text("KEEP3", "protected", "p"), 0);
    ASSERT_EQ(add_text("REWRITTEN", second), 0);
    ASSERT_LT(ctrl(TFS_CTRL_FREEBYTES), size);
    ASSERT_GE(ctrl(TFS_CTRL_DEADBYTES), size);
    tfshdr* kept = mon_tfsstat("KEEP2");
    tfshdr* replaced = mon_tfsstat("REWRITTEN");
    const uint32_t kept_at = tfshdr_address(kept);
    const uint32_t protected_at = tfshdr_address(mon_tfsstat("KEEP3"));

    ASSERT_EQ(add_text("REWRITTEN", third), 0);
    const std::vector<std::string> names{"RW7305916.EXE", "KEEP1", "KEEP2", "REWRITTEN", "KEEP3"};
    EXPECT_EQ(walk_names(), names);
    EXPECT_EQ(file_data("KEEP1"), "kept before");
    EXPECT_EQ(file_data("KEEP2"), "kept between");
    EXPECT_EQ(file_data("KEEP3"), "protected");
    EXPECT_EQ(file_data("REWRITTEN"), third);
    EXPECT_LT(tfshdr_address(mon_tfsstat("KEEP2")), kept_at);
    EXPECT_EQ(tfshdr_address(mon_tfsstat("KEEP3")), protected_at) << "the other drive stays";
    EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), static_cast<long>((256 + size + 15) / 16 * 16))
        << "the second copy only";

    // The headers handed out before: the files as they were, at their addresses, and walks
    // that go on with the file after each.
    EXPECT_STREQ(tfshdr_name(kept), "KEEP2");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tfshdr_data(kept)), 12), "kept between");
    EXPECT_EQ(tfshdr_address(kept), kept_at);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tfshdr_data(replaced)), second.size()), second);
    for (tfshdr* before : {kept, replaced})
    {
        tfshdr* after = mon_tfsnext(before);
        ASSERT_NE(after, nullptr);
        EXPECT_STREQ(tfshdr_name(after), "REWRITTEN");
        EXPECT_EQ(after, mon_tfsstat("REWRITTEN"));
    }

    // A copy of data from before the compaction, which the next compaction would overwrite,
    // finds no room; a copy of the file as it is now compacts the drive again.
    EXPECT_EQ(mon_tfsadd("COPY", nullptr, nullptr, tfshdr_data(replaced), size), TFS_ERR_FLASHFULL);
    ASSERT_EQ(mon_tfsadd("COPY", nullptr, nullptr, tfshdr_data(mon_tfsstat("REWRITTEN")), size), 0);
    EXPECT_EQ(file_data("COPY"), third);
    EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), 0);

    ASSERT_TRUE(restart_monitor());
    EXPECT_EQ(walk_names(),
              (std::vector<std::string>{"RW7305916.EXE", "KEEP1", "KEEP2", "REWRITTEN", "COPY", "KEEP3"}));
    EXPECT_EQ(file_data("KEEP2"), "kept between");
    EXPECT_EQ(file_data("REWRITTEN"), third);
    EXPECT_EQ(file_data("COPY"), third);
}

TEST_F(MonitorTfs, ControlRequestsReportCountsAndInstallHooks)
{
    ASSERT_EQ(add_text("//SF/a", "1"), 0);
    ASSERT_EQ(add_text("//SF/b", "2"), 0);
    ASSERT_EQ(add_text("VOLATILE\\X.FYM", "3"), 0);
    EXPECT_EQ(ctrl(TFS_CTRL_FILECOUNT), 4);
    EXPECT_EQ(ctrl(TFS_CTRL_PREFIXCOUNT, reinterpret_cast<long>("//SF/")), 2);
    EXPECT_EQ(ctrl(TFS_CTRL_VOLATILECOUNT), 1);
    EXPECT_EQ(ctrl(TFS_CTRL_VOLATILEROOM), ctrl(TFS_CTRL_FREEBYTES));
    EXPECT_EQ(ctrl(TFS_CTRL_STREAMHOOKS), 0);
    EXPECT_LT(ctrl(99), 0);

    static uint32_t next_stamp;
    next_stamp = 1234567;
    TfsTimeGetter getter = [] { return next_stamp++; };
    EXPECT_EQ(mon_tfsctrl(TFS_CTRL_TIMEHOOKS, reinterpret_cast<long>(getter), 0), 0);
    ASSERT_EQ(add_text("STAMPED", "x"), 0);
    EXPECT_EQ(tfshdr_mtime(mon_tfsstat("STAMPED")), 1234567u);
    // A refused add does not use up a stamp.
    EXPECT_NE(add_text("BAD", "x", "?"), 0);
    ASSERT_EQ(add_text("STAMPED2", "x"), 0);
    EXPECT_EQ(tfshdr_mtime(mon_tfsstat("STAMPED2")), 1234568u);
}

TEST_F(MonitorTfs, ChangeQueryReportsChangesOnce)
{
    EXPECT_NE(mon_tfschange(2), 0); // first call after start
    EXPECT_EQ(mon_tfschange(2), 0);
    ASSERT_EQ(add_text("A", "x"), 0);
    EXPECT_NE(mon_tfschange(2), 0);
    EXPECT_EQ(mon_tfschange(2), 0);
    ASSERT_EQ(mon_tfsipmod("A", "y", 0, 1), TFS_ERR_NOTIPMOD); // a refused change is none
    EXPECT_EQ(mon_tfschange(2), 0);
    ASSERT_EQ(mon_tfsunlink("A"), 0);
    EXPECT_NE(mon_tfschange(2), 0);
}

TEST_F(MonitorTfs, ScratchBitZeroDefragmentsAtTheNextStartAndIsCleared)
{
    ASSERT_EQ(add_text("A", "one"), 0);
    ASSERT_EQ(add_text("A", "two"), 0);
    ASSERT_EQ(add_text("B", "bee"), 0);
    ASSERT_EQ(add_text("C", "sea", "p"), 0);
    ASSERT_EQ(mon_tfsunlink("B"), 0);
    const long dead = ctrl(TFS_CTRL_DEADBYTES);
    const long free = ctrl(TFS_CTRL_FREEBYTES);
    ASSERT_GT(dead, 0);

    // Without the bit the dead space stays.
    mon_restart(0);
    ASSERT_TRUE(restart_monitor());
    EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), dead);

    monitor_set_scratch_register(0x03);
    mon_restart(0);
    ASSERT_TRUE(restart_monitor());
    EXPECT_NE(take_output().find("defragmented"), std::string::npos);
    EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), 0);
    EXPECT_EQ(ctrl(TFS_CTRL_FREEBYTES), free + dead);
    EXPECT_EQ(monitor_scratch_register(), 0x02);
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"RW7305916.EXE", "A", "C"}));
    EXPECT_EQ(file_data("A"), "two");
    EXPECT_EQ(file_data("C"), "sea");
    EXPECT_GE(tfshdr_address(mon_tfsstat("C")), TFS_PROTECTED_BASE);
}

TEST_F(MonitorTfs, LogicLoadChecksTheFileAndRecordsItsName)
{
    EXPECT_EQ(mon_progepld("KM4069185.RBF"), 0);
    EXPECT_EQ(monitor_last_logic_image(), "");
    ASSERT_EQ(add_text("KM4069185.RBF", "logic"), 0);
    std::string loaded;
    MonitorBoardBackend b;
    b.program_logic = [&](const std::string& name, const uint8_t* data, size_t n)
    { loaded = name + ":" + std::string(reinterpret_cast<const char*>(data), n); };
    monitor_set_board_backend(b);
    EXPECT_EQ(mon_progepld("KM4069185.RBF"), 1);
    EXPECT_EQ(monitor_last_logic_image(), "KM4069185.RBF");
    EXPECT_EQ(loaded, "KM4069185.RBF:logic");
}
