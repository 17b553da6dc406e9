// The door of the controller's own files into the flash, without an SD card: each kind kept in
// the room the controller keeps is stored up to its largest and refused past it with its old copy
// whole; on a flash a host filled those saves are all stored and the room stays kept, while every
// other kind is refused, as a host's file is; the reports together keep within their part, and a
// DIRECTORY.XML past it leaves no copy in the flash.
#include "Directory.h"
#include "LogManager.h"
#include "Managers.h"
#include "flash_room.h"
#include "mon_services.h"
#include "own_file_sizes.h"
#include "own_flash_files.h"
#include "reports_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace reports_test;

namespace
{

class OwnFlashFilesTest : public ReportsTest
{
  protected:
    FlashWrite Add(OwnFlash eKind, const char* szName, const std::string& data, const char* szFlags = "")
    {
        FlashWrite eWrite = FlashWrite::Refused;
        EXPECT_TRUE(RunInThread(
            [&]
            {
                eWrite = flash_add_own(eKind, szName, szFlags, reinterpret_cast<const uint8_t*>(data.data()),
                                       static_cast<uint32_t>(data.size()));
            }));
        return eWrite;
    }

    // A host's files take all the room a host's write may have.
    void FillAsAHost()
    {
        ASSERT_TRUE(RunInThread(
            []
            {
                for (int n = 0; flash_room(nullptr) > 0; ++n)
                {
                    const uint32_t dwSize = flash_room(nullptr);
                    const std::vector<uint8_t> data(dwSize, static_cast<uint8_t>('h' + n));
                    ASSERT_EQ(flash_add_within(("HOST" + std::to_string(n) + ".BIN").c_str(), 0, "",
                                               data.data(), dwSize),
                              FlashWrite::Stored);
                }
            }));
    }

    // Whether the standard drive holds the room the controller keeps (erased and dead space).
    bool RoomKept()
    {
        bool bKept = false;
        EXPECT_TRUE(RunInThread(
            [&]
            {
                const FLASH_ROOM room = flash_room_now(TFS_DRIVE_STANDARD);
                bKept = room.qwErased + room.qwDead >= room.qwReserve;
            }));
        return bKept;
    }
};

struct KeptKind
{
    OwnFlash eKind;
    const char* szName;
    uint32_t dwLargest;
};

// The kinds the room the controller keeps is for without a card, at the largest their writers'
// formats give (the same figures the reserve counts).
std::vector<KeptKind> KeptKinds()
{
    return {{OwnFlash::SystemXml, "SYSTEM.XML", system_xml_largest()},
            {OwnFlash::KeyXml, "KEY.XML", key_xml_largest()},
            {OwnFlash::GuidDat, "GUID.DAT", 36},
            {OwnFlash::Monrc, "monrc", MONRC_LARGEST},
            {OwnFlash::PlaylistXml, "PLAYLIST.XML", playlist_xml_largest()}};
}

struct HostRoomKind
{
    OwnFlash eKind;
    const char* szName;
    const char* szFlags;
};

// The controller's files that take the room a host's file finds, and the kept kinds under
// another name, which are no saves.
std::vector<HostRoomKind> HostRoomKinds()
{
    return {
        {OwnFlash::Image, "QF20101.RBF", ""},           {OwnFlash::IpLog, "IP_LOG.dat", ""},
        {OwnFlash::ConsoleCapture, "CAPTURE.TXT", "v"}, {OwnFlash::Calibration, "FACE0\\INTENSITY.BIN", ""},
        {OwnFlash::LegacyList, "//SD/msg.list", ""},    {OwnFlash::CardCopy, "OTHER.BIN", ""},
        {OwnFlash::SystemXml, "SYSTEM.OLD", ""},        {OwnFlash::Report, "REPORT.XML", "v"},
    };
}

} // namespace

TEST_F(OwnFlashFilesTest, AKeptKindIsStoredUpToItsLargestAndRefusedPastItWithItsOldCopyWhole)
{
    for (const KeptKind& kind : KeptKinds())
    {
        SCOPED_TRACE(kind.szName);
        const std::string largest(kind.dwLargest, 'a');
        EXPECT_EQ(Add(kind.eKind, nullptr, largest), FlashWrite::Stored);
        EXPECT_EQ(FlashFile(kind.szName), largest);
        EXPECT_EQ(Add(kind.eKind, nullptr, std::string(kind.dwLargest + 1, 'b')), FlashWrite::RoomShort);
        EXPECT_EQ(FlashFile(kind.szName), largest) << "a refused write changed the file";
    }
    // LOG.XML, an in-place file of its logmax.
    FlashWrite eLog = FlashWrite::Refused;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            eLog = flash_add_own(OwnFlash::LogXml, nullptr, "i", nullptr, g_Log.m_dwMaxLogSize + 1);
            EXPECT_EQ(mon_tfsstat(LOG_FILE_NAME), nullptr);
            if (eLog == FlashWrite::RoomShort)
                eLog = flash_add_own(OwnFlash::LogXml, nullptr, "i", nullptr, g_Log.m_dwMaxLogSize);
        }));
    EXPECT_EQ(eLog, FlashWrite::Stored);
}

TEST_F(OwnFlashFilesTest, OnAFlashAHostFilledTheSavesAreStoredAndEveryOtherKindIsRefused)
{
    // Before the fill every kind is stored: the others take a host's room, which there is.
    for (const auto& host : HostRoomKinds())
        EXPECT_EQ(Add(host.eKind, host.szName, std::string(4096, 'y'), host.szFlags), FlashWrite::Stored)
            << host.szName;
    FillAsAHost();
    ASSERT_TRUE(RoomKept());
    for (int round = 0; round < 3; ++round)
    {
        for (const KeptKind& kind : KeptKinds())
            EXPECT_EQ(Add(kind.eKind, nullptr, std::string(kind.dwLargest - round, 'k')), FlashWrite::Stored)
                << kind.szName << " round " << round;
        // The reports, together as large as their part lets them be.
        for (const char* szReport : {"STATUS.XML", "DIAGNOSTICS.XML", "DIRECTORY.XML"})
            EXPECT_EQ(Add(OwnFlash::Report, szReport, std::string(OWN_FLASH_REPORT_ROOM / 3 - 272, 'r'), "v"),
                      FlashWrite::Stored)
                << szReport << " round " << round;
    }
    EXPECT_TRUE(RoomKept()) << "the saves took a host's room";

    // Larger than their copies before the fill, which they would be taken again at the size of.
    for (const auto& host : HostRoomKinds())
    {
        EXPECT_EQ(Add(host.eKind, host.szName, std::string(8192, 'x'), host.szFlags), FlashWrite::RoomShort)
            << host.szName;
        EXPECT_TRUE(FlashFile(host.szName) == std::string(4096, 'y')) << host.szName << " changed";
    }
    EXPECT_TRUE(RoomKept());
}

TEST_F(OwnFlashFilesTest, TheReportsKeepWithinTheirPartTogether)
{
    const std::string status(3000, 's');
    const std::string diagnostics(4000, 'd');
    ASSERT_EQ(Add(OwnFlash::Report, "STATUS.XML", status, "v"), FlashWrite::Stored);
    ASSERT_EQ(Add(OwnFlash::Report, "DIAGNOSTICS.XML", diagnostics, "v"), FlashWrite::Stored);
    // What the two others leave of the part, in the flash's records (a header of 256 bytes and
    // the data padded to 16).
    const auto record = [](size_t size) { return 256 + (size + 15) / 16 * 16; };
    const size_t left = OWN_FLASH_REPORT_ROOM - record(status.size()) - record(diagnostics.size());
    const std::string fits(left - 256, 'f');
    EXPECT_EQ(Add(OwnFlash::Report, "DIRECTORY.XML", fits, "v"), FlashWrite::Stored);
    EXPECT_EQ(Add(OwnFlash::Report, "DIRECTORY.XML", std::string(left - 256 + 1, 'g'), "v"),
              FlashWrite::RoomShort);
    EXPECT_EQ(FlashFile("DIRECTORY.XML"), fits);
    // A report replaced counts without its old copy.
    EXPECT_EQ(Add(OwnFlash::Report, "DIRECTORY.XML", std::string(left - 256, 'h'), "v"), FlashWrite::Stored);
}

TEST_F(OwnFlashFilesTest, ADirectoryPastTheReportsPartLeavesNoCopyInTheFlash)
{
    int result = 0;
    ASSERT_TRUE(RunInThread([&] { result = g_DirectoryFile.ToFile(nullptr, 0); }));
    ASSERT_EQ(result, 1);
    ASSERT_NE(FlashFile("DIRECTORY.XML"), "<missing>");
    // Files enough for a listing larger than the reports' part.
    for (int n = 0; n < 400; ++n)
        ASSERT_EQ(PutFlashFile(("LONG-NAMED-FILE-" + std::to_string(n) + ".BIN").c_str(), "x"), 0);
    ASSERT_TRUE(RunInThread([&] { g_DirectoryFile.ToFile(nullptr, 0); }));
    EXPECT_EQ(FlashFile("DIRECTORY.XML"), "<missing>") << "a stale DIRECTORY.XML stayed";
    // The reader's copy is whole all the same.
    std::vector<uint8_t> copy;
    ASSERT_TRUE(RunInThread([&] { result = g_DirectoryFile.ReportToMemory(copy); }));
    ASSERT_EQ(result, 1);
    const std::string text(copy.begin(), copy.end());
    EXPECT_GT(text.size(), OWN_FLASH_REPORT_ROOM);
    EXPECT_NE(text.find("LONG-NAMED-FILE-399.BIN"), std::string::npos);
}
