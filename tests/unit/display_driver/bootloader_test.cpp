// Boot-loader and logic-image update at start-up: the decisions by the monitor's version text
// and the flash's contents, the logic images replaced from their built-in copies, the built-in
// images checked with Python's zlib, and the monitor's stream hooks against Python's zlib.
#include "driver_fixture.h"

#include "file_tools.h"
#include "process_tools.h"
#include "bootloader.h"
#include "builtin_images.h"

#include <fstream>
#include <iterator>

namespace
{

// Drives the start-up code against a simulated monitor and flash, then judges it by what it leaves
// behind: directory flags, addresses, bytes, console text and restart requests. The boot-loader
// tests build a controller with a chosen version text, add files and only then run the update,
// since its decisions rest on both. The logic-image test swaps files under one running controller.
// The last two tests need no controller and pass data through temporary folders to a Python
// script, whose zlib serves as the independent reference.
struct FlashFile
{
    const char* name;
    const char* flags;
    int size;
};

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string, so
// callers notice it by size or content.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates, so a shorter result leaves no tail of an earlier one under the same name. The stream
// closes on return, which lets a Python process started next read the whole file.
void WriteFile(const std::string& path, const void* data, size_t length)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

// Keeps just the three flags the update changes, so other flag bits cannot upset a comparison. A
// missing file gives all bits set, which matches no combination of the three and therefore fails
// the check.
uint32_t FlagsOf(const char* name)
{
    tfshdr* h = mon_tfsstat(name);
    return h != nullptr ? tfshdr_flags(h) & (TFS_FLAG_BRUN | TFS_FLAG_EXE | TFS_FLAG_PROTECTED) : 0xFFFFFFFFu;
}

} // namespace

// Lets one test run through several controllers, each with its own version text and an emptied
// state folder.
class BootLoaderTest : public DriverTest
{
  public:
    // A fresh controller whose monitor reports the given version text.
    void Fresh(const std::string& version)
    {
        // The board goes down before the monitor it runs on, and both before the kernel host is
        // reset. Starting up again below takes the opposite order.
        board::stop();
        monitor_stop();
        txhost::reset_for_tests();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        std::error_code ec;
        // Removes the flash state of the previous case, which would otherwise bring its files into
        // this one. The error code form does not throw.
        std::filesystem::remove_all(monitor_settings.state_dir, ec);
        // Text searched for later must come from this case, not from an earlier one.
        console.clear();
        // Must be set before the monitor starts, as the settings are handed over there.
        monitor_settings.version = version;
        ASSERT_TRUE(monitor_start(monitor_settings));
        monConnect(monitor_entry_point(), nullptr, nullptr);
        board::start(board_settings);
    }

    // The filler byte has no meaning: these files count by name, flags and size alone. Call it
    // after Fresh, which empties the flash.
    static void Add(const FlashFile& f)
    {
        std::vector<uint8_t> data(static_cast<size_t>(f.size), 0x42);
        ASSERT_EQ(mon_tfsadd(f.name, nullptr, f.flags, data.data(), f.size), 0) << f.name;
    }
};

// The dates sit around the boundary: Nov 10 2013 counts as old, Nov 11 as new. Jan 2014 and Dec
// 2012 show that the year weighs more than the month, and a text without a date counts as new. An
// old monitor gets files moved out of the protected drive and the boot loader stored; a new one
// gets its files moved in.
TEST_F(BootLoaderTest, UpdateDecisionsFollowTheMonitorsDateAndTheFlash)
{
    const uint32_t kBEp = TFS_FLAG_BRUN | TFS_FLAG_EXE | TFS_FLAG_PROTECTED;
    struct Case
    {
        const char* version;
        std::vector<FlashFile> files; // besides the firmware image a fresh flash holds
        bool without_firmware_image;
        // In this table 1 goes with a boot loader stored for the next start, 0 with none stored.
        int result;
        bool boot_loader_stored;
        // Exact values after masking, so 0 means that the file exists with none of the three
        // flags.
        std::vector<std::pair<const char*, uint32_t>> flags_after;
        std::vector<const char*> printed;
        std::vector<const char*> not_printed;
    } cases[] = {
        {"Nov 10 2013 10:00:00",
         {},
         false,
         1,
         true,
         {{"RW7305916.EXE", TFS_FLAG_BRUN | TFS_FLAG_EXE}},
         {"Running Old bootloader!!\n", "PR Check...\n\r", "PR Check Complete\n\r",
          "Uncompressing new bootloader...\n\r", "Rebooting to finish update...\n\r"},
         {"Moving"}},
        {"Nov 11 2013 10:00:00",
         {{"CONFIG.XML", nullptr, 300}},
         false,
         0,
         false,
         {{"RW7305916.EXE", kBEp}, {"CONFIG.XML", TFS_FLAG_PROTECTED}},
         {"Running new bootloader\n\r", "Moving RW7305916.EXE to protected drive...\n\r",
          "Moving CONFIG.XML to protected drive...\n\r"},
         {"Running Old"}},
        {"Jan  1 2014 08:00:00",
         {},
         false,
         0,
         false,
         {{"RW7305916.EXE", kBEp}},
         {"Running new bootloader\n\r"},
         {}},
        {"Dec 31 2012 23:59:59",
         {{"TOOL.EXE", "Ep", 50}, {"RUN.BIN", "bp", 60}, {"DATA.TXT", "p", 10}},
         false,
         1,
         true,
         {{"TOOL.EXE", TFS_FLAG_EXE}, {"RUN.BIN", TFS_FLAG_BRUN}, {"DATA.TXT", 0}},
         {"TOOL.EXE is in protected memory. Moving...\n\r", "Successfully moved the file\n\r"},
         {"Failed"}},
        {"Mar  5 2015 10:00:00",
         {{"RW8140273.EXE", nullptr, 80}},
         true,
         0,
         false,
         {{"RW8140273.EXE", kBEp}},
         {"Moving RW8140273.EXE to protected drive...\n\r"},
         {}},
        {"Mar  5 2015 10:00:00", {}, false, 0, false, {{"RW7305916.EXE", kBEp}}, {}, {}}, // see below: twice
        {"no date in this text",
         {},
         false,
         0,
         false,
         {{"RW7305916.EXE", kBEp}},
         {"Running new bootloader\n\r"},
         {"Running Old"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string("case ") + std::to_string(i) + ": " + c.version);
        Fresh(c.version);
        if (c.without_firmware_image)
            mon_tfsunlink("RW7305916.EXE");
        for (const FlashFile& f : c.files)
            Add(f);
        EXPECT_EQ(program_bootloader(), c.result);
        // Bound to the row's position in the table: a row inserted above it would move the second
        // start to another case.
        if (i == 5)
        {
            // A second start finds the image protected already: nothing to move.
            console.clear();
            EXPECT_EQ(program_bootloader(), 0);
            EXPECT_EQ(console.find("Moving"), std::string::npos);
        }
        tfshdr* loader = mon_tfsstat("QF20108.BIN");
        EXPECT_EQ(loader != nullptr, c.boot_loader_stored);
        if (loader != nullptr)
        {
            // The inflated size, which shows that the stored file is not the packed copy.
            EXPECT_EQ(tfshdr_size(loader), 262144);
        }
        for (const auto& [name, flags] : c.flags_after)
        {
            EXPECT_EQ(FlagsOf(name), flags) << name;
            tfshdr* h = mon_tfsstat(name);
            // A missing file has failed the flag check already; this only avoids reading through
            // null.
            if (h != nullptr)
            {
                // Flag and place must agree: a file marked protected but left in the standard
                // drive fails here, as does the reverse.
                EXPECT_EQ(tfshdr_address(h) >= TFS_PROTECTED_BASE, (flags & TFS_FLAG_PROTECTED) != 0) << name;
            }
        }
        for (const char* text : c.printed)
            EXPECT_NE(console.find(text), std::string::npos) << text;
        for (const char* text : c.not_printed)
            EXPECT_EQ(console.find(text), std::string::npos) << text;
        // Holds even for the rows that print the rebooting message: the call returns 1 and
        // requests no restart itself.
        EXPECT_FALSE(monitor_restart_request().has_value());
    }
}

TEST_F(BootLoaderTest, AProtectedFileThatCannotMoveOutMakesRoomAndRestarts)
{
    Fresh("Nov 10 2013 10:00:00");
    // A protected file larger than the room left in the standard drive.
    Add({"BIG.BIN", "p", 400000});
    // Measured with BIG.BIN already stored, so that the filler's size is worked out from the room
    // really left.
    const long room = mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0);
    // Also keeps the filler's size positive: with room of at least 404,097 bytes it is 203,073 or
    // more.
    ASSERT_GT(room, 400000 + 4096);
    // Leaves at most about 201,024 bytes free, roughly half of what BIG.BIN needs.
    Add({"FILL.BIN", nullptr, static_cast<int>(room - 200000 - 1024)});
    Add({"CONFIG.XML", nullptr, 100});
    ASSERT_LT(mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0), 400000);

    // The version is old, yet the result is 0: making room comes first, and the boot loader is not
    // stored in this pass.
    EXPECT_EQ(program_bootloader(), 0);
    EXPECT_NE(console.find("Failed to move file!! status="), std::string::npos);
    EXPECT_NE(console.find("Failed to move one or more files from the protected drive! Making room...\n\r"),
              std::string::npos);
    EXPECT_NE(console.find("Erasing standard drive...\n\r"), std::string::npos);
    EXPECT_NE(console.find("Deleted FILL.BIN\n\r"), std::string::npos);
    EXPECT_NE(console.find("Rebooting to defrag...\n\r"), std::string::npos);
    EXPECT_EQ(mon_tfsstat("FILL.BIN"), nullptr);
    ASSERT_TRUE(monitor_restart_request().has_value());
    EXPECT_EQ(monitor_restart_request()->reason, 0);
    EXPECT_EQ(monitor_scratch_register() & 1, 1); // defragment at the restart
    // The files the erase keeps, moved into the protected drive; no boot loader stored.
    EXPECT_EQ(FlagsOf("CONFIG.XML"), static_cast<uint32_t>(TFS_FLAG_PROTECTED));
    // Unlike the plain update from the same version text, which leaves this image unprotected,
    // making room ends with it in the protected drive.
    EXPECT_EQ(FlagsOf("RW7305916.EXE"),
              static_cast<uint32_t>(TFS_FLAG_BRUN | TFS_FLAG_EXE | TFS_FLAG_PROTECTED));
    EXPECT_EQ(mon_tfsstat("QF20108.BIN"), nullptr);
}

// An image is replaced when it is absent or its revision is too low, and kept otherwise. A file
// without the board's header is kept too, but gives result 0 and revision 0.
TEST_F(DriverTest, LogicImagesAreLoadedOrReplacedFromTheirBuiltInCopies)
{
    struct Case
    {
        const char* name;
        int stored; // revision of the image in flash; -1 none; -2 a file without this board's header
        int result;
        const char* image_after; // the name inside the stored image; null: the file is unchanged
        int revision_after;      // the logic's full revision byte after the call
    } cases[] = {
        {"QF20111.RBF", -1, 1, "KM4069185.RBF", 34}, // no image of its own: the default
        {"QF20111.RBF", 5, 1, nullptr, 5},
        {"QF20111.RBF", -2, 0, nullptr, 0}, // loaded, revision 0
        {"QF20103.RBF", -2, 0, nullptr, 0},
        {"QF20103.RBF", -1, 1, "KM4069185.RBF", 34},
        {"KM4069185.RBF", 33, 1, "KM4069185.RBF", 34},
        {"KM4069185.RBF", 34, 1, nullptr, 34},
        {"KM4069185.RBF", -1, 1, "KM4069185.RBF", 34},
        {"QF20101.RBF", 9, 1, "QF20101.RBF", 10},
        {"QF20101.RBF", 10, 1, nullptr, 10},
        {"QP2010801.RBF", -1, 1, "QP2010801.RBF", 8},
        {"QF20102.RBF", 6, 1, "QF20102.RBF", 7},
        {"QP2010401.RBF", 6, 1, nullptr, 6},
        {"QP2010401.RBF", 0x15, 1, "QP2010401.RBF", 6}, // the low 4 bits count: 5
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " stored " + std::to_string(c.stored));
        // Rows repeat names, so the image left by an earlier row has to go first; for -1 the name
        // then stays empty.
        mon_tfsunlink(c.name);
        if (c.stored >= 0)
            StoreLogic(c.name, static_cast<uint8_t>(c.stored));
        else if (c.stored == -2)
            StoreLogic(c.name, 0, false);
        tfshdr* before = mon_tfsstat(c.name);
        // A copy of the bytes, taken before the call, because the call may replace the file the
        // header points to.
        const std::vector<uint8_t> old =
            before != nullptr
                ? std::vector<uint8_t>(tfshdr_data(before), tfshdr_data(before) + tfshdr_size(before))
                : std::vector<uint8_t>();

        EXPECT_EQ(get_logic(c.name), c.result);
        tfshdr* h = mon_tfsstat(c.name);
        ASSERT_NE(h, nullptr);
        const std::vector<uint8_t> now(tfshdr_data(h), tfshdr_data(h) + tfshdr_size(h));
        if (c.image_after == nullptr)
            EXPECT_EQ(now, old);
        else
        {
            EXPECT_EQ(now.size(), 444027u);
            ASSERT_GE(now.size(), logic_image::kHeaderSize);
            EXPECT_STREQ(reinterpret_cast<const char*>(now.data() + logic_image::kNameOffset), c.image_after);
        }
        // The name asked for, even where the stored content is the default image with another name
        // inside.
        EXPECT_EQ(monitor_last_logic_image(), c.name);
        EXPECT_EQ(bus_read8(0xF040000F), c.revision_after);
    }
}

// Writes each packed image to a file and has Python report its inflated size, inner name and
// revision, one line an image. The order of the array, the arguments and the expected rows must
// stay the same.
TEST(BuiltInImages, InflateWithZlibToTheirNamesAndSizes)
{
    const BUILTIN_IMAGE* images[] = {&g_BootLoaderImage,     &g_LogicImageQF20101, &g_LogicImageKM4069185,
                                     &g_LogicImageQP2010801, &g_LogicImageQF20102, &g_LogicImageQP2010401};
    const std::string dir = testsupport::MakeTempDir("builtin-images");
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> args = {"images"};
    for (size_t i = 0; i < std::size(images); ++i)
    {
        args.push_back(dir + "/" + images[i]->szName);
        WriteFile(args.back(), images[i]->pbyData, images[i]->dwSize);
    }
    const auto lines = testsupport::RunPython("unit/display_driver/zlib_reference.py", args);
    // Removed before the assertions, so a failure leaves no folder behind.
    std::filesystem::remove_all(dir);
    // Must be fatal: the loop below indexes the lines by image.
    ASSERT_EQ(lines.size(), std::size(images));
    // The logic images' revisions meet this firmware's minimum for each name.
    const std::vector<std::vector<std::string>> want = {
        {"262144", "-", "-1"},
        {"444027", "QF20101.RBF", "10"},
        {"444027", "KM4069185.RBF", "34"},
        {"444027", "QP2010801.RBF", "8"},
        {"444027", "QF20102.RBF", "7"},
        {"444027", "QP2010401.RBF", "6"},
    };
    for (size_t i = 0; i < std::size(images); ++i)
    {
        EXPECT_EQ(testsupport::Fields(lines[i]), want[i]) << images[i]->szName;
        // The size declared beside the packed data has to agree with what Python really inflated.
        EXPECT_EQ(std::to_string(images[i]->dwInflatedSize), want[i][0]);
    }
    EXPECT_STREQ(g_BootLoaderImage.szName, "QF20108.BIN");
}

TEST(StreamHooks, DecompressAndCompressInChunksMatchPythonsZlib)
{
    const std::string dir = testsupport::MakeTempDir("stream-hooks");
    ASSERT_FALSE(dir.empty());
    testsupport::RunPython("unit/display_driver/zlib_reference.py",
                           {"make", dir + "/payload", dir + "/stream"});
    const std::string payload = ReadFile(dir + "/payload");
    std::string stream = ReadFile(dir + "/stream");
    // Large enough that even chunks of 4096 need at least 13 calls to deflate it.
    ASSERT_GT(payload.size(), 50000u);

    // Inflating: chunks so small that some calls produce nothing yet.
    for (size_t chunk : {1u, 2u, 4096u})
    {
        std::vector<unsigned char> out(payload.size() + 4096);
        size_t produced = 0;
        for (size_t at = 0; at < stream.size(); at += chunk)
        {
            const size_t n = std::min(chunk, stream.size() - at);
            // Each call returns the bytes it produced, possibly 0, and the next call writes right
            // behind them.
            produced += static_cast<size_t>(Decompress(reinterpret_cast<unsigned char*>(stream.data() + at),
                                                       static_cast<int>(n), out.data() + produced));
        }
        EXPECT_EQ(produced, payload.size()) << chunk;
        // Compared inside EXPECT_TRUE, so a mismatch does not print the whole payload.
        EXPECT_TRUE(std::string(out.begin(), out.begin() + static_cast<long>(produced)) == payload) << chunk;
        // Counts the output of the current stream. It matches in each round without a reset here,
        // so a new stream starts its count afresh.
        EXPECT_EQ(gdwCmprSize, payload.size()) << chunk;
    }
    EXPECT_EQ(Decompress(reinterpret_cast<unsigned char*>(stream.data()), 0, nullptr), 0);

    // Deflating: the last chunk finishes the stream; Python inflates it.
    for (size_t chunk : {1u, 7u, 4096u})
    {
        std::vector<unsigned char> out(payload.size() * 2 + 4096);
        size_t produced = 0;
        for (size_t at = 0; at < payload.size(); at += chunk)
        {
            const size_t n = std::min(chunk, payload.size() - at);
            // True for exactly one chunk. With 10 bytes in chunks of 7, the call at 0 takes 7 and
            // is not last; the call at 7 takes 3 and is.
            const bool last = at + n == payload.size();
            produced += static_cast<size_t>(
                Compress(reinterpret_cast<unsigned char*>(const_cast<char*>(payload.data() + at)),
                         static_cast<int>(n), out.data() + produced, last ? 1 : 0));
        }
        // When deflating, the same counter holds the packed size: it follows the output in both
        // directions.
        EXPECT_EQ(gdwCmprSize, produced) << chunk;
        WriteFile(dir + "/deflated", out.data(), produced);
        testsupport::RunPython("unit/display_driver/zlib_reference.py",
                               {"inflate", dir + "/deflated", dir + "/inflated"});
        // The round trip is compared, not the packed bytes, which may differ with the chunk size
        // and still be valid.
        EXPECT_TRUE(ReadFile(dir + "/inflated") == payload) << chunk;
    }
    std::filesystem::remove_all(dir);
}
