// Images inside messages: every encoding decoded byte-exact against fixtures made with Python
// (Pillow, zlib, struct), the look-up of ids into the frame's slots, ".OGR" graphics, and
// records whose lengths and sizes lie.
#include "ParserRecorder.h"
#include "flash_churn.h"
#include "process_tools.h"
#include "scratch_monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace parsertest;
namespace fs = std::filesystem;

namespace
{

// Runs the fixture generator once per test program into a fresh folder.
const fs::path& Fixtures()
{
    // A static local is initialised on the first call only, so the generator starts when a test
    // first asks for a fixture and not at all if none does. Later calls return the same folder.
    static fs::path folder = []
    {
        // An unset variable and an empty one are treated alike: both fall back to the system's
        // Python.
        const char* python = getenv("SIGNFW_PYTHON");
        fs::path script = testsupport::TestsPath("unit/display/fixtures/make_image_fixtures.py");
        // The process id keeps test programs that run at the same time out of each other's
        // folders.
        fs::path out = fs::temp_directory_path() / ("signfw-image-fixtures-" + std::to_string(getpid()));
        std::string command = std::string(python && *python ? python : "/usr/bin/python3") + " " +
                              script.string() + " " + out.string();
        // A failing generator is reported with its full command, and the folder is returned
        // regardless. Tests that compare fixture contents then fail on their own checks.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }();
    return folder;
}

// Its one static object is destroyed when the program ends, after the tests have finished with the
// files.
struct FixtureCleanup
{
    ~FixtureCleanup()
    {
        // With an error code remove_all does not report failures by throwing, which in a
        // destructor would end the program. A folder that was not created is no error either.
        std::error_code ec;
        // The path is built again, in the same form as in Fixtures, and must be kept equal to it.
        // Calling Fixtures here could start the generator just to delete its output, and its
        // static path, created later than this object, is already destroyed by now.
        fs::path out = fs::temp_directory_path() / ("signfw-image-fixtures-" + std::to_string(getpid()));
        fs::remove_all(out, ec);
    }
} s_Cleanup;

// Reads in binary mode so that pixel bytes arrive unchanged. A file that cannot be opened yields
// an empty string and no error, so a missing fixture shows up only in the comparison that uses it.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One line of the manifest. The kind is "section" for records that follow a message or "ogr" for
// graphics files, the name is the stem of the fixture's file names, and the id is what a message
// uses to ask for the picture.
struct ImageCase
{
    std::string kind, name, id;
    int bits, width, height;
};

// Fields are separated by white space, so a name or id cannot contain a blank. Reading stops at
// the first line that does not fit, and a missing manifest gives an empty list; a caller that must
// not pass on an empty list has to check its size.
std::vector<ImageCase> Manifest()
{
    std::vector<ImageCase> cases;
    std::ifstream in(Fixtures() / "manifest.txt");
    ImageCase c;
    while (in >> c.kind >> c.name >> c.id >> c.bits >> c.width >> c.height)
        cases.push_back(c);
    return cases;
}

// The length is passed explicitly because pixels may be zero bytes. A null image gives a text that
// differs from the expected pixels, so the comparison fails instead of crashing.
std::string Bytes(const CImage* image)
{
    return image ? std::string(reinterpret_cast<const char*>(image->m_pData), image->m_dwDataSize) : "<none>";
}

// The ways in which the parser can get at a message: reading it where it lies in flash, copying it
// out of flash first, or reading it from a file.
enum class Source
{
    FlashInPlace,
    FlashCopied,
    SdCard
};

int Attach(Recorder& r, const std::string& message, Source source)
{
    switch (source)
    {
    case Source::FlashInPlace:
        return r.AttachFlash(message);
    case Source::FlashCopied:
        // The flag makes the parser copy the text out instead of reading it in place.
        return r.AttachFlash(message, "COPY.FYM", PARSER_FLASH_DATALEN);
    default:
        return r.AttachFile(message);
    }
}

TEST(MessageImage, EveryEncodingDecodesByteExactFromEverySource)
{
    auto cases = Manifest();
    // Guards against an empty or shortened manifest, with which the loop below would check little
    // or nothing and still pass.
    ASSERT_GE(cases.size(), 11u);
    for (const ImageCase& c : cases)
    {
        if (c.kind != "section")
            continue;
        std::string expected = ReadFile(Fixtures() / (c.name + ".expected"));
        // The image section follows directly behind the closing tag. Frame and window name the
        // same id, so one message covers both loading a picture and finding it again.
        std::string message = "<MS><FR im=\"" + c.id + "\"><WD w=\"8\" h=\"8\" im=\"" + c.id +
                              "\"/></FR></MS>" + ReadFile(Fixtures() / (c.name + ".section"));
        for (Source source : {Source::FlashInPlace, Source::FlashCopied, Source::SdCard})
        {
            // A fresh recorder for each source ensures that no picture loaded from the previous
            // one can be found in a slot.
            auto r = std::make_unique<Recorder>();
            ASSERT_EQ(Attach(*r, message, source), 1) << c.name;
            ASSERT_EQ(r->ParseNextFrame(), 1) << c.name;
            const CImage* image = r->Model().m_Frame.m_pBackgroundImage;
            ASSERT_NE(image, nullptr) << c.name << " source " << static_cast<int>(source);
            EXPECT_EQ(Bytes(image), expected) << c.name << " source " << static_cast<int>(source);
            EXPECT_EQ(image->m_byBitsPerPixel, c.bits) << c.name;
            // A pixel takes one byte up to 8 bits, two up to 16 and three above that, so 15 bits
            // need two bytes and 24 bits need three.
            EXPECT_EQ(image->m_byBytesPerPixel, c.bits <= 8 ? 1 : c.bits <= 16 ? 2 : 3) << c.name;
            EXPECT_EQ(image->m_wWidth, c.width) << c.name;
            EXPECT_EQ(image->m_wHeight, c.height) << c.name;
            EXPECT_EQ(image->m_bEmpty, 0) << c.name;
            EXPECT_EQ(std::string(image->m_szId), c.id) << c.name;
            // The window names the same picture: it is found among the loaded slots.
            EXPECT_EQ(r->Find("window")->model.windowImage, c.id) << c.name;
            // Two uses of one id fill one slot; a second copy would take one of the slots the
            // frame has for other pictures.
            EXPECT_EQ(r->ImageCount(), 1u) << c.name;
        }
    }
}

// The frames ask for the last record of the section first and then twice for the first one. The
// second frame therefore needs a search that goes on from the beginning, and the third shows that
// a picture is loaded anew although the frame before it had the same one.
TEST(MessageImage, SearchWrapsOnceAndSlotsAreLoadedAgainForEachFrame)
{
    std::string section = ReadFile(Fixtures() / "all.section");
    std::string expectedFirst = ReadFile(Fixtures() / "mono1.expected");
    std::string expectedLast = ReadFile(Fixtures() / "rgb24.expected");
    for (Source source : {Source::FlashInPlace, Source::SdCard})
    {
        auto r = std::make_unique<Recorder>();
        ASSERT_EQ(Attach(*r, "<MS><FR im=\"RAW24\"/><FR im=\"ONE\"/><FR im=\"ONE\"/></MS>" + section, source),
                  1);
        ASSERT_EQ(r->ParseNextFrame(), 1);
        EXPECT_EQ(Bytes(r->Model().m_Frame.m_pBackgroundImage), expectedLast);
        // The first record lies behind the read position: found after the search wraps.
        ASSERT_EQ(r->ParseNextFrame(), 1);
        EXPECT_EQ(Bytes(r->Model().m_Frame.m_pBackgroundImage), expectedFirst);
        // The count is 1 and not 2, because the slot filled for the first frame was given up when
        // the second began.
        EXPECT_EQ(r->ImageCount(), 1u);
        // The next frame resets its slots and loads the same id again.
        ASSERT_EQ(r->ParseNextFrame(), 1);
        EXPECT_EQ(Bytes(r->Model().m_Frame.m_pBackgroundImage), expectedFirst);
        EXPECT_EQ(r->ImageCount(), 1u);
    }
}

// Eleven windows ask for eleven different pictures that are present in the section. The first ten
// fill the frame's slots, and the last window is still reported, only without a picture.
TEST(MessageImage, TenImagesPerFrameAtMost)
{
    std::string section = ReadFile(Fixtures() / "all.section");
    std::string windows;
    for (const char* id : {"ONE", "ONEZ", "TWO", "THREE", "THREEZ", "SIX", "EIGHT", "EIGHTZ", "FIFTEEN",
                           "TWENTYFOUR", "RAW24"})
        windows += std::string("<WD w=\"8\" h=\"8\" im=\"") + id + "\"/>";
    auto r = std::make_unique<Recorder>();
    ASSERT_EQ(r->AttachFlash("<MS><FR>" + windows + "</FR></MS>" + section), 1);
    ASSERT_EQ(r->ParseNextFrame(), 1);
    std::vector<std::string> found;
    // The id is taken from each window's own snapshot, which is empty if the window has no
    // picture.
    for (const Event& e : r->events)
        if (e.name == "window")
            found.push_back(e.model.windowImage);
    ASSERT_EQ(found.size(), 11u);
    EXPECT_EQ(found[9], "TWENTYFOUR");
    EXPECT_EQ(found[10], "") << "the eleventh id finds nothing";
    EXPECT_EQ(r->ImageCount(), 10u);
}

TEST(MessageImage, UnknownIdFindsNothing)
{
    auto r = std::make_unique<Recorder>();
    ASSERT_EQ(r->AttachFlash("<MS><FR im=\"NOPE\"/></MS>" + ReadFile(Fixtures() / "all.section")), 1);
    // An unknown id does not fail the frame; it is parsed to its end and merely has no background.
    ASSERT_EQ(r->ParseNextFrame(), 1);
    EXPECT_EQ(r->Model().m_Frame.m_pBackgroundImage, nullptr);
}

std::string Compressed(const std::string& data)
{
    // Gives the largest size the packed data can reach. The call below needs it as the room
    // available and replaces it with the length actually written, to which the string is then cut.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(data.data()), data.size()),
              Z_OK);
    out.resize(size);
    return out;
}

// The slots here hold 64 bytes, so small records are enough to exceed them. In each case the frame
// still parses and only its background stays null: a bad record costs the picture, not the
// message.
TEST(MessageImage, LyingRecordsAreRefusedWithoutOverrun)
{
    struct BadCase
    {
        const char* what;
        std::string section;
    };
    const std::string big(200, '\x01');
    // Several rows have a plausible length but the wrong amount of pixels. 10 * 5 pixels of 3
    // bytes need 150 bytes, more than 64. 200 packed bytes at 1 bit unpack to 1600. 4 * 4 pixels
    // need 16 bytes, but 5 raw bytes or the 8 pixels from one packed byte fall short. A width of
    // 70000 cut to 16 bits would become 4464 and look valid.
    const std::vector<BadCase> cases = {
        {"length beyond the section", "<IM h=\"2\" w=\"2\" bc=\"8\" id=\"X\" len=\"500\"/>abcd"},
        {"negative length", "<IM h=\"2\" w=\"2\" bc=\"8\" id=\"X\" len=\"-4\"/>abcd"},
        {"pixels larger than the slot", "<IM h=\"100\" w=\"100\" bc=\"8\" id=\"X\" len=\"4\"/>abcd"},
        {"24-bit pixels larger than the slot",
         "<IM h=\"5\" w=\"10\" bc=\"24\" id=\"X\" len=\"150\"/>" + std::string(150, 'p')},
        {"unpacked bits larger than the slot", "<IM h=\"1\" w=\"8\" bc=\"1\" id=\"X\" len=\"200\"/>" + big},
        {"raw data larger than the slot", "<IM h=\"1\" w=\"1\" bc=\"8\" id=\"X\" len=\"200\"/>" + big},
        {"inflates beyond the slot", "<IM h=\"1\" w=\"1\" bc=\"8\" opt=\"1\" id=\"X\" len=\"" +
                                         std::to_string(Compressed(std::string(5000, 'z')).size()) + "\"/>" +
                                         Compressed(std::string(5000, 'z'))},
        {"packed inflates beyond the area", "<IM h=\"1\" w=\"8\" bc=\"1\" opt=\"1\" id=\"X\" len=\"" +
                                                std::to_string(Compressed(std::string(5000, 'z')).size()) +
                                                "\"/>" + Compressed(std::string(5000, 'z'))},
        {"data shorter than the pixels", "<IM h=\"4\" w=\"4\" bc=\"8\" id=\"X\" len=\"5\"/>abcde"},
        {"packed data shorter than the pixels", "<IM h=\"4\" w=\"4\" bc=\"1\" id=\"X\" len=\"1\"/>a"},
        {"broken zlib", "<IM h=\"1\" w=\"1\" bc=\"8\" opt=\"1\" id=\"X\" len=\"6\"/>abcdef"},
        {"depth 0", "<IM h=\"1\" w=\"1\" bc=\"0\" id=\"X\" len=\"1\"/>a"},
        {"depth 32", "<IM h=\"1\" w=\"1\" bc=\"32\" id=\"X\" len=\"4\"/>abcd"},
        {"width beyond 16 bits", "<IM h=\"1\" w=\"70000\" bc=\"8\" id=\"X\" len=\"4\"/>abcd"},
        {"descriptor longer than 104 characters",
         "<IM h=\"1\" w=\"1\" bc=\"8\"" + std::string(100, ' ') + "id=\"X\" len=\"1\"/>a"},
        {"not a descriptor", "<XX h=\"1\" w=\"1\" bc=\"8\" id=\"X\" len=\"1\"/>a"},
        {"descriptor without its end", "<IM h=\"1\" w=\"1\" bc=\"8\" id=\"X\" len=\"1\""},
    };
    for (const BadCase& c : cases)
    {
        for (Source source : {Source::FlashInPlace, Source::FlashCopied, Source::SdCard})
        {
            auto r = std::make_unique<Recorder>(64);
            ASSERT_EQ(Attach(*r, "<MS><FR im=\"X\"/></MS>" + c.section, source), 1) << c.what;
            ASSERT_EQ(r->ParseNextFrame(), 1) << c.what;
            EXPECT_EQ(r->Model().m_Frame.m_pBackgroundImage, nullptr)
                << c.what << " source " << static_cast<int>(source);
        }
    }
    // A refused record is passed over: the records behind it are still found.
    auto r = std::make_unique<Recorder>(64);
    // The record for X really is followed by 200 bytes, so its length, though too large for a
    // slot, still leads to the record behind it. Y then has 2 * 1 pixels of one byte, the text
    // "ok".
    ASSERT_EQ(r->AttachFlash(
                  "<MS><FR im=\"X\"/><FR im=\"Y\"/></MS><IM h=\"1\" w=\"1\" bc=\"8\" id=\"X\" len=\"200\"/>" +
                  big + "<IM h=\"1\" w=\"2\" bc=\"8\" id=\"Y\" len=\"2\"/>ok"),
              1);
    ASSERT_EQ(r->ParseNextFrame(), 1);
    EXPECT_EQ(r->Model().m_Frame.m_pBackgroundImage, nullptr);
    ASSERT_EQ(r->ParseNextFrame(), 1);
    EXPECT_EQ(Bytes(r->Model().m_Frame.m_pBackgroundImage), "ok");
}

TEST(MessageImage, UnreadableSdCardImageStopsTheMessageAfterTheWindow)
{
    auto r = std::make_unique<Recorder>();
    std::string message =
        "<MS><FR><WD w=\"8\" h=\"8\" im=\"X\">a</WD><WD w=\"8\" h=\"8\">b</WD></FR><FR/></MS>"
        "<IM h=\"2\" w=\"2\" bc=\"8\" id=\"X\" len=\"4\"/>abcd";
    ASSERT_EQ(r->AttachFile(message), 1);
    // The file gives the descriptor byte by byte, then fails.
    size_t descriptorBytes = std::string("<IM h=\"2\" w=\"2\" bc=\"8\" id=\"X\" len=\"4\"/>").size();
    // The limit counts reads, and the descriptor takes one read per byte. The descriptor is
    // therefore understood in full and the first read for the pixels fails.
    r->file->failReadsAfter = static_cast<int>(descriptorBytes);
    EXPECT_EQ(r->ParseNextFrame(), 0);
    // The window that asked for the picture is the last event: its text, the second window and the
    // second frame are not reached.
    EXPECT_EQ(Join(r->Names()), "frame | window");
    EXPECT_TRUE(r->file->closed);
    EXPECT_EQ(r->ImageFailed(), 0) << "the flag is cleared once acted on";
}

// A message read in place from the flash whose file is deleted or replaced while it plays: its
// next image is not read from the bytes it held (they are no longer the file's, and may go), and
// the message stops after that window, as one whose SD-card file cannot be read.
TEST(MessageImage, AFlashMessageWhoseFileWentStopsAtItsNextImage)
{
    // Both frames use the same picture. The first shows that it can be loaded, so its absence in
    // the second comes from the change to the file, and the window "d" would show if the message
    // went on.
    const std::string message = "<MS><FR><WD w=\"8\" h=\"8\" im=\"X\">a</WD></FR>"
                                "<FR><WD w=\"8\" h=\"8\" im=\"X\">c</WD><WD w=\"8\" h=\"8\">d</WD></FR></MS>"
                                "<IM h=\"2\" w=\"2\" bc=\"8\" id=\"X\" len=\"4\"/>abcd";
    for (const bool replaced : {false, true})
    {
        SCOPED_TRACE(replaced ? "replaced" : "deleted");
        auto r = std::make_unique<Recorder>();
        ASSERT_EQ(r->AttachFlash(message), 1);
        ASSERT_EQ(r->ParseNextFrame(), 1);
        ASSERT_NE(r->Find("window"), nullptr);
        EXPECT_EQ(r->Find("window")->model.windowImage, "X");
        // The old copy's bytes: held on to where the file was replaced, gone where it was deleted.
        auto old = r->services.flash.extract("MSG.FYM");
        // With a replacement the old bytes stay readable, so the parser has to notice that they
        // are no longer the file's. With a deletion they are freed, and ASan would report a read
        // of them.
        if (replaced)
            r->services.AddFlash("MSG.FYM", message);
        else
            old = {};
        r->events.clear();
        EXPECT_EQ(r->ParseNextFrame(), 0);
        EXPECT_EQ(Join(r->Names()), "frame | window");
        EXPECT_EQ(r->Find("window")->model.windowImage, "");
        EXPECT_EQ(r->ImageFailed(), 0) << "the flag is cleared once acted on";
    }
}

// The same through the firmware's own services and the boot monitor's flash, where a message's
// file was deleted, the flash compacted twice and a new message of the same name and size stored
// while it played: the new file's header has the old one's address, and its picture of the same
// id is not read for the old message.
TEST(MessageImage, AFlashMessageReplacedInItsMemoryStopsAtItsNextImage)
{
    // The host state is shared by the whole test program, so it is reset before and after this
    // test.
    txhost::reset_for_tests();
    MonitorSettings settings;
    // Discards what the monitor prints, which would otherwise mix with the test's output.
    settings.stdout_writer = [](const char*, size_t) {};
    testsupport::ScratchMonitor monitor;
    ASSERT_TRUE(monitor.Start(settings, "parser-flash"));
    // A picture section of 64 KB or more: the file has memory of its own.
    auto message = [](const char* pixels)
    {
        // The record PAD is there for its 70000 bytes only. The search passes over it by its
        // length to reach X. The callers' pixel texts are of equal length, so the two messages
        // have the same size.
        return "<MS><FR><WD w=\"8\" h=\"8\" im=\"X\">a</WD></FR>"
               "<FR><WD w=\"8\" h=\"8\" im=\"X\">c</WD><WD w=\"8\" h=\"8\">d</WD></FR></MS>"
               "<IM h=\"2\" w=\"2\" bc=\"8\" id=\"PAD\" len=\"70000\"/>" +
               std::string(70000, 'p') + "<IM h=\"2\" w=\"2\" bc=\"8\" id=\"X\" len=\"4\"/>" + pixels;
    };
    ASSERT_EQ(testsupport::PutFlashFile("MSG.FYM", message("abcd")), 0);
    testsupport::FlashFillForCompaction();
    {
        // The recorder holds on to a file in the monitor's flash, so this block ends its life
        // before the monitor is stopped.
        auto r = std::make_unique<Recorder>();
        // Replaces the recorder's fake services, so that the file is looked up in the real flash.
        r->SetServices(&CParserServices::Default());
        ASSERT_EQ(r->SetBuffer(nullptr, mon_tfsstat("MSG.FYM")), 1);
        ASSERT_EQ(r->ParseNextFrame(), 1);
        ASSERT_NE(r->Find("window"), nullptr);
        EXPECT_EQ(r->Find("window")->model.windowImage, "X");
        // The first slot holds X, so PAD was not loaded on the way. These are the old file's
        // pixels; the new file has "wxyz" under the same id.
        EXPECT_EQ(Bytes(&r->Model().m_Frame.m_Images[0]), "abcd");
        testsupport::FlashReplaceInItsMemory("MSG.FYM", message("wxyz"));
        r->events.clear();
        EXPECT_EQ(r->ParseNextFrame(), 0);
        EXPECT_EQ(Join(r->Names()), "frame | window");
        EXPECT_EQ(r->Find("window")->model.windowImage, "");
    }
    monitor.Stop();
    txhost::reset_for_tests();
}

// Pixels are taken from the high bits downwards. At 3 bits a byte holds two pixels, one in the
// lower three bits of each half: 0x57 gives 5 and 7, and 0xFF gives 7 and 7 because the top bit of
// each half is ignored. At 2 bits 0x1B is 00 01 10 11 and gives 0, 1, 2, 3.
TEST(MessageImage, UnpacksPackedDepths)
{
    struct
    {
        uint8_t bits;
        std::vector<uint8_t> packed, unpacked;
    } cases[] = {
        {3, {0x57}, {5, 7}},
        {3, {0xFF, 0x80}, {7, 7, 0, 0}},
        {1, {0xA5}, {1, 0, 1, 0, 0, 1, 0, 1}},
        {2, {0x1B, 0xE4}, {0, 1, 2, 3, 3, 2, 1, 0}},
    };
    for (auto& c : cases)
    {
        // The filler value does not occur in the expected results, so a byte written past the end
        // is noticed.
        std::vector<uint8_t> out(16, 0xEE);
        uint32_t n = 0;
        ASSERT_EQ(SimpleParser::UncompressNoShaded(c.packed.data(), static_cast<uint32_t>(c.packed.size()),
                                                   out.data(), static_cast<uint32_t>(out.size()), &n, c.bits),
                  1);
        ASSERT_EQ(n, c.unpacked.size());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.unpacked);
        EXPECT_EQ(out[n], 0xEE) << "nothing written beyond";
        // One byte less than the result needs is the closest case in which it no longer fits.
        EXPECT_EQ(SimpleParser::UncompressNoShaded(c.packed.data(), static_cast<uint32_t>(c.packed.size()),
                                                   out.data(), static_cast<uint32_t>(c.unpacked.size() - 1),
                                                   &n, c.bits),
                  0)
            << "a result that does not fit is refused";
    }
    std::vector<uint8_t> out(4, 0xEE);
    uint32_t n = 99;
    uint8_t packed = 0x57;
    // For these depths the call reports success but touches neither the output nor the count,
    // which keeps its 99. A caller cannot rely on the count having been set.
    for (uint8_t bits : {0, 4, 8})
    {
        EXPECT_EQ(SimpleParser::UncompressNoShaded(&packed, 1, out.data(), 4, &n, bits), 1);
        EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
        EXPECT_EQ(n, 99u);
    }
}

// The handler fills in the fields it finds and returns 1 even for text that is no image
// descriptor. The return value alone therefore does not tell whether the image was changed.
TEST(MessageImage, ImageTagHandlerReadsDescriptors)
{
    auto r = std::make_unique<Recorder>();
    CImage image;
    std::string text = "<IM h=\"3\" w=\"40\" bc=\"15\" opt=\"1\" id=\"LOGO\" len=\"77\"/>";
    EXPECT_EQ(r->ImageTagHandler(&image, text.data(), static_cast<uint32_t>(text.size())), 1);
    EXPECT_EQ(image.m_wHeight, 3);
    EXPECT_EQ(image.m_wWidth, 40);
    EXPECT_EQ(image.m_byBitsPerPixel, 15);
    // Not part of the descriptor: it is derived from the depth, and 15 bits need two bytes.
    EXPECT_EQ(image.m_byBytesPerPixel, 2);
    EXPECT_EQ(image.m_byOptions, 1);
    EXPECT_STREQ(image.m_szId, "LOGO");
    EXPECT_EQ(image.m_dwDataSize, 77u);
    std::string other = "<FR h=\"9\"/>";
    EXPECT_EQ(r->ImageTagHandler(&image, other.data(), static_cast<uint32_t>(other.size())), 1);
    EXPECT_EQ(image.m_wHeight, 3) << "text that is no image descriptor changes nothing";
    std::string longId = "<IM id=\"" + std::string(30, 'A') + "\"/>";
    EXPECT_EQ(r->ImageTagHandler(&image, longId.data(), static_cast<uint32_t>(longId.size())), 1);
    // An id of 30 characters is cut to 20.
    EXPECT_EQ(strlen(image.m_szId), 20u);
}

TEST(MessageImage, ProcessImagesRewritesSectionsUnpacked)
{
    std::string section = ReadFile(Fixtures() / "mono1.section") + ReadFile(Fixtures() / "rgb8z.section");
    std::vector<uint8_t> out(4096);
    // Passed in as the length of the source and set by the call to the length written.
    uint32_t length = static_cast<uint32_t>(section.size());
    ASSERT_EQ(SimpleParser::ProcessImages(&length, reinterpret_cast<const uint8_t*>(section.data()),
                                          out.data(), static_cast<uint32_t>(out.size())),
              1);
    std::string mono = ReadFile(Fixtures() / "mono1.expected");
    std::string rgb8 = ReadFile(Fixtures() / "rgb8.expected");
    // The new lengths count one byte per pixel. The first picture has 2 * 16 = 32. The second has
    // 3 * 7 = 21 pixels, but 3-bit data holds two in a byte, so 11 packed bytes unpack to 22. Its
    // opt becomes 0 because the data is no longer compressed.
    std::string expected = "<IM h=\"2\" w=\"16\" bc=\"1\" id=\"ONE\" len=\"32\"/>" + mono +
                           "<IM h=\"3\" w=\"7\" bc=\"3\" opt=\"0\" id=\"THREEZ\" len=\"22\"/>" + rgb8;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), length), expected);

    std::string deep = ReadFile(Fixtures() / "level8.section");
    length = static_cast<uint32_t>(deep.size());
    EXPECT_EQ(
        SimpleParser::ProcessImages(&length, reinterpret_cast<const uint8_t*>(deep.data()), out.data(), 4096),
        0)
        << "depths above 5 stop the rewrite";
    // The variable last held the length of another section and has to be set again before each
    // call.
    length = static_cast<uint32_t>(section.size());
    // In 100 bytes the first record fits, with 43 characters of descriptor and 32 pixels, but the
    // second does not. The call refuses the whole rewrite.
    EXPECT_EQ(SimpleParser::ProcessImages(&length, reinterpret_cast<const uint8_t*>(section.data()),
                                          out.data(), 100),
              0)
        << "a destination too small is refused";
}

TEST(MessageImage, GraphicsFromFlashPlanes)
{
    for (const ImageCase& c : Manifest())
    {
        if (c.kind != "ogr")
            continue;
        // The recorder gets the graphic's own height and width, as the message itself does not
        // state them.
        auto r = std::make_unique<Recorder>(1 << 16, c.height, c.width);
        r->services.AddFlash(c.id + ".OGR", ReadFile(Fixtures() / (c.name + ".ogr")));
        // The id is a field of fixed width in this kind of message, so a shorter one is filled up
        // with blanks. The file in flash is named without them.
        std::string id = c.id + std::string(SimpleParser::GRAPHIC_ID_LENGTH - c.id.size(), ' ');
        // The literal is split behind \x0C because a hex escape takes in as many hex digits as
        // follow, and the "050" would become part of it.
        ASSERT_EQ(r->AttachFlash("\x0C"
                                 "050G20" +
                                     id + "\x03\x03",
                                 "SHOW.OMS"),
                  1);
        ASSERT_EQ(r->ParseNextFrame(), 1);
        const CImage* image = r->Model().m_Frame.m_pBackgroundImage;
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(Bytes(image), ReadFile(Fixtures() / (c.name + ".expected"))) << c.name;
        EXPECT_EQ(image->m_byBitsPerPixel, 3);
        EXPECT_EQ(image->m_wWidth, c.width);
        EXPECT_EQ(image->m_wHeight, c.height);
        // The slot keeps the id without the blanks that filled the field.
        EXPECT_STREQ(image->m_szId, c.id.c_str());
    }
}

TEST(MessageImage, MissingGraphicLeavesTheFirstSlotAsItWas)
{
    auto r = std::make_unique<Recorder>(1 << 16, 16, 24);
    CImage& first = r->Model().m_Frame.m_Images[0];
    ASSERT_EQ(r->AttachFlash("\x0C"
                             "050G20NOTHERE          \x03\x03",
                             "SHOW.OMS"),
              1);
    ASSERT_EQ(r->ParseNextFrame(), 1);
    // The background points to the first slot even though nothing was loaded. Here a null check
    // does not tell whether there is a picture; the slot's empty flag does.
    EXPECT_EQ(r->Model().m_Frame.m_pBackgroundImage, &first);
    EXPECT_EQ(first.m_bEmpty, 1);
    EXPECT_STREQ(first.m_szId, "");
}

TEST(MessageImage, GraphicLargerThanTheSlotIsRefused)
{
    // 16 * 24 = 384 pixels of one byte each do not fit a slot of 100 bytes.
    auto r = std::make_unique<Recorder>(100, 16, 24);
    // The file itself has the right size for that area: 384 pixels at one bit are 48 bytes, and
    // three planes make 144. The refusal thus comes from the slot and not from a short file.
    r->services.AddFlash("BIG.OGR", std::string(144, '\xFF'));
    ASSERT_EQ(r->AttachFlash("\x0C"
                             "050G20BIG              \x03\x03",
                             "SHOW.OMS"),
              1);
    ASSERT_EQ(r->ParseNextFrame(), 1);
    EXPECT_EQ(r->Model().m_Frame.m_Images[0].m_bEmpty, 1);
}

} // namespace
