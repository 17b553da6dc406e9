// Replays the seed corpus of the message parser's fuzz targets through the same harness, so
// that every build under the sanitizers runs them.
#include "../../../fuzz/parser_fuzz.h"

#include "process_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace
{

fs::path Corpus(const char* target)
{
    return fs::path(testsupport::TestsPath("..")) / "fuzz" / "corpus" / target;
}

// Runs every file of the target's corpus; returns how many ran.
size_t Replay(const char* target, void (*run)(const uint8_t*, size_t))
{
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(Corpus(target)))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        run(data.data(), data.size());
        count++;
    }
    return count;
}

TEST(ParserFuzzCorpus, MarkupSeedsReplayClean)
{
    EXPECT_GT(Replay("markup", parserfuzz::RunMarkup), 0u);
}

TEST(ParserFuzzCorpus, ImageSeedsReplayClean)
{
    EXPECT_GT(Replay("image", parserfuzz::RunImages), 0u);
}

TEST(ParserFuzzCorpus, ControlCodeSeedsReplayClean)
{
    EXPECT_GT(Replay("controlcode", parserfuzz::RunControlCode), 0u);
}

} // namespace
