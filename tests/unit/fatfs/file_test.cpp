// Files through the FAT layer, checked against mtools and fsck.fat both ways.
#include "fat_fixture.h"

#include <map>

using namespace fattest;

namespace
{

// The name labels failures through SCOPED_TRACE, and one test also compares it with "FAT32" to
// decide whether the root folder can be full. The spec goes to make, which builds a new image from
// it.
struct TypeCase
{
    const char* name;
    ImageSpec spec;
};

// A change to the cluster size in one of these specs moves the edges kSizes aims at. The text
// "FAT32" must stay as it is, because ContentsReplaceNeedsNoSecondEntryAndFreesTheOld tests for
// it.
const TypeCase kTypes[] = {{"FAT12", fat12_spec()}, {"FAT16", fat16_spec()}, {"FAT32", fat32_spec()}};

// File sizes around sector and cluster edges (clusters are 1, 2 or 4 sectors here).
const size_t kSizes[] = {0, 1, 511, 512, 513, 1023, 1024, 2047, 2048, 2049, 4096, 20000, 70001};

} // namespace

// The map holds the expected bytes under each path. mcopy puts them on the card while the layer
// has nothing mounted, then the layer reads every file back in several piece sizes.
TEST_F(FatTest, ReadsFilesThatMtoolsWrote)
{
    for (const TypeCase& t : kTypes)
    {
        SCOPED_TRACE(t.name);
        make(t.spec);
        std::map<std::string, std::string> files;
        // The folders come before the files because mcopy_in copies into them. A failure here
        // shows up there, where the exit status of mcopy is checked.
        Shell("mmd -i " + mimage() + " ::/FACE0 ::/Deep ::/Deep/Er");
        // The seed moves on with each patterned file, so two files of similar size are not asked
        // for the same pattern.
        int seed = 1;
        for (size_t size : kSizes)
            files["/F" + std::to_string(size) + ".BIN"] = pattern(size, seed++);
        files["/FACE0/INTENSITY.BIN"] = pattern(3000, seed++);
        // This name and the next do not fit the 8.3 form: one has 16 characters before the dot,
        // the other two dots. Both therefore need long-name entries.
        files["/TRANSLATIONTABLE.HEX"] = pattern(777, seed++);
        files["/Debug.log.previous"] = "line\r\n";
        files["/Deep/Er/a long name with spaces.txt"] = pattern(5000, seed++);
        for (const auto& [name, data] : files)
            mcopy_in(data, name);

        ASSERT_EQ(open(), FX_SUCCESS);
        // A piece of 511 bytes starts one byte earlier in its sector each time, 512 stays on
        // sector edges, and 51200 takes all files but the 70001-byte one in a single read (that
        // one needs 51200 and then 18801).
        for (const auto& [name, data] : files)
            for (size_t piece : {size_t{1}, size_t{511}, size_t{512}, size_t{51200}})
            {
                // Reading byte by byte takes one call per byte, so the 20000 and 70001 byte files
                // are left out. The 5000-byte file is still read this way.
                if (piece == 1 && data.size() > 5000)
                    continue;
                UINT status = 0;
                // Case-insensitive, with either separator.
                std::string layer_name = name;
                // "/FACE0/INTENSITY.BIN" becomes "\face0\intensity.bin", so a leading separator is
                // tried as well. The cast to unsigned char is needed because std::tolower is
                // undefined for negative values.
                for (char& c : layer_name)
                    c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // When the size is a multiple of the piece, get sees no short piece: 1024 bytes in
                // pieces of 512 take two full reads and a third that returns FX_END_OF_FILE with
                // nothing read. get turns that into FX_SUCCESS, as it does for the empty file.
                EXPECT_TRUE(SameBytes(get(layer_name.c_str(), &status, piece), data))
                    << name << " in pieces of " << piece;
                EXPECT_EQ(status, FX_SUCCESS) << name;
            }
        // The media must be closed before the next round, since open replaces the ImageDisk and
        // the memory that an open media was given.
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    }
}

// The opposite direction: the layer creates folders and files, the media is closed, and only then
// do fsck and mtools judge the image. Each FAT type runs once per memory size on a new image.
TEST_F(FatTest, FilesWrittenByTheLayerReadBackWithMtools)
{
    // Also with media memory for a single sector, where every change passes through eviction.
    for (const TypeCase& t : kTypes)
        for (ULONG memory_size : {kMediaMemory, ULONG{512}})
        {
            SCOPED_TRACE(std::string(t.name) + " with " + std::to_string(memory_size) + " bytes of memory");
            make(t.spec);
            ASSERT_EQ(open(memory_size), FX_SUCCESS);
            ASSERT_EQ(fx_directory_create(&media, "FACE0"), FX_SUCCESS);
            ASSERT_EQ(fx_directory_create(&media, "FACE0\\Nested Folder"), FX_SUCCESS);
            std::map<std::string, std::string> files;
            int seed = 7;
            for (size_t size : kSizes)
                files["/S" + std::to_string(size) + ".DAT"] = pattern(size, seed++);
            files["/FACE0/INTENSITY.BIN"] = pattern(5000, seed++);
            files["/TRANSLATIONTABLE.HEX"] = pattern(100, seed++);
            files["/Debug.log"] = "mixed case is kept";
            files["/FACE0/Nested Folder/RW7305916.EXE"] = pattern(30000, seed++);
            size_t piece = 1;
            for (const auto& [name, data] : files)
            {
                // Odd piece sizes exercise partial sectors on both ends of a write.
                piece = piece * 7 % 1500 + 1;
                // The piece sizes run 8, 57, 400, 1301, 108 and so on, always between 1 and 1500,
                // so a write can end anywhere in a sector. The names go in with forward slashes
                // here, where the reading test uses backslashes.
                ASSERT_EQ(put(name.c_str(), data, piece), FX_SUCCESS) << name;
            }
            // Closing comes before the outside checks because they read the image file itself, and
            // changes may still be held in the media memory until then.
            ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);

            expect_clean();
            // mdir lists folders with a trailing slash, and mdir_paths cuts the leading "::",
            // which gives this form.
            std::vector<std::string> expected = {"/FACE0/", "/FACE0/Nested Folder/"};
            for (const auto& [name, data] : files)
            {
                expected.push_back(name);
                EXPECT_TRUE(SameBytes(mtype(name), data)) << name;
            }
            // mdir_paths returns its list sorted, while this one starts with the folders.
            // Comparing whole lists finds surplus entries as well as missing ones.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(mdir_paths(), expected);
        }
}

// One file goes through two write sessions, and the offset after open and after each seek decides
// where bytes land. The result is read through the layer first and with mtools after the close.
TEST_F(FatTest, WriteModeAppendsAndReadModeStartsAtTheBeginning)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(put("LOG.XML", "<LOG>\r\n</LOG>"), FX_SUCCESS);

    FX_FILE f{};
    ASSERT_EQ(fx_file_open(&media, &f, "LOG.XML", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    // The contents are 5 + 2 + 6 = 13 characters, so opening for writing puts the offset at the
    // end, not at the start.
    EXPECT_EQ(f.fx_file_current_file_offset, 13u);
    // The log's trim: overwrite the closing line, then append past it.
    ASSERT_EQ(fx_file_seek(&f, 13 - 6), FX_SUCCESS);
    // Offset 7 is where "</LOG>" begins. The tail has 10 + 2 + 6 = 18 characters: the first 6
    // replace the old closing line and the other 12 extend the file to 25 bytes.
    const std::string tail = "<E n=\"1\"/>\r\n</LOG>";
    ASSERT_EQ(fx_file_write(&f, tail.data(), static_cast<ULONG>(tail.size())), FX_SUCCESS);
    ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);

    // A second write session, opened by the lower-case name, starts at offset 25, so the single
    // character makes the file 26 bytes long.
    ASSERT_EQ(fx_file_open(&media, &f, "log.xml", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    ASSERT_EQ(fx_file_write(&f, "!", 1), FX_SUCCESS);
    // A seek past the end stops at the end.
    ASSERT_EQ(fx_file_seek(&f, 100000), FX_SUCCESS);
    // The seek to 100000 reports success, yet leaves the offset at 26 and the size unchanged. A
    // seek does not extend the file.
    EXPECT_EQ(f.fx_file_current_file_offset, f.fx_file_current_file_size);
    ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);

    const std::string expected = "<LOG>\r\n<E n=\"1\"/>\r\n</LOG>!";
    EXPECT_EQ(get("LOG.XML"), expected);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    EXPECT_EQ(mtype("/LOG.XML"), expected);
    expect_clean();
}

// A file whose clusters each have a free one behind them (a file written beside another that
// went), written over after a seek: whole clusters replace the file's own in place, and only
// what passes the chain's end takes new clusters.
TEST_F(FatTest, WritesAfterASeekKeepTheChainOfAFragmentedFile)
{
    struct Case
    {
        const char* what;
        size_t at;     // seek offset
        size_t length; // bytes written there
    };
    constexpr size_t kCluster = 2048; // fat16_spec: 4 sectors
    // 10940 bytes: five whole clusters and 700 bytes in a sixth, so the chain ends in a cluster
    // that is only partly used, with its second sector partly filled.
    constexpr size_t kSize = 5 * kCluster + 700;
    // The first three writes stay within the six clusters. The fourth ends at 8192 + 6244 = 14436
    // and the last at 15036, so each of these needs eight clusters, two more than the file had.
    const Case cases[] = {
        {"two whole clusters from the start", 0, 2 * kCluster},
        {"whole clusters in the middle", kCluster, 3 * kCluster},
        {"from a sector inside a cluster to the end", 3 * 512, kSize - 3 * 512},
        {"whole clusters across the end", 4 * kCluster, 3 * kCluster + 100},
        {"from the start to past the end", 0, kSize + 2 * kCluster},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Every case starts from a new image, because the free clusters left by an earlier case
        // would change where the next one allocates.
        make_and_open(fat16_spec());
        // A cluster of A, one of B, and so on: once B goes, every cluster of A is followed by a
        // free one.
        FX_FILE a{}, b{};
        ASSERT_EQ(fx_file_create(&media, "A.BIN"), FX_SUCCESS);
        ASSERT_EQ(fx_file_create(&media, "B.BIN"), FX_SUCCESS);
        ASSERT_EQ(fx_file_open(&media, &a, "A.BIN", FX_OPEN_FOR_WRITE), FX_SUCCESS);
        ASSERT_EQ(fx_file_open(&media, &b, "B.BIN", FX_OPEN_FOR_WRITE), FX_SUCCESS);
        std::string expected = pattern(kSize, 5);
        for (size_t at = 0; at < kSize; at += kCluster)
        {
            // The last round gives A only 700 bytes, but B still gets a whole cluster, so A's
            // sixth cluster also has a cluster of B behind it.
            const size_t piece = std::min(kCluster, kSize - at);
            ASSERT_EQ(fx_file_write(&a, expected.data() + at, static_cast<ULONG>(piece)), FX_SUCCESS);
            // What B holds does not matter, as it is deleted unread. What counts is that each
            // write fills exactly one cluster, so that B takes a new one every round.
            ASSERT_EQ(fx_file_write(&b, expected.data(), static_cast<ULONG>(kCluster)), FX_SUCCESS);
        }
        // B has to be closed first: deleting an open file is refused with FX_ACCESS_ERROR. A stays
        // open, so the later seek works on the same file block that wrote the chain.
        ASSERT_EQ(fx_file_close(&b), FX_SUCCESS);
        ASSERT_EQ(fx_file_delete(&media, "B.BIN"), FX_SUCCESS);
        ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);
        ULONG free_before = 0;
        ASSERT_EQ(fx_media_space_available(&media, &free_before), FX_SUCCESS);

        // A different seed from the first contents, so that places the write missed can be told
        // from places it reached.
        const std::string data = pattern(c.length, 9);
        ASSERT_EQ(fx_file_seek(&a, static_cast<ULONG>(c.at)), FX_SUCCESS);
        ASSERT_EQ(fx_file_write(&a, data.data(), static_cast<ULONG>(data.size())), FX_SUCCESS);
        ASSERT_EQ(fx_file_close(&a), FX_SUCCESS);
        // expected models the file: it grows to the end of the write if that lies further, and
        // keeps its length otherwise. Writing 6244 bytes at 8192 takes it from 10940 to 14436,
        // while 4096 bytes at 0 leave it at 10940.
        expected.resize(std::max(expected.size(), c.at + c.length));
        expected.replace(c.at, c.length, data);

        EXPECT_TRUE(SameBytes(get("A.BIN"), expected));
        // Both counts round up to whole clusters: (10940 + 2047) / 2048 gives 6, and 14436 bytes
        // give 8.
        const size_t clusters_before = (kSize + kCluster - 1) / kCluster;
        const size_t clusters_after = (expected.size() + kCluster - 1) / kCluster;
        ULONG free_after = 0;
        ASSERT_EQ(fx_media_space_available(&media, &free_after), FX_SUCCESS);
        // Rewriting inside the chain must cost nothing, so the first three cases expect 0 and the
        // last two 4096 bytes. A write that allocated new clusters for data already on the chain
        // would show up here even if the contents read back right.
        EXPECT_EQ(free_before - free_after, (clusters_after - clusters_before) * kCluster);
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
        EXPECT_TRUE(SameBytes(mtype("/A.BIN"), expected));
        expect_clean();
    }
}

// A sector the cache held last (a file's first piece, short of a sector) is then written whole
// straight to the card: a read of part of it, the next thing the cache is asked for, finds the
// new bytes, not the copy the cache had.
TEST_F(FatTest, ASectorWrittenWholeAfterTheCacheHeldItReadsBackNew)
{
    for (const TypeCase& t : kTypes)
    {
        SCOPED_TRACE(t.name);
        make_and_open(t.spec);
        // The two patterns have different seeds, so 100 stale bytes cannot pass for the start of
        // the new sector. The second is exactly one sector long, and the first well short of it.
        const std::string first = pattern(100, 1), whole = pattern(512, 2);
        FX_FILE f{};
        ASSERT_EQ(fx_file_create(&media, "S.BIN"), FX_SUCCESS);
        ASSERT_EQ(fx_file_open(&media, &f, "S.BIN", FX_OPEN_FOR_WRITE), FX_SUCCESS);
        ASSERT_EQ(fx_file_write(&f, first.data(), static_cast<ULONG>(first.size())), FX_SUCCESS);
        // The file stays open over both writes and the read. Closing and reopening it between them
        // could bring in other sectors and hide the state under test.
        ASSERT_EQ(fx_file_seek(&f, 0), FX_SUCCESS);
        ASSERT_EQ(fx_file_write(&f, whole.data(), static_cast<ULONG>(whole.size())), FX_SUCCESS);
        ASSERT_EQ(fx_file_seek(&f, 0), FX_SUCCESS);
        // 100 bytes is less than a sector, so the read goes through the cache. A read of the full
        // 512 bytes could bypass it and prove nothing about the cached copy.
        char back[100] = {};
        ULONG actual = 0;
        ASSERT_EQ(fx_file_read(&f, back, sizeof back, &actual), FX_SUCCESS);
        EXPECT_TRUE(SameBytes(std::string(back, actual), whole.substr(0, sizeof back)));
        ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);
        // This reads the whole file after the close, through a new file block, and the check with
        // mtools below looks at what reached the image.
        EXPECT_TRUE(SameBytes(get("S.BIN"), whole));
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
        EXPECT_TRUE(SameBytes(mtype("/S.BIN"), whole));
    }
}

// A file of 1000 bytes is read in requests of 600. The end is announced only by a read that finds
// nothing, while a read cut short by the end is still a success.
TEST_F(FatTest, ReadGivesShortPiecesThenEndOfFile)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(put("A.BIN", pattern(1000, 3)), FX_SUCCESS);
    FX_FILE f{};
    ASSERT_EQ(fx_file_open(&media, &f, "A.BIN", FX_OPEN_FOR_READ), FX_SUCCESS);
    std::vector<char> buffer(2048);
    ULONG actual = 99;
    EXPECT_EQ(fx_file_read(&f, buffer.data(), 600, &actual), FX_SUCCESS);
    EXPECT_EQ(actual, 600u);
    EXPECT_EQ(fx_file_read(&f, buffer.data(), 600, &actual), FX_SUCCESS);
    EXPECT_EQ(actual, 400u);
    // actual still holds 400 from the call before, so the check for 0 shows that the failing read
    // sets it too.
    EXPECT_EQ(fx_file_read(&f, buffer.data(), 600, &actual), FX_END_OF_FILE);
    EXPECT_EQ(actual, 0u);
    // Seeking back reads again; reads never go past the size.
    ASSERT_EQ(fx_file_seek(&f, 990), FX_SUCCESS);
    // Reaching the end is not final: after the seek to 990, a request for 2048 bytes returns the
    // 10 that are left.
    EXPECT_EQ(fx_file_read(&f, buffer.data(), 2048, &actual), FX_SUCCESS);
    EXPECT_EQ(std::string(buffer.data(), actual), pattern(1000, 3).substr(990));
    EXPECT_EQ(fx_file_close(&f), FX_SUCCESS);
}

// The refusals are gathered in a table first, around one file held open for reading. The second
// half follows the states of a file block and the sharing of one file by a writer and a reader.
TEST_F(FatTest, StatusCodesOfFileCalls)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(put("EXISTS.TXT", "x"), FX_SUCCESS);
    ASSERT_EQ(fx_directory_create(&media, "DIR"), FX_SUCCESS);
    FX_FILE reader{}, writer{}, other{};
    // This block stays open while the table is filled. The cases for an open block, for deleting
    // or renaming an open file and for writing on a reader depend on it.
    ASSERT_EQ(fx_file_open(&media, &reader, "EXISTS.TXT", FX_OPEN_FOR_READ), FX_SUCCESS);

    struct Case
    {
        const char* what;
        UINT status;
        UINT expected;
    };
    // One character more than the 255 that a long FAT name can have.
    const std::string too_long(256, 'A');
    // The calls run while the array is being initialised, in the order listed, and not in the loop
    // below. Each is expected to be refused, so the card stays the same for the next one. A case
    // that succeeded would change the ground for those after it.
    const Case cases[] = {
        {"open missing", fx_file_open(&media, &other, "MISSING.TXT", FX_OPEN_FOR_READ), FX_NOT_FOUND},
        {"open in missing folder", fx_file_open(&media, &other, "NODIR\\A.TXT", FX_OPEN_FOR_READ),
         FX_NOT_FOUND},
        {"open a folder", fx_file_open(&media, &other, "DIR", FX_OPEN_FOR_READ), FX_NOT_A_FILE},
        {"open an open block", fx_file_open(&media, &reader, "EXISTS.TXT", FX_OPEN_FOR_READ), FX_PTR_ERROR},
        {"create existing", fx_file_create(&media, "exists.txt"), FX_ALREADY_CREATED},
        {"create over a folder", fx_file_create(&media, "DIR"), FX_ALREADY_CREATED},
        {"create in missing folder", fx_file_create(&media, "NODIR\\A.TXT"), FX_NOT_FOUND},
        {"create under a file", fx_file_create(&media, "EXISTS.TXT\\A.TXT"), FX_INVALID_PATH},
        {"create a*b", fx_file_create(&media, "a*b"), FX_INVALID_NAME},
        {"create a?b", fx_file_create(&media, "a?b"), FX_INVALID_NAME},
        {"create a|b", fx_file_create(&media, "a|b"), FX_INVALID_NAME},
        {"create a:b", fx_file_create(&media, "a:b"), FX_INVALID_NAME},
        {"create empty", fx_file_create(&media, ""), FX_INVALID_NAME},
        {"create blanks", fx_file_create(&media, "   "), FX_INVALID_NAME},
        {"create 256 characters", fx_file_create(&media, too_long.c_str()), FX_INVALID_NAME},
        {"create null", fx_file_create(&media, nullptr), FX_PTR_ERROR},
        {"delete missing", fx_file_delete(&media, "MISSING.TXT"), FX_NOT_FOUND},
        {"delete open", fx_file_delete(&media, "EXISTS.TXT"), FX_ACCESS_ERROR},
        {"delete a folder", fx_file_delete(&media, "DIR"), FX_NOT_A_FILE},
        {"rename missing", fx_file_rename(&media, "MISSING.TXT", "B.TXT"), FX_NOT_FOUND},
        {"rename open", fx_file_rename(&media, "EXISTS.TXT", "B.TXT"), FX_ACCESS_ERROR},
        {"write on a reader", fx_file_write(&reader, "x", 1), FX_ACCESS_ERROR},
        {"read a never-opened block", fx_file_read(&other, nullptr, 0, nullptr), FX_PTR_ERROR},
        {"bad open mode", fx_file_open(&media, &other, "EXISTS.TXT", 7), FX_ACCESS_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, c.expected) << c.what;

    ASSERT_EQ(fx_file_close(&reader), FX_SUCCESS);
    ULONG actual = 0;
    char byte;
    // A closed block is told apart from an open one by its own state, so a read and a second close
    // both report FX_NOT_OPEN.
    EXPECT_EQ(fx_file_read(&reader, &byte, 1, &actual), FX_NOT_OPEN);
    EXPECT_EQ(fx_file_close(&reader), FX_NOT_OPEN);
    // The table read the same block with null pointers and got FX_PTR_ERROR, so the pointers are
    // checked before the state. The failed opens in the table have left the block unopened.
    EXPECT_EQ(fx_file_read(&other, &byte, 1, &actual), FX_NOT_OPEN);

    // One writer at a time; readers beside it see what it wrote.
    ASSERT_EQ(fx_file_open(&media, &writer, "EXISTS.TXT", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    EXPECT_EQ(fx_file_open(&media, &other, "EXISTS.TXT", FX_OPEN_FOR_WRITE), FX_ACCESS_ERROR);
    // reader can be used again because it was closed above. Opening a block that is still open
    // gives FX_PTR_ERROR.
    ASSERT_EQ(fx_file_open(&media, &reader, "EXISTS.TXT", FX_OPEN_FOR_READ), FX_SUCCESS);
    ASSERT_EQ(fx_file_write(&writer, "yz", 2), FX_SUCCESS);
    char text[8] = {};
    // The reader was opened when the file held one byte. It gets all three while the writer is
    // still open, so the size it goes by is not fixed at its own open.
    EXPECT_EQ(fx_file_read(&reader, text, sizeof text, &actual), FX_SUCCESS);
    EXPECT_EQ(std::string(text, actual), "xyz");
    ULONG size = 0;
    // Callers may pass null for the values they do not want. The size is already 3 here, before
    // the writer has been closed.
    EXPECT_EQ(fx_directory_information_get(&media, "EXISTS.TXT", nullptr, &size, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr),
              FX_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(fx_file_close(&writer), FX_SUCCESS);
    EXPECT_EQ(fx_file_close(&reader), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
}

// Renames are tried in an order where each result sets up the next, and the listing at the end
// shows names, sizes, stamps and attributes together.
TEST_F(FatTest, RenameKeepsContentsAndStamps)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(fx_system_date_set(2021, 3, 4), FX_SUCCESS);
    // FAT stores write times in steps of two seconds, so an even second comes back unchanged.
    ASSERT_EQ(fx_system_time_set(5, 6, 8), FX_SUCCESS);
    ASSERT_EQ(fx_directory_create(&media, "MSG"), FX_SUCCESS);
    ASSERT_EQ(put("MSG\\X.TMP", pattern(5000, 1)), FX_SUCCESS);
    ASSERT_EQ(put("Debug.log", "log"), FX_SUCCESS);
    ASSERT_EQ(put("Debug.log.previous", "old"), FX_SUCCESS);
    // The clock moves on after the files are written. A rename that stamped its entry again would
    // show 09:00:00 in the listing instead of 05:06:08.
    ASSERT_EQ(fx_system_time_set(9, 0, 0), FX_SUCCESS);

    EXPECT_EQ(fx_file_rename(&media, "MSG\\X.TMP", "MSG\\X.FYM"), FX_SUCCESS);
    // A rename does not replace an existing target, so the old file has to be deleted before the
    // same rename goes through.
    EXPECT_EQ(fx_file_rename(&media, "Debug.log", "Debug.log.previous"), FX_ALREADY_CREATED);
    EXPECT_EQ(fx_file_delete(&media, "Debug.log.previous"), FX_SUCCESS);
    EXPECT_EQ(fx_file_rename(&media, "Debug.log", "Debug.log.previous"), FX_SUCCESS);
    // The new name matches the file's own entry when case is ignored. It must not count as already
    // taken.
    EXPECT_EQ(fx_file_rename(&media, "debug.log.previous", "DEBUG.LOG.PREVIOUS"), FX_SUCCESS); // case only
    EXPECT_EQ(fx_file_rename(&media, "MSG\\X.FYM", "MSG\\bad*name"), FX_INVALID_NAME);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);

    expect_clean();
    EXPECT_EQ(mdir_paths(), (std::vector<std::string>{"/DEBUG.LOG.PREVIOUS", "/MSG/", "/MSG/X.FYM"}));
    EXPECT_TRUE(SameBytes(mtype("/MSG/X.FYM"), pattern(5000, 1)));
    EXPECT_EQ(mtype("/DEBUG.LOG.PREVIOUS"), "log");
    // The fields are path, size, stamp and attributes in hex, with 20 for archive and 10 for a
    // folder. "/MSG/X.FYM" comes before "/MSG" because the slash sorts below the bar that follows
    // the shorter path.
    EXPECT_EQ(listing(image, spec.partition_start),
              (std::vector<std::string>{"/DEBUG.LOG.PREVIOUS|3|2021-03-04 05:06:08|20",
                                        "/MSG/X.FYM|5000|2021-03-04 05:06:08|20",
                                        "/MSG|0|2021-03-04 05:06:08|10"}));
}

// Files made or renamed with attributes carry them from that one entry write (what a checker and
// mtools read back).
TEST_F(FatTest, AttributesGivenAtCreateAndRename)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(fx_system_date_set(2021, 3, 4), FX_SUCCESS);
    ASSERT_EQ(fx_system_time_set(5, 6, 8), FX_SUCCESS);
    ASSERT_EQ(fx_directory_create(&media, "DIR"), FX_SUCCESS);
    // Archive, hidden and system are 20, 04 and 02 in hex, so this entry starts out as 26.
    EXPECT_EQ(fx_file_create_with_attributes(&media, "A.UPL", FX_ARCHIVE | FX_HIDDEN | FX_SYSTEM),
              FX_SUCCESS);
    EXPECT_EQ(fx_file_create_with_attributes(&media, "A.UPL", FX_ARCHIVE), FX_ALREADY_CREATED);
    EXPECT_EQ(fx_file_create_with_attributes(&media, "B.TXT", FX_DIRECTORY), FX_INVALID_ATTR);
    EXPECT_EQ(fx_file_create_with_attributes(&media, "B.TXT", FX_VOLUME), FX_INVALID_ATTR);
    ASSERT_EQ(put("C.TXT", "c"), FX_SUCCESS);
    FX_FILE file{};
    ASSERT_EQ(fx_file_open(&media, &file, "A.UPL", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    ASSERT_EQ(fx_file_write(&file, "written", 7), FX_SUCCESS);
    ASSERT_EQ(fx_file_close(&file), FX_SUCCESS); // the close keeps the attributes
    // The rename also moves the file into another folder. Its attributes are replaced, not added
    // to: the listing shows 06, without the archive bit the file had.
    EXPECT_EQ(fx_file_rename_with_attributes(&media, "C.TXT", "DIR\\C.$$$", FX_HIDDEN | FX_SYSTEM),
              FX_SUCCESS);
    EXPECT_EQ(fx_file_rename_with_attributes(&media, "A.UPL", "A", FX_ARCHIVE | 0x40u), FX_INVALID_ATTR);

    FX_FILE reader{}, writer{};
    // One reader and one writer may hold the file together, the second under a name in other case.
    // The rename is refused while they do, and goes through below once both are closed.
    ASSERT_EQ(fx_file_open(&media, &reader, "A.UPL", FX_OPEN_FOR_READ), FX_SUCCESS);
    ASSERT_EQ(fx_file_open(&media, &writer, "a.upl", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    EXPECT_EQ(fx_file_rename_with_attributes(&media, "A.UPL", "A", FX_ARCHIVE), FX_ACCESS_ERROR);
    ASSERT_EQ(fx_file_close(&writer), FX_SUCCESS);
    ASSERT_EQ(fx_file_close(&reader), FX_SUCCESS);
    ASSERT_EQ(put("B.TXT", "b"), FX_SUCCESS);
    EXPECT_EQ(fx_file_create_with_attributes(&media, "E.TXT", FX_READ_ONLY), FX_SUCCESS);
    // The given set replaces the old one here as well: hidden and system go, and 26 becomes 20.
    EXPECT_EQ(fx_file_rename_with_attributes(&media, "A.UPL", "A.TXT", FX_ARCHIVE), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);

    expect_clean();
    EXPECT_EQ(mtype("/A.TXT"), "written");
    EXPECT_EQ(listing(image, fat16_spec().partition_start),
              (std::vector<std::string>{"/A.TXT|7|2021-03-04 05:06:08|20", "/B.TXT|1|2021-03-04 05:06:08|20",
                                        "/DIR/C.$$$|1|2021-03-04 05:06:08|06",
                                        "/DIR|0|2021-03-04 05:06:08|10", "/E.TXT|0|2021-03-04 05:06:08|01"}));
}

// The free space of the empty card is the measure. After the replacements everything is deleted,
// and any cluster lost on the way would leave the count short.
TEST_F(FatTest, ReplaceGivesTheTargetTheSourcesContentsAndFreesTheOld)
{
    for (const TypeCase& t : kTypes)
    {
        SCOPED_TRACE(t.name);
        make_and_open(t.spec);
        ULONG empty = 0, after = 0;
        // Taken before the folder is created, so the cluster of DIR has to come back too.
        ASSERT_EQ(fx_media_space_available(&media, &empty), FX_SUCCESS);
        ASSERT_EQ(fx_directory_create(&media, "DIR"), FX_SUCCESS);
        ASSERT_EQ(put("LOG.XML", pattern(9000, 3)), FX_SUCCESS);
        ASSERT_EQ(put("LOG.XML.TMP", pattern(4000, 4)), FX_SUCCESS);
        ASSERT_EQ(put("DIR\\EMPTY.TXT", ""), FX_SUCCESS);
        ASSERT_EQ(put("SMALL.TXT", "x"), FX_SUCCESS);
        FX_FILE reader{};
        // SMALL.TXT is held open only for the case that must refuse an open target. It is closed
        // again before it becomes a target that succeeds.
        ASSERT_EQ(fx_file_open(&media, &reader, "SMALL.TXT", FX_OPEN_FOR_READ), FX_SUCCESS);

        struct Case
        {
            const char* what;
            UINT status;
            UINT expected;
        };
        // These calls run during initialisation, in order. The successful one must stay last,
        // since it uses up LOG.XML.TMP, which earlier cases name as their source.
        const Case cases[] = {
            {"missing source", fx_file_replace(&media, "NONE.TXT", "LOG.XML"), FX_NOT_FOUND},
            {"missing target", fx_file_replace(&media, "LOG.XML.TMP", "NONE.TXT"), FX_NOT_FOUND},
            {"folder target", fx_file_replace(&media, "LOG.XML.TMP", "DIR"), FX_NOT_A_FILE},
            {"open target", fx_file_replace(&media, "LOG.XML.TMP", "SMALL.TXT"), FX_ACCESS_ERROR},
            {"itself", fx_file_replace(&media, "log.xml", "LOG.XML"), FX_ACCESS_ERROR},
            {"the copy", fx_file_replace(&media, "\\LOG.XML.TMP", "\\LOG.XML"), FX_SUCCESS},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.status, c.expected) << c.what;
        ASSERT_EQ(fx_file_close(&reader), FX_SUCCESS);
        // An empty source has no clusters to hand over, so the target ends up empty and its old
        // cluster is freed. The source's entry leaves DIR, which is then deleted as an empty
        // folder.
        EXPECT_EQ(fx_file_replace(&media, "DIR\\EMPTY.TXT", "SMALL.TXT"), FX_SUCCESS); // an empty source
        ASSERT_EQ(fx_file_delete(&media, "LOG.XML"), FX_SUCCESS);
        ASSERT_EQ(fx_file_delete(&media, "SMALL.TXT"), FX_SUCCESS);
        ASSERT_EQ(fx_directory_delete(&media, "DIR"), FX_SUCCESS);
        ASSERT_EQ(fx_media_space_available(&media, &after), FX_SUCCESS);
        EXPECT_EQ(after, empty) << "every cluster is given back";
        // The pair is written again, since the accounting above deleted everything. This time the
        // result is left on the card for fsck and mtools.
        ASSERT_EQ(put("LOG.XML", pattern(9000, 3)), FX_SUCCESS);
        ASSERT_EQ(put("LOG.XML.TMP", pattern(4000, 4)), FX_SUCCESS);
        ASSERT_EQ(fx_file_replace(&media, "LOG.XML.TMP", "LOG.XML"), FX_SUCCESS);
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);

        expect_clean();
        EXPECT_EQ(mdir_paths(), (std::vector<std::string>{"/LOG.XML"}));
        EXPECT_TRUE(SameBytes(mtype("/LOG.XML"), pattern(4000, 4)));
    }
}

// A file given new contents in place of its old ones through its own entry: a root folder
// with no free entry left takes it, the old clusters are freed, and the refusals leave the file
// as it was.
TEST_F(FatTest, ContentsReplaceNeedsNoSecondEntryAndFreesTheOld)
{
    for (const TypeCase& t : kTypes)
    {
        SCOPED_TRACE(t.name);
        make_and_open(t.spec);
        ASSERT_EQ(put("LOG.XML", pattern(9000, 3)), FX_SUCCESS);
        ASSERT_EQ(put("OPEN.TXT", "open"), FX_SUCCESS);
        ASSERT_EQ(fx_file_create_with_attributes(&media, "LOCKED.TXT", FX_READ_ONLY), FX_SUCCESS);
        ASSERT_EQ(fx_directory_create(&media, "DIR"), FX_SUCCESS);
        // The fixed root folders fill up; FAT32's grows, and is filled as far as 600 names.
        int made = 0;
        // The loop ends at the first refused create or after 600 names. The fixed roots of FAT12
        // and FAT16 have to run full before that, or the ONEMORE.TXT check below fails.
        for (UINT status = FX_SUCCESS; status == FX_SUCCESS && made < 600; ++made)
            status = fx_file_create(&media, ("F" + std::to_string(made) + ".TXT").c_str());
        FX_FILE reader{};
        ASSERT_EQ(fx_file_open(&media, &reader, "OPEN.TXT", FX_OPEN_FOR_READ), FX_SUCCESS);
        ULONG before = 0, after = 0;
        // Measured after the root is filled, so that clusters a growing FAT32 root took are not
        // counted as the work of the replacement.
        ASSERT_EQ(fx_media_space_available(&media, &before), FX_SUCCESS);
        // The extra 65536 bytes are far more than the clusters LOG.XML itself holds, at most 10240
        // bytes, so the data would not fit even if those were freed first.
        const std::string too_large(before + 65536, 'x');

        const std::string contents = pattern(5000, 8);
        struct Case
        {
            const char* what;
            UINT status;
            UINT expected;
        };
        // The refusals come first and run in this order while the array is initialised. The one
        // that runs out of space names LOG.XML too, so the successful replacement after it also
        // shows that the file is still usable.
        const Case cases[] = {
            {"missing", fx_file_contents_replace(&media, "NONE.TXT", "x", 1), FX_NOT_FOUND},
            {"folder", fx_file_contents_replace(&media, "DIR", "x", 1), FX_NOT_A_FILE},
            {"open", fx_file_contents_replace(&media, "OPEN.TXT", "x", 1), FX_ACCESS_ERROR},
            {"read-only", fx_file_contents_replace(&media, "LOCKED.TXT", "x", 1), FX_WRITE_PROTECT},
            {"more than the card holds",
             fx_file_contents_replace(&media, "LOG.XML", too_large.data(),
                                      static_cast<ULONG>(too_large.size())),
             FX_NO_MORE_SPACE},
            {"the log", fx_file_contents_replace(&media, "\\LOG.XML", contents.data(), 5000), FX_SUCCESS},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.status, c.expected) << c.what;
        // There are free clusters left, so the refusal comes from the lack of a folder entry. The
        // replacement above therefore worked without a second entry. FAT32 is left out because its
        // root can grow.
        if (std::string(t.name) != "FAT32")
        {
            EXPECT_EQ(fx_file_create(&media, "ONEMORE.TXT"), FX_NO_MORE_SPACE) << "the root is full";
        }
        EXPECT_EQ(get("LOG.XML"), contents);
        ASSERT_EQ(fx_file_close(&reader), FX_SUCCESS);
        ASSERT_EQ(fx_media_space_available(&media, &after), FX_SUCCESS);
        const ULONG cluster = media.fx_media_bytes_per_sector * media.fx_media_sectors_per_cluster;
        // All three types give 4096 bytes: 9 clusters down to 5 of 1024 bytes, 5 down to 3 of
        // 2048, and 18 down to 10 of 512.
        EXPECT_EQ(after - before, ((9000 + cluster - 1) / cluster - (5000 + cluster - 1) / cluster) * cluster)
            << "the old clusters are free again";
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
        expect_clean();
        EXPECT_TRUE(SameBytes(mtype("/LOG.XML"), contents));
        EXPECT_EQ(mtype("/OPEN.TXT"), "open");
    }
}

// The space is compared before, during and after one file's life, and the final figure is checked
// against the count mtools makes on its own.
TEST_F(FatTest, DeletedFilesGiveTheirSpaceBack)
{
    make_and_open(fat16_spec());
    ULONG empty = 0, used = 0, after = 0;
    ASSERT_EQ(fx_media_space_available(&media, &empty), FX_SUCCESS);
    ASSERT_EQ(put("BIG.BIN", pattern(100000, 2)), FX_SUCCESS);
    ASSERT_EQ(fx_media_space_available(&media, &used), FX_SUCCESS);
    EXPECT_EQ(empty - used, 100352u); // 49 clusters of 2,048 bytes
    ASSERT_EQ(fx_file_delete(&media, "BIG.BIN"), FX_SUCCESS);
    ASSERT_EQ(fx_media_space_available(&media, &after), FX_SUCCESS);
    EXPECT_EQ(after, empty);
    // The media stays open while mdir reads the image from outside, so the changes have to be
    // written out first.
    ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);

    // What mtools counts as free agrees.
    std::string out;
    Shell("mdir -i " + mimage() + " ::/", &out);
    std::string digits;
    const size_t at = out.find("bytes free");
    ASSERT_NE(at, std::string::npos) << out;
    // Walks from the start of the line up to "bytes free" and keeps only the digits, since mdir
    // splits large numbers into groups: "16 500 000" becomes 16500000. If there is no line break
    // before it, rfind gives npos, and adding 1 wraps to 0.
    for (size_t i = out.rfind('\n', at) + 1; i < at; ++i)
        if (std::isdigit(static_cast<unsigned char>(out[i])))
            digits += out[i];
    EXPECT_EQ(std::stoul(digits), empty);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
}

// The file is filled to 100 bytes short of the free space, which leaves no free cluster but some
// room in the last one. That separates writes that need a cluster from writes that do not.
TEST_F(FatTest, FullMediaRefusesWritesAndKeepsWhatFit)
{
    make_and_open(fat12_spec());
    ULONG free_bytes = 0;
    ASSERT_EQ(fx_media_space_available(&media, &free_bytes), FX_SUCCESS);
    ASSERT_EQ(fx_file_create(&media, "FILL.BIN"), FX_SUCCESS);
    FX_FILE f{};
    ASSERT_EQ(fx_file_open(&media, &f, "FILL.BIN", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    const std::string data = pattern(free_bytes - 100, 5);
    ASSERT_EQ(fx_file_write(&f, data.data(), static_cast<ULONG>(data.size())), FX_SUCCESS);
    // 100 bytes fit in the last cluster; 2,000 do not, and nothing of them is written.
    EXPECT_EQ(fx_file_write(&f, data.data(), 2000), FX_NO_MORE_SPACE);
    // The refused write leaves the block open and its offset in place, so these 10 bytes follow
    // the data directly and use the room in the last cluster.
    EXPECT_EQ(fx_file_write(&f, "0123456789", 10), FX_SUCCESS);
    ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);
    // Starts at 1, so the expected 0 has to come from the call. The 90 unused bytes at the end of
    // the last cluster belong to the file and do not count as free.
    ULONG left = 1;
    ASSERT_EQ(fx_media_space_available(&media, &left), FX_SUCCESS);
    EXPECT_EQ(left, 0u);
    // The root still has entries to give, but a new folder needs a cluster for its own contents.
    EXPECT_EQ(fx_directory_create(&media, "NOROOM"), FX_NO_MORE_SPACE);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
    EXPECT_TRUE(SameBytes(mtype("/FILL.BIN"), data + "0123456789"));
}

// The file block belongs to the test and is never closed by it, so closing the media has to store
// the file's size and also mark the block as closed.
TEST_F(FatTest, ClosingTheMediaClosesItsFiles)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(fx_file_create(&media, "OPEN.TXT"), FX_SUCCESS);
    FX_FILE f{};
    ASSERT_EQ(fx_file_open(&media, &f, "OPEN.TXT", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    const std::string data = pattern(9000, 4);
    ASSERT_EQ(fx_file_write(&f, data.data(), static_cast<ULONG>(data.size())), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    // The block must not reach into a media that is gone: a write and a close are both answered
    // with FX_NOT_OPEN, and the media itself answers FX_MEDIA_NOT_OPEN.
    EXPECT_EQ(fx_file_write(&f, "x", 1), FX_NOT_OPEN);
    EXPECT_EQ(fx_file_close(&f), FX_NOT_OPEN);
    EXPECT_EQ(fx_media_flush(&media), FX_MEDIA_NOT_OPEN);
    expect_clean();
    EXPECT_TRUE(SameBytes(mtype("/OPEN.TXT"), data));
}

// The card is mounted twice with changes by mtools in between. The second mount must go by what
// the image holds then, not by what the first one knew.
TEST_F(FatTest, ChangesMadeByMtoolsBetweenMountsAreSeen)
{
    make_and_open(fat32_spec());
    ASSERT_EQ(fx_directory_create(&media, "DOWNLOADS"), FX_SUCCESS);
    ASSERT_EQ(put("KEEP.TXT", "keep"), FX_SUCCESS);
    ASSERT_EQ(put("DROP.TXT", "drop"), FX_SUCCESS);
    ASSERT_EQ(put("Playlist.xml", "<PLAYLIST/>"), FX_SUCCESS);
    // mtools changes the image behind the layer's back, so the media must not be open while it
    // does.
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);

    std::string out;
    ASSERT_EQ(Shell("mdel -i " + mimage() + " ::/DROP.TXT", &out), 0) << out;
    ASSERT_EQ(Shell("mren -i " + mimage() + " ::/Playlist.xml ::/SCHEDULE.XML", &out), 0) << out;
    ASSERT_EQ(Shell("mattrib -i " + mimage() + " +r ::/KEEP.TXT", &out), 0) << out;
    mcopy_in(pattern(40000, 3), "/DOWNLOADS/Firmware image.bin");

    ASSERT_EQ(open(), FX_SUCCESS);
    FX_FILE f{};
    EXPECT_EQ(fx_file_open(&media, &f, "DROP.TXT", FX_OPEN_FOR_READ), FX_NOT_FOUND);
    EXPECT_EQ(get("schedule.xml"), "<PLAYLIST/>");
    // A read-only file reads, but neither opens for writing nor goes away.
    EXPECT_EQ(get("KEEP.TXT"), "keep");
    // The two refusals differ: opening a read-only file for writing gives FX_ACCESS_ERROR, and
    // deleting it gives FX_WRITE_PROTECT.
    EXPECT_EQ(fx_file_open(&media, &f, "KEEP.TXT", FX_OPEN_FOR_WRITE), FX_ACCESS_ERROR);
    EXPECT_EQ(fx_file_delete(&media, "KEEP.TXT"), FX_WRITE_PROTECT);
    // Append to what mtools wrote.
    ASSERT_EQ(fx_file_open(&media, &f, "DOWNLOADS\\FIRMWARE IMAGE.BIN", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    // 40000 bytes are 78 sectors and 64 bytes, so the three characters go into a sector that
    // mtools filled in part, whose first 64 bytes must survive.
    ASSERT_EQ(fx_file_write(&f, "END", 3), FX_SUCCESS);
    ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
    // The file was opened in capitals, but the append leaves the name as mtools wrote it.
    EXPECT_TRUE(SameBytes(mtype("/DOWNLOADS/Firmware image.bin"), pattern(40000, 3) + "END"));
    EXPECT_EQ(mdir_paths(), (std::vector<std::string>{"/DOWNLOADS/", "/DOWNLOADS/Firmware image.bin",
                                                      "/KEEP.TXT", "/SCHEDULE.XML"}));
}

// A card reader's read-only attribute, set by mattrib, is taken off a closed file in one entry
// write: the file then opens for writing and goes away; hidden, system and a working mark stay as
// the caller and the entry give them. What the layer refuses changes nothing.
TEST_F(FatTest, AttributesSetOnAClosedFile)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(fx_system_date_set(2021, 3, 4), FX_SUCCESS);
    ASSERT_EQ(fx_system_time_set(5, 6, 8), FX_SUCCESS);
    ASSERT_EQ(put("KEEP.TXT", "keep"), FX_SUCCESS);
    ASSERT_EQ(put("HIDE.TXT", "hide"), FX_SUCCESS);
    ASSERT_EQ(
        fx_file_create_with_attributes(&media, "W.$$$", FX_ARCHIVE | FX_HIDDEN | FX_SYSTEM | FX_WORKING_MARK),
        FX_SUCCESS);
    ASSERT_EQ(fx_directory_create(&media, "DIR"), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    std::string out;
    // The paths are in single quotes because the shell would otherwise replace the dollar signs in
    // W.$$$ with its process number.
    for (const char* path : {"::/KEEP.TXT", "::/HIDE.TXT", "::/W.$$$"})
        ASSERT_EQ(Shell("mattrib -i " + mimage() + " +r '" + path + "'", &out), 0) << out;
    ASSERT_EQ(open(), FX_SUCCESS);

    FX_FILE reader{};
    // Held open over the table so that HIDE.TXT is refused there. The same call succeeds once the
    // reader is closed.
    ASSERT_EQ(fx_file_open(&media, &reader, "HIDE.TXT", FX_OPEN_FOR_READ), FX_SUCCESS);
    struct Case
    {
        const char* name;
        UINT attributes;
        UINT status;
    };
    // This table holds arguments, and the calls are made in the loop. The refusals for KEEP.TXT
    // come before its success, so they meet the file while it is still read-only.
    const Case cases[] = {
        {"KEEP.TXT", FX_ARCHIVE | FX_WORKING_MARK, FX_INVALID_ATTR}, // the mark is the writers' own
        {"KEEP.TXT", FX_ARCHIVE | FX_DIRECTORY, FX_INVALID_ATTR},
        {"DIR", FX_ARCHIVE, FX_NOT_A_FILE},
        {"NONE.TXT", FX_ARCHIVE, FX_NOT_FOUND},
        {"HIDE.TXT", FX_ARCHIVE | FX_HIDDEN, FX_ACCESS_ERROR}, // open: its writer would stamp it again
        {"keep.txt", FX_ARCHIVE, FX_SUCCESS},
        {"W.$$$", FX_ARCHIVE | FX_HIDDEN | FX_SYSTEM, FX_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fx_file_attributes_set(&media, c.name, c.attributes), c.status)
            << c.name << " " << c.attributes;
    ASSERT_EQ(fx_file_close(&reader), FX_SUCCESS);
    ASSERT_EQ(fx_file_attributes_set(&media, "HIDE.TXT", FX_ARCHIVE | FX_HIDDEN), FX_SUCCESS);

    UINT attributes = 0;
    ULONG size = 0;
    UINT year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    ASSERT_EQ(fx_directory_information_get(&media, "W.$$$", &attributes, &size, &year, &month, &day, &hour,
                                           &minute, &second),
              FX_SUCCESS);
    // The caller did not pass the mark, and could not have: it is refused as an argument. The
    // read-only bit set by mattrib is gone.
    EXPECT_EQ(attributes, FX_ARCHIVE | FX_HIDDEN | FX_SYSTEM | FX_WORKING_MARK) << "the working mark stays";
    FX_FILE writer{};
    // This open would be refused with FX_ACCESS_ERROR if the read-only bit were still set.
    // Likewise the delete of HIDE.TXT would give FX_WRITE_PROTECT, while being hidden does not
    // stop it.
    ASSERT_EQ(fx_file_open(&media, &writer, "KEEP.TXT", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    ASSERT_EQ(fx_file_write(&writer, "!", 1), FX_SUCCESS);
    ASSERT_EQ(fx_file_close(&writer), FX_SUCCESS);
    EXPECT_EQ(fx_file_delete(&media, "HIDE.TXT"), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);

    expect_clean();
    EXPECT_EQ(mtype("/KEEP.TXT"), "keep!");
    const auto entries = listing(image, fat16_spec().partition_start);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], "/DIR|0|2021-03-04 05:06:08|10");
    // Only the path and the new size of 5 are compared, the first 11 characters, and then the
    // attributes at the end. The stamp between them is left out.
    EXPECT_EQ(entries[1].substr(0, 11), "/KEEP.TXT|5") << entries[1];
    EXPECT_EQ(entries[1].substr(entries[1].size() - 3), "|20") << "no longer read-only: " << entries[1];
    // 26 is archive, hidden and system. The working mark does not appear in this field, though the
    // layer reported it above.
    EXPECT_EQ(entries[2], "/W.$$$|0|2021-03-04 05:06:08|26");
}
