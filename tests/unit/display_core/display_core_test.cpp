// The display core piece by piece: its configuration (bytes per pixel, parser image buffers, the
// frame rate the logic allows and the pacing derived from it), the mode setter and the names it
// reports, counter formats that are safe to use, real-time-data fields (justification and the
// attribute record), the travelling-text restart test, the frame banks, and frames composed by
// the parser's callbacks against the oracle (display_oracle.py), wrapped text included.
#include "display_core_support.h"

#include "display_fields.h"
#include "file_tools.h"

#include <cstring>

using namespace displaycore;

namespace
{

TEST_F(DisplayCoreTest, ConfigurationSizesTheImagesAndPacesByTheLogicsRefresh)
{
    struct Case
    {
        int height, width;
        uint8_t bpp, rfr, refresh;
        uint8_t bytes, rate;
        uint16_t period;
        uint8_t ticks12, ticks7, ticks10;
    } cases[] = {
        {64, 256, 24, 120, 60, 3, 60, 64, 5, 8, 6},   // the logic refreshes at 60: the frame rate follows
        {8, 32, 1, 120, 120, 1, 120, 32, 10, 17, 12}, // one bit a pixel
        {16, 64, 15, 40, 120, 2, 40, 96, 3, 5, 4},    // 15 bits take two bytes; "rfr" 40
        {8, 32, 3, 0, 120, 1, 120, 32, 10, 17, 12},   // a frame rate of 0 would divide by zero
        {300, 500, 24, 120, 30, 3, 30, 128, 2, 4, 3}, // larger than the parser's least image size
    };
    for (const Case& c : cases)
    {
        display = std::make_unique<TestDisplay>();
        display->SetDisplayServices(&services);
        StoreLogic(c.refresh);
        display->m_byFrameRate = c.rfr;
        Configure(c.height, c.width, c.bpp);
        const std::string at =
            std::to_string(c.height) + "x" + std::to_string(c.width) + " at " + std::to_string(c.bpp);
        EXPECT_EQ(display->m_DisplayImage.m_byBytesPerPixel, c.bytes) << at;
        EXPECT_EQ(display->m_DisplayImage.m_wWidth, c.width) << at;
        EXPECT_EQ(display->GetHeight(), c.height) << at;
        EXPECT_EQ(display->m_DisplayImage.m_pData, display->m_pBank1) << at;
        EXPECT_EQ(display->m_byFrameRate, c.rate) << at;
        EXPECT_EQ(display->m_wFitPeriod, c.period) << at;
        EXPECT_EQ(display->m_byRefreshTicks12, c.ticks12) << at;
        EXPECT_EQ(display->m_byRefreshTicks7, c.ticks7) << at;
        EXPECT_EQ(display->m_byRefreshTicks10, c.ticks10) << at;
        // Every image slot of the parser holds at least 200 x 400 pixels of the display's depth.
        const uint32_t slot =
            static_cast<uint32_t>(std::max(c.height, 200) * std::max(c.width, 400) * c.bytes);
        EXPECT_EQ(display->m_Message.m_Frame.m_Images[9].m_dwBufferSize, slot) << at;
        EXPECT_NE(display->m_byMode, 9) << at;
    }
}

TEST_F(DisplayCoreTest, ModeChangesFromOutsideAreLoggedAndNamed)
{
    auto logged = [] { return testsupport::LogCount(22, "SRCE: KEST CMND\n\r"); };
    const int before = logged();
    display->SetMode(2, 5, 1);
    EXPECT_EQ(logged(), before + 1);
    EXPECT_EQ(display->m_byTestPattern, 5);
    EXPECT_EQ(display->m_wPatternStep, 0xFFFF);
    display->SetMode(2, 6, 1); // the same mode: no entry
    display->SetMode(1, 0, 0); // from inside: no entry
    EXPECT_EQ(logged(), before + 1);
    EXPECT_EQ(testsupport::LogCount(22, "SRCE: ENCLOSTURE STATE\n\r"), 0);
    display->SetMode(0, 0, 3);
    EXPECT_EQ(testsupport::LogCount(22, "SRCE: ENCLOSTURE STATE\n\r"), 1);
    EXPECT_EQ(display->m_byModeSource, 3);
    display->SetMode(8, 0, 1); // not a mode
    EXPECT_EQ(display->m_byMode, 0);

    snprintf(display->m_szMessageName, sizeof display->m_szMessageName, "%s", "NEWS.FYM");
    display->m_dwEntryId = 77;
    struct Case
    {
        uint8_t mode;
        const char* name;
        unsigned long id;
    } cases[] = {{0, "NEWS.FYM", 77},     {1, "STANDBY", 1},       {2, "TEST_PATTERN", 1},
                 {9, "DISPLAY_ERROR", 1}, {16, "SK4_BOOTLOAD", 1}, {12, "NEWS.FYM", 77}};
    for (const Case& c : cases)
    {
        display->SetMode(c.mode, 0, 0);
        unsigned long id = 1;
        EXPECT_STREQ(display->GetCurrentMessageName(&id), c.name);
        EXPECT_EQ(id, c.id) << int(c.mode);
    }
}

TEST(DisplayFields, ACounterFormatIsUsedOnlyWhenItIsSafe)
{
    struct Case
    {
        const char* format;
        int32_t value;
        const char* text;
    } cases[] = {
        {"%d", 42, "42"},
        {"%05d", -42, "-0042"},
        {"Count %+d%%", 7, "Count +7%"},
        {"%ld", 1234567, "1234567"}, // a length modifier is ignored
        {"%x", 255, "ff"},
        {"%X", -1, "FFFFFFFF"},
        {"%o", 8, "10"},
        {"Total", 3, "Total"}, // holds "o": taken, without a conversion
        {"NONE", 3, ""},       // holds none of "diouxX": empty
        {"%s%d", 3, ""},       // a string would be read from the value
        {"%n%d", 3, ""},       // a write to memory
        {"%d%d", 3, ""},       // two values
        {"%9999d", 3, ""},     // a field wider than three digits
        {"%.5d", 3, "00003"},
        {"%-4d|", 3, "3   |"},
        {"%", 3, ""},
    };
    for (const Case& c : cases)
    {
        char out[256];
        const uint32_t n = FormatCounterField(c.format, c.value, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.format;
        EXPECT_EQ(n, strlen(c.text)) << c.format;
    }
    char small[4];
    EXPECT_EQ(FormatCounterField("%d", 123456, small, sizeof small), 3u);
    EXPECT_STREQ(small, "123");
}

TEST(DisplayRtd, JustificationMovesTheTextAmongBlanks)
{
    struct Case
    {
        const char* text;
        uint8_t justification;
        const char* result;
    } cases[] = {
        {"ab    ", 3, "  ab  "}, {"  ab  ", 1, "ab    "}, {"  ab  ", 2, "    ab"}, {" ab   ", 3, "  ab  "},
        {"  ab  ", 0, "  ab  "}, {"abcdef", 3, "abcdef"}, {"      ", 3, "      "}, {"a b   ", 2, "   a b"},
    };
    for (const Case& c : cases)
    {
        char text[16];
        snprintf(text, sizeof text, "%s", c.text);
        CDisplay::SetRTDJustification(text, static_cast<int>(strlen(c.text)), c.justification);
        EXPECT_STREQ(text, c.result) << "\"" << c.text << "\" " << int(c.justification);
    }
}

TEST_F(DisplayCoreTest, ARealTimeDataRecordSetsFontColourAndFlash)
{
    struct Case
    {
        int height;
        uint8_t depth;
        uint8_t record[3];
        const char* font;
        uint32_t color;
        bool flash;
    } cases[] = {
        {12, 24, {0x80, 0x84, 0x85}, "16X08_2.FNT", 0xFF00FF, false}, // code 4, bits 0 and 2
        {20, 24, {0x81, 0x84, 0x82}, "15X08_2.FNT", 0x00FF00, true},
        {8, 1, {0x00, 0x80, 0x81}, "08X04_1.FNT", 4, false},       // font code 0 at height 8
        {7, 15, {0x00, 0x8A, 0x84}, "07X04_1.FNT", 0xFC00, false}, // codes above 8 count as 0
        {16, 24, {0x00, 0x00, 0x80}, "KEEP.FNT", 0x123456, false}, // colour bits 0: the colour stays
    };
    for (const Case& c : cases)
    {
        display = std::make_unique<TestDisplay>();
        display->SetDisplayServices(&services);
        StoreLogic(120);
        Configure(c.height, 64, c.depth);
        CMessage& message = display->m_Message;
        message.m_dwFieldKind = FIELD_RTD;
        message.m_Field.m_wRtdItem = 100;
        message.m_Field.m_byRtdLength = 6;
        message.m_Field.m_byRtdControl = RTD_CONTROL_XTD;
        message.m_Field.m_byRtdJustification = 3;
        snprintf(message.m_TextFormat.m_szFontName, sizeof message.m_TextFormat.m_szFontName, "%s",
                 "KEEP.FNT");
        message.m_TextFormat.m_dwColor = 0x123456;
        message.m_TextFormat.m_byStyle = 0;
        memcpy(services.rtd.data() + 96, c.record, 3);
        memcpy(services.rtd.data() + 100, "ab    ", 6);
        char out[256];
        bool applied = false;
        EXPECT_EQ(display->RenderRTD(out, sizeof out, &applied), 6u);
        EXPECT_STREQ(out, "  ab  ");
        EXPECT_TRUE(applied);
        EXPECT_STREQ(message.m_TextFormat.m_szFontName, c.font) << c.height;
        EXPECT_EQ(message.m_TextFormat.m_dwColor, c.color) << c.height;
        EXPECT_EQ((message.m_TextFormat.m_byStyle & CTextFormat::STYLE_FLASH) != 0, c.flash);
        EXPECT_NE(message.m_TextFormat.m_byStyle & STYLE_EIGHT_BIT, 0);
    }

    // A field at the very start of the buffer has no room for a record; one past the buffer's
    // end shows nothing.
    CMessage& message = display->m_Message;
    message.m_Field.m_wRtdItem = 2;
    message.m_Field.m_byRtdLength = 4;
    char out[256];
    bool applied = true;
    display->RenderRTD(out, sizeof out, &applied);
    EXPECT_FALSE(applied);
    message.m_Field.m_wRtdItem = 19998;
    EXPECT_EQ(display->RenderRTD(out, sizeof out, &applied), 0u);
    EXPECT_STREQ(out, "");
}

TEST_F(DisplayCoreTest, FieldNumbersAboveThreeCountAsOneAndATimerMayBeNegative)
{
    StoreLogic(120);
    Configure(8, 32);
    CMessage& message = display->m_Message;
    char buffer[DISPLAY_FIELD_SIZE];
    char* text = nullptr;
    bool applied = false;
    CTextFormat saved;
    message.m_dwFieldKind = FIELD_COUNTER;
    message.m_Field.m_byNumber = 9;
    snprintf(message.m_Field.m_szFormat, sizeof message.m_Field.m_szFormat, "%s", "%d");
    services.counter = -12;
    EXPECT_EQ(display->FieldText(buffer, sizeof buffer, &text, false, nullptr, &applied, &saved), 3u);
    EXPECT_STREQ(text, "-12");
    EXPECT_EQ(services.counterAsked, 1);

    // A timer of -3,723 s shows its amount, "-" in front, even with a format that fills the field.
    message.m_dwFieldKind = FIELD_TIMER;
    message.m_Field.m_byNumber = 2;
    services.timer = -3723;
    snprintf(message.m_Field.m_szFormat, sizeof message.m_Field.m_szFormat, "%s", "%H:%M:%S");
    display->FieldText(buffer, sizeof buffer, &text, false, nullptr, &applied, &saved);
    EXPECT_STREQ(text, "-01:02:03");
    EXPECT_EQ(services.timerAsked, 2);
    memset(message.m_Field.m_szFormat, 'M', sizeof message.m_Field.m_szFormat - 1);
    message.m_Field.m_szFormat[sizeof message.m_Field.m_szFormat - 1] = '\0';
    EXPECT_LE(display->FieldText(buffer, sizeof buffer, &text, false, nullptr, &applied, &saved), 50u);
}

TEST_F(DisplayCoreTest, TravellingTextRestartsWhenEveryTravellingWindowIsThrough)
{
    struct Window
    {
        uint32_t effect, total, position;
    };
    struct Case
    {
        uint32_t holdLeft;
        std::vector<Window> windows;
        bool restart;
    } cases[] = {
        {10, {}, false},                                      // no travelling window
        {10, {{64, 44, 44}}, true},                           // through
        {10, {{64, 44, 43}}, false},                          // not yet
        {0, {{64, 44, 44}}, false},                           // the hold has ended
        {10, {{64, 44, 44}, {64, 60, 12}}, false},            // one of two still travels
        {10, {{64, 44, 44}, {63, 60, 12}, {64, 0, 5}}, true}, // others do not count
    };
    for (const Case& c : cases)
    {
        for (CWindowState& state : display->m_WindowStates)
            state = CWindowState();
        display->m_dwHoldTicksLeft = c.holdLeft;
        for (size_t i = 0; i < c.windows.size(); i++)
        {
            CWindowState& state = display->m_WindowStates[i + 1];
            state.m_dwTravelingEffect = c.windows[i].effect;
            state.m_dwTotal = c.windows[i].total;
            state.m_dwTravelPosition = c.windows[i].position;
        }
        EXPECT_EQ(display->time_to_restart_traveling_text(), c.restart)
            << c.windows.size() << " " << c.holdLeft;
    }
}

TEST_F(DisplayCoreTest, BankSwapHandsOnTheFinishedBankAndStartsTheNextFromIt)
{
    StoreLogic(120);
    Configure(8, 32, 24);
    const uint32_t size = 8 * 32 * 3;
    for (uint32_t i = 0; i < size; i++)
        display->m_pBank1[i] = static_cast<uint8_t>(i * 7);
    uint8_t* finished = display->m_DisplayImage.m_pData;
    display->BankSwap();
    EXPECT_EQ(display->m_byBank, 2);
    EXPECT_EQ(display->m_DisplayImage.m_pData, display->m_pBank2);
    EXPECT_NE(display->m_DisplayImage.m_pData, finished);
    EXPECT_EQ(memcmp(display->m_pBank1, display->m_pBank2, size), 0);
    display->m_pBank2[5] = 1;
    display->BankSwap();
    EXPECT_EQ(display->m_DisplayImage.m_pData, display->m_pBank1);
    EXPECT_EQ(display->m_pBank1[5], 1);
}

// A DMA tick leaves out a frame the display logic has whole already; one whose transfer was
// given up (it never finished within its 180 polls) goes again at the next tick.
TEST_F(DisplayCoreTest, AFrameWhoseTransferWasGivenUpIsSentAgain)
{
    StoreLogic(120);
    Configure(8, 32, 24);
    CDisplayDriver& driver = display->m_DisplayDriver;
    ASSERT_EQ(driver.m_bLogicLoaded, 1);
    ASSERT_EQ(tx_event_flags_create(&display->m_EventFlags, "DISPLAY_EVENT_FLAGS"), TX_SUCCESS);
    auto tick = [this]()
    {
        display->SetFrameReady();
        display->DisplayIt();
    };
    const uint32_t before = board::display_frames_received(0);
    tick(); // the first frame
    EXPECT_EQ(board::display_frames_received(0), before + 1);
    tick(); // nothing changed, and the logic took the frame whole
    EXPECT_EQ(board::display_frames_received(0), before + 1);
    EXPECT_EQ(driver.m_nDMAState, -1);

    // A new picture whose transfer never finishes.
    display->m_bBankChanged = 1;
    board::dma_set_stalled(true);
    tick();
    EXPECT_EQ(driver.m_nDMAState, 0);
    for (int i = 0; i < DMA_BUSY_POLLS; ++i)
        tick(); // each tick polls the transfer once
    EXPECT_EQ(driver.m_nDMAState, 0);
    EXPECT_EQ(driver.m_bTransferGivenUp, 0);
    // The tick that gives it up sends the frame again, unchanged as it is.
    tick();
    EXPECT_EQ(driver.m_nDMAState, 0);
    EXPECT_EQ(driver.m_bTransferGivenUp, 0);
    board::dma_set_stalled(false);
    txhost::advance(1);
    EXPECT_EQ(board::display_frames_received(0), before + 2);
    // That transfer ended: the next tick leaves the frame out.
    tick();
    EXPECT_EQ(driver.m_nDMAState, -1);
    tick();
    EXPECT_EQ(driver.m_nDMAState, -1);
    EXPECT_EQ(board::display_frames_received(0), before + 2);
    tx_event_flags_delete(&display->m_EventFlags);
}

TEST_F(DisplayCoreTest, ComposedFramesMatchTheOracleWithWrappedText)
{
    StoreLogic(120);
    StoreProbeFont();
    Configure(16, 32);
    const char* fo = "<FO fc=\"PROBE.FNT\" clr=\"1\"/>";
    // Wrapping cuts after the last space that fits: "AB AB " on the first line, "AB" on the
    // second. A window away from the display's left edge cuts in its drawing pass where its
    // measuring pass did: "A AB" fits the 22 columns from column 10 on one line.
    StoreFlash("WRAP.FYM", std::string("<MS type=\"MONO1\"><FR><WD w=\"32\" h=\"16\" ww=\"1\">") + fo +
                               "AB AB AB</WD></FR><FR><WD x=\"10\" y=\"0\" w=\"22\" h=\"16\" ww=\"1\">" + fo +
                               "A AB</WD></FR></MS>");
    ASSERT_EQ(ComposeNextFrame("WRAP.FYM"), 1);
    EXPECT_EQ(Rows(), OracleText(32, 16, "AB AB |AB"));
    display->BlankDisplay();
    display->ResetAllWindowStates(true);
    display->SetTextToRender(nullptr);
    ASSERT_EQ(display->ParseNextFrame(), 1) << "the second frame";
    EXPECT_EQ(Rows(), OracleText(32, 16, "A AB", 0, 1, 10, 0, 22, 16));
}

TEST_F(DisplayCoreTest, AWindowTooNarrowForAnyCharacterStillEndsItsText)
{
    StoreLogic(120);
    StoreProbeFont();
    Configure(16, 32);
    // Each glyph is wider than the window: wrapping cannot fit one, so each is drawn cut at the
    // window's edge on a line of its own while lines fit.
    StoreFlash(
        "NARROW.FYM",
        "<MS type=\"MONO1\"><FR><WD w=\"3\" h=\"16\" ww=\"1\" ls=\"1\"><FO fc=\"PROBE.FNT\" clr=\"1\"/>"
        "ABBA</WD></FR></MS>");
    ASSERT_EQ(ComposeNextFrame("NARROW.FYM"), 1);
    const auto rows = Rows();
    for (const std::string& row : rows)
        EXPECT_EQ(row.substr(3), std::string(29, '.'));
    EXPECT_NE(rows[0].substr(0, 3), "...");
}

TEST_F(DisplayCoreTest, WindowsPastTheHundredAndTwentyEighthShareTheLastState)
{
    StoreLogic(120);
    Configure(8, 32);
    std::string message = "<MS type=\"MONO1\"><FR>";
    for (int i = 0; i < 131; i++)
        message += "<WD x=\"" + std::to_string(i % 32) + "\" w=\"1\" h=\"8\" bg=\"" + std::to_string(i % 2) +
                   "\"></WD>";
    message += "</FR></MS>";
    StoreFlash("MANY.FYM", message);
    ASSERT_EQ(ComposeNextFrame("MANY.FYM"), 1);
    EXPECT_EQ(display->m_byWindowIndex, 128);
    // The last 32 windows set the colours of the columns: odd indexes lit.
    const auto rows = Rows();
    for (int x = 0; x < 32; x++)
    {
        int last = 0;
        for (int i = 0; i < 131; i++)
            if (i % 32 == x)
                last = i;
        EXPECT_EQ(rows[0][x], last % 2 ? '#' : '.') << x;
    }
}

} // namespace
