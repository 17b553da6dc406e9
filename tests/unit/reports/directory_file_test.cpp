// DIRECTORY.XML without an SD card: the flash's memory figures, every flash file under its own
// name with its size and time, the two fixed entries last; names that need escaping keep the
// file well formed. (The card's listing is shown by the system tests.)
#include "Directory.h"
#include "KestApplicationLayer.h"
#include "Managers.h"
#include "flash_room.h"
#include "mon_services.h"
#include "reports_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace reports_test;

namespace
{

struct FlashEntry
{
    std::string name;
    std::string size;
    std::string sec;
};

// What the monitor lists, in its order.
std::vector<FlashEntry> FlashListing()
{
    std::vector<FlashEntry> files;
    for (tfshdr* p = mon_tfsnext(nullptr); p != nullptr; p = mon_tfsnext(p))
        files.push_back({tfshdr_name(p), std::to_string(tfshdr_size(p)), std::to_string(tfshdr_mtime(p))});
    return files;
}

struct Figures
{
    long available;
    long dead;
    long volatileRoom;
};

class DirectoryFileTest : public ReportsTest
{
  protected:
    // Writes DIRECTORY.XML through the file object; the flash's figures just before.
    Figures Write(std::vector<FlashEntry>* pListing = nullptr)
    {
        Figures f{};
        EXPECT_TRUE(RunInThread(
            [&]
            {
                // What an upload finds, of it the deleted files' space, and the rest.
                const long room = flash_room(nullptr);
                const long dead = std::min(room, mon_tfsctrl(TFS_CTRL_DEADBYTES, 0, 0));
                f = {room - dead, dead, room};
                if (pListing != nullptr)
                    *pListing = FlashListing();
                EXPECT_EQ(g_DirectoryFile.ToFile(nullptr, 0), 1);
            }));
        return f;
    }
};

} // namespace

TEST_F(DirectoryFileTest, WithoutACardItListsTheFlashFilesUnderTheirOwnNamesThenTheFixedEntries)
{
    ASSERT_EQ(PutFlashFile("A.FYM", std::string(1234, 'a')), 0);
    ASSERT_EQ(PutFlashFile("Rock & <Roll>.FYM", "rock"), 0);
    ASSERT_EQ(PutFlashFile("VOLATILE\\LIVE.FYM", std::string(77, 'v'), "v"), 0);
    std::vector<FlashEntry> listing;
    const Figures figures = Write(&listing);
    ASSERT_GE(listing.size(), 3u);

    const std::string text = FlashFile("DIRECTORY.XML");
    ASSERT_GT(text.size(), 8u) << text;
    EXPECT_EQ(text.substr(0, 5), "<DIR ");
    EXPECT_EQ(text.substr(text.size() - 8), "\r\n</DIR>") << "no line end after the end tag";
    EXPECT_EQ(text.find("\n\n"), std::string::npos);

    const std::vector<Element> elements = Elements(text);
    ASSERT_EQ(elements.size(), 1 + listing.size() + 2) << text;
    const Element& root = elements[0];
    EXPECT_EQ(root.tag, "DIR");
    EXPECT_EQ(root.Names(), (std::vector<std::string>{"mem", "fmem", "dmem", "vmem", "vfmem"}));
    EXPECT_EQ(root.Get("mem"), "13631487");
    EXPECT_EQ(root.Get("fmem"), std::to_string(figures.available + figures.dead));
    EXPECT_EQ(root.Get("dmem"), std::to_string(figures.dead));
    EXPECT_EQ(root.Get("vmem"), "3892508");
    EXPECT_EQ(root.Get("vfmem"), std::to_string(figures.volatileRoom));
    for (size_t i = 0; i < listing.size(); i++)
    {
        const Element& e = elements[1 + i];
        EXPECT_EQ(e.tag, "ENT");
        EXPECT_EQ(e.Names(), (std::vector<std::string>{"name", "size", "sec"}));
        EXPECT_EQ(e.Get("name"), listing[i].name);
        EXPECT_EQ(e.Get("size"), listing[i].size) << listing[i].name;
        EXPECT_EQ(e.Get("sec"), listing[i].sec) << listing[i].name;
    }
    const Element& rtd = elements[elements.size() - 2];
    const Element& diagdb = elements.back();
    EXPECT_EQ(rtd.Names(), (std::vector<std::string>{"name"}));
    EXPECT_EQ(rtd.Get("name"), "RTD.BIN");
    EXPECT_EQ(diagdb.Names(), (std::vector<std::string>{"name"}));
    EXPECT_EQ(diagdb.Get("name"), "DIAGDB.BIN");

    // The programming protocol reports the same figures.
    EXPECT_EQ(CKestApplicationLayer::m_nFileSystemAvailableMemory, static_cast<uint32_t>(figures.available));
    EXPECT_EQ(CKestApplicationLayer::m_nFileSystemDeadMemory, static_cast<uint32_t>(figures.dead));
}

TEST_F(DirectoryFileTest, DeadSpaceIsReportedAndEveryReportGivesTheFiguresOfItsOwnTime)
{
    ASSERT_EQ(PutFlashFile("OLD.FYM", std::string(5000, 'o')), 0);
    ASSERT_EQ(mon_tfsunlink("OLD.FYM"), 0);
    const Figures first = Write();
    ASSERT_GT(first.dead, 0);
    std::vector<Element> elements = Elements(FlashFile("DIRECTORY.XML"));
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].Get("dmem"), std::to_string(first.dead));
    EXPECT_EQ(elements[0].Get("fmem"), std::to_string(first.available + first.dead));
    for (const Element& e : elements)
        EXPECT_NE(e.Get("name"), "OLD.FYM");

    // A file stored since, and the flash's change mark cleared by another reader: the next
    // report gives the figures of its own time all the same (the reserve also changes with the
    // card and logmax, which the mark does not tell).
    ASSERT_EQ(PutFlashFile("NEW.FYM", std::string(3000, 'n')), 0);
    ASSERT_TRUE(RunInThread([] { mon_tfschange(2); }));
    const Figures second = Write();
    EXPECT_NE(second.available + second.dead, first.available + first.dead);
    elements = Elements(FlashFile("DIRECTORY.XML"));
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].Get("fmem"), std::to_string(second.available + second.dead));
    EXPECT_EQ(elements[0].Get("dmem"), std::to_string(second.dead));
    // The previous report is itself a flash file now.
    bool listed = false;
    for (const Element& e : elements)
        listed = listed || e.Get("name") == "DIRECTORY.XML";
    EXPECT_TRUE(listed);
}

TEST_F(DirectoryFileTest, AWriterWithoutANameWritesNothingAndTheBufferIsGivenBack)
{
    EXPECT_EQ(g_DirectoryFile.StoreReport(""), 0);
    EXPECT_EQ(g_DirectoryFile.StoreReport(nullptr), 0);
    EXPECT_EQ(FlashFile("DIRECTORY.XML"), "<missing>");
    int result = -1;
    ASSERT_TRUE(RunInThread([&] { result = g_DirectoryFile.StoreReport("OTHER.XML"); }));
    EXPECT_EQ(result, 1);
    EXPECT_NE(FlashFile("OTHER.XML"), "<missing>");
    // Shared buffer 1 was given back.
    ASSERT_TRUE(RunInThread([&] { result = g_DirectoryFile.StoreReport("OTHER.XML"); }));
    EXPECT_EQ(result, 1);
}
