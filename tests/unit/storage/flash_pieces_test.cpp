// A flash file written in pieces in two steps (storage/flash_pieces.h), on the boot monitor of a
// scratch state folder: the old file stays whole until the new one takes its name, and stays when
// the new one is dropped or left short; a file that stays written in place (LOG.XML's kind) takes
// its name with a part written and is written on after; a working file takes the room its
// writer's kind may have, a host's within the room the flash keeps for the controller's files.
#include "flash_pieces.h"

#include "flash_room.h"
#include "mon_services.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

int Put(const char* szName, const std::string& data, const char* szFlags = "")
{
    return testsupport::PutFlashFile(szName, data, szFlags);
}

int Write(FLASH_PIECES* pFile, const std::string& piece)
{
    return flash_pieces_write(pFile, piece.data(), static_cast<uint32_t>(piece.size()));
}

} // namespace

TEST(FlashPieces, TheOldFileStaysWholeUntilTheNewOneTakesItsName)
{
    storage_test::MonitorSandbox monitor;
    ASSERT_EQ(Put("FILE.BIN", "the old one"), 0);
    FLASH_PIECES file;
    ASSERT_EQ(flash_pieces_begin(&file, "FILE.BIN", 10, ""), FlashWrite::Stored);
    EXPECT_STREQ(file.szWorking, "FILE.BIN.UPL");
    ASSERT_EQ(Write(&file, "new p"), TFS_OKAY);
    EXPECT_EQ(monitor.FlashFile("FILE.BIN"), "the old one");
    EXPECT_EQ(Write(&file, "ieces!"), TFS_ERR_FILEFULL) << "past the size it was made with";
    ASSERT_EQ(Write(&file, "ieces"), TFS_OKAY);
    ASSERT_EQ(flash_pieces_commit(&file), TFS_OKAY);
    EXPECT_EQ(monitor.FlashFile("FILE.BIN"), "new pieces");
    EXPECT_EQ(testsupport::FlashFlags("FILE.BIN"), 0u) << "a plain file, checked by its data's CRC";
    EXPECT_EQ(mon_tfsstat("FILE.BIN.UPL"), nullptr);

    // Given up, or left short of its size: the working file goes, the file stays as it was.
    for (const bool bCommit : {false, true})
    {
        SCOPED_TRACE(bCommit ? "left short" : "dropped");
        ASSERT_EQ(flash_pieces_begin(&file, "FILE.BIN", 10, ""), FlashWrite::Stored);
        ASSERT_EQ(Write(&file, "short"), TFS_OKAY);
        if (bCommit)
            EXPECT_NE(flash_pieces_commit(&file), TFS_OKAY);
        else
            flash_pieces_drop(&file);
        EXPECT_EQ(monitor.FlashFile("FILE.BIN"), "new pieces");
        EXPECT_EQ(mon_tfsstat("FILE.BIN.UPL"), nullptr);
    }
}

TEST(FlashPieces, AFileThatStaysInPlaceTakesItsNameInPartAndIsWrittenOn)
{
    storage_test::MonitorSandbox monitor;
    ASSERT_EQ(mon_tfsadd("LOG.XML", nullptr, "i", nullptr, 64), 0);
    ASSERT_EQ(mon_tfsipmod("LOG.XML", "<LOG>old", -1, 8), 0);
    FLASH_PIECES log;
    ASSERT_EQ(flash_pieces_begin(&log, "LOG.XML", 64, "i", FlashPiecesRoom::Own), FlashWrite::Stored);
    ASSERT_EQ(Write(&log, "<LOG>new"), TFS_OKAY);
    EXPECT_EQ(monitor.FlashFile("LOG.XML"), "<LOG>old");
    ASSERT_EQ(flash_pieces_commit(&log), TFS_OKAY);
    EXPECT_EQ(testsupport::FlashFlags("LOG.XML"), TFS_FLAG_DATALEN | TFS_FLAG_IPMOD);
    ASSERT_EQ(mon_tfsipmod("LOG.XML", "<ENT/>", -1, 6), 0);
    EXPECT_EQ(monitor.FlashFile("LOG.XML"), "<LOG>new<ENT/>");
    EXPECT_EQ(mon_tfsstat("LOG.XML.UPL"), nullptr);
}

// On a flash that hosts filled up to the room the controller keeps for its own files, a host's
// working file finds no room and nothing is made, while one of the controller's own takes it.
TEST(FlashPieces, AWorkingFileTakesTheRoomOfItsWritersKind)
{
    storage_test::MonitorSandbox monitor;
    const std::string host(1 << 20, 'h');
    for (int n = 0; flash_room(nullptr) > 65536; ++n)
    {
        const uint32_t dwSize = std::min<uint32_t>(flash_room(nullptr), static_cast<uint32_t>(host.size()));
        ASSERT_EQ(flash_add_within(("HOST" + std::to_string(n)).c_str(), 0, "",
                                   reinterpret_cast<const uint8_t*>(host.data()), dwSize),
                  FlashWrite::Stored);
    }
    const uint32_t dwSize = flash_room(nullptr) + 4096;
    ASSERT_TRUE(flash_takes_own(dwSize));
    FLASH_PIECES file;
    int nStatus = TFS_OKAY;
    EXPECT_EQ(flash_pieces_begin(&file, "NEW.BIN", dwSize, "", FlashPiecesRoom::Host, &nStatus),
              FlashWrite::RoomShort);
    EXPECT_EQ(nStatus, TFS_ERR_FLASHFULL);
    EXPECT_EQ(mon_tfsstat("NEW.BIN.UPL"), nullptr);
    EXPECT_EQ(flash_pieces_begin(&file, "LOG.XML", dwSize, "i", FlashPiecesRoom::Own), FlashWrite::Stored);
    flash_pieces_drop(&file);
    EXPECT_EQ(mon_tfsstat("LOG.XML.UPL"), nullptr);
}
