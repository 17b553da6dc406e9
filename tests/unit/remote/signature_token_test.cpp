// A service's signature stands for the whole token: the signature of one token confirms no
// other token, not even one that differs in its first or its last byte alone. Keys and
// signatures by python3-cryptography (rsa_reference.py).
#include "RSASecurity.h"

#include "file_tools.h"
#include "mon_services.h"
#include "process_tools.h"
#include "scratch_monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::string Reference(const std::vector<std::string>& args)
{
    const auto lines = testsupport::RunPython("unit/remote/rsa_reference.py", args);
    return lines.size() == 1 ? lines[0] : std::string();
}

class SignatureTokenTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        ASSERT_TRUE(m_scratch.Start(m_monitor, "signature-token-test"));
    }
    void TearDown() override
    {
        m_scratch.Stop();
        txhost::reset_for_tests();
    }

    MonitorSettings m_monitor;
    testsupport::ScratchMonitor m_scratch;
};

} // namespace

TEST_F(SignatureTokenTest, ASignatureConfirmsOnlyTheTokenItSignsToItsLastByte)
{
    // The controller's own key pair (seed 43) and the service's public key (seed 7).
    const std::string key = testsupport::FromHexString(Reference({"keyxml", "43", "384"}));
    ASSERT_EQ(mon_tfsadd(RSA_KEY_FILE_NAME, nullptr, "", reinterpret_cast<const unsigned char*>(key.data()),
                         static_cast<int>(key.size())),
              TFS_OKAY);
    CRSASecurity security;
    security.DefinePrivateKey();
    ASSERT_EQ(security.DefinePublicKey(Reference({"pubxml", "7", "384"}).c_str()), 1);

    // Twenty token bytes 4f1ed199...dc6854d, and the same with bit 0 of the first byte and of
    // the last byte flipped (base64 by Python).
    const std::string tokens[] = {
        "Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0=",
        "Th7RmQ2vLc9WpZ4kNa8YsE3GhU0=",
        "Tx7RmQ2vLc9WpZ4kNa8YsE3GhUw=",
    };
    for (const std::string& signed_token : tokens)
    {
        const std::string signature = Reference({"sign", "7", "384", signed_token});
        ASSERT_EQ(signature.size(), 64u) << signed_token;
        for (const std::string& token : tokens)
            EXPECT_EQ(security.ConfirmSignature(token.c_str(), signature.c_str()),
                      token == signed_token ? 1 : 0)
                << "signed " << signed_token << ", confirmed against " << token;
    }
}
