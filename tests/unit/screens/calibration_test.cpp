// Calibration images and frames: the colour adjustment, BMPs made by Pillow converted as their
// rows say (and refused when their header claims rows that are not there), files loaded from the
// flash (wrong sizes refused, oversized ones too), faces selected and written back to their own
// files, the manual calibration under the cursor, and the start-up calibration pass.
#include "screens_support.h"

#include "Calibrate.h"
#include "DisplayDriver.h"
#include "Image.h"
#include "display_logic.h"

#include <cstring>

using namespace screens;

namespace
{

// Gives two lower-case digits a byte, high half first, so 0x3C becomes "3c". Images are compared
// in this form with the text line the oracle prints.
std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: where char is signed, a byte such as 0xAA would be
    // negative and index before the digit table.
    for (unsigned char c : bytes)
    {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Copies exactly n bytes, zeros included, so an image holding zero bytes is compared in full
// rather than up to the first one.
std::string Bytes(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

class CalibrationTest : public ScreensTest
{
  protected:
    // A calibration object on an image of the given bytes (filled with 0xAA).
    void Attach(CCalibrate& calibrate, uint32_t bytes)
    {
        // The image points straight into this vector. Later assigns in the tests keep the same
        // size, so the storage does not move; a larger one could reallocate and leave the image
        // with a dangling pointer until AttachBuffer is called again.
        m_buffer.assign(bytes, 0xAA);
        m_image.AttachBuffer(m_buffer.data(), bytes);
        calibrate.SetCalImage(&m_image, bytes);
    }

    // A BMP from the oracle: its bytes and the calibration image it becomes.
    std::string Bmp(int w, int h, int seed, const char* bits = nullptr)
    {
        // The same path serves every call, so each BMP replaces the one before it; the test works
        // on the returned copy.
        const std::string path = m_dir.path + "/x.bmp";
        std::vector<std::string> args = {"bmp", path, std::to_string(w), std::to_string(h),
                                         std::to_string(seed)};
        if (bits != nullptr)
            args.push_back(bits);
        Oracle(args);
        return testsupport::ReadFile(path);
    }
    // Asks the oracle what the calibration bytes of this BMP should be, as one line of hex. The
    // bytes go through y.bmp, so the oracle judges exactly what the firmware code was given.
    std::string Expected(const std::string& bmp)
    {
        const std::string path = m_dir.path + "/y.bmp";
        testsupport::WriteFile(path, bmp);
        const auto lines = Oracle({"calbytes", path});
        // No output gives an empty string, so the comparison with a real image fails normally
        // instead of reading past the end of an empty vector.
        return lines.empty() ? std::string() : lines[0];
    }

    testsupport::TempDir m_dir{"screens-calibration"};
    // Declared before m_image so that it is destroyed after it: the image never outlives the bytes
    // it points to.
    std::vector<uint8_t> m_buffer;
    CImage m_image;
};

TEST(CalibrateAdjust, ValuesStretchAwayFromTheMiddleByTheDivisor)
{
    CCalibrate calibrate;
    // With divisor 10000 the shift shrinks with the distance from the middle: 129 moves up by 13
    // but 200 only by 6, and 126 mirrors 129 by moving down 13. 127 and 128 stay put. Small
    // divisors push results to the limits 0 and 255, a very large one leaves 200 as it was, and
    // divisor 0 switches the adjustment off.
    struct Case
    {
        uint32_t divisor;
        int value, result;
    } cases[] = {
        {0, 200, 200},     {0, 3, 3},         {10000, 200, 206}, {10000, 50, 45},     {10000, 127, 127},
        {10000, 128, 128}, {10000, 129, 142}, {10000, 126, 113}, {10000, 255, 255},   {10000, 0, 0},
        {100, 250, 255},   {100, 5, 0},       {3, 130, 255},     {1000000, 200, 200},
    };
    for (const Case& c : cases)
    {
        calibrate.m_dwColorAdjust = c.divisor;
        EXPECT_EQ(calibrate.AdjustColorValue(c.value), c.result) << c.divisor << " " << c.value;
    }
}

TEST_F(CalibrationTest, BmpRowsBecomeTheImageInFileOrder)
{
    CCalibrate calibrate;
    // BMP rows are padded to a multiple of four bytes, and the sizes cover different paddings: 4
    // pixels fill 12 bytes with none, 3 need 9 + 3, 5 need 15 + 1 and 1 needs 3 + 1. Padding
    // copied into the image would shift every later row.
    struct Case
    {
        int w, h;
    } cases[] = {{4, 2}, {3, 2}, {5, 3}, {1, 1}};
    for (const Case& c : cases)
    {
        // The calibration image is packed, three bytes a pixel without padding, so 3 x 2 takes 18
        // bytes although the rows in the file take 24.
        const uint32_t bytes = static_cast<uint32_t>(c.w * c.h * 3);
        Attach(calibrate, bytes);
        std::string bmp = Bmp(c.w, c.h, c.w * 10 + c.h);
        ASSERT_EQ(
            calibrate.ConvertCalBitmap(reinterpret_cast<uint8_t*>(bmp.data()), m_buffer.data(), bmp.size()),
            1);
        EXPECT_EQ(Hex(Bytes(m_buffer.data(), bytes)), Expected(bmp)) << c.w << "x" << c.h;
    }
}

TEST_F(CalibrationTest, BmpsOfAnotherSizeDepthOrLayoutAreRefusedOrLeftAlone)
{
    CCalibrate calibrate;
    // 18 bytes is 3 x 2 pixels of three bytes; the 2 x 2 BMP below would fill only 12.
    Attach(calibrate, 18);

    // Another pixel count: refused.
    std::string bmp = Bmp(2, 2, 1);
    EXPECT_EQ(calibrate.ConvertCalBitmap(reinterpret_cast<uint8_t*>(bmp.data()), m_buffer.data(), bmp.size()),
              0);

    // Another bit depth with the right count: accepted, nothing converted.
    bmp = Bmp(3, 2, 2, "16");
    // Cleared first, so that any converted pixel would show in the comparison after the call.
    m_buffer.assign(18, 0);
    EXPECT_EQ(calibrate.ConvertCalBitmap(reinterpret_cast<uint8_t*>(bmp.data()), m_buffer.data(), bmp.size()),
              1);
    EXPECT_EQ(m_buffer, std::vector<uint8_t>(18, 0));

    // A header that places the rows beyond the file, or a file cut short: refused, untouched.
    const std::string good = Bmp(3, 2, 3);
    // Each case spoils one thing in a good 3 x 2 file. Its rows take 12 bytes, so cutting the last
    // 4 removes the 3 padding bytes and one byte of a pixel, and 40 bytes do not even hold the
    // usual 54 bytes of headers.
    struct Case
    {
        const char* what;
        std::string bmp;
    } cases[] = {
        {"offset past the end",
         [&]
         {
             std::string b = good;
             // Bytes 10 to 13 of a BMP hold the offset of the pixel rows, low byte first. 0xF0 and
             // 0x7F make it 0x7FF0, or 32752, far beyond this small file.
             b[10] = static_cast<char>(0xF0);
             b[11] = 0x7F;
             return b;
         }()},
        {"offset into the header",
         [&]
         {
             std::string b = good;
             // Offset 4 lies inside the 14-byte file header, so the rows would be read from header
             // fields.
             b[10] = 4;
             return b;
         }()},
        {"last row cut", good.substr(0, good.size() - 4)},
        {"header only", good.substr(0, 40)},
    };
    for (const Case& c : cases)
    {
        std::string b = c.bmp;
        // Refilled for each case, so a partial conversion in one cannot hide behind the bytes left
        // by another.
        m_buffer.assign(18, 0x11);
        EXPECT_EQ(calibrate.ConvertCalBitmap(reinterpret_cast<uint8_t*>(b.data()), m_buffer.data(), b.size()),
                  0)
            << c.what;
        EXPECT_EQ(m_buffer, std::vector<uint8_t>(18, 0x11)) << c.what;
    }
}

TEST_F(CalibrationTest, FilesLoadFromTheFlashOnlyAtTheirExactSizeAndAreWrittenBack)
{
    CCalibrate calibrate;
    Attach(calibrate, 48);
    calibrate.m_byKind = CAL_KIND_INTENSITY;
    std::string file(48, '\0');
    // Steps of 7 give 48 different byte values even after wrapping at 256, so a shifted or swapped
    // byte is noticed.
    for (size_t i = 0; i < file.size(); i++)
        file[i] = static_cast<char>(i * 7 + 1);
    int results[6] = {};
    // The file calls wait on kernel objects and must run in a kernel thread. The results are kept
    // in an array and checked once the thread has finished.
    ASSERT_TRUE(InThread(
        [&]
        {
            calibrate.m_byKind = CAL_KIND_RED;
            results[0] = calibrate.LoadCalFile("FACE1\\INTENSITY.BIN", false, false);
            calibrate.m_byKind = CAL_KIND_INTENSITY;
            results[1] = calibrate.LoadCalFile("FACE1\\INTENSITY.BIN", false, false); // missing
            testsupport::PutFlashFile("FACE1\\INTENSITY.BIN", file);
            testsupport::PutFlashFile("FACE3\\INTENSITY.BIN", file.substr(0, 47));
            // One byte more than 3 MB, which is 0x300000.
            testsupport::PutFlashFile("FACE2\\INTENSITY.BIN", std::string(0x300001, 'x'));
            calibrate.SetFace(1, false);
            results[2] = calibrate.LoadCalFile("FACE1\\INTENSITY.BIN", false, false);
        }));
    EXPECT_EQ(results[0], 0) << "only the intensity kind";
    EXPECT_EQ(results[1], 0) << "in neither store";
    EXPECT_EQ(results[2], 1);
    EXPECT_EQ(Bytes(m_buffer.data(), 48), file);
    EXPECT_EQ(testsupport::FlashFile("FACE1\\INTENSITY.BIN"), file) << "written back";
    // Zeroed apart from the name, which is what the entry is looked up by.
    CACHED_FILE_INFO info{};
    snprintf(info.szName, sizeof info.szName, "%s", "FACE1\\INTENSITY.BIN");
    EXPECT_EQ(g_DirectoryFile.m_Cache.GetEntry(&info), 1) << "entered in the file-name cache";

    // Counted before the refused loads, so only new lines matter. The text has no folder in it, so
    // the short file and the oversized one both match and the count must rise by two.
    const int logged = testsupport::LogCount(11, "INTENSITY.BIN Size Invalid");
    ASSERT_TRUE(InThread(
        [&]
        {
            results[3] = calibrate.LoadCalFile("FACE3\\INTENSITY.BIN", false, false); // one byte short
            results[4] = calibrate.LoadCalFile("FACE2\\INTENSITY.BIN", false, false); // larger than 3 MB
        }));
    EXPECT_EQ(results[3], -1);
    EXPECT_EQ(results[4], -1);
    // The buffer still held face 1's picture before these loads, so the zeros show that a refused
    // size wipes the old image rather than keeping it.
    EXPECT_EQ(m_buffer, std::vector<uint8_t>(48, 0)) << "the image stays cleared";
    EXPECT_EQ(testsupport::LogCount(11, "INTENSITY.BIN Size Invalid"), logged + 2);
}

TEST_F(CalibrationTest, AFaceIsLoadedOnceAndWrittenBackToItsOwnFile)
{
    CCalibrate calibrate;
    Attach(calibrate, 24);
    calibrate.m_byKind = CAL_KIND_INTENSITY;
    const std::string two(24, '\x22');
    bool saved = false;
    ASSERT_TRUE(InThread(
        [&]
        {
            saved = calibrate.SaveCalData() != 0; // no face selected yet
            calibrate.SetFace(0, false);
            testsupport::PutFlashFile("FACE2\\INTENSITY.BIN", two);
            calibrate.SetFace(2, true);
        }));
    EXPECT_FALSE(saved);
    EXPECT_EQ(calibrate.m_byFace, 2);
    EXPECT_EQ(Bytes(m_buffer.data(), 24), two);
    EXPECT_EQ(testsupport::FlashFile("FACE0\\INTENSITY.BIN"), "<missing>") << "face 0 keeps its own file";

    // A marker unlike the 0x22 in face 2's file: had either call loaded the file again, the marker
    // would be gone.
    m_buffer.assign(24, 0x55);
    ASSERT_TRUE(InThread(
        [&]
        {
            calibrate.SetFace(2, true); // the same face: not loaded again
            calibrate.SetFace(5, true); // no such face
        }));
    EXPECT_EQ(m_buffer, std::vector<uint8_t>(24, 0x55));
    EXPECT_EQ(calibrate.m_byFace, 2);

    // A saved image reads back byte for byte, under the kind's name.
    calibrate.m_byKind = CAL_KIND_GREEN;
    // The path is made from the selected face and the kind, here face 2 and green, so both must be
    // set before saving.
    ASSERT_TRUE(InThread([&] { saved = calibrate.SaveCalData() != 0; }));
    EXPECT_TRUE(saved);
    EXPECT_EQ(testsupport::FlashFile("FACE2\\GREEN.BIN"), std::string(24, '\x55'));
    calibrate.m_byKind = 3;
    ASSERT_TRUE(InThread([&] { saved = calibrate.SaveCalData() != 0; }));
    EXPECT_FALSE(saved) << "no such kind";
}

TEST_F(CalibrationTest, ABmpInTheFlashIsConvertedWhenAsked)
{
    CCalibrate calibrate;
    // 5 x 3 pixels of three bytes, 45 in all.
    Attach(calibrate, 5 * 3 * 3);
    calibrate.m_byKind = CAL_KIND_INTENSITY;
    const std::string bmp = Bmp(5, 3, 9);
    int result = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            calibrate.SetFace(3, false);
            testsupport::PutFlashFile("FACE3\\IMAGE.CAL", bmp);
            result = calibrate.LoadCalFile("FACE3\\IMAGE.CAL", true, false);
        }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Hex(Bytes(m_buffer.data(), 45)), Expected(bmp));
    // The converted image is saved under the name of its kind, not the name it was loaded from,
    // and as the bare 45 bytes without BMP headers.
    EXPECT_EQ(Hex(testsupport::FlashFile("FACE3\\INTENSITY.BIN")), Expected(bmp));
}

TEST_F(CalibrationTest, ManualCalibrationChangesOnlyTheCursorsPixelsWithinLimits)
{
    // Height comes first: 4 rows of 8 pixels, 96 bytes at 24 bits.
    Configure(4, 8, 24);
    CCalibrate& calibrate = display->m_Calibrate;
    uint8_t* data = display->m_CalImage.m_pData;
    ASSERT_NE(data, nullptr);
    // Reads a byte as signed, since calibration data are corrections around zero. Pixel (4, 2),
    // byte 2, is at (2 * 8 + 4) * 3 + 2 = 62.
    auto at = [&](int x, int y, int k) { return static_cast<int8_t>(data[(y * 8 + x) * 3 + k]); };
    auto fill = [&](int8_t v) { memset(data, static_cast<uint8_t>(v), 4 * 8 * 3); };
    // The cursor covers columns 2 to 4 and rows 1 to 2. The checks below read its first and last
    // pixels and the neighbours just outside.
    calibrate.m_dwCursorX = 2;
    calibrate.m_dwCursorY = 1;
    calibrate.m_wCursorWidth = 3;
    calibrate.m_wCursorHeight = 2;

    // Sums are held within -127 and 127, so 100 + 100 gives 127. The colours differ when starting
    // at -128: with +1, blue and green end at -126, as if first raised to -127, while red ends at
    // the plain sum, -127.
    struct Case
    {
        int8_t start, change;
        int8_t blue, green, red; // bytes 0, 1, 2
    } cases[] = {
        {100, 100, 127, 127, 127}, {-100, -100, -127, -127, -127}, {-128, 1, -126, -126, -127},
        {10, -5, 5, 5, 5},         {-128, -1, -127, -127, -127},
    };
    for (const Case& c : cases)
    {
        fill(c.start);
        // Changes are passed as unsigned bytes and taken as signed: -5 travels as 251.
        const auto u = static_cast<unsigned char>(c.change);
        display->WriteManualCalData(u, u, u, false);
        EXPECT_EQ(at(2, 1, 0), c.blue) << int(c.start) << " + " << int(c.change);
        EXPECT_EQ(at(2, 1, 1), c.green) << int(c.start) << " + " << int(c.change);
        EXPECT_EQ(at(4, 2, 2), c.red) << int(c.start) << " + " << int(c.change);
        EXPECT_EQ(at(1, 1, 0), c.start) << "left of the cursor";
        EXPECT_EQ(at(5, 1, 0), c.start) << "right of the cursor";
        EXPECT_EQ(at(2, 3, 0), c.start) << "below the cursor";
    }
    // Each colour to its byte: blue 0, green 1, red 2.
    fill(0);
    // The arguments come as red, green, blue, the reverse of the byte order in the image; three
    // different values expose a swap.
    display->WriteManualCalData(3, 2, 1, false);
    EXPECT_EQ(at(3, 2, 0), 1);
    EXPECT_EQ(at(3, 2, 1), 2);
    EXPECT_EQ(at(3, 2, 2), 3);

    // Absolute: the colour r << 16 | g << 8 | b over the rectangle.
    fill(0);
    display->WriteManualCalData(0x30, 0x20, 0x10, true);
    EXPECT_EQ(at(4, 2, 0), 0x10);
    EXPECT_EQ(at(4, 2, 1), 0x20);
    EXPECT_EQ(at(4, 2, 2), 0x30);
    EXPECT_EQ(at(5, 2, 0), 0);

    // A rectangle reaching past the image is cut to it; one outside it changes nothing.
    fill(0);
    // Of the 40 x 40 rectangle only pixels (6, 3) and (7, 3) lie on the 8 x 4 image.
    calibrate.m_dwCursorX = 6;
    calibrate.m_dwCursorY = 3;
    calibrate.m_wCursorWidth = 40;
    calibrate.m_wCursorHeight = 40;
    display->WriteManualCalData(1, 1, 1, false);
    EXPECT_EQ(at(7, 3, 0), 1);
    EXPECT_EQ(at(6, 3, 2), 1);
    EXPECT_EQ(at(5, 3, 0), 0);
    // Adding the width 40 to this column wraps in 32 bits to 24, so a check of the right edge
    // alone would take the rectangle for one that reaches the image.
    calibrate.m_dwCursorX = 0xFFFFFFF0u;
    calibrate.m_dwCursorY = 0;
    display->WriteManualCalData(9, 9, 9, false);
    display->WriteManualCalData(9, 9, 9, true);
    calibrate.m_dwCursorX = 0;
    // Row 4 is the first one below the image.
    calibrate.m_dwCursorY = 4;
    display->WriteManualCalData(9, 9, 9, false);
    // The clipped rectangle left ones behind, so 1 is allowed; a 9 from any of the three calls
    // outside would fail.
    for (int i = 0; i < 4 * 8 * 3; i++)
        EXPECT_LE(data[i], 1) << i;
    calibrate.m_dwCursorY = 0;
    calibrate.m_wCursorWidth = 0;
    display->WriteManualCalData(9, 9, 9, false);
    EXPECT_EQ(at(0, 0, 0), 0) << "an empty rectangle";
}

TEST_F(CalibrationTest, TheStartUpPassSendsEachFacesFileThenHandsOverToTheBootScreens)
{
    Configure(4, 8, 24);
    display->m_byFaceCount = 2;
    display->m_byCalFaceCount = 2;
    std::string face1(96, '\0');
    // Values run from 200 down to 105, all different and none zero, so face 1's frames cannot be
    // mistaken for blank ones.
    for (size_t i = 0; i < face1.size(); i++)
        face1[i] = static_cast<char>(200 - i);
    display->SetMode(2, 5, 1); // a test pattern chosen before the pass ends
    // What one call left behind: the state, three display registers and the picture. They are
    // copied each time because the next call may overwrite them.
    struct Tick
    {
        uint8_t state;
        uint16_t frameType, faceBits, valid;
        std::string image;
    };
    std::vector<Tick> ticks;
    ASSERT_TRUE(InThread(
        [&]
        {
            testsupport::PutFlashFile("FACE1\\INTENSITY.BIN", face1);
            // The limit of 120 is above the 83 ticks expected, so a pass that never ends fails the
            // count below instead of looping for ever.
            for (int i = 0; i < 120 && display->m_byCalState != 0; i++)
            {
                display->CalibrationInit();
                ticks.push_back({display->m_byCalState, board::display_register(0x16),
                                 board::display_register(0x18), board::display_register(0x32),
                                 Bytes(display->m_DisplayImage.m_pData, 96)});
            }
        }));
    // 50 blank ticks; then face 0, which has no file, skipped within the first of the 32 ticks of
    // face 1's file; then the end on the next tick.
    ASSERT_EQ(ticks.size(), 50u + 32 + 1);
    for (size_t i = 0; i < 50; i++)
        EXPECT_EQ(ticks[i].image, std::string(96, '\0')) << i;
    // The registers are already set for face 0 on the last blank tick, before any picture is sent.
    EXPECT_EQ(ticks[49].frameType, 255) << "calibration mode for face 0 after the blank ticks";
    EXPECT_EQ(ticks[49].faceBits, 1);
    for (size_t i = 50; i < 82; i++)
    {
        EXPECT_EQ(ticks[i].image, face1) << i;
        // One bit for each face: face 0 is 1, face 1 is 2.
        EXPECT_EQ(ticks[i].faceBits, 2) << i;
        EXPECT_EQ(ticks[i].frameType, 255) << i;
        EXPECT_EQ(ticks[i].valid & 2, i == 81 ? 2 : 0) << "marked valid with the 32nd frame, tick " << i;
    }
    const Tick& last = ticks.back();
    EXPECT_EQ(last.state, 0);
    EXPECT_EQ(last.frameType, 0);
    EXPECT_EQ(last.faceBits, 0);
    EXPECT_EQ(last.image, std::string(96, '\0'));
    EXPECT_EQ(display->m_byRunState, DISPLAY_RUN_BOOT);
    EXPECT_EQ(display->m_byMode, 0) << "the boot screens first";
    // The start mode packs the mode in the low byte and the source above it, so mode 2 from source
    // 1 is 0x102.
    EXPECT_EQ(display->m_dwStartMode & 0xFF, 2u) << "the test pattern afterwards";
    EXPECT_EQ(display->m_dwStartMode >> 8, 1u) << "with its source";
    EXPECT_EQ(display->m_Calibrate.m_byFace, 0);
}

TEST_F(CalibrationTest, WithoutFacesThePassEndsAtOnceAndACommandSends32Frames)
{
    Configure(4, 8, 24);
    display->m_byCalFaceCount = 0;
    // Set to another state first, so that reaching the boot state proves the single call below
    // changed it.
    display->m_byRunState = DISPLAY_RUN_LOAD;
    ASSERT_TRUE(InThread([&] { display->CalibrationInit(); }));
    EXPECT_EQ(display->m_byCalState, 0);
    EXPECT_EQ(display->m_byRunState, DISPLAY_RUN_BOOT);

    // A calibration command changed face 1's image: 32 frames of it, then normal frames.
    display->m_Calibrate.m_byKind = CAL_KIND_INTENSITY;
    display->m_Calibrate.m_byFace = 1;
    memset(display->m_CalImage.m_pData, 0x3C, 96);
    // State 2 makes SendCalibrationFrame send the current image; the loop below runs until the
    // method leaves that state by itself.
    display->m_byCalState = 2;
    std::vector<uint16_t> frameTypes;
    ASSERT_TRUE(InThread(
        [&]
        {
            for (int i = 0; i < 40 && display->m_byCalState == 2; i++)
            {
                display->SendCalibrationFrame();
                frameTypes.push_back(board::display_register(0x16));
            }
        }));
    // 32 calls send calibration frames, and the 33rd puts the frame type back to 0 and ends the
    // state.
    ASSERT_EQ(frameTypes.size(), 33u);
    EXPECT_EQ(frameTypes[0], 255);
    EXPECT_EQ(frameTypes[31], 255);
    EXPECT_EQ(frameTypes[32], 0);
    EXPECT_EQ(board::display_register(0x32) & 2, 2) << "face 1 marked valid";
    // Unlike the start-up pass, which ends on a blank picture, the command leaves the calibration
    // image in the display image.
    EXPECT_EQ(Bytes(display->m_DisplayImage.m_pData, 96), std::string(96, '\x3C'));
}

} // namespace
