// File versions (what an open finds in fx_file_version): what changes a file's version, what
// leaves it, and that no two files or two states of one file share one.
#include "fat_fixture.h"

#include <functional>
#include <set>

using namespace fattest;

namespace
{

// One image of each FAT width; the table of cases below runs on all three.
const ImageSpec kSpecs[] = {fat12_spec(), fat16_spec(), fat32_spec()};

// Helpers that go through the fixture's open media. They are public because the actions in the
// case table are plain lambdas, which call them from outside the class.
class FatVersionTest : public FatTest
{
  public:
    // Reads the version through a short-lived handle for reading, which by itself must not change
    // it. A failed open is recorded and the helper still returns the field, so look at the first
    // failure reported.
    ULONG64 version(const char* name)
    {
        FX_FILE f{};
        EXPECT_EQ(fx_file_open(&media, &f, name, FX_OPEN_FOR_READ), FX_SUCCESS) << name;
        const ULONG64 v = f.fx_file_version;
        fx_file_close(&f);
        return v;
    }

    // Adds data at the end of the file. The handle is closed even if the write failed, since a
    // handle left open would disturb later steps, and the write's error is reported ahead of the
    // close's.
    UINT append(const char* name, const std::string& data)
    {
        FX_FILE f{};
        UINT status = fx_file_open(&media, &f, name, FX_OPEN_FOR_WRITE);
        if (status != FX_SUCCESS)
            return status;
        status = fx_file_write(&f, data.data(), static_cast<ULONG>(data.size()));
        const UINT closed = fx_file_close(&f);
        return status != FX_SUCCESS ? status : closed;
    }

    // The firmware's rewrite: a working copy of the same size, stamped alike, then replaced.
    UINT rewrite(const char* name, const std::string& data)
    {
        // Each step runs only if the one before succeeded. The stamp is set after put, once the
        // copy has its data, so the same fixed time covers each rewrite and hides that the content
        // is new.
        UINT status = put("WORK.TMP", data);
        if (status == FX_SUCCESS)
            status = fx_file_date_time_set(&media, "WORK.TMP", 2024, 5, 6, 7, 8, 10);
        if (status == FX_SUCCESS)
            status = fx_file_replace(&media, "WORK.TMP", name);
        return status;
    }

    // Tells where the file's data starts on the media, so a test can see whether a rewrite landed
    // in a place used before.
    ULONG first_cluster(const char* name)
    {
        FX_FILE f{};
        EXPECT_EQ(fx_file_open(&media, &f, name, FX_OPEN_FOR_READ), FX_SUCCESS);
        const ULONG first = f.fx_file_first_cluster;
        fx_file_close(&f);
        return first;
    }
};

// One action and its expected effect: with changes set, WATCH.TXT must end with a version not seen
// before, otherwise with the very same one. The action gets the test by reference because it is
// not a member of it.
struct Case
{
    const char* what;
    bool changes;
    std::function<void(FatVersionTest&)> act;
};

// Each case starts from WATCH.TXT and OTHER.TXT (no NEW.TXT) and acts; then WATCH.TXT's version
// is compared with the one before.
const Case kCases[] = {
    {"a write through a writer", true,
     [](FatVersionTest& t) { EXPECT_EQ(t.append("WATCH.TXT", "+"), FX_SUCCESS); }},
    {"a write while a reader stays open", true,
     [](FatVersionTest& t)
     {
         FX_FILE reader{};
         ASSERT_EQ(fx_file_open(&t.media, &reader, "WATCH.TXT", FX_OPEN_FOR_READ), FX_SUCCESS);
         // The lower-case name reaches the same file, so the change has to count for the file and
         // not for the spelling used to open it.
         EXPECT_EQ(t.append("watch.txt", "+"), FX_SUCCESS);
         EXPECT_EQ(fx_file_close(&reader), FX_SUCCESS);
     }},
    {"a replace with it as target", true,
     [](FatVersionTest& t)
     {
         ASSERT_EQ(t.put("NEW.TXT", pattern(700, 2)), FX_SUCCESS);
         EXPECT_EQ(fx_file_replace(&t.media, "NEW.TXT", "WATCH.TXT"), FX_SUCCESS);
     }},
    {"a replace with it as source, then a copy under its name", true,
     [](FatVersionTest& t)
     {
         EXPECT_EQ(fx_file_replace(&t.media, "WATCH.TXT", "OTHER.TXT"), FX_SUCCESS);
         // The new file has the same name, size and bytes as the one that was moved away, and must
         // still get a version of its own.
         EXPECT_EQ(t.put("WATCH.TXT", pattern(700, 1)), FX_SUCCESS);
     }},
    {"a rename away and back", true,
     [](FatVersionTest& t)
     {
         // Afterwards name and content are as they were; the version alone tells that something
         // happened in between.
         EXPECT_EQ(fx_file_rename(&t.media, "WATCH.TXT", "NEW.TXT"), FX_SUCCESS);
         EXPECT_EQ(fx_file_rename(&t.media, "NEW.TXT", "WATCH.TXT"), FX_SUCCESS);
     }},
    {"a rename of its name's case", true,
     [](FatVersionTest& t) { EXPECT_EQ(fx_file_rename(&t.media, "WATCH.TXT", "watch.txt"), FX_SUCCESS); }},
    {"another file renamed to its name", true,
     [](FatVersionTest& t)
     {
         EXPECT_EQ(fx_file_delete(&t.media, "WATCH.TXT"), FX_SUCCESS);
         // OTHER.TXT holds the same bytes as the deleted file. It must not bring its own version
         // along either, which the comparison with other in the test checks.
         EXPECT_EQ(fx_file_rename(&t.media, "OTHER.TXT", "WATCH.TXT"), FX_SUCCESS);
     }},
    {"a deletion, then a create in its place", true,
     [](FatVersionTest& t)
     {
         EXPECT_EQ(fx_file_delete(&t.media, "WATCH.TXT"), FX_SUCCESS);
         EXPECT_EQ(fx_file_create(&t.media, "WATCH.TXT"), FX_SUCCESS);
     }},
    {"a close and open of the media", true,
     [](FatVersionTest& t)
     {
         ASSERT_EQ(fx_media_close(&t.media), FX_SUCCESS);
         ASSERT_EQ(t.open(), FX_SUCCESS);
     }},
    {"reads to the end", false,
     [](FatVersionTest& t) { EXPECT_EQ(t.get("WATCH.TXT", nullptr, 100).size(), 700u); }},
    {"an open for writing closed unwritten", false,
     [](FatVersionTest& t) { EXPECT_EQ(t.append("WATCH.TXT", ""), FX_SUCCESS); }},
    {"a refused write", false,
     [](FatVersionTest& t)
     {
         FX_FILE f{};
         ASSERT_EQ(fx_file_open(&t.media, &f, "WATCH.TXT", FX_OPEN_FOR_READ), FX_SUCCESS);
         // The handle is open for reading only, so the write is turned down before any data
         // changes, and the version has to stay.
         EXPECT_EQ(fx_file_write(&f, "x", 1), FX_ACCESS_ERROR);
         EXPECT_EQ(fx_file_close(&f), FX_SUCCESS);
     }},
    {"a new stamp", false,
     [](FatVersionTest& t)
     { EXPECT_EQ(fx_file_date_time_set(&t.media, "WATCH.TXT", 2030, 1, 2, 3, 4, 6), FX_SUCCESS); }},
    {"a flush", false, [](FatVersionTest& t) { EXPECT_EQ(fx_media_flush(&t.media), FX_SUCCESS); }},
    {"a write to another file", false,
     [](FatVersionTest& t) { EXPECT_EQ(t.append("OTHER.TXT", "+"), FX_SUCCESS); }},
    {"a rename of another file", false,
     [](FatVersionTest& t) { EXPECT_EQ(fx_file_rename(&t.media, "OTHER.TXT", "NEW.TXT"), FX_SUCCESS); }},
    {"a replace and a deletion of other files", false,
     [](FatVersionTest& t)
     {
         ASSERT_EQ(t.put("NEW.TXT", "new"), FX_SUCCESS);
         EXPECT_EQ(fx_file_replace(&t.media, "NEW.TXT", "OTHER.TXT"), FX_SUCCESS);
         EXPECT_EQ(fx_file_delete(&t.media, "OTHER.TXT"), FX_SUCCESS);
     }},
};

} // namespace

TEST_F(FatVersionTest, EveryKindOfChangeGivesANewVersionAndNothingElseDoes)
{
    for (const ImageSpec& s : kSpecs)
    {
        SCOPED_TRACE(s.mkfs_options);
        make_and_open(s);
        // Versions met so far on this media. It starts empty for each image, so versions need not
        // differ between images.
        std::set<ULONG64> seen;
        for (const Case& c : kCases)
        {
            SCOPED_TRACE(c.what);
            // The results are ignored on purpose: none of the files exist in the first case, and
            // later ones leave different sets behind. A rename of OTHER.TXT, for example, leaves
            // NEW.TXT.
            fx_file_delete(&media, "WATCH.TXT");
            fx_file_delete(&media, "OTHER.TXT");
            fx_file_delete(&media, "NEW.TXT");
            // Both files get the same size and bytes, so the versions can't be told apart by
            // content.
            ASSERT_EQ(put("WATCH.TXT", pattern(700, 1)), FX_SUCCESS);
            ASSERT_EQ(put("OTHER.TXT", pattern(700, 1)), FX_SUCCESS);
            const ULONG64 before = version("WATCH.TXT");
            const ULONG64 other = version("OTHER.TXT");
            EXPECT_NE(before, other) << "two files alike in all but name";
            // insert reports false in second if the value is already in the set, which would mean
            // that an earlier file or state had this version.
            EXPECT_TRUE(seen.insert(before).second) << "a version given out before";
            seen.insert(other);
            EXPECT_EQ(version("watch.txt"), before) << "asking again";

            FX_FILE opened{};
            ASSERT_EQ(fx_file_open(&media, &opened, "WATCH.TXT", FX_OPEN_FOR_READ), FX_SUCCESS);
            EXPECT_EQ(opened.fx_file_version, before);
            ASSERT_EQ(fx_file_close(&opened), FX_SUCCESS);

            c.act(*this);
            const ULONG64 after = version("WATCH.TXT");
            if (c.changes)
            {
                EXPECT_NE(after, before);
                // Matters where OTHER.TXT takes over the watched name: taking its old version
                // along would pass the check above and fail here.
                EXPECT_NE(after, other);
                EXPECT_TRUE(seen.insert(after).second) << "a version given out before";
            }
            else
                EXPECT_EQ(after, before);
        }
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
        expect_clean();
    }
}

TEST_F(FatVersionTest, AlternatingRewritesOfOneSizeAndStampEachGiveANewVersion)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(put("PLAYLIST.XML", pattern(600, 1)), FX_SUCCESS);
    // Brings the file to the fixed stamp before the loop, so that the first round already compares
    // files of equal size and stamp.
    ASSERT_EQ(rewrite("PLAYLIST.XML", pattern(600, 1)), FX_SUCCESS);
    // The six rounds must give six versions. The last check wants fewer start clusters than that,
    // so at least one place was used twice while the version still differed.
    std::set<ULONG> clusters;
    std::set<ULONG64> versions;
    for (int round = 0; round < 6; ++round)
    {
        FX_FILE reader{};
        ASSERT_EQ(fx_file_open(&media, &reader, "PLAYLIST.XML", FX_OPEN_FOR_READ), FX_SUCCESS);
        const ULONG64 opened = reader.fx_file_version;
        ASSERT_EQ(fx_file_close(&reader), FX_SUCCESS);
        clusters.insert(first_cluster("PLAYLIST.XML"));
        EXPECT_TRUE(versions.insert(opened).second) << "round " << round;

        // The seed is the round number, so round 1 writes the bytes the file began with: content
        // seen before gets a new version as well.
        ASSERT_EQ(rewrite("PLAYLIST.XML", pattern(600, round)), FX_SUCCESS);
        EXPECT_NE(version("PLAYLIST.XML"), opened) << "round " << round;
    }
    // The rewrites came back to where the file lay before: place, size and stamp tell nothing.
    EXPECT_LT(clusters.size(), versions.size());
}

TEST_F(FatVersionTest, OneFileUnderItsLongAndShortNamesHasOneVersion)
{
    make_and_open(fat32_spec());
    ASSERT_EQ(fx_directory_create(&media, "Long folder"), FX_SUCCESS);
    ASSERT_EQ(put("Long folder\\A long file name.txt", "x"), FX_SUCCESS);
    const ULONG64 v = version("\\Long folder\\A long file name.txt");
    // The short names drop the spaces, keep six letters in upper case and add ~1: "Long folder"
    // becomes LONGFO~1. The three spellings also mix both separators, with and without a leading
    // one.
    EXPECT_EQ(version("/LONGFO~1/ALONGF~1.TXT"), v);
    EXPECT_EQ(version("long folder/a long file name.txt"), v);
}

TEST_F(FatVersionTest, StatusCodes)
{
    make_and_open(fat12_spec());
    ASSERT_EQ(fx_directory_create(&media, "DIR"), FX_SUCCESS);
    // One handle serves all the calls below, as none of them is meant to open it.
    FX_FILE v{};
    EXPECT_EQ(fx_file_open(&media, &v, "NONE.TXT", FX_OPEN_FOR_READ), FX_NOT_FOUND);
    EXPECT_EQ(fx_file_open(&media, &v, "DIR", FX_OPEN_FOR_READ), FX_NOT_A_FILE);
    // A folder missing in the middle of the path gives the same code as a missing file.
    EXPECT_EQ(fx_file_open(&media, &v, "DIR\\NONE\\X.TXT", FX_OPEN_FOR_READ), FX_NOT_FOUND);
    // DIR would give FX_NOT_A_FILE, as above, so this and the next line show that the pointers are
    // checked before the name is looked up.
    EXPECT_EQ(fx_file_open(&media, nullptr, "DIR", FX_OPEN_FOR_READ), FX_PTR_ERROR);
    EXPECT_EQ(fx_file_open(nullptr, &v, "DIR", FX_OPEN_FOR_READ), FX_PTR_ERROR);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    // The closed media is noticed before the name matters: the same call gave FX_NOT_A_FILE while
    // it was open.
    EXPECT_EQ(fx_file_open(&media, &v, "DIR", FX_OPEN_FOR_READ), FX_MEDIA_NOT_OPEN);
}
