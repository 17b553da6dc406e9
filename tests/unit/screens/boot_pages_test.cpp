// The start-up pages, one per call: their texts as the service console receives them, their
// pictures against the oracle (the system font from the build's font maker), the network pages
// for each address state, the port and clock pages, the colour-type texts, "bseq" "OFF", and the
// defragment notice.
#include "screens_support.h"

using namespace screens;

namespace
{

// Most tests set the state the pages read and compare the texts of a whole run. A page's index
// depends on how many pages come before it, so the settings made here also fix the indexes used
// below.
class BootPagesTest : public ScreensTest
{
  protected:
    void SetUp() override
    {
        ScreensTest::SetUp();
        // Height before width: the size page reads "8x100". With 3 bits and colour type 7 the
        // colour page reads "8 RGB".
        Configure(8, 100, 1);
        g_ConfigFile.m_Config.m_byBitsPerPixel = 3;
        g_ConfigFile.m_Config.m_byColorType = 7;
        snprintf(g_ConfigFile.m_Config.m_szDisplayName, sizeof g_ConfigFile.m_Config.m_szDisplayName, "%s",
                 "LOBBY");
        // Module-link pages number one fewer than the faces on a sign that is not double-faced, so
        // one face gives none.
        display->m_byFaceCount = 1;
        screens.ports.clear();
    }

    // Calls the sequence until it ends; the texts the console received (line ends removed).
    std::vector<std::string> Run(std::vector<std::vector<std::string>>* pictures = nullptr)
    {
        // Drops what an earlier run sent, so that the result holds this run's texts alone. The
        // pictures are not cleared: they are added to what the caller passes in.
        screens.console.clear();
        // A limit instead of an endless loop: a sequence that never reports its end fails the
        // comparison and does not hang. The longest run here, with 101 address requests, stays
        // well below 400.
        for (int call = 0; call < 400; call++)
        {
            const int done = display->DisplayBootSequence();
            // 0 means a page was shown and 1 that the sequence is over, so the blank display left
            // by the last call is not counted as a page.
            if (pictures != nullptr && done == 0)
                pictures->push_back(Lit(display->m_DisplayImage));
            if (done == 1)
                break;
        }
        std::vector<std::string> texts;
        for (const std::string& line : screens.console)
        {
            EXPECT_GE(line.size(), 2u);
            EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
            texts.push_back(line.substr(0, line.size() - 2));
        }
        return texts;
    }

    static CCommEntry Port(uint8_t type, uint16_t number, uint8_t protocol)
    {
        CCommEntry e;
        e.m_byType = type;
        e.m_wNumber = number;
        e.m_byProtocol = protocol;
        return e;
    }

    // For a page that stays for several calls: the address and host name pages are sent again on
    // each of five calls.
    static std::vector<std::string> Repeat(const std::string& text, int times)
    {
        return std::vector<std::string>(static_cast<size_t>(times), text);
    }
};

// Puts the groups of pages one after another into one list, so that expected sequences can share
// their common start and end.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(BootPagesTest, ThePagesFollowTheirTableOnTheConsoleAndOnTheDisplay)
{
    mon_setenv("ETHERADD", "02:00:00:53:46:09");
    display->m_byFaceCount = 2; // not double-faced: one module-link controller
    // One state for each module-link controller: 0 reads "OK", and 3 in a later test reads
    // "ERROR".
    screens.mlc = {0};
    screens.ports = {Port(COMM_TYPE_DIRECT, 1, COMM_PROTOCOL_KEST),
                     Port(COMM_TYPE_TCPIP, 3001, COMM_PROTOCOL_KEST),
                     Port(COMM_TYPE_UDPIP, 3702, COMM_PROTOCOL_DSC)};
    screens.clockSource = 2;
    std::vector<std::vector<std::string>> pictures;
    const auto texts = Run(&pictures);
    const auto expected =
        Join({{"Xum", "Plarion", "8x100", "8 RGB", "OS 1.0", "RW7305916", "Rev 3.12.4", "HW:1", "SW:OFF"},
              Repeat("ETH:10.0.1.9", 5),
              {"MAC:02:00:00:53:46:09", "MLC0:OK", "C1:Kest", "TCP3001:Kest", "UDP3702:DISCOVERY",
               "CLK:50HZ (50)", "LOBBY"}});
    EXPECT_EQ(texts, expected);

    // Width before height, then one argument for each page's text, so the oracle draws the same
    // pages in the same order as the sequence.
    std::vector<std::string> args = {"pages", "100", "8"};
    args.insert(args.end(), expected.begin(), expected.end());
    std::vector<std::vector<std::string>> oracle(1);
    for (const std::string& line : Oracle(args))
    {
        // An empty line ends a page in the oracle's output, and the next page is opened at once.
        if (line.empty())
            oracle.emplace_back();
        else
            oracle.back().push_back(line);
    }
    // The empty line after the last page has opened one more, which holds nothing.
    oracle.pop_back();
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(pictures.size(), oracle.size());
    for (size_t i = 0; i < pictures.size(); i++)
        EXPECT_EQ(pictures[i], oracle[i]) << expected[i];
    EXPECT_EQ(Lit(display->m_DisplayImage), std::vector<std::string>(8, std::string(100, '.')))
        << "blank at the end";

    // The sequence comes again from its start.
    EXPECT_EQ(Run(), expected);
}

TEST_F(BootPagesTest, TheNetworkPagesFollowTheAddressState)
{
    mon_setenv("NETMASK", "255.255.0.0");
    // The nine pages before the network pages, the same for each address state; the MAC, clock and
    // name pages follow them.
    const std::vector<std::string> head = {"Xum",       "Plarion",    "8x100", "8 RGB", "OS 1.0",
                                           "RW7305916", "Rev 3.12.4", "HW:1",  "SW:OFF"};
    const std::string mac = "MAC:" + testsupport::Env("ETHERADD");
    const std::vector<std::string> tail = {mac, "CLK:RTC", "LOBBY"};

    // A dynamic address that never comes: a row of dots growing with each request, as long as
    // the page and the console's line end allow, then "NOT RESOLVED", then the host name.
    screens.staticAddress = false;
    auto texts = Run();
    std::vector<std::string> requesting;
    // "ETH:REQUESTING" has 14 characters; with 94 dots and the two of the line end that makes 110,
    // the limit checked below. From the 94th request on, the row therefore stays the same.
    for (int n = 1; n <= 101; n++)
        requesting.push_back("ETH:REQUESTING" + std::string(static_cast<size_t>(std::min(n, 94)), '.'));
    EXPECT_EQ(texts, Join({head, requesting, {"ETH:NOT RESOLVED"}, Repeat("NAME:SIGN7", 5), tail}));
    for (const std::string& line : screens.console)
        EXPECT_LE(line.size(), 110u);
    // The requests are counted over the whole running time.
    EXPECT_EQ(Run(), Join({head, {"ETH:NOT RESOLVED"}, Repeat("NAME:SIGN7", 5), tail}));

    // The texts expected between the common start and end. A missing link comes before the
    // address: a static sign then shows its mask and a dynamic one its host name. After a failed
    // DHCP client, the kept address is shown like a static one, without the name.
    struct Case
    {
        const char* what;
        bool linkUp, isStatic, obtained, failed;
        std::vector<std::string> network;
    } cases[] = {
        {"no link, static", false, true, false, false, {"ETH:NO LINK", "MSK:255.255.0.0"}},
        {"no link, dynamic", false, false, false, false, Join({{"ETH:NO LINK"}, Repeat("NAME:SIGN7", 5)})},
        {"static", true, true, false, false, Repeat("ETH:10.0.1.9", 5)},
        {"from the DHCP client", true, false, true, false, Join({{"ETH:10.0.1.9"}, Repeat("NAME:SIGN7", 5)})},
        {"kept after the DHCP client failed", true, false, true, true, Repeat("ETH:10.0.1.9", 5)},
    };
    // Each case sets the four flags anew, so none depends on the one before it.
    for (const Case& c : cases)
    {
        screens.linkUp = c.linkUp;
        screens.staticAddress = c.isStatic;
        screens.obtained = c.obtained;
        screens.dhcpFailed = c.failed;
        EXPECT_EQ(Run(), Join({head, c.network, tail})) << c.what;
    }
}

TEST_F(BootPagesTest, AddressesPortsClockAndColoursAsConfigured)
{
    // Without a link, a static address takes two pages instead of five. Nine pages, these two and
    // the MAC page put the first port at index 12, or the clock when there are no ports.
    screens.linkUp = false;
    // Runs the whole sequence for one text, so a change of settings between two calls shows in the
    // next. A run that is too short makes at() throw.
    auto page = [&](size_t index) { return Run().at(index); };

    // Station addresses and authentication (pages 7 and 8).
    screens.softwareAddress = 7;
    // The lock is shown at the address in use: at the software address when one is set, with the
    // hardware address marked OFF, otherwise at the hardware address.
    screens.authentication = true;
    auto texts = Run();
    EXPECT_EQ(texts[7], "HW:1 (OFF)");
    EXPECT_EQ(texts[8], "SW:7 (LOCKED)");
    screens.softwareAddress = 0;
    texts = Run();
    EXPECT_EQ(texts[7], "HW:1 (LOCKED)");
    EXPECT_EQ(texts[8], "SW:OFF");

    // Ports of every kind, each with its protocol.
    screens.ports = {
        Port(COMM_TYPE_MODEM, 2, COMM_PROTOCOL_KEST),   Port(COMM_TYPE_DIRECT, 2, COMM_PROTOCOL_RTD),
        Port(COMM_TYPE_TCPIP, 23, COMM_PROTOCOL_DEBUG), Port(9, 5, 0),
        Port(COMM_TYPE_UDPIP, 9000, COMM_PROTOCOL_TKR), Port(COMM_TYPE_DIRECT, 1, COMM_PROTOCOL_DV),
        Port(COMM_TYPE_DIRECT, 1, COMM_PROTOCOL_DD)};
    texts = Run();
    // In the order of the table, not sorted by type or number. The entry with type 9 and protocol
    // 0 shows that unknown values give question marks while its number 5 is still printed.
    const std::vector<std::string> ports = {"MODEM C2Kest",      "C2:RTD",     "TCP23:DEBUG", "??5:??",
                                            "UDP9000:MRVTICKER", "C1:LUMIDEX", "C1:DD"};
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 12, texts.begin() + 19), ports);
    screens.modemFailed = true;
    EXPECT_EQ(page(12), "MODEM ERR C2Kest");
    // Brings the clock page back from index 19 to index 12, where the checks below read it.
    screens.ports.clear();

    // The clock's source, configured or (automatic) in force; page 14 comes after "MAC:".
    struct Clock
    {
        // Configured values 1 to 5 name the source themselves; 0 and 6 fall back on the one in
        // force, marked AUTO. With neither, the page is a single space but is still sent.
        uint8_t configured, effective;
        const char* text;
    } clocks[] = {
        {1, 0, "CLK:RTC"},        {2, 0, "CLK:50HZ (60)"},
        {3, 0, "CLK:60HZ (60)"},  {4, 0, "CLK:GPS"},
        {5, 0, "CLK:NTP (60)"},   {0, 1, "CLK:AUTO (RTC)"},
        {0, 2, "CLK:AUTO (60)"},  {6, 3, "CLK:AUTO (60)"},
        {0, 4, "CLK:AUTO (GPS)"}, {0, 0, " "},
    };
    // The figure in brackets is this line frequency and not the source's name, hence "CLK:50HZ
    // (60)" for source 2.
    screens.lineFrequency = 60;
    for (const Clock& c : clocks)
    {
        screens.clockSource = c.configured;
        screens.effectiveSource = c.effective;
        EXPECT_EQ(page(12), c.text) << int(c.configured) << "/" << int(c.effective);
    }

    // Colours from the configuration record; " MG" with sign sections.
    struct Colour
    {
        // The letters follow the bits of the type: 1 is R, 2 is G, 4 is B and 0x10 is A, so 5
        // gives "RB" and 0x17 "RGBA". At 24 bits the text is RGB even with type 1. The spaces at
        // the end of the MONO texts belong to them.
        uint8_t bits, type;
        int sections;
        const char* text;
    } colours[] = {
        {24, 1, 0, "68B RGB"},   {15, 7, 0, "32K RGB"}, {6, 1, 0, "64 MONO "},    {1, 1, 0, "MONO "},
        {8, 1, 0, "MONO 4096 "}, {2, 3, 0, "TRI RG"},   {3, 7, 0, "8 RGB"},       {3, 0x17, 0, "8 RGBA"},
        {3, 7, 1, "8 RGB MG"},   {4, 5, 0, "16 RB"},    {24, 7, 2, "68B RGB MG"},
    };
    for (const Colour& c : colours)
    {
        g_ConfigFile.m_Config.m_byBitsPerPixel = c.bits;
        g_ConfigFile.m_Config.m_byColorType = c.type;
        // The count alone decides on " MG"; no section is filled in.
        display->m_StypeManager.m_nCount = c.sections;
        EXPECT_EQ(page(3), c.text) << int(c.bits) << "/" << int(c.type);
    }
    display->m_StypeManager.m_nCount = 0;

    // The product, and a double-faced sign (no module-link controllers).
    screens.clockSource = 1;
    display->m_bProductFlag = 1;
    // Two faces would give one module-link page, but a double-faced sign has none: the clock stays
    // at index 12 although two controller states are set.
    display->m_bDoubleFace = 1;
    display->m_byFaceCount = 2;
    screens.mlc = {0, 3};
    texts = Run();
    EXPECT_EQ(texts[1], "Plarion Pro");
    EXPECT_EQ(texts[12], "CLK:RTC");
    display->m_bDoubleFace = 0;
    // Three faces without the double-face flag give two controllers, and their pages push the
    // clock back by two.
    display->m_byFaceCount = 3;
    texts = Run();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 12, texts.begin() + 14),
              (std::vector<std::string>{"MLC0:OK", "MLC1:ERROR"}));
}

// With the sequence off, two blank pages, each sent as a single space, come before one page that
// joins part number and revision.
TEST_F(BootPagesTest, WithoutTheSequenceOnlyThePartNumberShows)
{
    display->m_bBootSequence = 0;
    std::vector<std::vector<std::string>> pictures;
    EXPECT_EQ(Run(&pictures), (std::vector<std::string>{" ", " ", "RW7305916 Rev 3.12.4"}));
    // Fatal, as the three pictures are indexed below.
    ASSERT_EQ(pictures.size(), 3u);
    const std::vector<std::string> dark(8, std::string(100, '.'));
    EXPECT_EQ(pictures[0], dark);
    EXPECT_EQ(pictures[1], dark);
    std::vector<std::string> page = Oracle({"pages", "100", "8", "RW7305916 Rev 3.12.4"});
    // One page was asked for, so its rows are followed by the empty line that ends it, which is no
    // row of the picture.
    page.pop_back();
    EXPECT_EQ(pictures[2], page);

    // A sign without a display name: the last page stays blank and is not echoed.
    display->m_bBootSequence = 1;
    g_ConfigFile.m_Config.m_szDisplayName[0] = '\0';
    screens.linkUp = false;
    // Run adds to the list, so the three pictures from above would spoil the count below.
    pictures.clear();
    const auto texts = Run(&pictures);
    EXPECT_EQ(texts.back(), "CLK:RTC");
    // One picture more than texts: the blank name page still takes a call of the sequence but
    // sends nothing to the console.
    EXPECT_EQ(pictures.size(), texts.size() + 1);
    EXPECT_EQ(pictures.back(), dark);
}

TEST_F(BootPagesTest, TheDefragmentNoticeIsAPageWithoutEcho)
{
    // A single call outside the sequence draws the notice, so the picture is read straight from
    // the display and not through Run.
    EXPECT_EQ(display->DisplayDefrag(), 1);
    std::vector<std::string> page = Oracle({"pages", "100", "8", "Mem Check..."});
    page.pop_back();
    EXPECT_EQ(Lit(display->m_DisplayImage), page);
    EXPECT_TRUE(screens.console.empty());
}

} // namespace
