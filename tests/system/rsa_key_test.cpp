// Key creation in the booted firmware: KEY.XML made from the board's random source, stored in
// the monitor's flash and at the card's root byte for byte, checked by Python (sympy) and openssl;
// one key for two clients starting together; a fresh key at the same clock time differs.
#include "card_firmware_test.h"

#include "shared_buffers.h"

#include "Managers.h"
#include "RSASecurity.h"
#include "board_random.h"
#include "mon_services.h"
#include "tx_host.h"

#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace
{

const char kScript[] = "unit/remote/rsa_reference.py";
const char kToken[] = "Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0=";

class RsaKeyInFirmware : public CardFirmwareTest
{
  protected:
    void BootWithCard()
    {
        m_image = dir_ + "/card.img";
        BootMounted(m_image, 64);
    }

    // KEY.XML as `signfw flash cat` prints it from the state folder.
    std::string FlashKeyFile()
    {
        std::string out;
        EXPECT_EQ(Shell(Quote(SIGNFW_PROGRAM) + " --state " + Quote(StateDir()) + " flash cat KEY.XML", &out,
                        false),
                  0);
        return out;
    }

    // The public key XML of a new object that loads (or makes) the key.
    static std::string LoadKey()
    {
        std::string text;
        EXPECT_TRUE(InThread(
            [&]
            {
                CRSASecurity security;
                security.DefinePrivateKey();
                char buffer[RSA_PUBLIC_KEY_XML_SIZE] = {};
                security.GetPrivateKey(buffer, nullptr);
                text = buffer;
            }));
        return text;
    }

    std::string m_image;
};

std::string Single(const std::vector<std::string>& lines)
{
    return lines.size() == 1 ? lines[0] : std::string();
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST_F(RsaKeyInFirmware, NewKeyFromInjectedSeedsIsStoredInFlashAndOnTheCard)
{
    BootWithCard();
    // Two seeds as the random source gives them; the zero bytes become 1, the top bits and the
    // lowest bit are set.
    std::vector<uint8_t> seeds = FromHex("0a1b2c3d4e5f60718293a4b5c6d7e8f9001122334455667788"
                                         "99aabbccddeeff00112233445566778899aabbccddeeff0010");
    ASSERT_EQ(seeds.size(), 50u);
    seeds.resize(48);
    board::random_inject(seeds);

    std::string signature;
    ASSERT_TRUE(InThread(
        [&]
        {
            CRSASecurity security;
            security.DefinePrivateKey();
            char out[RSA_SIGNATURE_TEXT_SIZE] = {};
            if (security.ComputeSignature(kToken, out) == 1)
                signature = out;
        }));
    board::random_clear();

    const std::string flash = FlashKeyFile();
    ASSERT_FALSE(flash.empty());
    EXPECT_TRUE(SameBytes(Mtype(m_image, "/KEY.XML"), flash));

    const auto check = Fields(Single(RunPython(kScript, {"check", ToHex(flash)})));
    ASSERT_EQ(check.size(), 3u) << flash;
    ASSERT_EQ(check[0], "ok") << flash;
    // The smaller seed, shaped as key creation shapes it, gives P and the larger Q.
    auto shape = [](std::vector<uint8_t> s)
    {
        for (auto& b : s)
            b = b == 0 ? 1 : b;
        s.front() |= 0xC0;
        s.back() |= 0x01;
        return ToHex(s.data(), s.size());
    };
    const std::string seed1 = shape({seeds.begin(), seeds.begin() + 24});
    const std::string seed2 = shape({seeds.begin() + 24, seeds.end()});
    const auto pair = Fields(Single(RunPython("unit/remote/crypto_reference.py", {"keypair", seed1, seed2})));
    ASSERT_EQ(pair.size(), 4u);
    EXPECT_EQ(check[1], pair[0]);
    EXPECT_EQ(check[2], pair[1]);
    EXPECT_NE(flash.find("<Exponent>AQAB</Exponent>\r\n"), std::string::npos) << flash;

    // The key signs, and openssl accepts its signature.
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_EQ(Single(RunPython(kScript, {"verifyxml", ToHex(flash), kToken, signature})),
              "Signature Verified Successfully");

    const std::string log = Mtype(m_image, "/LOG.XML");
    EXPECT_EQ(Count(log, "code=\"10\" ds=\"Signature Created\""), 1) << log;
}

TEST_F(RsaKeyInFirmware, TwoClientsStartingTogetherMakeOneKey)
{
    BootWithCard();
    struct Client
    {
        TX_THREAD thread;
        std::string key;
        bool done;
    };
    static Client clients[2] = {};
    auto entry = [](ULONG_PTR input)
    {
        Client* c = reinterpret_cast<Client*>(input);
        CRSASecurity security;
        security.DefinePrivateKey();
        char buffer[RSA_PUBLIC_KEY_XML_SIZE] = {};
        security.GetPrivateKey(buffer, nullptr);
        c->key = buffer;
        c->done = true;
    };
    // The event log's entry is held back while both clients start, so that the second one
    // looks for KEY.XML while the first is in the middle of making it.
    static TX_THREAD holder;
    static bool held = false, release = false, released = false;
    auto hold = [](ULONG_PTR)
    {
        held = GetBuffer1() != nullptr;
        while (!release)
            tx_thread_sleep(1);
        if (held)
            PutBuffer1();
        released = true;
    };
    txhost::with_cpu(
        [&]
        {
            tx_thread_create(&holder, "log holder", hold, 0, nullptr, 0, 10, 10, TX_NO_TIME_SLICE,
                             TX_AUTO_START);
            tx_thread_create(&clients[0].thread, "update client", entry,
                             reinterpret_cast<ULONG_PTR>(&clients[0]), nullptr, 0, 20, 20, TX_NO_TIME_SLICE,
                             TX_AUTO_START);
            tx_thread_create(&clients[1].thread, "diagnostics client", entry,
                             reinterpret_cast<ULONG_PTR>(&clients[1]), nullptr, 0, 20, 20, TX_NO_TIME_SLICE,
                             TX_AUTO_START);
        });
    Advance(100);
    ASSERT_TRUE(held);
    EXPECT_FALSE(clients[0].done || clients[1].done);
    release = true;
    ASSERT_TRUE(AdvanceUntil([] { return released; }, 1000));
    ASSERT_TRUE(AdvanceUntil([] { return clients[0].done && clients[1].done; }, 2000000));
    EXPECT_EQ(clients[0].key.size(), 135u) << clients[0].key;
    EXPECT_EQ(clients[0].key, clients[1].key);
    const std::string log = Mtype(m_image, "/LOG.XML");
    EXPECT_EQ(Count(log, "Signature Created"), 1) << log;
    const std::string flash = FlashKeyFile();
    EXPECT_NE(clients[0].key.find(flash.substr(flash.find("<Modulus>"), 73)), std::string::npos);
}

TEST_F(RsaKeyInFirmware, FreshKeysAtTheSameClockTimeDiffer)
{
    // Two controllers set to the same time: the first in a process of its own, which reports
    // its key through a file.
    const std::string report = dir_ + "/first-key";
    auto set_clock = []
    {
        return InThread(
            []
            {
                struct tm t = {};
                t.tm_year = 2026 - 1900;
                t.tm_mon = 0;
                t.tm_mday = 1;
                t.tm_hour = 12;
                mon_settime(&t);
            });
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        BootWithCard();
        const bool ok = set_clock();
        WriteFile(report, LoadKey());
        _exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first controller failed";
    const std::string first = ReadFile(report);
    ASSERT_EQ(first.size(), 135u) << first;

    BootWithCard();
    ASSERT_TRUE(set_clock());
    const std::string second = LoadKey();
    ASSERT_EQ(second.size(), first.size()) << second;
    EXPECT_NE(first, second);
    // The second object reads the key the first one made.
    EXPECT_EQ(LoadKey(), second);
}
