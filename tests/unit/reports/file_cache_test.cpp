// The file-name cache: digests as Python's hashlib and base64 give them, exact-name updates,
// the kinds of the system files, removal, and the 1,000-entry limit.
#include "FileSystem_Cache.h"
#include "Managers.h"
#include "reports_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace reports_test;
using testsupport::Pattern;

namespace
{

// Two different texts to tell an old digest from a new one. Given a digest, PutEntry accepts names
// for which the test stored no file.
const char* const kDigestA = "AAAAAAAAAAAAAAAAAAAAAA==";
const char* const kDigestB = "BBBBBBBBBBBBBBBBBBBBBB==";

// Looks the name up the way a caller does: the name goes in through a zeroed record, and GetEntry
// fills in the rest of that same record when it finds the name.
std::string Digest(CFileSystem_Cache& cache, const char* szName)
{
    CACHED_FILE_INFO info;
    memset(&info, 0, sizeof info);
    snprintf(info.szName, sizeof info.szName, "%s", szName);
    return cache.GetEntry(&info) ? std::string(info.szDigest) : "<none>";
}

int Kind(CFileSystem_Cache& cache, const char* szName)
{
    CACHED_FILE_INFO info;
    memset(&info, 0, sizeof info);
    snprintf(info.szName, sizeof info.szName, "%s", szName);
    // -1 is none of the expected kinds, so a missing entry cannot pass for a system file of kind
    // 0.
    return cache.GetEntry(&info) ? info.byKind : -1;
}

// For the case that needs files in the flash. The others use plain TEST under another suite name,
// since gtest does not let TEST and TEST_F share one.
class FileCacheTest : public ReportsTest
{
};

} // namespace

TEST(FileCache, EntryIsTheRecordOfOneHundredThirtySevenBytes)
{
    // The digest field spans 110 to 134, 25 bytes: 16 bytes of MD5 make 24 base64 characters, plus
    // the terminator. The kind and the used mark take one byte each, which ends the record at 137.
    EXPECT_EQ(sizeof(CACHED_FILE_INFO), 137u);
    EXPECT_EQ(offsetof(CACHED_FILE_INFO, szDigest), 110u);
    EXPECT_EQ(offsetof(CACHED_FILE_INFO, byKind), 135u);
    EXPECT_EQ(offsetof(CACHED_FILE_INFO, bUsed), 136u);
}

TEST(FileCache, PuttingANameAgainReplacesItsDigestAndNamesMatchExactly)
{
    // Held on the heap because a thousand records of 137 bytes are 137,000 bytes, a lot for a
    // stack.
    auto cache = std::make_unique<CFileSystem_Cache>();
    EXPECT_EQ(cache->m_nCount, 0);
    EXPECT_EQ(cache->PutEntry("A.FYM", kDigestA), 1);
    EXPECT_EQ(cache->PutEntry("A.FYM", kDigestB), 1);
    EXPECT_EQ(cache->m_nCount, 1);
    EXPECT_EQ(Digest(*cache, "A.FYM"), kDigestB);
    // Another case is another name.
    EXPECT_EQ(cache->PutEntry("a.fym", kDigestA), 1);
    EXPECT_EQ(cache->m_nCount, 2);
    EXPECT_EQ(Digest(*cache, "a.fym"), kDigestA);
    EXPECT_EQ(Digest(*cache, "A.FYM"), kDigestB);
}

TEST(FileCache, SystemFilesAreOfKindZeroAndOthersOfKindTwo)
{
    auto cache = std::make_unique<CFileSystem_Cache>();
    // The translation table counts as a system file under its configured name, so SIGN.HEX gets
    // kind 0 while TRANSLATIONTABLE.HEX, not configured here, gets kind 2.
    snprintf(g_ConfigFile.m_Config.m_Sarnik4Config.m_szTranslationTable,
             sizeof g_ConfigFile.m_Config.m_Sarnik4Config.m_szTranslationTable, "%s", "SIGN.HEX");
    const struct
    {
        const char* name;
        int kind;
    } cases[] = {
        {"CONFIG.XML", 0},
        {"FACE0\\INTENSITY.BIN", 0},
        {"SIGN.HEX", 0},
        {"config.xml", 2},
        {"MSG.FYM", 2},
        {"FACE1\\INTENSITY.BIN", 2},
        {"TRANSLATIONTABLE.HEX", 2},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(cache->PutEntry(c.name, kDigestA), 1) << c.name;
        EXPECT_EQ(Kind(*cache, c.name), c.kind) << c.name;
    }
}

TEST(FileCache, RemovingFreesTheSlotAndAnUnknownNameChangesNothing)
{
    auto cache = std::make_unique<CFileSystem_Cache>();
    cache->PutEntry("ONE", kDigestA);
    cache->PutEntry("TWO", kDigestA);
    cache->PutEntry("THREE", kDigestA);
    // Unknown, empty and null names all return 0 and leave the count at 3.
    EXPECT_EQ(cache->RemoveEntry("FOUR"), 0);
    EXPECT_EQ(cache->RemoveEntry(""), 0);
    EXPECT_EQ(cache->RemoveEntry(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(cache->m_nCount, 3);
    EXPECT_EQ(cache->RemoveEntry("TWO"), 1);
    EXPECT_EQ(cache->m_nCount, 2);
    EXPECT_EQ(Digest(*cache, "TWO"), "<none>");
    EXPECT_EQ(cache->RemoveEntry("TWO"), 0);
    // The freed slot is the first free one and takes the next new name.
    EXPECT_EQ(cache->PutEntry("NEW", kDigestB), 1);
    // ONE, TWO and THREE took slots 0, 1 and 2, so removing TWO frees index 1.
    EXPECT_STREQ(cache->m_Entries[1].szName, "NEW");
    EXPECT_EQ(cache->m_Entries[1].bUsed, 1);
}

TEST(FileCache, TheThousandAndFirstNameIsRefusedAndAFullTableTakesNoUpdate)
{
    auto cache = std::make_unique<CFileSystem_Cache>();
    // Fills the table with F0 to F999.
    for (int i = 0; i < CACHE_MAX_ENTRIES; i++)
        ASSERT_EQ(cache->PutEntry(("F" + std::to_string(i)).c_str(), kDigestA), 1) << i;
    EXPECT_EQ(cache->m_nCount, 1000);
    EXPECT_EQ(cache->PutEntry("F1000", kDigestA), 0);
    // F5 is already present, but a full table refuses the update as well and the old digest stays.
    // A slot must be freed before anything can be put.
    EXPECT_EQ(cache->PutEntry("F5", kDigestB), 0);
    EXPECT_EQ(Digest(*cache, "F5"), kDigestA);
    EXPECT_EQ(cache->m_nCount, 1000);
    // Down to 999 entries, the table takes the name it refused above and is full again.
    EXPECT_EQ(cache->RemoveEntry("F7"), 1);
    EXPECT_EQ(cache->PutEntry("F1000", kDigestA), 1);
    EXPECT_EQ(cache->m_nCount, 1000);
}

TEST(FileCache, NamesTheEntryCannotHoldWholeAreRefused)
{
    auto cache = std::make_unique<CFileSystem_Cache>();
    // The longest name that still leaves room for its terminator; one character more is refused,
    // not cut short, as a cut name could match another file.
    const std::string longest(CACHE_NAME_SIZE - 1, 'N');
    const std::string tooLong(CACHE_NAME_SIZE, 'N');
    EXPECT_EQ(cache->PutEntry("", kDigestA), 0);
    EXPECT_EQ(cache->PutEntry(static_cast<const char*>(nullptr), kDigestA), 0);
    EXPECT_EQ(cache->PutEntry(tooLong.c_str(), kDigestA), 0);
    EXPECT_EQ(cache->m_nCount, 0);
    EXPECT_EQ(cache->PutEntry(longest.c_str(), kDigestA), 1);
    EXPECT_EQ(Digest(*cache, longest.c_str()), kDigestA);
}

TEST_F(FileCacheTest, DigestOfAFileIsItsMd5InBase64AsHashlibGivesIt)
{
    // Sizes around the digest's 64-byte blocks and its padding, and a file of several megabytes'
    // worth of the buffer's tail.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"ONE.BIN", std::string(1, 'x')}, {"B55.BIN", Pattern(55, 1)},
        {"B56.BIN", Pattern(56, 2)},      {"B64.BIN", Pattern(64, 3)},
        {"LOGO.OGR", Pattern(70001, 4)},  {"FACE0\\INTENSITY.BIN", Pattern(3000, 5)},
        {"BIG.BIN", Pattern(1500000, 6)},
    };
    // MD5 adds one marker byte and an 8-byte length: 55 bytes fill one 64-byte block exactly, 56
    // spill into a second, and 64 leave the padding a block of its own.
    for (const auto& [name, data] : files)
        ASSERT_EQ(PutFlashFile(name.c_str(), data), 0) << name;
    // The directory report's own cache, which must be empty at this point for the count below to
    // equal the number of files.
    CFileSystem_Cache& cache = g_DirectoryFile.m_Cache;
    std::vector<int> results;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            // Without a digest argument, PutEntry reads the named flash file and works the digest
            // out itself.
            for (const auto& file : files)
                results.push_back(cache.PutEntry(file.first.c_str()));
            // A missing file, and an empty one (nothing read), are not entered.
            results.push_back(cache.PutEntry("MISSING.FYM"));
        }));
    // Checked before results is indexed, as the thread may have stopped early.
    ASSERT_EQ(results.size(), files.size() + 1);
    EXPECT_EQ(results.back(), 0);
    EXPECT_EQ(cache.m_nCount, static_cast<int>(files.size()));
    for (size_t i = 0; i < files.size(); i++)
    {
        EXPECT_EQ(results[i], 1) << files[i].first;
        const std::string path = WriteTemp(files[i].second);
        const std::vector<std::string> reference = RunPython("report_reference.py", {"md5", path});
        // Removed before the assertion, so a failure does not leave the temporary file behind.
        std::remove(path.c_str());
        ASSERT_EQ(reference.size(), 1u);
        EXPECT_EQ(Digest(cache, files[i].first.c_str()), reference[0]) << files[i].first;
    }

    // An entry with an empty digest takes the file's; a file that changed gets its new digest.
    ASSERT_EQ(PutFlashFile("LOGO.OGR", "changed"), 0);
    int result = 0;
    // An empty digest asks for the file's own, as if none were passed.
    ASSERT_TRUE(RunInThread([&] { result = cache.PutEntry("LOGO.OGR", ""); }));
    EXPECT_EQ(result, 1);
    const std::string path = WriteTemp("changed");
    EXPECT_EQ(Digest(cache, "LOGO.OGR"), RunPython("report_reference.py", {"md5", path}).at(0));
    std::remove(path.c_str());
    // LOGO.OGR was updated in place, so the count has not grown.
    EXPECT_EQ(cache.m_nCount, static_cast<int>(files.size()));
}
