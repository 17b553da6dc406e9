// The flash file system as the firmware uses it: adds and replaces, headers in flash, flags and
// drives, in-place files, "c" re-adds, walks, space figures and defragmentation; compactions, the
// readers that hold files through them, the memory they take and cuts in the middle of one.
#include "file_tools.h"
#include "flash_churn.h"
#include "flash_hold.h"
#include "monitor_fixture.h"
#include "monitor_tfs.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include <sys/resource.h>
#include <zlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
        {"iw", TFS_FLAG_DATALEN | TFS_FLAG_IPMOD | TFS_FLAG_WORKING, false},
        {"pr", 0x400000, true}, // "r" asks for the add: no file carries it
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

// An upload's working file, written in place, becomes the file at its commit: the old copy is
// dead, no second copy is written, and the file is plain (read in place, checked by its data's
// CRC at the next start). Only a whole in-place file takes a name.
TEST_F(MonitorTfs, AWholeInPlaceFileTakesItsNameWithoutASecondCopy)
{
    ASSERT_EQ(add_text("MSG.FYM", "the old message"), 0);
    ASSERT_EQ(mon_tfsadd("MSG.FYM.UPL", nullptr, "iw", nullptr, 11), 0);
    ASSERT_EQ(mon_tfsipmod("MSG.FYM.UPL", "the new one", -1, 11), 0);
    ASSERT_EQ(mon_tfsadd("HALF.UPL", nullptr, "iw", nullptr, 8), 0);
    ASSERT_EQ(mon_tfsipmod("HALF.UPL", "half", -1, 4), 0);
    const long erased = ctrl(TFS_CTRL_FREEBYTES);
    const long dead = ctrl(TFS_CTRL_DEADBYTES);
    auto take = [](const char* working, const char* name)
    {
        return static_cast<int>(mon_tfsctrl(TFS_CTRL_TAKENAME, reinterpret_cast<long>(working),
                                            reinterpret_cast<long>(name)));
    };
    EXPECT_EQ(take("HALF.UPL", "HALF"), TFS_ERR_BADARG);
    EXPECT_EQ(take("NONE.UPL", "NONE"), TFS_ERR_NOFILE);
    EXPECT_EQ(take("MSG.FYM", "OTHER"), TFS_ERR_BADARG); // not written in place
    ASSERT_EQ(take("MSG.FYM.UPL", "MSG.FYM"), 0);
    EXPECT_EQ(mon_tfsstat("MSG.FYM.UPL"), nullptr);
    EXPECT_EQ(ctrl(TFS_CTRL_FREEBYTES), erased);
    EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), dead + 272);
    for (int boot = 0; boot < 2; ++boot)
    {
        tfshdr* h = mon_tfsstat("MSG.FYM");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(tfshdr_flags(h), 0u);
        EXPECT_EQ(tfshdr_datalen(h), 11);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tfshdr_data(h)), 11), "the new one");
        ASSERT_TRUE(restart_monitor());
    }
}

// A file that stays writable in place takes its name whole or in part, with the letters it was
// made with but "w", and is written on behind its data.
TEST_F(MonitorTfs, AFileThatStaysInPlaceTakesItsNameWithItsLetters)
{
    ASSERT_EQ(add_text("LOG.XML", "the old log"), 0);
    ASSERT_EQ(mon_tfsadd("LOG.XML.UPL", nullptr, "iwv", nullptr, 64), 0);
    ASSERT_EQ(mon_tfsipmod("LOG.XML.UPL", "<LOG>", -1, 5), 0);
    EXPECT_EQ(mon_tfsctrl(TFS_CTRL_TAKENAME, reinterpret_cast<long>("LOG.XML.UPL"),
                          reinterpret_cast<long>("LOG.XML")),
              TFS_ERR_BADARG)
        << "a plain file is whole";
    ASSERT_EQ(mon_tfsctrl(TFS_CTRL_TAKENAMEINPLACE, reinterpret_cast<long>("LOG.XML.UPL"),
                          reinterpret_cast<long>("LOG.XML")),
              0);
    EXPECT_EQ(mon_tfsstat("LOG.XML.UPL"), nullptr);
    ASSERT_EQ(mon_tfsipmod("LOG.XML", "<ENT/>", -1, 6), 0);
    for (int boot = 0; boot < 2; ++boot)
    {
        tfshdr* h = mon_tfsstat("LOG.XML");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(tfshdr_flags(h), TFS_FLAG_DATALEN | TFS_FLAG_IPMOD | TFS_FLAG_VOLATILE);
        EXPECT_EQ(tfshdr_size(h), 64);
        EXPECT_EQ(file_data("LOG.XML"), "<LOG><ENT/>");
        ASSERT_TRUE(restart_monitor());
    }
}

// A deletion by identity deletes the file a reader took hold of, and no other: one that took the
// name since (a replace, a rename onto it) stays, and a file deleted since is not there to delete.
// The check and the deletion are one monitor call.
TEST_F(MonitorTfs, ADeletionByIdentityDeletesOnlyTheFileItWasAskedFor)
{
    struct Case
    {
        const char* what;
        std::function<void()> meanwhile; // after the hold on NAME was taken
        int status;
        const char* left; // NAME's data afterwards
    };
    const Case cases[] = {
        {"the file held", [] {}, TFS_OKAY, "<missing>"},
        {"replaced since", [] { ASSERT_EQ(add_text("NAME", "newer"), 0); }, TFS_ERR_NOFILE, "newer"},
        {"deleted since", [] { ASSERT_EQ(mon_tfsunlink("NAME"), 0); }, TFS_ERR_NOFILE, "<missing>"},
        {"deleted, and another file renamed onto its name",
         []
         {
             ASSERT_EQ(mon_tfsunlink("NAME"), 0);
             ASSERT_EQ(add_text("OTHER", "renamed"), 0);
             TfsRename rename = {"OTHER", "NAME", ""};
             ASSERT_EQ(mon_tfsctrl(TFS_CTRL_RENAME, reinterpret_cast<long>(&rename), 0), 0);
         },
         TFS_ERR_NOFILE, "renamed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(add_text("NAME", "held"), 0);
        FLASH_HOLD hold{};
        ASSERT_NE(flash_hold_take(&hold, mon_tfsstat("NAME")), nullptr);
        c.meanwhile();
        EXPECT_EQ(flash_hold_unlink(&hold), c.status);
        EXPECT_EQ(file_data("NAME"), c.left);
        mon_tfsunlink("NAME");
    }
    FLASH_HOLD none{};
    EXPECT_EQ(flash_hold_unlink(&none), TFS_ERR_NOFILE);
}

// A rename rewrites the file's header in place: the file keeps its record (its flash address, its
// data, its drive; no room is taken and nothing becomes dead), takes the new name, the letters
// given and a new sequence number, and no other file's name. A file written in place becomes a
// plain one of its data length, checked by its data's CRC at the next start.
TEST_F(MonitorTfs, ARenameRewritesTheHeaderInPlaceAndTakesNoRoom)
{
    ASSERT_EQ(add_text("PLAIN.BIN", "plain data", "v"), 0);
    ASSERT_EQ(add_text("CONFIG.XML", "<CFG/>", "p"), 0);
    ASSERT_EQ(mon_tfsadd("IN.LOG", nullptr, "i", nullptr, 64), 0);
    ASSERT_EQ(mon_tfsipmod("IN.LOG", "logged", -1, 6), 0);
    ASSERT_EQ(add_text("TAKEN", "taken"), 0);
    ASSERT_EQ(mon_tfsadd("UP.UPL", nullptr, "iw", nullptr, 8), 0);
    struct Case
    {
        const char* from;
        const char* to;
        const char* letters;
        int status;
        uint32_t flags; // of the renamed file
    };
    const Case cases[] = {
        {"PLAIN.BIN", "APP.EXE", "bE", TFS_OKAY, TFS_FLAG_BRUN | TFS_FLAG_EXE},
        {"CONFIG.XML", "CONFIG.OLD", "", TFS_OKAY, TFS_FLAG_PROTECTED},
        {"IN.LOG", "OLD.LOG", "", TFS_OKAY, TFS_FLAG_DATALEN},
        {"APP.EXE", "TAKEN", "", TFS_ERR_NAMETAKEN, 0},
        {"MISSING", "ANY", "", TFS_ERR_NOFILE, 0},
        {"UP.UPL", "UP", "", TFS_ERR_BADARG, 0},
        {"APP.EXE", "P.EXE", "p", TFS_ERR_BADFLAG, 0},
        {"APP.EXE", "I.EXE", "i", TFS_ERR_BADFLAG, 0},
        {"APP.EXE", "", "", TFS_ERR_BADNAME, 0},
    };
    const std::map<std::string, std::string> data = {
        {"APP.EXE", "plain data"}, {"CONFIG.OLD", "<CFG/>"}, {"OLD.LOG", "logged"}, {"TAKEN", "taken"}};
    std::map<std::string, uint32_t> addresses;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        const tfshdr* before = mon_tfsstat(c.from);
        const uint32_t address = before != nullptr ? tfshdr_address(before) : 0;
        const uint32_t sequence = before != nullptr ? tfshdr_sequence(before) : 0;
        const long free = ctrl(TFS_CTRL_FREEBYTES);
        const long dead = ctrl(TFS_CTRL_DEADBYTES);
        TfsRename rename = {c.from, c.to, c.letters};
        EXPECT_EQ(mon_tfsctrl(TFS_CTRL_RENAME, reinterpret_cast<long>(&rename), 0), c.status);
        EXPECT_EQ(ctrl(TFS_CTRL_FREEBYTES), free);
        EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), dead);
        if (c.status != TFS_OKAY)
            continue;
        EXPECT_EQ(mon_tfsstat(c.from), nullptr);
        const tfshdr* h = mon_tfsstat(c.to);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(tfshdr_address(h), address);
        EXPECT_GT(tfshdr_sequence(h), sequence);
        EXPECT_EQ(tfshdr_flags(h), c.flags);
        addresses[c.to] = address;
    }
    for (int boot = 0; boot < 2; ++boot)
    {
        SCOPED_TRACE(boot == 0 ? "at once" : "after a restart");
        for (const auto& [name, text] : data)
            EXPECT_EQ(file_data(name.c_str()), text) << name;
        for (const auto& [name, address] : addresses)
            EXPECT_EQ(tfshdr_address(mon_tfsstat(name.c_str())), address) << name;
        ASSERT_TRUE(restart_monitor());
        EXPECT_EQ(take_output().find("TFS:"), std::string::npos);
    }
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

// A drive whose erased room is used up while deleted files hold a fair share of it is compacted
// by the add that needs the room: the live files keep their contents and the image file holds the
// compacted drive (a restart finds the same files). A header handed out before is the file itself,
// at its new address; a replaced copy still reads as it was, a walk goes on from it, and a copy of
// it onto another name survives the compaction that add needs.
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

    // The headers handed out before: the live file itself at its new address, and the replaced
    // copy as it was; walks go on with the file after each.
    EXPECT_EQ(kept, mon_tfsstat("KEEP2"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tfshdr_data(kept)), 12), "kept between");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tfshdr_data(replaced)), second.size()), second);
    for (tfshdr* before : {kept, replaced})
    {
        tfshdr* after = mon_tfsnext(before);
        ASSERT_NE(after, nullptr);
        EXPECT_STREQ(tfshdr_name(after), "REWRITTEN");
        EXPECT_EQ(after, mon_tfsstat("REWRITTEN"));
    }

    // A copy of the replaced data onto another name: the add compacts the drive again, which
    // drops that copy's record, and the new file holds it all the same; a walk from the dropped
    // header goes on with the file that followed it.
    ASSERT_EQ(mon_tfsadd("COPY", nullptr, nullptr, tfshdr_data(replaced), size), 0);
    EXPECT_EQ(file_data("COPY"), second);
    EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), 0);
    EXPECT_EQ(mon_tfsnext(replaced), mon_tfsstat("REWRITTEN"));

    ASSERT_TRUE(restart_monitor());
    EXPECT_EQ(walk_names(),
              (std::vector<std::string>{"RW7305916.EXE", "KEEP1", "KEEP2", "REWRITTEN", "COPY", "KEEP3"}));
    EXPECT_EQ(file_data("KEEP2"), "kept between");
    EXPECT_EQ(file_data("REWRITTEN"), third);
    EXPECT_EQ(file_data("COPY"), second);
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

// --- Compactions and the readers that hold files --------------------------------------------------

namespace
{

constexpr long kHeader = 256;
constexpr long kStandardDrive = TFS_PROTECTED_BASE - kFlashBase;
constexpr long kProtectedDrive = kFlashEnd - TFS_PROTECTED_BASE;

// What a file of the size takes in the flash: its header and its data, padded to 16 bytes.
long record_bytes(long size)
{
    return (kHeader + size + 15) / 16 * 16;
}

using testsupport::Pattern;

} // namespace

// A standard drive that an add of CHURN can only take by compacting (tests/support/flash_churn.h).
class MonitorTfsCompaction : public MonitorTest
{
  protected:
    void fill_drive() { testsupport::FlashFillForCompaction(); }
    void compact() { testsupport::FlashCompact(); }

    // A fresh, empty flash (as a new state folder has).
    void fresh_flash()
    {
        monitor_stop();
        std::filesystem::remove(flash_path());
        ASSERT_TRUE(start());
    }
};

// A message playing from the flash reads its pictures in place at every frame: its header and
// data keep their bytes however many compactions come, and stay the live file's, at its address
// in the new layout.
TEST_F(MonitorTfsCompaction, AHeaderHeldThroughCompactionsKeepsItsFilesBytes)
{
    const std::string message = Pattern(200000, 7);
    ASSERT_EQ(add_text("BEFORE.FYM", Pattern(30000, 1)), 0);
    ASSERT_EQ(add_text("MSG.FYM", message), 0);
    fill_drive();
    ASSERT_EQ(mon_tfsunlink("BEFORE.FYM"), 0);
    tfshdr* held = mon_tfsstat("MSG.FYM");
    const uint32_t first_address = tfshdr_address(held);
    for (int n = 1; n <= 5; n++)
    {
        compact();
        EXPECT_EQ(held, mon_tfsstat("MSG.FYM")) << n;
        EXPECT_STREQ(tfshdr_name(held), "MSG.FYM");
        EXPECT_EQ(tfshdr_size(held), static_cast<int32_t>(message.size()));
        EXPECT_EQ(std::memcmp(tfshdr_data(held), message.data(), message.size()), 0) << "after " << n;
    }
    EXPECT_EQ(tfshdr_address(held), first_address - record_bytes(30000)) << "the new layout's address";
}

// A reader that holds a file across its waits asks whether it is still the live file of its name.
// A deleted file's memory is freed at the second compaction after its deletion, and a new file of
// the same name and size is then given the same memory: the same header address, another file.
TEST_F(MonitorTfsCompaction, AHeldFileIsKnownByMoreThanItsHeadersAddress)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> steps; // "delete", "replace", "append", "compact", "in its memory"
        int live;
        const char* data; // what a held read gives: the data written in place, not the file's size
    };
    const Case cases[] = {
        {"kept through two compactions", {"compact", "compact"}, 1, "first"},
        {"written in place", {"append", "compact"}, 1, "firstsecond"},
        {"replaced", {"replace"}, 0, ""},
        {"deleted", {"delete"}, 0, ""},
        {"deleted, then two compactions and a new file of its name and size in its memory",
         {"in its memory"},
         0,
         ""},
    };
    const long size = 100000; // a record of 64 KB or more has memory mapped for it alone
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fresh_flash();
        ASSERT_EQ(mon_tfsadd("HELD", nullptr, "i", nullptr, static_cast<int>(size)), 0);
        ASSERT_EQ(mon_tfsipmod("HELD", "first", -1, 5), 0);
        fill_drive();
        FLASH_HOLD hold;
        const tfshdr* held = flash_hold_take(&hold, mon_tfsstat("HELD"));
        ASSERT_NE(held, nullptr);
        ASSERT_EQ(flash_hold_live(&hold), 1);
        for (const std::string& step : c.steps)
        {
            if (step == "compact")
                compact();
            else if (step == "delete")
                ASSERT_EQ(mon_tfsunlink("HELD"), 0);
            else if (step == "append")
                ASSERT_EQ(mon_tfsipmod("HELD", "second", -1, 6), 0);
            else if (step == "in its memory")
                testsupport::FlashReplaceInItsMemory("HELD", Pattern(static_cast<size_t>(size), 9), "i");
            else
            {
                // A replacement finds its room where the churn file was.
                if (step == "replace")
                    ASSERT_EQ(mon_tfsunlink("CHURN"), 0);
                ASSERT_EQ(add_text("HELD", Pattern(static_cast<size_t>(size), 9), "i"), 0);
            }
        }
        EXPECT_EQ(flash_hold_live(&hold), c.live);
        if (c.live != 0)
        {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(tfshdr_data(held)), 5), "first");
        }
        // Read in pieces of 4 bytes, as a copy to the card reads it; -1 once the file is not the
        // one held.
        std::string read;
        char piece[4];
        long n = 0;
        for (uint32_t at = 0; (n = flash_hold_read(&hold, at, piece, sizeof piece)) > 0;
             at += static_cast<uint32_t>(n))
            read.append(piece, static_cast<size_t>(n));
        EXPECT_EQ(n, c.live != 0 ? 0 : -1);
        EXPECT_EQ(read.size(), std::strlen(c.data));
        EXPECT_EQ(read.substr(0, 32), c.data);
    }
    FLASH_HOLD none;
    EXPECT_EQ(flash_hold_take(&none, mon_tfsstat("NOSUCH")), nullptr);
    EXPECT_EQ(flash_hold_live(&none), 0);
}

// A walk (the boot-loader update's, DIRECTORY.XML's) that other threads overtake: at each K file
// it holds, the B file it listed before (so the files behind it move) and the D file ahead of it
// are deleted, and the drive is compacted twice.
TEST_F(MonitorTfsCompaction, AWalkOvertakenByDeletesAndCompactionsListsEveryLiveFileOnce)
{
    for (int i = 0; i < 6; i++)
        for (const char* kind : {"K", "B", "D"})
            ASSERT_EQ(add_text((kind + std::to_string(i)).c_str(), Pattern(1000 + 300 * i, kind[0])), 0);
    fill_drive();
    std::vector<std::string> seen;
    for (tfshdr* h = mon_tfsnext(nullptr); h != nullptr; h = mon_tfsnext(h))
    {
        seen.push_back(tfshdr_name(h));
        if (seen.back()[0] != 'K')
            continue;
        const int i = seen.back()[1] - '0';
        ASSERT_EQ(mon_tfsunlink(("D" + std::to_string(i)).c_str()), 0);
        if (i > 0)
        {
            ASSERT_EQ(mon_tfsunlink(("B" + std::to_string(i - 1)).c_str()), 0);
        }
        compact();
        compact();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"RW7305916.EXE", "K0", "B0", "K1", "B1", "K2", "B2", "K3", "B3",
                                              "K4", "B4", "K5", "B5", "FILLER", "CHURN"}));
}

// A walk from a header held while its file, or the files after it, are deleted and the drive
// compacted: it goes on with the next live file, as the file system is now. A deleted file's
// record stays until the compaction after the one that dropped it: then the header is no longer
// the file system's, and the walk ends.
TEST_F(MonitorTfsCompaction, AWalkGoesOnFromAHeaderHeldThroughCompactions)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> steps; // file names to delete, "compact" for a compaction
        const char* next;               // what the walk gives next (null: the end)
    };
    const Case cases[] = {
        {"kept live through two compactions", {"compact", "compact"}, "C"},
        {"deleted just before a compaction", {"B", "compact"}, "C"},
        {"deleted with the file after it", {"B", "C", "compact"}, "D"},
        {"the file after it deleted after the compaction", {"B", "compact", "C"}, "D"},
        {"deleted before two compactions", {"B", "compact", "compact"}, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fresh_flash();
        for (const char* name : {"A", "B", "C", "D"})
            ASSERT_EQ(add_text(name, std::string(100, name[0])), 0);
        fill_drive();
        tfshdr* held = mon_tfsstat("B");
        for (const std::string& step : c.steps)
        {
            if (step == "compact")
                compact();
            else
                ASSERT_EQ(mon_tfsunlink(step.c_str()), 0);
        }
        if (c.next == nullptr)
        {
            EXPECT_EQ(mon_tfsnext(held), nullptr);
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tfshdr_data(held)), 100), std::string(100, 'B'));
        tfshdr* after = mon_tfsnext(held);
        ASSERT_NE(after, nullptr);
        EXPECT_STREQ(tfshdr_name(after), c.next);
        EXPECT_EQ(after, mon_tfsstat(c.next));
    }
}

// A drive is compacted whenever an add needs its deleted files' space, however little (the
// controller keeps a reserve that no host takes, so saves do not compact one after another);
// the other drive's dead space never makes room: that add fails and changes nothing. The room a
// new file can have counts its own drive's deleted files' space.
TEST_F(MonitorTfsCompaction, ACompactionRunsWheneverItsDrivesDeadSpaceMakesTheRoom)
{
    struct Case
    {
        const char* what;
        long dead;           // record bytes deleted
        bool protected_dead; // in the protected drive, else in the standard one
        bool compacts;
    };
    const long share = kStandardDrive / 8;
    const Case cases[] = {
        {"a replaced setting", 512, false, true},
        {"just under an eighth of the drive", share - 16, false, true},
        {"an eighth of the drive", share, false, true},
        {"two eighths, in the protected drive", 2 * share, true, false},
    };
    const long erased_left = 1024; // record bytes of erased room left in the standard drive
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fresh_flash();
        ASSERT_EQ(add_text("OLD", std::string(static_cast<size_t>(c.dead - kHeader), 'o'),
                           c.protected_dead ? "p" : ""),
                  0);
        const long erased = ctrl(TFS_CTRL_FREEBYTES) + kHeader;
        ASSERT_EQ(add_text("FILLER", std::string(static_cast<size_t>(erased - erased_left - kHeader), 'F')),
                  0);
        ASSERT_EQ(mon_tfsunlink("OLD"), 0);
        ASSERT_EQ(ctrl(TFS_CTRL_DEADBYTES), c.dead);
        const long standard_dead = c.protected_dead ? 0 : c.dead;
        EXPECT_EQ(mon_tfsctrl(TFS_CTRL_NEWFILEROOM, TFS_DRIVE_STANDARD, 0),
                  erased_left - kHeader + (c.compacts ? standard_dead : 0));

        // A file that fits only into the erased room and the deleted one's space together.
        const long size = erased_left + c.dead - kHeader - 16;
        const std::string before = ReadFile(flash_path());
        const int rc = add_text("NEW", Pattern(static_cast<size_t>(size), 3));
        EXPECT_EQ(rc, c.compacts ? 0 : TFS_ERR_FLASHFULL);
        EXPECT_EQ(ReadFile(flash_path()) == before, !c.compacts) << "the image written";
        EXPECT_EQ(mon_tfsstat("NEW") != nullptr, c.compacts);
        EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), c.compacts ? 0 : c.dead);
    }
    // The protected drive's room counts its own dead space, more than an eighth of that drive: all
    // of it is room.
    EXPECT_EQ(mon_tfsctrl(TFS_CTRL_NEWFILEROOM, TFS_DRIVE_PROTECTED, 0), kProtectedDrive - kHeader);
    EXPECT_EQ(mon_tfsctrl(TFS_CTRL_NEWFILEROOM, 2, 0), TFS_ERR_BADARG);
}

// A file replaced where its drive has no room for the new copy beside the old one, but has in
// its place, with the letter "r": the compaction that the add makes counts the old copy as
// deleted and writes the new copy as the drive's last file, so that the file is taken again at
// its own size (without the letter the add is refused and changes nothing). The other files
// keep their bytes, the old copy's header read before still reads it (a walk from it goes on), a
// restart finds the same, and the drive holds no dead space after. A new copy larger than the
// room and the old copy together is refused and changes nothing.
TEST_F(MonitorTfsCompaction, AReplaceWithoutRoomBesideItsOldCopyIsMadeInItsPlace)
{
    struct Case
    {
        const char* what;
        const char* flags; // the file's, and the drive it lies in
        long dead;         // record bytes of a file deleted behind it
        long more;         // the new copy's data beyond the old one's
        bool fits;
    };
    const long erased_left = 4096; // record bytes of erased room left
    const Case cases[] = {
        {"the same size", "", 0, 0, true},
        {"larger by the erased room and a deleted file's", "", 20000, erased_left + 20000 - 16, true},
        {"a file written in place", "i", 0, 0, true},
        {"in the protected drive", "p", 8192, 1000, true},
        {"larger than the room and the old copy", "", 20000, erased_left + 20000 + 16, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fresh_flash();
        const bool in_place = c.flags[0] == 'i';
        const char* drive = c.flags[0] == 'p' ? "p" : "";
        const std::string old = Pattern(1000000, 1);
        ASSERT_EQ(add_text("BEFORE", Pattern(3000, 2), drive), 0);
        if (in_place)
        {
            ASSERT_EQ(mon_tfsadd("BIG", nullptr, "i", nullptr, static_cast<int>(old.size())), 0);
            ASSERT_EQ(mon_tfsipmod("BIG", old.data(), -1, static_cast<int>(old.size())), 0);
        }
        else
            ASSERT_EQ(add_text("BIG", old, c.flags), 0);
        ASSERT_EQ(add_text("AFTER", Pattern(5000, 3), drive), 0);
        if (c.dead > 0)
            ASSERT_EQ(add_text("GONE", Pattern(static_cast<size_t>(c.dead - kHeader), 4), drive), 0);
        const TfsDriveRoom room = [&]
        {
            TfsDriveRoom r = {0, 0, 0};
            mon_tfsctrl(TFS_CTRL_DRIVEROOM, drive[0] == 'p' ? TFS_DRIVE_PROTECTED : TFS_DRIVE_STANDARD,
                        reinterpret_cast<long>(&r));
            return r;
        }();
        ASSERT_EQ(
            add_text("FILLER", Pattern(static_cast<size_t>(room.erased - erased_left - kHeader), 5), drive),
            0);
        if (c.dead > 0)
            ASSERT_EQ(mon_tfsunlink("GONE"), 0);
        tfshdr* held = mon_tfsstat("BIG");
        const std::vector<std::string> names = walk_names();
        const std::string image = ReadFile(flash_path());

        const std::string fresh = Pattern(old.size() + static_cast<size_t>(c.more), 6);
        // Without the letter "r" the add finds no room beside the old copy.
        ASSERT_EQ(add_text("BIG", fresh, drive), TFS_ERR_FLASHFULL);
        EXPECT_EQ(ReadFile(flash_path()) == image, true) << "the image written";
        ASSERT_EQ(add_text("BIG", fresh, c.flags[0] == 'p' ? "pr" : "r"), c.fits ? 0 : TFS_ERR_FLASHFULL);
        if (!c.fits)
        {
            EXPECT_EQ(ReadFile(flash_path()) == image, true) << "the image written";
            EXPECT_TRUE(file_data("BIG") == old);
            continue;
        }
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(tfshdr_data(held)), old.size()) == old);
        EXPECT_STREQ(tfshdr_name(mon_tfsnext(held)), "AFTER");
        for (int boot = 0; boot < 2; ++boot)
        {
            EXPECT_TRUE(file_data("BIG") == fresh);
            EXPECT_TRUE(file_data("BEFORE") == Pattern(3000, 2));
            EXPECT_TRUE(file_data("AFTER") == Pattern(5000, 3));
            EXPECT_EQ(file_data("FILLER").size(), static_cast<size_t>(room.erased - erased_left - kHeader));
            EXPECT_EQ(walk_names().back(), "BIG") << "the new copy is the last";
            EXPECT_EQ(walk_names().size(), names.size());
            EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), 0);
            ASSERT_TRUE(restart_monitor());
        }
    }
}

// An in-place working file takes the name as a file written in place: its written part is the
// file's, the next writes go on behind it, the old copy is dead, and a restart finds the same. It
// need not be whole; only an in-place file of the same drive takes a name so.
TEST_F(MonitorTfs, AWorkingFileTakesItsNameAsAnInPlaceFile)
{
    auto take = [](const char* working, const char* name)
    {
        return static_cast<int>(mon_tfsctrl(TFS_CTRL_TAKENAMEINPLACE, reinterpret_cast<long>(working),
                                            reinterpret_cast<long>(name)));
    };
    ASSERT_EQ(mon_tfsadd("LOG", nullptr, "i", nullptr, 64), 0);
    ASSERT_EQ(mon_tfsipmod("LOG", "old entries\n", -1, 12), 0);
    ASSERT_EQ(mon_tfsadd("LOG.$$$", nullptr, "iw", nullptr, 64), 0);
    ASSERT_EQ(mon_tfsipmod("LOG.$$$", "carried\n", -1, 8), 0);
    ASSERT_EQ(add_text("PLAIN", "plain"), 0);
    ASSERT_EQ(mon_tfsadd("PROT.$$$", nullptr, "iwp", nullptr, 8), 0);
    EXPECT_EQ(take("NONE.$$$", "LOG"), TFS_ERR_NOFILE);
    EXPECT_EQ(take("PLAIN", "LOG"), TFS_ERR_BADARG);
    EXPECT_EQ(take("PROT.$$$", "LOG"), TFS_ERR_BADARG) << "another drive";
    const long dead = ctrl(TFS_CTRL_DEADBYTES);
    ASSERT_EQ(take("LOG.$$$", "LOG"), 0);
    EXPECT_EQ(mon_tfsstat("LOG.$$$"), nullptr);
    EXPECT_EQ(ctrl(TFS_CTRL_DEADBYTES), dead + 320) << "the old copy, 64 bytes";
    ASSERT_EQ(mon_tfsipmod("LOG", "next\n", -1, 5), 0);
    for (int boot = 0; boot < 2; ++boot)
    {
        tfshdr* h = mon_tfsstat("LOG");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(tfshdr_flags(h) & (TFS_FLAG_IPMOD | TFS_FLAG_WORKING), TFS_FLAG_IPMOD);
        EXPECT_EQ(tfshdr_size(h), 64);
        EXPECT_EQ(file_data("LOG"), "carried\nnext\n");
        ASSERT_TRUE(restart_monitor());
    }
}

// --- The flash layer on its own: memory and cuts ----------------------------------------------------

namespace
{

// The flash layer on an image of its own in a scratch folder.
class FlashLayer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_dir = testsupport::MakeTempDir("tfs-layer");
        ASSERT_FALSE(m_dir.empty());
        m_path = m_dir + "/flash.img";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    bool open(monhost::Tfs& tfs)
    {
        m_reports.clear();
        return tfs.open(m_path, [this](const std::string& line) { m_reports += line + "\n"; });
    }

    static int add(monhost::Tfs& tfs, const char* name, const std::string& data, const char* flags = "")
    {
        return tfs.add(name, 0, flags, reinterpret_cast<const uint8_t*>(data.data()),
                       static_cast<int>(data.size()), 0);
    }

    static std::string data_of(monhost::Tfs& tfs, const char* name)
    {
        const uint8_t* h = tfs.stat(name);
        return h == nullptr ? "<missing>"
                            : std::string(reinterpret_cast<const char*>(tfs.data_of(h)),
                                          static_cast<size_t>(monhost::Tfs::data_length(h)));
    }

    // Runs the action (its result the exit code) on the flash in a child process, under a
    // file-size limit (none when negative) that kills it at the write that passes it (SIGXFSZ)
    // or, as a disk that fills, refuses that write. The child opens the flash before the limit
    // unless the action does it. The child's wait status.
    int in_child(long limit, bool disk_full, const std::function<int(monhost::Tfs&)>& action,
                 bool open_first = true)
    {
        const pid_t child = fork();
        if (child == 0)
        {
            monhost::Tfs tfs;
            if (open_first && !open(tfs))
                _exit(3);
            if (disk_full)
                signal(SIGXFSZ, SIG_IGN);
            const rlimit l = {limit < 0 ? RLIM_INFINITY : static_cast<rlim_t>(limit), RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &l);
            _exit(action(tfs));
        }
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return status;
    }

    // The standard drive filled with FILLER up to 64 KB of erased room.
    static void fill(monhost::Tfs& tfs)
    {
        const long erased = tfs.free_bytes() + kHeader;
        ASSERT_EQ(add(tfs, "FILLER", std::string(static_cast<size_t>(erased - 64 * 1024 - kHeader), 'F')), 0);
    }

    std::string m_dir;
    std::string m_path;
    std::string m_reports;
};

long resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

} // namespace

// However often a host makes the flash compact, the memory the records take stays within the flash
// in use (live and deleted records) and the records the last compaction dropped; the process's
// resident memory grows by no more than those records, not by a flash image per compaction.
TEST_F(FlashLayer, MemoryStaysWithinTheFlashAndTheLastCompactionsRecordsThrough100Compactions)
{
    monhost::Tfs tfs;
    ASSERT_TRUE(open(tfs));
    constexpr long kChurn = 800000;
    ASSERT_EQ(add(tfs, "PROTECTED", Pattern(1 << 20, 1), "p"), 0);
    // The test's own memory is had before it measures.
    const std::string contents[2] = {Pattern(kChurn, 0), Pattern(kChurn, 1)};
    ASSERT_EQ(add(tfs, "CHURN", contents[0]), 0);
    fill(tfs);
    const long resident_before = resident_bytes();
    for (int n = 1; n <= 100; n++)
    {
        ASSERT_EQ(tfs.unlink("CHURN"), 0);
        ASSERT_EQ(add(tfs, "CHURN", contents[n % 2]), 0) << n;
        ASSERT_EQ(tfs.dead_bytes(), 0u) << "no compaction at " << n;
    }
    const long grown = resident_bytes() - resident_before;
    EXPECT_TRUE(data_of(tfs, "CHURN") == contents[0]);
    const size_t in_use =
        tfs.used_bytes(monhost::TfsDrive::Standard) + tfs.used_bytes(monhost::TfsDrive::Protected);
    EXPECT_LE(tfs.held_bytes(), in_use + static_cast<size_t>(record_bytes(kChurn)));
    EXPECT_LE(grown, 2 * record_bytes(kChurn) + (4 << 20)) << "resident memory grew by " << grown << " bytes";
}

// A compaction cut at any of its writes, by a kill (SIGXFSZ at a file-size limit) or by a host disk
// that fills (the write refused): at the next open every live file reads back whole, in the old
// layout or the new one, the deleted one stays deleted, and nothing is left beside the image.
// Where the disk filled, the add failed, or its own write did, and it went through once there
// was room again.
TEST_F(FlashLayer, ACompactionCutAtAnyWriteLeavesEveryLiveFileWhole)
{
    const std::map<std::string, std::string> kept = {
        {"A", Pattern(5000, 1)}, {"B", Pattern(3 << 20, 2)}, {"P", Pattern(1 << 20, 3)}};
    const std::string added = Pattern(1 << 20, 4);
    long used = 0;
    {
        monhost::Tfs tfs;
        ASSERT_TRUE(open(tfs));
        ASSERT_EQ(add(tfs, "A", kept.at("A")), 0);
        ASSERT_EQ(add(tfs, "X", Pattern(1 << 20, 5)), 0);
        ASSERT_EQ(add(tfs, "B", kept.at("B")), 0);
        ASSERT_EQ(add(tfs, "P", kept.at("P"), "p"), 0);
        fill(tfs);
        ASSERT_EQ(tfs.unlink("X"), 0);
        used = tfs.used_bytes(monhost::TfsDrive::Standard);
    }
    const std::string image = ReadFile(m_path);
    // The compaction moves B and FILLER down over X: their bytes go to a journal first, then into
    // the image from X's place up to the drive's old end. The file-size limit cuts the journal at
    // once and half-way, the image's writes half-way and at their last byte; and nothing.
    const long moved = used - record_bytes(5000) - record_bytes(1 << 20);
    const long end_of_writes = used;
    const long cuts[] = {0, moved / 2, (moved + end_of_writes) / 2, end_of_writes - 1, -1};
    for (const long cut : cuts)
        for (const bool disk_full : {false, true})
        {
            SCOPED_TRACE("cut at " + std::to_string(cut) + (disk_full ? ", disk full" : ", killed"));
            WriteFile(m_path, image);
            const int status = in_child(cut, disk_full,
                                        [&](monhost::Tfs& tfs)
                                        {
                                            if (add(tfs, "NEW", added) == 0)
                                                return 0;
                                            // The disk has room again: the same add goes through.
                                            const rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
                                            setrlimit(RLIMIT_FSIZE, &none);
                                            return disk_full && add(tfs, "NEW", added) == 0 ? 1 : 4;
                                        });
            if (cut < 0)
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            else if (disk_full)
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            else
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

            monhost::Tfs tfs;
            ASSERT_TRUE(open(tfs));
            EXPECT_TRUE(m_reports == "" || m_reports == "TFS: a compaction cut short finished\n")
                << m_reports;
            for (const auto& [name, data] : kept)
                EXPECT_TRUE(data_of(tfs, name.c_str()) == data) << name;
            EXPECT_EQ(tfs.stat("X"), nullptr);
            const bool stored = cut < 0 || disk_full;
            EXPECT_EQ(tfs.stat("NEW") != nullptr, stored);
            if (stored)
            {
                EXPECT_TRUE(data_of(tfs, "NEW") == added);
            }
            std::vector<std::string> beside;
            for (const auto& entry : std::filesystem::directory_iterator(m_dir))
                if (entry.path().filename() != "flash.img")
                    beside.push_back(entry.path().filename());
            EXPECT_EQ(beside, std::vector<std::string>{}) << "left beside the image";
        }
}

// --- The compaction journal --------------------------------------------------------------------

namespace
{

// The standard drive as a compaction finds it: KEEP and BEFORE (3 MB) live, then 800 KB of a
// deleted file (the first gap), MID and FILLER behind it up to 64 KB of erased room. NEW (100 KB)
// fits only once the drive is compacted; the compaction moves MID and FILLER down over the gap,
// and its journal holds them (some 1.9 MB, less than the gap's offset).
struct JournalCase
{
    std::map<std::string, std::string> files; // live before the compaction
    std::string image;                        // the image file then
    std::string journal;                      // the compaction's journal, whole
    long gap = 0;                             // the gap's offset in the image
};

const std::string kNewFile = Pattern(100000, 9);

} // namespace

class FlashJournal : public FlashLayer
{
  protected:
    // The drive above, and the journal of the compaction that NEW's add makes: a child process
    // adds NEW under a file-size limit at the gap's offset, so that the journal is written whole
    // and the child dies at the compaction's first write into the image.
    void compaction_journal(JournalCase& c)
    {
        {
            monhost::Tfs tfs;
            ASSERT_TRUE(open(tfs));
            c.files = {
                {"KEEP", Pattern(1000, 1)}, {"BEFORE", Pattern(3 << 20, 2)}, {"MID", Pattern(5000, 3)}};
            ASSERT_EQ(add(tfs, "KEEP", c.files["KEEP"]), 0);
            ASSERT_EQ(add(tfs, "BEFORE", c.files["BEFORE"]), 0);
            c.gap = static_cast<long>(tfs.used_bytes(monhost::TfsDrive::Standard));
            ASSERT_EQ(add(tfs, "DEAD", Pattern(800000, 4)), 0);
            ASSERT_EQ(add(tfs, "MID", c.files["MID"]), 0);
            fill(tfs);
            ASSERT_EQ(tfs.unlink("DEAD"), 0);
            c.files["FILLER"] = data_of(tfs, "FILLER");
        }
        c.image = ReadFile(m_path);
        const int status =
            in_child(c.gap, false, [](monhost::Tfs& tfs) { return add(tfs, "NEW", kNewFile); });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        ASSERT_EQ(ReadFile(m_path), c.image) << "the image was written before the journal was whole";
        c.journal = ReadFile(m_path + ".journal");
        ASSERT_GT(c.journal.size(), static_cast<size_t>(1 << 20));
    }

    // Each file's fate, "NAME whole", "NAME LOST", "NAME other data", "NAME present" (a deleted
    // one), against what each should hold (an empty text: deleted).
    static std::string fates(monhost::Tfs& tfs, const std::map<std::string, std::string>& expected)
    {
        std::string said;
        for (const auto& [name, data] : expected)
        {
            const std::string now = data_of(tfs, name.c_str());
            const char* fate = data.empty()         ? (now == "<missing>" ? "deleted" : "present")
                               : now == data        ? "whole"
                               : now == "<missing>" ? "LOST"
                                                    : "other data";
            said += (said.empty() ? "" : ", ") + name + " " + fate;
        }
        return said;
    }
};

// A compaction's journal that comes back after later changes (its removal never reached the disk
// before a power cut) undoes none of them at the next open, however few: an add, a deletion and
// a replace each show that the journal is older than the flash. Before, the journal was replayed:
// it wrote the drive from the gap on as the compaction left it and erased the rest, which gave
// "KEEP LOST, MID present, NEW LOST" for the three together; a deletion alone gave no sign at all
// ("MID present").
TEST_F(FlashJournal, AJournalBackAfterLaterChangesUndoesNone)
{
    JournalCase c;
    compaction_journal(c);
    const std::string keep2 = Pattern(1200, 5);
    struct Case
    {
        const char* what;
        std::vector<std::string> changes; // "add NEW", "replace KEEP", "delete MID"
        const char* fates;
    };
    const Case cases[] = {
        {"an add, a replace and a deletion",
         {"add NEW", "replace KEEP", "delete MID"},
         "BEFORE whole, FILLER whole, KEEP whole, MID deleted, NEW whole"},
        {"one add", {"add NEW"}, "BEFORE whole, FILLER whole, KEEP whole, MID whole, NEW whole"},
        {"one deletion", {"delete MID"}, "BEFORE whole, FILLER whole, KEEP whole, MID deleted"},
        {"one replace of a file before the gap",
         {"replace KEEP"},
         "BEFORE whole, FILLER whole, KEEP whole, MID whole"},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        WriteFile(m_path, c.image);
        WriteFile(m_path + ".journal", c.journal);
        std::map<std::string, std::string> expected = c.files;
        {
            monhost::Tfs tfs;
            ASSERT_TRUE(open(tfs));
            EXPECT_EQ(m_reports, "TFS: a compaction cut short finished\n");
            for (const std::string& change : k.changes)
                if (change == "add NEW")
                {
                    ASSERT_EQ(add(tfs, "NEW", kNewFile), 0);
                    expected["NEW"] = kNewFile;
                }
                else if (change == "replace KEEP")
                {
                    ASSERT_EQ(add(tfs, "KEEP", keep2), 0);
                    expected["KEEP"] = keep2;
                }
                else
                {
                    ASSERT_EQ(tfs.unlink("MID"), 0);
                    expected["MID"] = "";
                }
        }
        WriteFile(m_path + ".journal", c.journal);
        monhost::Tfs tfs;
        ASSERT_TRUE(open(tfs));
        EXPECT_EQ(fates(tfs, expected), k.fates) << m_reports;
        EXPECT_EQ(m_reports, "TFS: a compaction journal older than the flash's files ignored\n");
        EXPECT_FALSE(std::filesystem::exists(m_path + ".journal"));
    }
}

// A journal whose bytes are not those written (a flipped byte anywhere, cut short, longer) is not
// replayed: the open says so, removes it and leaves the image as it was, with every file of the
// layout before the compaction.
TEST_F(FlashJournal, ADamagedJournalIsNotReplayedAndTheImageStaysAsItWas)
{
    JournalCase c;
    compaction_journal(c);
    struct Case
    {
        const char* what;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"a byte of a moved record flipped", [](std::string& j) { j[j.size() / 2] ^= 0x10; }},
        {"the part's start flipped", [](std::string& j) { j[7] ^= 0x01; }},
        {"the first byte flipped", [](std::string& j) { j[0] ^= 0x80; }},
        {"the CRC flipped", [](std::string& j) { j.back() ^= 0x01; }},
        {"cut short by a byte", [](std::string& j) { j.pop_back(); }},
        {"cut to half", [](std::string& j) { j.resize(j.size() / 2); }},
        {"a byte longer", [](std::string& j) { j.push_back('\xFF'); }},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        std::string journal = c.journal;
        k.damage(journal);
        WriteFile(m_path, c.image);
        WriteFile(m_path + ".journal", journal);
        monhost::Tfs tfs;
        ASSERT_TRUE(open(tfs));
        EXPECT_EQ(m_reports, "TFS: a damaged compaction journal ignored\n");
        EXPECT_TRUE(ReadFile(m_path) == c.image) << "the image was written";
        EXPECT_FALSE(std::filesystem::exists(m_path + ".journal"));
        for (const auto& [name, data] : c.files)
            EXPECT_TRUE(data_of(tfs, name.c_str()) == data) << name;
        EXPECT_EQ(tfs.stat("DEAD"), nullptr);
    }
}

// A compaction that moves no file (nothing live behind the drive's first deleted one) only erases:
// its journal names no image. Cut short, the next open erases that space again; beside an image
// that has a live file in that space (not the image the journal was written for), it is ignored
// and the file stays.
TEST_F(FlashJournal, AJournalThatMovesNothingErasesOnlyTheSpaceOfDeletedFiles)
{
    const std::string keep = Pattern(1000, 1);
    long gap = 0;
    {
        monhost::Tfs tfs;
        ASSERT_TRUE(open(tfs));
        ASSERT_EQ(add(tfs, "KEEP", keep), 0);
        gap = static_cast<long>(tfs.used_bytes(monhost::TfsDrive::Standard));
        fill(tfs);
        ASSERT_EQ(tfs.unlink("FILLER"), 0);
    }
    const std::string image = ReadFile(m_path);
    const int status = in_child(gap, false, [](monhost::Tfs& tfs) { return add(tfs, "NEW", kNewFile); });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_TRUE(ReadFile(m_path) == image);
    const std::string journal = ReadFile(m_path + ".journal");
    ASSERT_EQ(journal.size(), 24u) << "a journal of moved bytes";

    struct Case
    {
        const char* what;
        bool live_there; // a file where the journal erases
        const char* said;
    };
    const Case cases[] = {
        {"its own image", false, "TFS: a compaction cut short finished\n"},
        {"an image with a file there", true, "TFS: a compaction journal of another flash image ignored\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        WriteFile(m_path, image);
        std::string there;
        if (c.live_there)
        {
            monhost::Tfs tfs;
            ASSERT_TRUE(open(tfs));
            there = Pattern(500000, 2);
            ASSERT_EQ(add(tfs, "THERE", there), 0); // the drive is compacted first: THERE lies at the gap
        }
        WriteFile(m_path + ".journal", journal);
        monhost::Tfs tfs;
        ASSERT_TRUE(open(tfs));
        EXPECT_EQ(m_reports, c.said);
        EXPECT_TRUE(data_of(tfs, "KEEP") == keep);
        EXPECT_EQ(tfs.stat("FILLER"), nullptr);
        EXPECT_EQ(data_of(tfs, "THERE"), c.live_there ? there : "<missing>");
        EXPECT_FALSE(std::filesystem::exists(m_path + ".journal"));
    }
}

namespace
{

// A record as an earlier build kept it, for an image written by the test itself from the flash's
// layout: big-endian header fields, CRC-32s of zlib, complete, the identity given at +216 (none
// from the builds before identities, one for the whole image from the build before this one).
struct EarlierRecord
{
    std::string name;
    std::string data;
    bool deleted = false;
    uint32_t sequence = 0;
    uint32_t identity = 0;
};

void put32(std::string& bytes, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

std::string earlier_record(const EarlierRecord& r)
{
    std::string h(256, '\0');
    h[0] = 0x01; // header size 256
    h[2] = 0x7F;
    h[3] = 0x46;
    put32(h, 4, static_cast<uint32_t>(r.data.size()));
    put32(h, 16,
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(r.data.data()), r.data.size())));
    put32(h, 24, r.sequence);
    h.replace(28, r.name.size(), r.name);
    put32(h, 216, r.identity);
    put32(h, 12, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(h.data()), h.size())));
    put32(h, 208, 0x434F4D50);                            // "COMP"
    put32(h, 212, r.deleted ? 0x44454144u : 0xFFFFFFFFu); // "DEAD"
    std::string record = h + r.data;
    record.resize((record.size() + 15) / 16 * 16, '\xFF');
    return record;
}

// The standard drive's records from the image's first byte on, then erased flash.
std::string earlier_image(const std::vector<EarlierRecord>& records)
{
    std::string image;
    for (const EarlierRecord& r : records)
        image += earlier_record(r);
    image.resize(kFlashEnd - kFlashBase, '\xFF');
    return image;
}

uint32_t image_be32(const std::string& image, size_t at)
{
    return be32(reinterpret_cast<const unsigned char*>(image.data()) + at);
}

} // namespace

// An image an earlier build wrote (its standard drive's records from the image's first byte on,
// no image header; the records carrying no identity, or the one the build before this inferred
// for the image; after a rollback, an earlier build's records beside this build's) opens with
// every file, and is laid out anew once: its header first, every record carrying the identity the
// header holds. A compaction journal the build before wrote (its identity in its head, "TFSL") is
// still replayed.
TEST_F(FlashLayer, AnImageAnEarlierBuildWroteGetsItsHeaderAndKeepsEveryFile)
{
    const EarlierRecord a{"A", Pattern(3000, 1), false, 1, 0};
    const EarlierRecord dead{"D", Pattern(9000, 2), true, 2, 0};
    const EarlierRecord b{"B", Pattern(5000, 3), false, 3, 0};
    auto with_identity = [](EarlierRecord r, uint32_t identity)
    {
        r.identity = identity;
        return r;
    };
    struct Case
    {
        const char* what;
        std::vector<EarlierRecord> records;
        bool journal; // the build before's, of a compaction cut short before it wrote the image
    };
    const Case cases[] = {
        {"records without an identity", {a, dead, b}, false},
        {"records of the build before",
         {with_identity(a, 0x1234), with_identity(dead, 0x1234), with_identity(b, 0x1234)},
         false},
        {"an earlier build's record beside this one's", {with_identity(a, 0x1234), dead, b}, false},
        {"the build before's journal",
         {with_identity(a, 0x1234), with_identity(dead, 0x1234), with_identity(b, 0x1234)},
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        WriteFile(m_path, earlier_image(c.records));
        std::filesystem::remove(m_path + ".journal");
        if (c.journal)
        {
            // B moves down over D: "TFSL", the part from D to B's end, B's record, the newest
            // sequence number and the image's identity, and a CRC-32 of all before it.
            const std::string moved = earlier_record(c.records[2]);
            const uint32_t start = static_cast<uint32_t>(earlier_record(c.records[0]).size());
            const uint32_t end =
                start + static_cast<uint32_t>(earlier_record(c.records[1]).size() + moved.size());
            std::string journal = "TFSL" + std::string(20, '\0') + moved;
            put32(journal, 4, start);
            put32(journal, 8, end);
            put32(journal, 12, static_cast<uint32_t>(moved.size()));
            put32(journal, 16, 3);
            put32(journal, 20, 0x1234);
            journal += std::string(4, '\0');
            put32(journal, journal.size() - 4,
                  static_cast<uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(journal.data()), journal.size() - 4)));
            WriteFile(m_path + ".journal", journal);
        }
        for (int boot = 0; boot < 2; ++boot)
        {
            SCOPED_TRACE(boot == 0 ? "the first open" : "the next");
            monhost::Tfs tfs;
            ASSERT_TRUE(open(tfs));
            EXPECT_EQ(m_reports, boot == 0 && c.journal ? "TFS: a compaction cut short finished\n" : "");
            EXPECT_TRUE(data_of(tfs, "A") == a.data);
            EXPECT_TRUE(data_of(tfs, "B") == b.data);
            EXPECT_EQ(tfs.stat("D"), nullptr);
            tfs.close();
            const std::string image = ReadFile(m_path);
            // The header: a record of the image's own mark, complete and deleted, carrying no
            // identity as a record (an earlier build's form), its 4 bytes of data the identity.
            EXPECT_EQ(image_be32(image, 0), 0x01007F46u);
            EXPECT_EQ(image_be32(image, 4), 4u);
            EXPECT_EQ(image_be32(image, 8), 0x400u);
            EXPECT_EQ(image_be32(image, 16),
                      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(image.data() + 256), 4)));
            EXPECT_EQ(image_be32(image, 208), 0x434F4D50u);
            EXPECT_EQ(image_be32(image, 212), 0x44454144u);
            EXPECT_EQ(image_be32(image, 216), 0u);
            const uint32_t identity = image_be32(image, 256);
            EXPECT_NE(identity, 0u);
            for (size_t at = 272; image_be32(image, at) == 0x01007F46u;
                 at += (256 + image_be32(image, at + 4) + 15) / 16 * 16)
                EXPECT_EQ(image_be32(image, at + 216), identity) << "the record at " << at;
            EXPECT_FALSE(std::filesystem::exists(m_path + ".journal"));
        }
    }
}

// A rewrite of the whole image (a new image, a defragmentation) cut short leaves no copy of the
// 13.6 MB image beside it: one that fails for a full disk removes its own at once, one killed
// leaves it to the next open, which removes it. The image is the old one, or none at all.
TEST_F(FlashLayer, ARewriteCutShortLeavesNoCopyOfTheImageBeside)
{
    const std::string kept = Pattern(5000, 1);
    for (const bool defragment : {false, true})
        for (const bool disk_full : {false, true})
        {
            SCOPED_TRACE(std::string(defragment ? "defragmentation" : "new image") +
                         (disk_full ? ", disk full" : ", killed"));
            std::filesystem::remove(m_path);
            if (defragment)
            {
                monhost::Tfs tfs;
                ASSERT_TRUE(open(tfs));
                ASSERT_EQ(add(tfs, "OLD", Pattern(3000, 2)), 0);
                ASSERT_EQ(add(tfs, "KEPT", kept), 0);
                ASSERT_EQ(tfs.unlink("OLD"), 0);
            }
            const std::string before = defragment ? ReadFile(m_path) : "";
            const int status = in_child(
                1 << 20, disk_full,
                [&](monhost::Tfs& tfs)
                { return (defragment ? tfs.defragment([](const std::string&) {}) : open(tfs)) ? 0 : 1; },
                defragment);
            if (disk_full)
            {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
                EXPECT_FALSE(std::filesystem::exists(m_path + ".new")) << "left by the failed rewrite";
            }
            else
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
            EXPECT_EQ(std::filesystem::exists(m_path), defragment);
            if (defragment)
            {
                EXPECT_TRUE(ReadFile(m_path) == before);
            }

            monhost::Tfs tfs;
            ASSERT_TRUE(open(tfs));
            EXPECT_FALSE(std::filesystem::exists(m_path + ".new")) << "left after the next open";
            EXPECT_EQ(data_of(tfs, "KEPT"), defragment ? kept : "<missing>");
        }
}
