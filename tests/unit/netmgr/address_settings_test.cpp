// The network manager's address texts: dotted addresses parsed (a malformed one leaves the
// destination alone), the boot environment's values with the warnings the service console shows
// for malformed ones, and the DNS servers as CONFIG.XML sets them and SYSTEM.XML reads them back.
#include "Managers.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace
{

using Bytes = std::array<unsigned char, 4>;

TEST(AddressToLong, DottedTexts)
{
    struct Case
    {
        const char* text;
        int result;
        Bytes stored; // what the destination holds afterwards (it starts as 9.9.9.9)
    };
    const Case cases[] = {
        {"10.1.2.3", 0, {10, 1, 2, 3}},    {" 10.1.2.3", 0, {10, 1, 2, 3}}, // leading blanks are skipped
        {"0.0.0.0", 0, {0, 0, 0, 0}},      {"255.255.255.255", 0, {255, 255, 255, 255}},
        {"10.1.2", 1, {9, 9, 9, 9}},       {"10.1.2.3x", 1, {9, 9, 9, 9}},
        {"10.1.2.3.", 1, {9, 9, 9, 9}},    {"256.1.1.1", 1, {9, 9, 9, 9}},
        {"10.1.2.256", 1, {9, 9, 9, 9}},   {"-1.0.0.0", 1, {9, 9, 9, 9}},
        {"10..2.3", 1, {9, 9, 9, 9}},      {"", 1, {9, 9, 9, 9}},
        {"host.example", 1, {9, 9, 9, 9}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Bytes stored{9, 9, 9, 9};
        EXPECT_EQ(CFynEnet::Address_to_long(c.text, stored.data()), c.result);
        EXPECT_EQ(stored, c.stored);
    }
    Bytes stored{9, 9, 9, 9};
    EXPECT_EQ(CFynEnet::Address_to_long(nullptr, stored.data()), 1);
    EXPECT_EQ(stored, (Bytes{9, 9, 9, 9}));
}

// The service console's print, kept for the test.
class CaptureDriver : public CSerialDriver
{
  public:
    int WriteChar(unsigned char byValue) override
    {
        text.push_back(static_cast<char>(byValue));
        return 1;
    }
    int ReadChar(int* pnValue) override
    {
        *pnValue = -1;
        return 0;
    }
    int Initialize(int, int, int, int, int) override { return 0; }
    std::string text;
};

TEST(SetAddresses, MalformedValuesKeepWhatWasThereAndWarn)
{
    CaptureDriver console;
    g_Comm.m_MonitorSerialStack.ConfigureDriver(&console);
    const uint32_t kDefaultAddress = 0xAC10C019; // 172.16.192.25
    const uint32_t kDefaultMask = 0xFFFF0000;
    struct Case
    {
        const char *mac, *ip, *mask, *gateway;
        uint32_t address, netmask, gw;
        std::string warnings;
    };
    const Case cases[] = {
        {"00:11:22:33:44:55", "10.1.2.3", "255.255.255.0", "10.1.2.254", 0x0A010203, 0xFFFFFF00, 0x0A0102FE,
         ""},
        {"00:11:22:33:44:55", "10.1.2", "255.255.255.0", nullptr, kDefaultAddress, 0xFFFFFF00, 0,
         "Warning: Misformed IP addr - Using Default\n\r"},
        {"00:11:22:33:44:55", "10.1.2.3x", "255.255.255.0", nullptr, kDefaultAddress, 0xFFFFFF00, 0,
         "Warning: Misformed IP addr - Using Default\n\r"},
        {"00:11:22:33:44:zz", "10.1.2.3", "255.255.255.0", nullptr, 0x0A010203, 0xFFFFFF00, 0,
         "Warning: Misformed MAC addr - Using Default\n\r"},
        {"00:11:22:33:44", "10.1.2.3", "255.255.255.0", nullptr, 0x0A010203, 0xFFFFFF00, 0,
         "Warning: Misformed MAC addr - Using Default\n\r"},
        {"00:11:22:33:44:100", "10.1.2.3", "255.255.255.0", nullptr, 0x0A010203, 0xFFFFFF00, 0,
         "Warning: Misformed MAC addr - Using Default\n\r"},
        {"00:11:22:33:44:55", "10.1.2.3", "255.255.0", "10.1.2", 0x0A010203, kDefaultMask, 0,
         "Warning: Misformed GIP addr - No Gateway\n\rWarning: Misformed Net Mask addr - Using Default\n\r"},
        // Values the boot environment does not hold keep the defaults without a word.
        {nullptr, nullptr, nullptr, nullptr, kDefaultAddress, kDefaultMask, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.ip != nullptr ? c.ip : "-") + " " + (c.mac != nullptr ? c.mac : "-"));
        g_Enet.m_dwIpAddress = kDefaultAddress;
        g_Enet.m_dwNetMask = kDefaultMask;
        g_Enet.m_dwGateway = 0;
        console.text.clear();
        EXPECT_EQ(g_Enet.SetAddresses(c.mac, c.ip, c.mask, c.gateway), 1);
        EXPECT_EQ(g_Enet.m_dwIpAddress, c.address);
        EXPECT_EQ(g_Enet.m_dwNetMask, c.netmask);
        EXPECT_EQ(g_Enet.m_dwGateway, c.gw);
        EXPECT_EQ(console.text, c.warnings);
    }
    g_Comm.m_MonitorSerialStack.ConfigureDriver(nullptr);
}

TEST(DnsAddresses, SetAndCountedAsConfigured)
{
    unsigned char count = 9;
    // None: a count of 0 and an empty text.
    EXPECT_STREQ(g_Enet.GetDnsAddress(&count, 0), "");
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(g_Enet.GetDnsAddress(nullptr, 0), "0.0.0.0");

    // Empty texts do nothing; a secondary without a primary counts as none.
    g_Enet.SetDnsAddress("", 0);
    g_Enet.SetDnsAddress(nullptr, 1);
    g_Enet.SetDnsAddress("10.0.0.54", 1);
    EXPECT_STREQ(g_Enet.GetDnsAddress(&count, 1), "");
    EXPECT_EQ(count, 0);

    // A primary is taken only while none is set.
    g_Enet.SetDnsAddress("10.0.0.53", 0);
    g_Enet.SetDnsAddress("10.0.0.99", 0);
    EXPECT_STREQ(g_Enet.GetDnsAddress(&count, 0), "10.0.0.53");
    EXPECT_EQ(count, 2);
    // The two texts have buffers of their own.
    const char* primary = g_Enet.GetDnsAddress(nullptr, 0);
    const char* secondary = g_Enet.GetDnsAddress(nullptr, 1);
    EXPECT_STREQ(primary, "10.0.0.53");
    EXPECT_STREQ(secondary, "10.0.0.54");

    // Any other index sets the third server; a malformed text changes nothing.
    g_Enet.SetDnsAddress("10.0.0.55", 2);
    EXPECT_EQ((Bytes{g_Enet.m_abThirdDns[0], g_Enet.m_abThirdDns[1], g_Enet.m_abThirdDns[2],
                     g_Enet.m_abThirdDns[3]}),
              (Bytes{10, 0, 0, 55}));
    g_Enet.SetDnsAddress("10.0.0", 1);
    EXPECT_STREQ(g_Enet.GetDnsAddress(nullptr, 1), "10.0.0.54");
}

TEST(NetworkManager, Defaults)
{
    const CFynEnet& enet = g_Enet; // as the static constructors left it
    EXPECT_EQ(enet.m_dwIpAddress, 0xAC10C019u);
    EXPECT_EQ(enet.m_dwNetMask, 0xFFFF0000u);
    EXPECT_EQ(enet.m_dwGateway, 0u);
    EXPECT_STREQ(enet.m_szUser, "Admin");
    EXPECT_STREQ(enet.m_szHostName, "");
    EXPECT_EQ(enet.m_dwTcpTimeout, 6000u);
    EXPECT_EQ(enet.m_dwSpeed, 102u);
    EXPECT_EQ(enet.m_dwDuplex, 10u);
    EXPECT_EQ(enet.m_bIcmp, 1);
    EXPECT_EQ(enet.m_bHttp, 1);
    EXPECT_EQ(enet.m_bMulticast, 1);
    EXPECT_EQ(enet.m_bDhcpFailed, 1);
    EXPECT_EQ(enet.m_dwPingInterval, 60u);
    EXPECT_EQ(enet.m_bDnsCreated, 0);
    EXPECT_EQ(enet.m_bAddressValid, 0);
    EXPECT_EQ(enet.m_bDhcpInUse, 0);
    EXPECT_EQ(enet.m_lRenewTime, 0);
}

} // namespace
