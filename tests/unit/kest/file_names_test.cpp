// The name rules of the Kest file commands: which names are refused, and the store prefixes.
#include "KestFileNames.h"
#include "message_files.h"
#include "name_suffix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

TEST(KestFileNames, RefusesNamesNoStoreShouldGet)
{
    struct Case
    {
        const char* szName;
        bool bValid;
    };
    const Case cases[] = {
        {"MSG.FYM", true},
        {"FOLDER\\MSG.FYM", true},
        {"A\\B\\C.BMP", true},
        {"_FLASH\\LOGO.FYM", true},
        {"VOLATILE\\X.FYM", true},
        {"Debug.log", true},
        {"NAME WITH SPACE.TXT", true},
        {"A..B.TXT", true}, // dots inside a part are a name, not a step up
        {"", false},
        {"_FLASH\\", false},
        {"..", false},
        {"..\\MSG.FYM", false},
        {"FOLDER\\..\\MSG.FYM", false},
        {"FOLDER\\.\\MSG.FYM", false},
        {"\\MSG.FYM", false},
        {"_FLASH\\\\MSG.FYM", false},
        {"FOLDER\\\\MSG.FYM", false},
        {"FOLDER\\", false},
        {"/MSG.FYM", false},
        {"A/B.FYM", false},
        {"C:MSG.FYM", false},
        {"M*G.FYM", false},
        {"M?G.FYM", false},
        {"M<G.FYM", false},
        {"M|G.FYM", false},
        {"M\"G.FYM", false},
        {"M\tG.FYM", false},
        {"M\x7fG.FYM", false},
        {"M\xe9G.FYM", false},
        // The card drops trailing dots and blanks: "X." and "X " would overwrite "X".
        {"X.", false},
        {"X ", false},
        {"X...", false},
        {"FOLDER.\\MSG.FYM", false},
        {"FOLDER \\MSG.FYM", false},
        {"_FLASH\\X.", false},
        {" X", true},
        {".X", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KestNameIsValid(c.szName), c.bValid) << '"' << c.szName << '"';
}

TEST(KestFileNames, ARefusedNameSaysTheRuleItBroke)
{
    struct Case
    {
        const char* szName;
        const char* szRule;
    };
    const Case cases[] = {
        {"BAD*NAME.FYM", "'*' is not allowed in a name (nor any of \"*/:<>?|)"},
        {"NO\\..\\UP.FYM", "'..' is no part of a name (it names a folder)"},
        {".\\UP.FYM", "'.' is no part of a name (it names a folder)"},
        {"X...\\UP.FYM", "the part 'X...' ends in a dot or a blank, which the card drops"},
        {"NAME ", "the part 'NAME ' ends in a dot or a blank, which the card drops"},
        {"M\tG.FYM", "byte 0x09 is not allowed in a name (printable ASCII only)"},
        {"M\xe9G.FYM", "byte 0xE9 is not allowed in a name (printable ASCII only)"},
        {"\\MSG.FYM", "a part of the name is empty (a \\ at its start or end, or two together)"},
        {"_FLASH\\", "the name is empty"},
        {"PLAYLIST.XML.$$$", "names ending in .$$$ are the controller's working copies"},
    };
    for (const Case& c : cases)
    {
        char szRule[128] = "";
        EXPECT_FALSE(KestNameIsValid(c.szName, szRule, sizeof szRule)) << c.szName;
        EXPECT_STREQ(szRule, c.szRule) << c.szName;
    }
    // A short room takes the rule's beginning; a name taken writes nothing.
    char szShort[8];
    EXPECT_FALSE(KestNameIsValid("BAD*NAME.FYM", szShort, sizeof szShort));
    EXPECT_STREQ(szShort, "'*' is ");
    char szUntouched[8] = "kept";
    EXPECT_TRUE(KestNameIsValid("GOOD.FYM", szUntouched, sizeof szUntouched));
    EXPECT_STREQ(szUntouched, "kept");
}

TEST(KestFileNames, NameFieldIsCutAtItsWidthAndStoresChosenByPrefix)
{
    unsigned char field[KEST_NAME_FIELD_SIZE + 10];
    memset(field, 'A', sizeof field);
    char szName[KEST_NAME_SIZE];
    KestCopyNameField(field, szName);
    EXPECT_EQ(std::string(szName), std::string(KEST_NAME_FIELD_SIZE, 'A'));

    // The flash keeps these names whatever the card does (uploads, retrievals, renames, deletions,
    // the playlist and the display): their folder part in any case, as the card compares names.
    // After "_FLASH\" the flash file keeps its name as given; a "VOLATILE\" name is kept in
    // capitals, so that it is found in any case.
    struct Case
    {
        const char* szName;
        bool bPrefixed;
        bool bVolatile;
        const char* szFlashName;
    };
    const Case cases[] = {
        {"_FLASH\\LOGO.FYM", true, false, "LOGO.FYM"},
        {"_flash\\logo.fym", true, false, "logo.fym"},
        {"_Flash\\Logo.FYM", true, false, "Logo.FYM"},
        {"LOGO.FYM", false, false, "LOGO.FYM"},
        {"_FLASH.FYM", false, false, "_FLASH.FYM"},
        {"VOLATILE\\A.FYM", false, true, "VOLATILE\\A.FYM"},
        {"volatile\\a.oms", false, true, "VOLATILE\\A.OMS"},
        {"Volatile\\vol.bin", false, true, "VOLATILE\\VOL.BIN"},
        {"_flash\\volatile\\x.bin", true, true, "VOLATILE\\X.BIN"},
        {"VOLATILES\\A.FYM", false, false, "VOLATILES\\A.FYM"},
        {"MSGS\\VOLATILE\\A.FYM", false, false, "MSGS\\VOLATILE\\A.FYM"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(message_name_flash_prefixed(c.szName), c.bPrefixed);
        EXPECT_EQ(message_name_volatile(c.szName), c.bVolatile);
        EXPECT_EQ(message_name_flash_only(c.szName), c.bPrefixed || c.bVolatile);
        char szFlash[MESSAGE_FLASH_NAME_SIZE];
        EXPECT_STREQ(message_file_flash_name(c.szName, szFlash, sizeof szFlash), c.szFlashName);
    }
    EXPECT_FALSE(message_name_volatile(nullptr));
    EXPECT_FALSE(message_name_flash_prefixed(nullptr));
    // A name the buffer cannot hold gives none.
    char szShort[8];
    EXPECT_STREQ(message_file_flash_name("VOLATILE\\A.FYM", szShort, sizeof szShort), "");
    EXPECT_TRUE(NameEndsWith("A.EXE", "EXE"));
    EXPECT_FALSE(NameEndsWith("EX", "EXE"));
}

// The flash and the protocols tell a file's kind by its suffix letter for letter: a host's
// "tool.exe" is no firmware image, and a clean-up by ".FNT" leaves a user's "logo.fnt". The
// card's names (its working copies) match in either case.
TEST(NameSuffix, ExactMatchesLetterForLetterAndAnyCaseAsTheCardDoes)
{
    struct Case
    {
        const char* szName;
        const char* szSuffix;
        bool bExact;
        bool bAnyCase;
    };
    const Case cases[] = {
        {"A.EXE", "EXE", true, true},
        {"RW7305916.EXE", "EXE", true, true},
        {"tool.exe", "EXE", false, true},
        {"A.Exe", "EXE", false, true},
        {"logo.fnt", ".FNT", false, true},
        {"PLAN.osc", ".OSC", false, true},
        {"PLAYLIST.XML.$$$", ".$$$", true, true},
        {"big.fym.upl", ".UPL", false, true},
        {"EXE", "EXE", true, true}, // the whole name
        {"exe", "EXE", false, true},
        {"EX", "EXE", false, false},
        {"A.EXEC", "EXE", false, false},
        {"A.EXE.BAK", "EXE", false, false},
        {"A.EXE ", "EXE", false, false},
        {"A.EX_", "EXE", false, false},
        {"A.FYM", "", true, true},
        {"", "", true, true},
        {"", "EXE", false, false},
        {nullptr, "EXE", false, false},
    };
    for (const Case& c : cases)
    {
        const std::string what = std::string(c.szName != nullptr ? c.szName : "(null)") + " / " + c.szSuffix;
        EXPECT_EQ(NameEndsWith(c.szName, c.szSuffix), c.bExact) << what;
        EXPECT_EQ(NameEndsWithAnyCase(c.szName, c.szSuffix), c.bAnyCase) << what;
    }
}

} // namespace
