// Crypto benchmark: medians of a 384-bit key pair creation (two sieved prime searches from
// random seeds shaped as the controller shapes them, and the private exponent) and of one
// CRSASecurity::ComputeSignature with such a key loaded from KEY.XML in the monitor's flash.
// Prints figures; it is not a test.
#include "RSASecurity.h"
#include "base64.h"
#include "board_random.h"
#include "mon_services.h"
#include "monitor.h"
#include "prime_factory.h"
#include "tx_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
// An odd count, so that Median returns a measured value rather than one of two middle ones: of 21
// times it takes index 10, with ten on either side.
constexpr int kKeyRounds = 21;
constexpr int kSignRounds = 201;
// Half the modulus in bytes, the length of one prime: 384 / 16 = 24 bytes, or 192 bits.
constexpr unsigned kSeedBytes = RSA_KEY_BITS / 16;

// Takes its own copy to sort, so the caller's list keeps its order. The list must not be empty.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// With the top two bits set, each seed read first byte highest is at least 3/4 of 2^192, and two
// such numbers multiply to at least 9/16 of 2^384, so the product keeps all 384 bits. The last bit
// makes the seed odd.
std::string Seed()
{
    std::vector<uint8_t> bytes(kSeedBytes);
    board_random_bytes(bytes.data(), kSeedBytes);
    // The seeds are handed over through c_str(), where a zero byte would end them early.
    for (auto& b : bytes)
        b = b == 0 ? 1 : b;
    bytes.front() |= 0xC0;
    bytes.back() |= 0x01;
    return std::string(bytes.begin(), bytes.end());
}

std::string Base64(const vlong& v, unsigned n)
{
    std::vector<uint8_t> bytes(n);
    v.store_bytes(bytes.data(), n);
    // Four characters for each started group of three bytes, plus one for a terminator: 48 bytes
    // need 65, 3 bytes need 5. The resize then cuts the text to the length the encoder returned.
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    text.resize(encode_base64(bytes.data(), text.data(), n));
    return text;
}

} // namespace

int main()
{
    std::vector<double> create_ms;
    private_key key;
    vlong d;
    for (int i = 0; i < kKeyRounds; i++)
    {
        // Drawn before the clock starts, so the random source is not part of the figure.
        const std::string s1 = Seed(), s2 = Seed();
        const auto start = Clock::now();
        key.create(s1.c_str(), s2.c_str());
        d = modinv(key.e, (key.p - vlong(1)) * (key.q - vlong(1)));
        create_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    // The last key, in the monitor's flash of a scratch state folder.
    char dir_template[] = "/tmp/signfw-bench-crypto-XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
        return 1;
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    MonitorSettings settings;
    settings.state_dir = dir_template;
    // Drops the monitor's output, leaving only the benchmark's own figures on stdout.
    settings.stdout_writer = [](const char*, size_t) {};
    if (!monitor_start(settings))
        return 1;
    monConnect(monitor_entry_point(), nullptr, nullptr);
    const std::string text = "<RSAKeyValue>\r\n<Modulus>" + Base64(key.m, 48) + "</Modulus>\r\n<Exponent>" +
                             Base64(key.e, 3) + "</Exponent>\r\n<P>" + Base64(key.p, 24) + "</P>\r\n<Q>" +
                             Base64(key.q, 24) + "</Q>\r\n<D>" + Base64(d, 48) + "</D>\r\n</RSAKeyValue>\r\n";
    mon_tfsadd(RSA_KEY_FILE_NAME, nullptr, "", reinterpret_cast<const unsigned char*>(text.data()),
               static_cast<int>(text.size()));

    std::vector<double> sign_us;
    {
        // The inner block destroys this object before monitor_stop is called.
        CRSASecurity security;
        security.DefinePrivateKey();
        char out[RSA_SIGNATURE_TEXT_SIZE];
        for (int i = 0; i < kSignRounds; i++)
        {
            const auto start = Clock::now();
            const int ok = security.ComputeSignature("Tx7RmQ2vLc9WpZ4kNa8YsE3GhU0=", out);
            sign_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (ok != 1)
            {
                std::fprintf(stderr, "ComputeSignature failed\n");
                return 1;
            }
        }
    }
    monitor_stop();
    std::error_code error;
    std::filesystem::remove_all(dir_template, error);

    std::printf("384-bit key pair creation: median %.1f ms (%d keys, min %.1f, max %.1f)\n",
                Median(create_ms), kKeyRounds, *std::min_element(create_ms.begin(), create_ms.end()),
                *std::max_element(create_ms.begin(), create_ms.end()));
    std::printf("ComputeSignature (384-bit key): median %.1f us (%d signatures)\n", Median(sign_us),
                kSignRounds);
    return 0;
}
