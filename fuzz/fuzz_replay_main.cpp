// Driver for compilers without libFuzzer: runs the target on each file named on the command
// line (a folder: on every file in it, in name order), or, without arguments, on a number of
// random inputs (seeded, repeatable). The test build replays the corpora with it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size);

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) != "--random")
    {
        namespace fs = std::filesystem;
        std::vector<fs::path> inputs;
        for (int i = 1; i < argc; i++)
        {
            if (!fs::is_directory(argv[i]))
            {
                inputs.emplace_back(argv[i]);
                continue;
            }
            std::vector<fs::path> folder;
            for (const auto& entry : fs::directory_iterator(argv[i]))
                if (entry.is_regular_file())
                    folder.push_back(entry.path());
            std::sort(folder.begin(), folder.end());
            inputs.insert(inputs.end(), folder.begin(), folder.end());
        }
        if (inputs.empty())
        {
            fprintf(stderr, "no inputs to replay\n");
            return 2;
        }
        for (const fs::path& input : inputs)
        {
            std::ifstream file(input, std::ios::binary);
            if (!file)
            {
                fprintf(stderr, "cannot read %s\n", input.c_str());
                return 2;
            }
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(data.data(), data.size());
        }
        printf("%zu inputs replayed\n", inputs.size());
        return 0;
    }
    // --random [COUNT [SEED]]
    const unsigned long count = (argc > 2) ? std::strtoul(argv[2], nullptr, 10) : 1000000;
    std::mt19937_64 random((argc > 3) ? std::strtoull(argv[3], nullptr, 10) : 1);
    // Inputs built from characters the parsers care about as well as from raw bytes.
    const std::string alphabet = "0123456789:,.-+/JMZ ESTDCAGBNovSunMonJanFebGMT=abcXYZ\t";
    std::vector<uint8_t> data;
    for (unsigned long n = 0; n < count; n++)
    {
        data.resize(random() % 96);
        const bool bText = (random() % 2) == 0;
        for (uint8_t& byte : data)
            byte = bText ? static_cast<uint8_t>(alphabet[random() % alphabet.size()])
                         : static_cast<uint8_t>(random());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    printf("%lu random inputs passed\n", count);
    return 0;
}
