// The controller's identity: the layout of a generated GUID (the MAC address's digits as the
// monitor spells them, then the clock's seconds, then random digits), GUID.DAT made once and
// kept, files that are no identity replaced, the card's copy, and the configuration rewritten
// when CONFIG.XML brought a new identity.
#include "boot_support.h"

#include <regex>

using namespace boot_test;

namespace
{

class IdentityTest : public BootUnitTest
{
  public:
    std::string Generate()
    {
        char szOut[GUID_LENGTH + 1] = {};
        Run([&] { g_SystemManager.GenerateGUID(szOut); });
        return std::string(szOut);
    }
    std::string Get()
    {
        std::string guid;
        Run([&] { guid = g_SystemManager.GetGUID(); });
        return guid;
    }
};

const std::regex kIdentity("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");

} // namespace

// The first twelve digits are the MAC address's, letter case kept; then the seconds of the
// clock's last reading in hexadecimal (checked with Python's calendar), then upper-case random
// digits. Two identities in a row differ even without a new clock reading.
TEST_F(IdentityTest, LayoutFollowsTheMacAddressAndTheClock)
{
    txhost::with_cpu([] { mon_setenv("ETHERADD", "00:1a:2B:3c:4D:5e"); });
    struct tm now = {};
    Run([&] { g_Peripheral.m_Clock.GetLocalTime(&now); });
    const auto seconds = Python(
        "boot_reference.py", {"seconds", std::to_string(now.tm_year + 1900), std::to_string(now.tm_mon + 1),
                              std::to_string(now.tm_mday), std::to_string(now.tm_hour),
                              std::to_string(now.tm_min), std::to_string(now.tm_sec)});
    ASSERT_EQ(seconds.size(), 1u);
    const std::string first = Generate();
    const std::string second = Generate();
    for (const std::string& guid : {first, second})
    {
        EXPECT_TRUE(std::regex_match(guid, kIdentity)) << guid;
        EXPECT_EQ(guid.substr(0, 13), "001a2B3c-4D5e");
        EXPECT_EQ(guid.substr(14, 4) + guid.substr(19, 4), seconds[0]);
    }
    EXPECT_NE(first, second);
}

// Without a usable "ETHERADD" the identity still consists of hexadecimal digits.
TEST_F(IdentityTest, AMissingOrOddMacAddressStillGivesAnIdentity)
{
    for (const char* mac : {static_cast<const char*>(nullptr), "1:2:3:4:5:6", "00-11-22-33-44-55", ""})
    {
        txhost::with_cpu([mac] { mon_setenv("ETHERADD", mac); });
        const std::string guid = Generate();
        EXPECT_TRUE(std::regex_match(guid, kIdentity)) << (mac != nullptr ? mac : "(unset)") << ": " << guid;
    }
}

// GUID.DAT is made at the first look and kept: 36 bytes, no flags.
TEST_F(IdentityTest, IsMadeOnceAndKept)
{
    EXPECT_EQ(FlashFile("GUID.DAT"), "<missing>");
    const std::string guid = Get();
    EXPECT_TRUE(std::regex_match(guid, kIdentity)) << guid;
    EXPECT_EQ(FlashFile("GUID.DAT"), guid);
    EXPECT_EQ(FlashFlags("GUID.DAT"), 0u);
    const uint32_t dwAddress = tfshdr_address(mon_tfsstat("GUID.DAT"));
    EXPECT_EQ(Get(), guid);
    EXPECT_EQ(tfshdr_address(mon_tfsstat("GUID.DAT")), dwAddress) << "not written again";
}

// A GUID.DAT that is not an identity is replaced by a new one.
TEST_F(IdentityTest, AFileThatIsNoIdentityIsReplaced)
{
    const std::string good = "0123abcd-4567-89AB-CDEF-0123456789AB";
    const struct
    {
        const char* what;
        std::string data;
    } cases[] = {
        {"35 bytes", good.substr(0, 35)},
        {"37 bytes", good + "0"},
        {"not hexadecimal", "0123abcd-4567-89AB-CDEF-0123456789AG"},
        {"line break", "0123abcd-4567-89AB-CDEF-012345678\r\nB"},
        {"empty", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(PutFlash("GUID.DAT", c.data), TFS_OKAY);
        const std::string guid = Get();
        EXPECT_TRUE(std::regex_match(guid, kIdentity)) << guid;
        EXPECT_EQ(FlashFile("GUID.DAT"), guid);
    }
    ASSERT_EQ(PutFlash("GUID.DAT", good), TFS_OKAY);
    EXPECT_EQ(Get(), good);
}

// With a card the identity is mirrored there; an identity placed on the card replaces the
// flash's (the card's copy is the newer).
TEST_F(IdentityTest, IsMirroredOnTheCard)
{
    MountCard();
    const std::string guid = Get();
    EXPECT_EQ(CardFile("GUID.DAT"), guid);
    const std::string placed = "FEDCBA98-7654-3210-FEDC-BA9876543210";
    PutCard("GUID.DAT", placed, FlashTime("GUID.DAT") + 3600);
    EXPECT_EQ(Get(), placed);
    EXPECT_EQ(FlashFile("GUID.DAT"), placed);
}

// An identity from CONFIG.XML is stored at once and the configuration is marked; at the next
// look the configuration is written again from the running state and mirrored, and the card's
// old copies are replaced by the flash's.
TEST_F(IdentityTest, ANewIdentityFromTheConfigurationRewritesIt)
{
    MountCard();
    PutCard("CONFIG.XML", "<CFG/>", static_cast<uint32_t>(kEpoch));
    PutCard("GUID.DAT", "00000000-0000-0000-0000-000000000000", static_cast<uint32_t>(kEpoch));
    const char* const refused[] = {
        "0123abcd-4567-89AB-CDEF-0123456789A", "0123abcd-4567-89AB-CDEF-0123456789ABC",
        "0123abcd-4567-89AB-CDEF-0123456789A\r", "0123abcd+4567-89AB-CDEF-0123456789AB",
        "zzzzzzzz-4567-89AB-CDEF-0123456789AB"};
    for (const char* text : refused)
    {
        int result = -1;
        Run([&] { result = g_SystemManager.WriteGUID(text); });
        EXPECT_EQ(result, 0) << text;
    }
    EXPECT_EQ(g_SystemManager.m_bRewriteConfig, 0);
    EXPECT_EQ(FlashFile("GUID.DAT"), "<missing>");

    const std::string given = "0123abcd-4567-89AB-CDEF-0123456789AB";
    int result = -1;
    Run([&] { result = g_SystemManager.WriteGUID(given.c_str()); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_SystemManager.m_bRewriteConfig, 1);
    EXPECT_EQ(FlashFile("GUID.DAT"), given);

    EXPECT_EQ(Get(), given);
    EXPECT_EQ(g_SystemManager.m_bRewriteConfig, 0);
    const std::string config = FlashFile("CONFIG.XML");
    EXPECT_EQ(config.rfind("<CFG ", 0), 0u) << config;
    EXPECT_NE(FlashFlags("CONFIG.XML") & TFS_FLAG_PROTECTED, 0u);
    EXPECT_EQ(CardFile("CONFIG.XML"), config);
    EXPECT_EQ(CardFile("GUID.DAT"), given);
    EXPECT_NE(FlashFile("monrc"), "<missing>") << "the start-up script follows the configuration";
}
