// CRSASecurity with key pairs made by python3-cryptography in the monitor's flash: signatures
// equal cryptography's byte for byte and pass openssl, service signatures are checked, and
// KEY.XML texts of every shape load or are refused cleanly.
#include "RSASecurity.h"

#include "base64.h"
#include "file_tools.h"
#include "mon_services.h"
#include "process_tools.h"
#include "scratch_monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace testsupport;

namespace
{

const char kScript[] = "unit/remote/rsa_reference.py";
const char kToken[] = "Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0=";
// The controller's key and the service's key come from these seeds.
const char kOwnSeed[] = "43";
const char kServiceSeed[] = "7";

std::string Reference(const std::vector<std::string>& args)
{
    const auto lines = RunPython(kScript, args);
    return lines.size() == 1 ? lines[0] : std::string();
}

// A CRSASecurity that lets the tests reach the block encoder.
class Security : public CRSASecurity
{
  public:
    using CRSASecurity::UsePKCS1CodeSHA160Hash;
};

class RsaSecurityTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        ASSERT_TRUE(m_scratch.Start(m_monitor, "rsa-test"));
    }

    void TearDown() override
    {
        m_scratch.Stop();
        txhost::reset_for_tests();
    }

    // KEY.XML made by the reference, stored in the flash as the controller stores it.
    std::string StoreKeyFile(const std::string& seed, const std::string& style = "")
    {
        std::vector<std::string> args = {"keyxml", seed, "384"};
        if (!style.empty())
            args.push_back(style);
        const std::string text = FromHexString(Reference(args));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(mon_tfsadd(RSA_KEY_FILE_NAME, nullptr, "",
                             reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size())),
                  TFS_OKAY);
        return text;
    }

    static std::string Sign(CRSASecurity& security, const char* token)
    {
        char out[RSA_SIGNATURE_TEXT_SIZE] = {};
        if (security.ComputeSignature(token, out) != 1)
            return "refused";
        return out;
    }

    // The base64 text with one bit of its decoded byte at `at` (from the end when negative)
    // flipped.
    static std::string FlipByte(const std::string& text, int at)
    {
        std::vector<uint8_t> bytes(text.size());
        size_t n = decode_base64(text.c_str(), bytes.data(), static_cast<uint32_t>(text.size()));
        n -= static_cast<size_t>(std::count(text.end() - 2, text.end(), '='));
        bytes[at >= 0 ? static_cast<size_t>(at) : n + at] ^= 0x01;
        std::string out(text.size() + 4, '\0');
        out.resize(encode_base64(bytes.data(), out.data(), static_cast<uint32_t>(n)));
        return out;
    }

    static std::string PublicKey(CRSASecurity& security)
    {
        char text[RSA_PUBLIC_KEY_XML_SIZE] = {};
        int length = -1;
        EXPECT_EQ(security.GetPrivateKey(text, &length), length);
        EXPECT_EQ(static_cast<size_t>(length), strlen(text));
        return text;
    }

    MonitorSettings m_monitor;
    ScratchMonitor m_scratch;
};

} // namespace

TEST_F(RsaSecurityTest, SignatureEqualsCryptographyAndPassesOpenssl)
{
    const std::string key = StoreKeyFile(kOwnSeed);
    CRSASecurity security;
    security.DefinePrivateKey();
    const std::string signature = Sign(security, kToken);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_EQ(signature, Reference({"sign", kOwnSeed, "384", kToken}));
    EXPECT_EQ(Reference({"verifyxml", ToHex(key), kToken, signature}), "Signature Verified Successfully");
    // A signature needs the service's key only to be checked, not to be made.
    EXPECT_EQ(security.GetSecurityEnabled(), 0);
}

TEST_F(RsaSecurityTest, PublicKeyXmlCarriesTheFileText)
{
    const std::string key = StoreKeyFile(kOwnSeed);
    CRSASecurity security;
    security.DefinePrivateKey();
    const size_t start = key.find("<Modulus>") + 9;
    const std::string modulus = key.substr(start, key.find("</Modulus>") - start);
    EXPECT_EQ(PublicKey(security),
              "<RSAKeyValue><Modulus>" + modulus + "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>");
}

TEST_F(RsaSecurityTest, ServiceSignaturesAreChecked)
{
    StoreKeyFile(kOwnSeed);
    CRSASecurity security;
    security.DefinePrivateKey();
    const std::string good = Reference({"sign", kServiceSeed, "384", kToken});
    // Without the service's key nothing is confirmed.
    EXPECT_EQ(security.ConfirmSignature(kToken, good.c_str()), 0);

    EXPECT_EQ(security.DefinePublicKey(""), 0);
    EXPECT_EQ(security.DefinePublicKey(Reference({"pubxml", kServiceSeed, "384"}).c_str()), 1);
    EXPECT_EQ(security.GetSecurityEnabled(), 1);
    EXPECT_EQ(security.ConfirmSignature(kToken, good.c_str()), 1);

    // One flipped byte of the signature.
    std::string flipped = good;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(security.ConfirmSignature(kToken, flipped.c_str()), 0);
    // Another token.
    EXPECT_EQ(security.ConfirmSignature("AAAAAAAAAAAAAAAAAAAAAAAAAAA=", good.c_str()), 0);
    // One bit at either end of the token's or the signature's bytes; the token's own text with
    // another last character; the same token bytes spelt with a non-zero unused bit.
    const std::string token = kToken;
    const std::vector<std::pair<std::string, std::string>> changed = {
        {FlipByte(token, 0), good},           {FlipByte(token, -1), good},
        {token, FlipByte(good, 0)},           {token, FlipByte(good, -1)},
        {token.substr(0, 27) + "A", good},    {"Tx7RmQ2vLc9WpZ4kNa8YsE3GhU1=", good},
    };
    for (const auto& c : changed)
    {
        ASSERT_NE(c, std::make_pair(token, good));
        EXPECT_EQ(security.ConfirmSignature(c.first.c_str(), c.second.c_str()), 0) << c.first << " " << c.second;
    }
    // A block of the service's key with nine 0xFF bytes, the token moved up by one byte.
    const std::string nine_block = "0001" + std::string(18, 'f') + "00" + "3021300906052b0e03021a05000414" +
                                   "4f1ed1990daf2dcf56a59e2435af18b04dc6854d" + "00";
    const std::string nine_signature = Reference({"rawsign", kServiceSeed, "384", nine_block});
    ASSERT_EQ(nine_signature.size(), 64u);
    EXPECT_EQ(security.ConfirmSignature(kToken, nine_signature.c_str()), 0);
    // The own key's signature is not the service's.
    EXPECT_EQ(security.ConfirmSignature(kToken, Sign(security, kToken).c_str()), 0);
    // Not base64, too long, empty.
    EXPECT_EQ(security.ConfirmSignature(kToken, "*not base64*"), 0);
    EXPECT_EQ(security.ConfirmSignature(kToken, std::string(400, 'A').c_str()), 0);
    EXPECT_EQ(security.ConfirmSignature(kToken, ""), 0);
}

TEST_F(RsaSecurityTest, ServiceModulusWithALeadingZeroByteLoads)
{
    StoreKeyFile(kOwnSeed);
    CRSASecurity security;
    security.DefinePrivateKey();
    ASSERT_EQ(security.DefinePublicKey(Reference({"pubxml", kServiceSeed, "1024", "zero"}).c_str()), 1);
    const std::string good = Reference({"sign", kServiceSeed, "1024", kToken});
    EXPECT_EQ(good.size(), 172u);
    EXPECT_EQ(security.ConfirmSignature(kToken, good.c_str()), 1);
    // 128 bytes leave two unused bits in the last character: a second spelling is refused.
    ASSERT_EQ(good.back(), '=');
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string respelt = good;
    respelt[170] = kAlphabet[(strchr(kAlphabet, good[170]) - kAlphabet) ^ 1];
    std::vector<uint8_t> a(200), b(200);
    decode_base64(good.c_str(), a.data(), 172);
    decode_base64(respelt.c_str(), b.data(), 172);
    a.resize(128);
    b.resize(128);
    ASSERT_EQ(a, b);
    EXPECT_EQ(security.ConfirmSignature(kToken, respelt.c_str()), 0);
}

TEST_F(RsaSecurityTest, KeyValuesSpreadOverSeveralLinesLoad)
{
    StoreKeyFile(kOwnSeed, "lines");
    CRSASecurity security;
    security.DefinePrivateKey();
    EXPECT_EQ(Sign(security, kToken), Reference({"sign", kOwnSeed, "384", kToken}));
}

TEST_F(RsaSecurityTest, BadKeyFilesLeaveSecurityOff)
{
    // A modulus longer than its field, one longer than any value, and a file cut in the middle.
    for (const std::string style : {"long:200", "long:400", "cut"})
    {
        mon_tfsunlink(RSA_KEY_FILE_NAME);
        StoreKeyFile(kOwnSeed, style);
        CRSASecurity security;
        security.DefinePrivateKey();
        EXPECT_EQ(Sign(security, kToken), "refused") << style;
        security.DefinePublicKey(Reference({"pubxml", kServiceSeed, "384"}).c_str());
        EXPECT_EQ(security.GetSecurityEnabled(), 0) << style;
        EXPECT_EQ(PublicKey(security).find("<Modulus>AAAA"), std::string::npos) << style;
    }
}

TEST_F(RsaSecurityTest, KeyFileIsReadOncePerObject)
{
    StoreKeyFile(kOwnSeed);
    CRSASecurity security;
    security.DefinePrivateKey();
    const std::string first = Sign(security, kToken);
    StoreKeyFile(kServiceSeed);
    security.DefinePrivateKey();
    EXPECT_EQ(Sign(security, kToken), first);
    CRSASecurity other;
    other.DefinePrivateKey();
    EXPECT_EQ(Sign(other, kToken), Reference({"sign", kServiceSeed, "384", kToken}));
}

TEST_F(RsaSecurityTest, TokensThatDoNotFitTheBlockAreRefused)
{
    StoreKeyFile(kOwnSeed);
    CRSASecurity security;
    security.DefinePrivateKey();
    // 28 bytes leave 2 padding bytes; 400 characters overflow every field; not base64.
    EXPECT_EQ(Sign(security, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="), "refused");
    EXPECT_EQ(Sign(security, std::string(400, 'A').c_str()), "refused");
    EXPECT_EQ(Sign(security, "Tx7R#Q2vLc9WpZ4kNa8YsE3GhU0="), "refused");
    char out[RSA_SIGNATURE_TEXT_SIZE] = "untouched";
    EXPECT_EQ(security.ComputeSignature(std::string(400, 'A').c_str(), out), 0);
    EXPECT_STREQ(out, "untouched");
}

TEST_F(RsaSecurityTest, WithoutAKeyNothingIsSigned)
{
    CRSASecurity security;
    char out[RSA_SIGNATURE_TEXT_SIZE] = "untouched";
    EXPECT_EQ(security.ComputeSignature(kToken, out), 0);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(security.ConfirmSignature(kToken, "AAAA"), 0);
}

TEST(RsaSignatureBlock, TwentyByteTokenInA48ByteBlockHasTenPaddingBytes)
{
    const auto token = FromHex("4f1ed1990daf2dcf56a59e2435af18b04dc6854d");
    uint8_t block[RSA_VALUE_SIZE];
    ASSERT_TRUE(Security::UsePKCS1CodeSHA160Hash(token.data(), 20, 48, block));
    EXPECT_EQ(ToHex(block, 48), "0001" + std::string(20, 'f') + "00" + "3021300906052b0e03021a05000414" +
                                    "4f1ed1990daf2dcf56a59e2435af18b04dc6854d");
    // 46 bytes leave the 8 padding bytes a block needs; 45 do not.
    EXPECT_TRUE(Security::UsePKCS1CodeSHA160Hash(token.data(), 20, 46, block));
    EXPECT_FALSE(Security::UsePKCS1CodeSHA160Hash(token.data(), 20, 45, block));
}

TEST_F(RsaSecurityTest, KeyThatCannotBeStoredLeavesSecurityOff)
{
    // A flash with no room left for KEY.XML.
    const long free_bytes = mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0);
    ASSERT_GT(free_bytes, 1000);
    const std::string filler(static_cast<size_t>(free_bytes - 64), 'x');
    ASSERT_EQ(mon_tfsadd("FILLER", nullptr, "", reinterpret_cast<const unsigned char*>(filler.data()),
                         static_cast<int>(filler.size())),
              TFS_OKAY);
    ASSERT_LT(mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0), 300);

    CRSASecurity security;
    security.DefinePrivateKey();
    EXPECT_EQ(mon_tfsstat(RSA_KEY_FILE_NAME), nullptr);
    EXPECT_EQ(Sign(security, kToken), "refused");
    EXPECT_EQ(PublicKey(security), "<RSAKeyValue><Modulus></Modulus><Exponent></Exponent></RSAKeyValue>");
    security.DefinePublicKey(Reference({"pubxml", kServiceSeed, "384"}).c_str());
    EXPECT_EQ(security.GetSecurityEnabled(), 0);
}
