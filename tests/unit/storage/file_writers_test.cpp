// The files that writers keep open: a card name is found as the card's file system finds it
// (case aside, "/" as "\", from the root), a flash name exactly, each store apart; a file given
// back is free again, also when its writer began twice.
#include "file_writers.h"

#include <gtest/gtest.h>

namespace
{

struct HeldCase
{
    const char* what;
    FileStore eStore;
    const char* szName;
    int nHeld;
};

const HeldCase kHeldCases[] = {
    {"the card name as its writer gave it", FILE_STORE_CARD, "\\Debug.log", 1},
    {"in capitals, without the root's separator", FILE_STORE_CARD, "DEBUG.LOG", 1},
    {"a folder's file with slashes, in small letters", FILE_STORE_CARD, "/msg/big.fym.upl", 1},
    {"a folder's file from the root", FILE_STORE_CARD, "\\MSG\\BIG.FYM.UPL", 1},
    {"the same name in the root", FILE_STORE_CARD, "BIG.FYM.UPL", 0},
    {"a name the held one begins", FILE_STORE_CARD, "Debug.log.previous", 0},
    {"the flash name", FILE_STORE_FLASH, "X.FYM.UPL", 1},
    {"the flash name in small letters", FILE_STORE_FLASH, "x.fym.upl", 0},
    {"the flash name from a root", FILE_STORE_FLASH, "\\X.FYM.UPL", 0},
    {"a card file's name in the flash", FILE_STORE_FLASH, "Debug.log", 0},
    {"a flash file's name on the card", FILE_STORE_CARD, "X.FYM.UPL", 0},
    {"no name", FILE_STORE_CARD, nullptr, 0},
};

} // namespace

TEST(FileWriters, ACardNameIsFoundAsTheCardFindsItAndAFlashNameExactly)
{
    file_writer_begin(FILE_STORE_CARD, "\\Debug.log");
    file_writer_begin(FILE_STORE_CARD, "MSG\\BIG.FYM.UPL");
    file_writer_begin(FILE_STORE_FLASH, "X.FYM.UPL");
    for (const HeldCase& c : kHeldCases)
        EXPECT_EQ(file_writer_holds(c.eStore, c.szName), c.nHeld) << c.what;

    // Given back under another spelling of the same name, and twice begun, once given back.
    file_writer_end(FILE_STORE_CARD, "debug.LOG");
    file_writer_begin(FILE_STORE_CARD, "/msg/big.fym.upl");
    file_writer_end(FILE_STORE_CARD, "MSG\\BIG.FYM.UPL");
    file_writer_end(FILE_STORE_FLASH, "x.fym.upl");
    EXPECT_EQ(file_writer_holds(FILE_STORE_CARD, "Debug.log"), 0);
    EXPECT_EQ(file_writer_holds(FILE_STORE_CARD, "MSG\\BIG.FYM.UPL"), 0);
    EXPECT_EQ(file_writer_holds(FILE_STORE_FLASH, "X.FYM.UPL"), 1) << "another flash name was given back";
    file_writer_end(FILE_STORE_FLASH, "X.FYM.UPL");
    EXPECT_EQ(file_writer_holds(FILE_STORE_FLASH, "X.FYM.UPL"), 0);
}
