// PLAYLIST.XML: the written text (checked with Python's ElementTree), the round trip through the
// reader, the reader's rules, and missing, malformed and hostile files.
#include "KestApplicationLayer.h"
#include "Managers.h"
#include "PlaylistManager.h"
#include "content_test_support.h"
#include "own_file_sizes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace content_test;

namespace
{

// Checks PLAYLIST.XML from both sides: what a manager writes is parsed by a Python script and
// compared with the manager's entries, and what Load reads into a fresh manager is compared field
// by field. Expected renders entries as the script prints them, while AllFields gives a shorter
// form for comparing two managers. The file in the flash is the state these steps share: Load
// reads whatever was last put there or written by a manager, so the order of writes and loads
// matters. Manager calls that read, write or change the playlist run in a kernel thread.
class PlaylistFileTest : public ContentTest
{
  protected:
    // The entries of a manager as ElementTree would list them from a faithful file.
    static std::vector<std::string> Expected(CPlaylistManager& pl)
    {
        // The root has a line of its own, so an empty playlist still gives one line and the line
        // counts below are one more than the entries.
        std::vector<std::string> lines = {"ROOT\tPL"};
        auto add = [&](const CPlaylistEntry* e)
        {
            // As Python's repr quotes a text: single quotes unless the text holds one and no double.
            const std::string name = e->m_szName;
            // For example, x'y.FYM is put in double quotes, while say "hi".FYM stays in single
            // quotes with nothing escaped. A name holding both kinds gets single quotes, with its
            // single quotes escaped.
            const bool bDouble = name.find('\'') != std::string::npos && name.find('"') == std::string::npos;
            const char quote = bDouble ? '"' : '\'';
            std::string escaped(1, quote);
            char repr[8];
            for (char c : name)
            {
                // A backslash is doubled, so VOLATILE\V.FYM is listed with two of them.
                if (c == quote || c == '\\')
                    escaped += std::string("\\") + c;
                else if (static_cast<unsigned char>(c) < 0x20)
                {
                    // The unsigned cast keeps UTF-8 bytes out of this branch: where char is
                    // signed, 0xC3 would be negative and pass for a control code. The result takes
                    // four characters and a terminator.
                    snprintf(repr, sizeof repr, "\\x%02x", static_cast<unsigned char>(c));
                    escaped += repr;
                }
                else
                    escaped += c;
            }
            escaped += quote;
            // Room for the worst case: a name of 110 characters, each escaped as four, takes 442
            // with its quotes, and the rest of the line at its widest takes 103, which makes 545.
            char text[600];
            snprintf(
                text, sizeof text,
                "ENT\tname=%s\tpr='%d'\tnrt='%d'\town='%d'\tctr='%d'\topt='%d'\tid='%u'\trot='%d'\texp='%u'",
                escaped.c_str(), e->m_byPr, e->m_byNrt, e->m_byOwn, e->m_wCtr, e->m_byOpt, e->m_dwId,
                e->m_byRot, e->m_dwExp);
            lines.push_back(text);
        };
        // A null marks the end of the regular entries. The rotating entry has an index of its own
        // and is added last, which is also its place in the file.
        for (int i = 0; pl.GetEntry(i) != nullptr; i++)
            add(reinterpret_cast<CPlaylistEntry*>(pl.GetEntry(i)));
        if (pl.GetEntry(PLAYLIST_ROTATING_INDEX) != nullptr)
            add(reinterpret_cast<CPlaylistEntry*>(pl.GetEntry(PLAYLIST_ROTATING_INDEX)));
        return lines;
    }

    // The order is name, pr, nrt, own, ctr, opt, id, rot, exp, so "A|0|3|0|2|2|11|0|0" has nrt 3
    // and id 11. Expected strings in the tests rely on this order.
    static std::string Fields(const CPlaylistEntry* e)
    {
        return std::string(e->m_szName) + "|" + std::to_string(e->m_byPr) + "|" + std::to_string(e->m_byNrt) +
               "|" + std::to_string(e->m_byOwn) + "|" + std::to_string(e->m_wCtr) + "|" +
               std::to_string(e->m_byOpt) + "|" + std::to_string(e->m_dwId) + "|" +
               std::to_string(e->m_byRot) + "|" + std::to_string(e->m_dwExp);
    }

    static std::vector<std::string> AllFields(CPlaylistManager& pl)
    {
        std::vector<std::string> v;
        // The regular entries keep their playing order in the result, so a comparison also catches
        // a changed order; the rotating one is told apart by its prefix.
        for (int i = 0; pl.GetEntry(i) != nullptr; i++)
            v.push_back(Fields(reinterpret_cast<CPlaylistEntry*>(pl.GetEntry(i))));
        if (pl.GetEntry(PLAYLIST_ROTATING_INDEX) != nullptr)
            v.push_back("rot:" +
                        Fields(reinterpret_cast<CPlaylistEntry*>(pl.GetEntry(PLAYLIST_ROTATING_INDEX))));
        return v;
    }

    // Reads PLAYLIST.XML from the flash into a fresh manager.
    std::unique_ptr<CPlaylistManager> Load(int* pResult = nullptr)
    {
        auto pl = std::make_unique<CPlaylistManager>();
        // Neither outcome the tests expect, 1 or 0, so a job that never ran cannot pass for a
        // read.
        int result = -1;
        EXPECT_TRUE(RunInThread([&] { result = pl->FromFile(nullptr); }));
        if (pResult != nullptr)
            *pResult = result;
        return pl;
    }
};

} // namespace

TEST_F(PlaylistFileTest, RoundTripKeepsEveryEntryAndAttribute)
{
    // The names cover the characters XML must escape, both kinds of quote, a backslash in a path
    // and a two-byte UTF-8 letter.
    const char* const names[] = {"PLAIN.FYM", "A&B.FYM",         "say \"hi\".FYM", "<tag>.FYM",
                                 "x'y.FYM",   "VOLATILE\\V.FYM", "Caf\xC3\xA9.FYM"};
    auto pl = std::make_unique<CPlaylistManager>();
    ASSERT_TRUE(RunInThread(
        [&]
        {
            // The index varies the arguments from entry to entry, so that values swapped between
            // entries show up. The largest i * 40 is 240, which still fits a uint8_t, and the
            // third name alone gets a large last argument, 630720000.
            int i = 0;
            for (const char* name : names)
            {
                PutFlashFile(name, "x");
                ASSERT_NE(pl->InsertEntry(name, static_cast<uint8_t>(i & 3), 0, static_cast<uint8_t>(i % 2),
                                          1, 0, static_cast<uint8_t>(i * 40), 0,
                                          i == 2 ? 86400u * 365 * 20 : 0)
                              .dwId,
                          0u)
                    << name;
                i++;
            }
            PutFlashFile("ROT.FYM", "x");
            // The nonzero eighth argument, 7, is the rot value, which puts this entry in the
            // rotating slot instead of the regular list.
            ASSERT_NE(pl->InsertEntry("ROT.FYM", 2, 0, 0, 1, 0, 5, 7, 600).dwId, 0u);
            char name[PLAYLIST_NAME_SIZE];
            uint32_t id;
            for (int n = 0; n < 5; n++)
                pl->GetNext(name, &id);
            pl->ToFile(nullptr, 0); // the play counts as they are now
        }));
    const std::string file = FlashFile("PLAYLIST.XML");
    EXPECT_EQ(file.compare(0, 6, "<PL>\r\n"), 0);
    EXPECT_EQ(file.substr(file.size() - 5), "</PL>");
    // Passing the file as hex lets its quotes, line ends and UTF-8 bytes reach the script
    // unchanged through the command line.
    EXPECT_EQ(RunPython("xml_reference.py", {"entries", ToHex(file)}), Expected(*pl));

    // Read back, change, write, read: nothing lost, nothing altered.
    const std::vector<std::string> before = AllFields(*pl);
    int result = 0;
    auto second = Load(&result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(AllFields(*second), before);
    EXPECT_EQ(second->m_byRegularCount, pl->m_byRegularCount);
    uint32_t idX = 0;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            PutFlashFile("NEW.FYM", "x");
            idX = second->InsertEntry("NEW.FYM", 1, 0, 0, 0, 2, 9, 0, 0).dwId;
            second->RemoveEntry("PLAIN.FYM", 0, false);
            // The id is fetched after the removal, because taking an entry out can change which
            // one is at index 0.
            second->MoveEntry("A&B.FYM", reinterpret_cast<CPlaylistEntry*>(second->GetEntry(0))->m_dwId, 4);
        }));
    ASSERT_NE(idX, 0u);
    // ToFile was not called after the three changes, so this load matches only if inserting,
    // removing and moving write the file themselves.
    auto third = Load(&result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(AllFields(*third), AllFields(*second));
    EXPECT_EQ(RunPython("xml_reference.py", {"entries", ToHex(FlashFile("PLAYLIST.XML"))}), Expected(*third));
}

TEST_F(PlaylistFileTest, ReaderRulesForOwnersOmittedAttributesAndRotation)
{
    // own="1" is not restored; an ENT inherits what it leaves out; rot is cleared for every ENT;
    // a rotating entry lands in the rotating slot.
    PutFlashFile("PLAYLIST.XML",
                 "<PL>\r\n"
                 "<ENT name=\"A\" pr=\"0\" nrt=\"3\" own=\"0\" ctr=\"2\" opt=\"2\" id=\"11\" rot=\"0\" "
                 "exp=\"0\"/>\r\n"
                 "<ENT name=\"S\" own=\"1\" id=\"12\"/>\r\n"
                 "<ENT name=\"B\" own=\"0\" id=\"13\"/>\r\n"
                 "<ENT/>\r\n"
                 "<ENT name=\"R\" rot=\"4\" id=\"14\" pr=\"1\"/>\r\n"
                 "<ENT name=\"C\" id=\"15\"/>\r\n"
                 "</PL>");
    int result = 0;
    auto pl = Load(&result);
    EXPECT_EQ(result, 1);
    // B leaves out pr, nrt, ctr and opt and takes 0, 3, 2 and 2 from A. The bare ENT repeats B,
    // name included. C comes after R and so inherits its pr of 1, but not its rot of 4. S is
    // missing from the list.
    const std::vector<std::string> expected = {"A|0|3|0|2|2|11|0|0", "B|0|3|0|2|2|13|0|0",
                                               "B|0|3|0|2|2|X|0|0", // the repeat gets a fresh id
                                               "C|1|3|0|2|2|15|0|0", "rot:R|1|3|0|2|2|14|4|0"};
    std::vector<std::string> got = AllFields(*pl);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
    {
        // X stands for an id that cannot be known beforehand. The first 12 characters,
        // "B|0|3|0|2|2|", reach just up to it, and the rot and exp after it are checked by
        // themselves.
        if (expected[i].find("|X|") != std::string::npos)
        {
            EXPECT_EQ(got[i].substr(0, 12), expected[i].substr(0, 12));
            EXPECT_NE(got[i].find("|0|0", 12), std::string::npos);
            EXPECT_EQ(got[i].find("|13|"), std::string::npos) << "a repeated id is drawn anew";
        }
        else
            EXPECT_EQ(got[i], expected[i]);
    }
    // A, B and the repeated B have pr 0 and are counted; C, with its inherited pr of 1, is listed
    // but not counted, and R is in the rotating slot.
    EXPECT_EQ(pl->m_byRegularCount, 3);
}

TEST_F(PlaylistFileTest, WithTheCardForFilesTheListingStopsAtTheFirstControlCodeMessage)
{
    for (const char* name : {"A.FYM", "B.FYM", "C.OMS", "D.FYM", "R.FYM"})
        PutFlashFile(name, "x");
    auto pl = std::make_unique<CPlaylistManager>();
    // The flag is static and SetUp does not set it, so its value is put back at the end for the
    // tests that run later.
    const uint8_t saved = CKestApplicationLayer::m_bUseFlashFileSystem;
    CKestApplicationLayer::m_bUseFlashFileSystem = 0;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            for (const char* name : {"A.FYM", "B.FYM", "C.OMS", "D.FYM"})
                pl->InsertEntry(name, 0, 0, 0, 1, 0, 0, 0, 0);
            pl->InsertEntry("R.FYM", 0, 0, 0, 1, 0, 0, 3, 0);
        }));
    std::vector<std::string> lines =
        RunPython("xml_reference.py", {"entries", ToHex(FlashFile("PLAYLIST.XML"))});
    // The root, A, B and R. C.OMS ends the listing, which also drops D.FYM behind it, but the
    // rotating entry is still written.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].substr(0, 18), "ENT\tname='A.FYM'\tp");
    EXPECT_EQ(lines[2].substr(0, 18), "ENT\tname='B.FYM'\tp");
    EXPECT_EQ(lines[3].substr(0, 18), "ENT\tname='R.FYM'\tp");
    // With the flash for files every entry is written.
    CKestApplicationLayer::m_bUseFlashFileSystem = 1;
    // Changing the flag writes nothing by itself, hence the explicit write. The six lines are the
    // root, four regular entries and the rotating one.
    ASSERT_TRUE(RunInThread([&] { pl->ToFile(nullptr, 0); }));
    EXPECT_EQ(RunPython("xml_reference.py", {"entries", ToHex(FlashFile("PLAYLIST.XML"))}).size(), 6u);
    CKestApplicationLayer::m_bUseFlashFileSystem = saved;
}

TEST_F(PlaylistFileTest, MissingAndMalformedFilesAreLoggedAndWrittenAgain)
{
    // Missing: type 6, and the running (empty) playlist is written in its place.
    int result = -1;
    // Log entries are compared as a difference, so ones already there do not matter.
    const int missing = LogCount(6, "PLAYLIST.XML");
    auto pl = Load(&result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LogCount(6, "PLAYLIST.XML"), missing + 1);
    EXPECT_EQ(FlashFile("PLAYLIST.XML"), "<PL>\r\n</PL>");

    struct Bad
    {
        const char* what;
        std::string text;
    };
    // Fully expanded, the name would be 8 times 8 times 10, or 640 characters.
    const std::string laughs =
        "<!DOCTYPE PL [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><PL><ENT name=\"&c;\"/></PL>";
    // The binary text is given its length of 7 because it starts with a zero byte, at which a
    // plain C string would end.
    const Bad bad[] = {
        {"unclosed element", "<PL><ENT name=\"A\" id=\"5\"/><ENT name=\"B\""},
        {"mismatched tags", "<PL><ENT name=\"A\"></PL>"},
        {"binary", std::string("\x00\xff\xfe<PL>", 7)},
        {"empty", ""},
        {"entity expansion", laughs},
        {"deep nesting", "<PL>" + std::string(40, '<') + "</PL>"},
    };
    for (const Bad& b : bad)
    {
        // Put in place anew for every case, since the failed read before it has replaced the file.
        PutFlashFile("PLAYLIST.XML", b.text);
        const int before = LogCount(3, "PLAYLIST.XML");
        auto fresh = Load(&result);
        EXPECT_EQ(result, 0) << b.what;
        EXPECT_EQ(LogCount(3, "PLAYLIST.XML"), before + 1) << b.what;
        // Rewritten from the running state of the object that read it.
        std::vector<std::string> lines =
            RunPython("xml_reference.py", {"entries", ToHex(FlashFile("PLAYLIST.XML"))});
        // Compared with the manager that did the reading rather than with an empty list, so the
        // check holds whether or not entries ahead of the error were kept.
        EXPECT_EQ(lines, Expected(*fresh)) << b.what;
    }
    // A well-formed file whose root is not PL adds nothing and is left alone.
    PutFlashFile("PLAYLIST.XML", "<SCH><ENT name=\"A\"/></SCH>");
    auto other = Load(&result);
    // The result is 0 here as well, so a caller cannot tell from it alone whether the file was
    // malformed or just had another root.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(other->m_List.GetSize(), 0);
}

TEST_F(PlaylistFileTest, HostileValuesAreBoundedAndUnusableEntriesSkipped)
{
    // One character more than a name may have; the next name is exactly at the limit and must be
    // kept whole.
    const std::string longName(111, 'L');
    const std::string maxName(110, 'M');
    PutFlashFile(
        "PLAYLIST.XML",
        "<PL>"
        "<ENT name=\"" +
            longName +
            "\" id=\"1\"/>"
            "<ENT name=\"" +
            maxName +
            "\" pr=\"7\" nrt=\"999\" own=\"0\" ctr=\"-4\" opt=\"300\" "
            "id=\"99999999999\" rot=\"0\" exp=\"-1\"/>"
            "<ENT name=\"\" id=\"3\"/>"
            "<ENT name=\"Z\" id=\"0\" pr=\"0\" nrt=\"0\" ctr=\"70000\" opt=\"0\" exp=\"4294967295\"/>"
            "<ENT name=\"Y\" own=\"5\" id=\"4\"/>"
            "</PL>");
    int result = 0;
    auto pl = Load(&result);
    EXPECT_EQ(result, 1);
    // Two of five remain: the overlong name, the empty name and the entry with own="5" are
    // skipped.
    ASSERT_EQ(pl->m_List.GetSize(), 2);
    const CPlaylistEntry* m = pl->m_List.GetEntry(0);
    EXPECT_EQ(std::string(m->m_szName), maxName);
    // Values out of range go to the nearest limit: pr 7 becomes 1, nrt 999 becomes 255, ctr -4
    // becomes 0 and an id of 99999999999 becomes the largest 32-bit number.
    EXPECT_EQ(m->m_byPr, 1);
    EXPECT_EQ(m->m_byNrt, 255);
    EXPECT_EQ(m->m_wCtr, 0);
    EXPECT_EQ(m->m_byOpt, 255);
    EXPECT_EQ(m->m_dwId, 0xFFFFFFFFu);
    // Unlike the negative ctr, an exp of -1 ends up as the largest value and not as 0.
    EXPECT_EQ(m->m_dwExp, 0xFFFFFFFFu);
    const CPlaylistEntry* z = pl->m_List.GetEntry(1);
    EXPECT_STREQ(z->m_szName, "Z");
    EXPECT_NE(z->m_dwId, 0u) << "an id of 0 is drawn anew";
    EXPECT_EQ(z->m_wCtr, 65535);
    EXPECT_EQ(z->m_dwExp, 0xFFFFFFFFu);
    EXPECT_EQ(pl->m_byRegularCount, 1);
    // Written back, the file reads the same.
    ASSERT_TRUE(RunInThread([&] { pl->ToFile(nullptr, 0); }));
    // The values are within their limits by now, so a second pass must change nothing, the newly
    // drawn id of Z included.
    auto again = Load(&result);
    EXPECT_EQ(AllFields(*again), AllFields(*pl));
}

// The longest entry line the writer makes, its name of the most characters an entry keeps, each
// escaped at its longest, and every number at the longest its type prints: as long as the room
// the controller keeps for PLAYLIST.XML in the flash counts it (own_file_sizes.h).
TEST_F(PlaylistFileTest, TheLongestEntryLineIsAsLongAsItsRoomSays)
{
    // The attributes are written in double quotes, so each quote in the name has to be escaped.
    const std::string name(PLAYLIST_NAME_LENGTH, '"');
    auto pl = std::make_unique<CPlaylistManager>();
    ASSERT_TRUE(RunInThread(
        [&]
        {
            PutFlashFile(name.c_str(), "x");
            ASSERT_NE(pl->InsertEntry(name.c_str(), 0, 0, 0, 1, 0, 0, 0, 0).dwId, 0u);
            // The fields are set directly in the stored entry because only their printed width
            // matters here; a pr of 255, for one, would not survive the reader.
            CPlaylistEntry* e = reinterpret_cast<CPlaylistEntry*>(pl->GetEntry(0));
            e->m_byPr = e->m_byNrt = e->m_byOwn = e->m_byOpt = e->m_byRot = 255;
            e->m_wCtr = 65535;
            e->m_dwId = e->m_dwExp = 4294967295u;
            pl->ToFile(nullptr, 0);
        }));
    const std::string file = FlashFile("PLAYLIST.XML");
    const size_t from = file.find("<ENT ");
    // The search starts at the entry, past the line end that follows the root tag. If there is no
    // entry, from is npos and this search fails too, so the one assertion covers both cases.
    const size_t to = file.find("\r\n", from);
    ASSERT_NE(to, std::string::npos) << file;
    // The 2 takes in the line end, which is part of the size being compared.
    const std::string line = file.substr(from, to + 2 - from);
    EXPECT_NE(line.find("ctr=\"65535\""), std::string::npos) << line;
    EXPECT_EQ(line.size(), playlist_entry_largest()) << line;
}
