// Control-code (".OMS") messages: callback sequences, escapes, row effects, fonts, bounds at
// the end of the file, and the same model as the equivalent markup.
#include "ParserRecorder.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parsertest;

namespace
{

// Control bytes, spelled out so that the samples read as the file does.
const std::string FF = "\x0C";  // frame start
// Kept as separate strings because a hex escape takes in every hex digit that follows: "\x02"
// written together with "0100" in one literal would be read as a single escape.
const std::string STX = "\x02"; // row start
const std::string ETX = "\x03"; // row end
const std::string ESC = "\x1B";

// Attaches the text under an .OMS name, parses all of it and returns the recorder with its events.
// The tail is poisoned after the text is in place and released before returning, so it is guarded
// during the parse while callers can go on using the recorder. The default size of 16 by 64 gives
// two text lines of 8.
std::unique_ptr<Recorder> ParseOms(const std::string& text, int height = 16, int width = 64)
{
    auto r = std::make_unique<Recorder>(1 << 16, height, width);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(r->AttachFlash(text, "SIGN.OMS"), 1);
    r->PoisonTail();
    r->ParseAll();
    r->UnpoisonTail();
    return r;
}

// A message and the callbacks it must cause, in order.
struct SequenceCase
{
    const char* what;
    std::string text;
    // Names as the Recorder writes them: the part after the first colon is the pass, m for the one
    // before "dim" and r for drawing, and the rest is the text or the field's values.
    std::vector<std::string> expected;
};

// A row is gone through twice: its pieces are reported in the m pass, then "dim" and "clear"
// follow, then the r pass reports them again. A row without text gets no "window", and a frame
// without FF gives no callback at all.
TEST(ControlCode, CallbackSequenceOfEachConstruct)
{
    // To read a sample: in FF 020 STX 0100HELLO ETX ETX, 020 is the hold time, 01 the row, 00 the
    // effect code, the first ETX ends the row and the second the frame. Text is held back until an
    // escape or ETX, so the last sample, which stops after HELLO, reports no text. In r10020005xz
    // the digits split into 1, 0020 and 005, giving 1,20,5.
    const std::vector<SequenceCase> cases = {
        {"one line",
         FF + "020" + STX + "0100HELLO" + ETX + ETX,
         {"clear", "frame", "window", "text:m:HELLO", "dim", "clear", "text:r:HELLO", "/window", "/frame"}},
        {"two lines",
         FF + "020" + STX + "0100AB" + ETX + STX + "0200CD" + ETX + ETX,
         {"clear", "frame", "window", "text:m:AB", "dim", "clear", "text:r:AB", "/window", "clear", "window",
          "text:m:CD", "dim", "clear", "text:r:CD", "/window", "/frame"}},
        {"two frames",
         FF + "010" + STX + "0100A" + ETX + FF + "020" + STX + "0100B" + ETX + ETX,
         {"clear", "frame", "window", "text:m:A", "dim", "clear", "text:r:A", "/window", "/frame", "clear",
          "frame", "window", "text:m:B", "dim", "clear", "text:r:B", "/window", "/frame"}},
        {"an empty row opens no window",
         FF + "020" + STX + "0100" + ETX + ETX,
         {"clear", "frame", "dim", "clear", "/window", "/frame"}},
        {"an escape renders the text before it",
         FF + "020" + STX + "0100AB" + ESC + "F" + "CD" + ETX + ETX,
         {"clear", "frame", "window", "text:m:AB", "text:m:CD", "dim", "clear", "text:r:AB", "text:r:CD",
          "/window", "/frame"}},
        {"an unknown escape letter is text",
         FF + "020" + STX + "0100" + ESC + "Q" + ETX + ETX,
         {"clear", "frame", "window", "text:m:Q", "dim", "clear", "text:r:Q", "/window", "/frame"}},
        {"fields render at once",
         FF + "020" + STX + "0100" + ESC + "DB" + ESC + "TE" + ESC + "tB" + ESC + "tE" + ETX + ETX,
         {"clear", "frame", "window", "time:m:%B %d,%Y", "time:m:%#I:%M:%S %p", "temp:m:%F\xF8", "temp:m:%FF",
          "dim", "clear", "time:r:%B %d,%Y", "time:r:%#I:%M:%S %p", "temp:r:%F\xF8", "temp:r:%FF", "/window",
          "/frame"}},
        {"real-time data stays pending outside travelling windows",
         FF + "020" + STX + "0100" + ESC + "r10020005xz" + ETX + ETX,
         {"clear", "frame", "window", "rtd:m:1,20,5,1,0,0", "dim", "clear", "rtd:r:1,20,5,1,0,0", "/window",
          "/frame"}},
        {"justification of the text so far",
         FF + "020" + STX + "0100AB" + ESC + "JC" + "CD" + ETX + ETX,
         {"clear", "frame", "window", "text:m:AB", "hjust", "text:m:AB", "text:m:CD", "dim", "clear",
          "text:m:AB", "hjust", "text:r:AB", "text:m:CD", "hjust", "text:r:CD", "/window", "/frame"}},
        {"a positioned segment",
         FF + "020" + STX + "0100" + ESC + "c010AB" + ESC + "F" + "CD" + ETX + ETX,
         {"clear", "frame", "window", "text:m:AB", "text:m:CD", "dim", "clear", "text:r:AB", "text:m:CD",
          "hjust", "text:r:CD", "/window", "/frame"}},
        {"a line height opens the window",
         FF + "020" + STX + "0100" + ESC + "h016AB" + ETX + ETX,
         {"clear", "frame", "window", "text:m:AB", "dim", "clear", "text:r:AB", "/window", "/frame"}},
        {"graphic frame", FF + "020G20LOGO             " + ETX + ETX, {"frame", "/frame"}},
        {"a graphic after a row clears the previous content",
         FF + "020" + STX + "0100A" + ETX + FF + "020G20LOGO             " + ETX,
         {"clear", "frame", "window", "text:m:A", "dim", "clear", "text:r:A", "/window", "/frame", "clear",
          "frame", "/frame"}},
        {"no frame start, no frame", STX + "0100HELLO" + ETX + ETX, {}},
        {"a file that ends inside the frame", FF + "020" + STX + "0100HELLO", {"clear", "frame"}},
    };
    for (const SequenceCase& c : cases)
    {
        auto r = ParseOms(c.text);
        // Joined into one string so that a failure prints both sequences in full.
        EXPECT_EQ(Join(r->Names()), Join(c.expected)) << c.what;
    }
}

// Each tail breaks off at a point where the parser still expects more characters. ParseOms keeps
// the tail behind the text poisoned while it parses, so what is tested is that the parser stops at
// the end of the text instead of reading the missing characters.
TEST(ControlCode, TruncatedSequencesEndTheFrameWithinTheFile)
{
    // Each fixed-length sequence cut short at the end of the file.
    const std::vector<std::string> tails = {
        FF,
        FF + "0",
        FF + "02",
        FF + "020" + STX,
        FF + "020" + STX + "01",
        FF + "020" + STX + "0100",
        FF + "020G2",
        FF + "020G20LOGO",
        FF + "020" + STX + "0100" + ESC,
        FF + "020" + STX + "0100" + ESC + "C",
        FF + "020" + STX + "0100" + ESC + "CE",
        FF + "020" + STX + "0100" + ESC + "r1002",
        FF + "020" + STX + "0100" + ESC + "c01",
        FF + "020" + STX + "0100" + ESC + "h01",
        FF + "020" + STX + "0100" + ESC + "H123",
        FF + "020" + STX + "0100" + ESC + "R030",
        FF + "020" + STX + "0100" + ESC + "S4",
        FF + "020" + STX + "0100" + ESC + "N",
        FF + "020" + STX + "0100" + ESC + "J",
        FF + "020" + STX + "0100AB" + ETX,
    };
    for (const std::string& tail : tails)
    {
        auto r = ParseOms(tail);
        // ParseOms has already parsed everything; one more call must report that no frame is left,
        // even though the last one was incomplete.
        EXPECT_EQ(r->ParseNextFrame(), 0);
    }
}

// The row number gives the position directly: with lines of 8, row 1 is at 0 and row 3 at (3 - 1)
// * 8 = 16, although row 2 is absent.
TEST(ControlCode, RowsSkippedMoveTheNextLineDown)
{
    auto r = ParseOms(FF + "020" + STX + "0100A" + ETX + STX + "0300B" + ETX + ETX);
    std::vector<int> y;
    // Each event carries a snapshot of the model at that moment, so the position of an earlier
    // window can still be read after the parse.
    for (const Event& e : r->events)
        if (e.name == "window")
            y.push_back(e.model.window.m_wY);
    EXPECT_EQ(y, (std::vector<int>{0, 16}));
    const Event* b = r->Find("text:r:B");
    ASSERT_NE(b, nullptr);
    // The window spans the full display width but just one line in height.
    EXPECT_EQ(b->model.window.m_wWidth, 64);
    EXPECT_EQ(b->model.window.m_wHeight, 8);
}

// Line height and starting font are chosen separately. A display 16 high gets lines of 8 but the
// 7-high font, and the 8-high font appears just when the display itself is 8 high.
TEST(ControlCode, LineHeightAndFontFollowTheDisplay)
{
    struct
    {
        int height;
        // Expected for the window and for its first line alike, since a row's window holds one
        // line.
        uint16_t line;
        const char* font;
    } cases[] = {{7, 7, "07X04_1.FNT"}, {8, 8, "08X04_1.FNT"}, {16, 8, "07X04_1.FNT"}};
    for (auto& c : cases)
    {
        auto r = ParseOms(FF + "020" + STX + "0100A" + ETX + ETX, c.height);
        const Event* e = r->Find("text:r:A");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->model.window.m_wHeight, c.line) << c.height;
        EXPECT_EQ(e->model.window.m_Lines[0].m_wHeight, c.line) << c.height;
        EXPECT_STREQ(e->model.format.m_szFontName, c.font) << c.height;
    }
}

// The two hex digits form a byte with three red bits, three green and two blue, and one set bit is
// enough to turn a colour on. Red counts 1, green 2 and blue 4: 24 is binary 00100100, with one
// bit in red and one in green, so the result is 1 + 2 = 3. Digits that are not hex, as in zz, give
// 0.
TEST(ControlCode, ColourEscapeTakesRedGreenBlueBits)
{
    struct
    {
        const char* hex;
        uint32_t color;
    } cases[] = {{"E0", 1}, {"1C", 2}, {"03", 4}, {"FF", 7}, {"00", 0}, {"24", 3}, {"zz", 0}};
    for (auto& c : cases)
    {
        auto r = ParseOms(FF + "020" + STX + "0100" + ESC + "C" + c.hex + "X" + ETX + ETX);
        // The colour is checked in both passes, because the drawing pass must apply the escape
        // again and not draw in its starting colour.
        const Event* m = r->Find("text:m:X");
        const Event* d = r->Find("text:r:X");
        ASSERT_TRUE(m && d) << c.hex;
        EXPECT_EQ(m->model.format.m_dwColor, COLOR_TYPE_RGB8 | c.color) << c.hex;
        EXPECT_EQ(d->model.format.m_dwColor, COLOR_TYPE_RGB8 | c.color) << c.hex;
    }
    // Without a colour escape the text starts in the attach colour, and the drawing pass in MONO1.
    auto r = ParseOms(FF + "020" + STX + "0100X" + ETX + ETX);
    EXPECT_EQ(r->Find("text:m:X")->model.format.m_dwColor, COLOR_TYPE_RGB8 | 1);
    EXPECT_EQ(r->Find("text:r:X")->model.format.m_dwColor, COLOR_TYPE_MONO1 | 1);
}

// The digit alone does not fix the font: 4 gives a different one at heights 8, 16 and 32, and at 8
// it is the font that the line starts with anyway. Digits 9 and 0 give 07X04_1.FNT at the heights
// tried. The other digits are tried at one height each, so this table says nothing of them
// elsewhere.
TEST(ControlCode, FontDigitByDisplayHeight)
{
    struct
    {
        char digit;
        int height;
        const char* font;
    } cases[] = {{'4', 16, "16X08_2.FNT"},  {'4', 32, "15X08_2.FNT"},  {'4', 8, "08X04_1.FNT"},
                 {'1', 8, "08X06_2.FNT"},   {'2', 7, "FW07X5_1.FNT"},  {'3', 20, "07GRAPH.FNT"},
                 {'5', 12, "15GRAPH.FNT"},  {'6', 24, "FUJ23X15.FNT"}, {'7', 31, "FUJ31X13.FNT"},
                 {'8', 15, "FW15X9_2.FNT"}, {'9', 15, "07X04_1.FNT"},  {'0', 12, "07X04_1.FNT"}};
    for (auto& c : cases)
    {
        auto r = ParseOms(FF + "020" + STX + "0100" + ESC + "N" + c.digit + "X" + ETX + ETX, c.height);
        const Event* e = r->Find("text:m:X");
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->model.format.m_szFontName, c.font) << c.digit << " at " << c.height;
    }
}

// The code after the row number sets at most one entry effect. Codes 02 and 05 to 09 set it on the
// window, codes 20 and 23 to 29 on the frame, and the same effect can be reached both ways: 02
// gives the window 11, and 20 gives the frame 11. Code 10 changes the hold effect from 71 to 64
// instead. The remaining codes tried, 00, 15 and 30, set no effect.
TEST(ControlCode, RowEffectCodes)
{
    struct
    {
        const char* code;
        // Two of these are read from the window in the snapshot; the frame's entry effect is kept
        // apart from them in the model.
        uint32_t windowEntry, windowHold, frameEntry;
    } cases[] = {{"02", 11, 71, 0}, {"05", 14, 71, 0}, {"06", 9, 71, 0},  {"07", 10, 71, 0}, {"08", 4, 71, 0},
                 {"09", 3, 71, 0},  {"10", 0, 64, 0},  {"20", 0, 71, 11}, {"23", 0, 71, 14}, {"24", 0, 71, 5},
                 {"25", 0, 71, 6},  {"26", 0, 71, 4},  {"27", 0, 71, 3},  {"28", 0, 71, 7},  {"29", 0, 71, 8},
                 {"00", 0, 71, 0},  {"15", 0, 71, 0},  {"30", 0, 71, 0}};
    for (auto& c : cases)
    {
        auto r = ParseOms(FF + "020" + STX + "01" + c.code + "X" + ETX + ETX);
        // The "frame" callback comes before any text, yet its snapshot must already hold the row's
        // effect. The parser therefore has to read the first row's code before it reports the
        // frame.
        const Event* e = r->Find("frame");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->model.window.m_dwEntryEffect, c.windowEntry) << c.code;
        EXPECT_EQ(e->model.window.m_dwHoldEffect, c.windowHold) << c.code;
        EXPECT_EQ(e->model.frameEntry, c.frameEntry) << c.code;
        EXPECT_EQ(e->model.window.m_dwExitEffect, 0u) << c.code;
    }
    // The graphic's two digits use the frame codes, at rate 30.
    auto r = ParseOms(FF + "020G26LOGO             " + ETX);
    // G26 agrees with row code 26, which also gives the frame effect 4.
    EXPECT_EQ(r->Find("frame")->model.frameEntry, 4u);
    EXPECT_EQ(r->Find("frame")->model.frameEntryRate, 30u);
    // The hold digits 020 arrive as 200 in the model.
    EXPECT_EQ(r->Find("frame")->model.holdTime, 200u);
    // 05 is a window effect when it stands in a row; a graphic has no such use for it, so the
    // frame keeps effect 0.
    auto other = ParseOms(FF + "020G05LOGO             " + ETX);
    EXPECT_EQ(other->Find("frame")->model.frameEntry, 0u);
}

// A run of escapes and the one number to check in the model afterwards.
struct EscapeCase
{
    const char* what;
    // Placed straight after the row header, so it includes any text that is needed to cause the
    // event.
    std::string escapes;
    // May be just the beginning of a name: "time:m" finds the event whatever format follows it.
    const char* event;
    // Reduces the snapshot to a single number, so that rows about quite different fields can share
    // one table.
    std::function<uint64_t(const Snapshot&)> read;
    uint64_t expected;
};

// Looks at the model in the snapshot of one event from the m pass, which shows that an escape
// takes effect before the text or field behind it is reported.
TEST(ControlCode, EscapesReachTheModel)
{
    // Where two values matter they are packed into one number: flash times 03 and 05 become 3 *
    // 100 + 5 = 305, and speed 50 becomes 30 * 1000 + 120 = 30120, the entry rate followed by a
    // hold rate that the escape left alone. The zone is -300 and gets 1000 added, giving 700,
    // because read() returns an unsigned value. The speeds 48 to 52 run through the rates 120, 60,
    // 30, 15 and 8.
    const std::vector<EscapeCase> cases = {
        {"flash times", ESC + "R0305X", "text:m:X",
         [](auto& s) { return s.format.m_byFlashOn * 100 + s.format.m_byFlashOff; }, 305},
        {"flash toggles on", ESC + "FX", "text:m:X", [](auto& s) { return s.format.m_byStyle; },
         CTextFormat::STYLE_FLASH},
        {"flash toggles off", ESC + "F" + ESC + "FX", "text:m:X", [](auto& s) { return s.format.m_byStyle; },
         0},
        {"pen position", ESC + "c012X", "text:m:X", [](auto& s) { return s.window.m_Lines[0].m_wX; }, 12},
        {"line height", ESC + "h012X", "text:m:X",
         [](auto& s) { return s.window.m_wHeight * 100 + s.window.m_Lines[0].m_wHeight; }, 1212},
        {"five ignored characters", ESC + "HabcdeX", "text:m:X", [](auto& s) { return s.text.size(); }, 1},
        {"speed 48", ESC + "S48X", "text:m:X", [](auto& s) { return s.window.m_dwEntryRate; }, 120},
        {"speed 49", ESC + "S49X", "text:m:X", [](auto& s) { return s.window.m_dwEntryRate; }, 60},
        {"speed 51", ESC + "S51X", "text:m:X", [](auto& s) { return s.window.m_dwEntryRate; }, 15},
        {"speed 52", ESC + "S52X", "text:m:X", [](auto& s) { return s.window.m_dwEntryRate; }, 8},
        {"other speed", ESC + "S50X", "text:m:X",
         [](auto& s) { return s.window.m_dwEntryRate * 1000 + s.window.m_dwHoldRate; }, 30120},
        {"right justification", ESC + "JRX", "text:m:X",
         [](auto& s) { return s.window.m_Lines[0].m_byHJustification; }, 2},
        {"justification sets the vertical to top", ESC + "JLX", "text:m:X",
         [](auto& s) { return s.window.m_byVJustification; }, 0},
        {"time fields take the clock's zone", ESC + "T?", "time:m", [](auto& s) { return s.zone + 1000; },
         700},
        {"temperature with degrees", ESC + "tC", "temp:m",
         [](auto& s)
         {
             // The literal is split before C because C is a hex digit and would be taken into the
             // \xF8 escape. The comparison returns a bool, which becomes the expected 1.
             return std::string(s.field.m_szFormat) == "%C\xF8"
                                                       "C";
         },
         1},
    };
    for (const EscapeCase& c : cases)
    {
        auto r = ParseOms(FF + "020" + STX + "0100" + c.escapes + ETX + ETX);
        const Event* e = r->Find(c.event);
        // The names are printed because a failure here mostly means that the event came under
        // another name.
        ASSERT_NE(e, nullptr) << c.what << ": " << Join(r->Names());
        EXPECT_EQ(c.read(e->model), c.expected) << c.what;
    }
    // In a travelling window (row code 10) the speed also sets the hold rate, and real-time
    // data is rendered at once.
    auto r = ParseOms(FF + "020" + STX + "0110" + ESC + "S49" + ESC + "r2000301000" + "X" + ETX + ETX);
    const Event* e = r->Find("rtd:m");
    ASSERT_NE(e, nullptr) << Join(r->Names());
    // S49 sets the entry rate to 60 in the table above; here the hold rate must follow it.
    EXPECT_EQ(e->model.window.m_dwHoldRate, 60u);
    EXPECT_EQ(e->name, "rtd:m:2,3,10,0,0,0");
    // Index 3 comes directly after "clear", "frame" and "window", so the data was reported ahead
    // of the X that follows it in the row.
    EXPECT_EQ(r->Names()[3], "rtd:m:2,3,10,0,0,0") << "rendered before the row ends";
}

// Render-pass text of a control-code message and of its markup equivalent.
struct Drawn
{
    // DrawnText fills this struct by position, so the order of the members must match the list
    // there.
    std::string text, font;
    uint32_t hold, color, kind;
    uint16_t x, y, w, h;
    uint8_t hjust;
    std::string format;
    int16_t zone;
    // Compares all members, so a member added later takes part in the comparison without further
    // code.
    bool operator==(const Drawn&) const = default;
};

// Reduces a recording to what is drawn, in order. Callbacks such as "clear" or "hjust" are left
// out, so two messages can match even if their parsers take different steps to the same picture.
std::vector<Drawn> DrawnText(const Recorder& r)
{
    std::vector<Drawn> drawn;
    for (const Event& e : r.events)
    {
        // Keeps the drawing pass alone. The m pass can differ without any effect on the display;
        // uncoloured control-code text, for one, has another colour type there.
        if (e.name.find(":r:") == std::string::npos)
            continue;
        const Snapshot& s = e.model;
        // The format string counts for fields alone. For plain text it is replaced by an empty
        // string, so that whatever the snapshot's field holds cannot make two equal texts differ.
        drawn.push_back({s.text, s.format.m_szFontName, s.holdTime, s.format.m_dwColor, s.fieldKind,
                         s.window.m_wX, s.window.m_wY, s.window.m_wWidth, s.window.m_wHeight,
                         s.window.m_Lines[0].m_byHJustification,
                         s.fieldKind == FIELD_TEXT ? "" : s.field.m_szFormat, s.zone});
    }
    return drawn;
}

// Writes the list out for the failure message, one bracket per drawn item. Numbers go through
// std::to_string, which matters for hjust: a uint8_t appended directly would be added as a
// character.
std::string Describe(const std::vector<Drawn>& drawn)
{
    std::string s;
    for (const Drawn& d : drawn)
        s += "[" + d.text + " font " + d.font + " hold " + std::to_string(d.hold) + " colour " +
             std::to_string(d.color) + " kind " + std::to_string(d.kind) + " at " + std::to_string(d.x) +
             "," + std::to_string(d.y) + " " + std::to_string(d.w) + "x" + std::to_string(d.h) + " hj " +
             std::to_string(d.hjust) + " fmt " + d.format + "]";
    return s;
}

// Checks the control-code parser against the markup parser: both recordings are reduced by
// DrawnText and must be equal item by item.
TEST(ControlCode, SamplesParseIntoTheSameModelAsTheirMarkup)
{
    // The markup spells out what the control codes imply on the 64 by 16 display of ParseOms. Hold
    // 030 is ht 3, row 2 is y 8 and row 3 is y 16, and the colours E0 and 1C are clr 1 and 2.
    // Samples without a colour escape need type MONO1, those with one need RGB8. N4 changes the
    // font to 16X08_2.FNT while the window stays 8 high.
    struct
    {
        const char* what;
        std::string oms, markup;
    } pairs[] = {
        {"one line", FF + "030" + STX + "0100HELLO" + ETX + ETX,
         "<MS type=\"MONO1\"><FR ht=\"3\"><WD x=\"0\" y=\"0\" w=\"64\" h=\"8\"><FO fc=\"07X04_1.FNT\" "
         "clr=\"1\"/>HELLO</WD></FR></MS>"},
        {"two coloured lines",
         FF + "050" + STX + "0100" + ESC + "CE0AB" + ETX + STX + "0200" + ESC + "C1CCD" + ETX + ETX,
         "<MS type=\"RGB8\"><FR ht=\"5\"><WD x=\"0\" y=\"0\" w=\"64\" h=\"8\"><FO fc=\"07X04_1.FNT\" "
         "clr=\"1\"/>AB</WD>"
         "<WD x=\"0\" y=\"8\" w=\"64\" h=\"8\"><FO fc=\"07X04_1.FNT\" clr=\"2\"/>CD</WD></FR></MS>"},
        {"a skipped row", FF + "020" + STX + "0300LOW" + ETX + ETX,
         "<MS type=\"MONO1\"><FR ht=\"2\"><WD x=\"0\" y=\"16\" w=\"64\" h=\"8\"><FO fc=\"07X04_1.FNT\" "
         "clr=\"1\"/>LOW</WD></FR></MS>"},
        {"centred", FF + "020" + STX + "0100" + ESC + "JCMID" + ETX + ETX,
         "<MS type=\"MONO1\"><FR ht=\"2\"><WD x=\"0\" y=\"0\" w=\"64\" h=\"8\"><FO fc=\"07X04_1.FNT\" "
         "clr=\"1\"/><JS h=\"C\"/>MID</WD></FR></MS>"},
        {"a bigger font", FF + "020" + STX + "0100" + ESC + "N4BIG" + ETX + ETX,
         "<MS type=\"MONO1\"><FR ht=\"2\"><WD x=\"0\" y=\"0\" w=\"64\" h=\"8\"><FO fc=\"16X08_2.FNT\" "
         "clr=\"1\"/>BIG</WD></FR></MS>"},
        {"date field", FF + "020" + STX + "0100" + ESC + "DB" + ETX + ETX,
         "<MS type=\"MONO1\"><FR ht=\"2\"><WD x=\"0\" y=\"0\" w=\"64\" h=\"8\"><FO fc=\"07X04_1.FNT\" "
         "clr=\"1\"/><TIME fmt=\"%B %d,%Y\"/></WD></FR></MS>"},
        {"temperature field", FF + "020" + STX + "0100" + ESC + "tE" + ETX + ETX,
         "<MS type=\"MONO1\"><FR ht=\"2\"><WD x=\"0\" y=\"0\" w=\"64\" h=\"8\"><FO fc=\"07X04_1.FNT\" "
         "clr=\"1\"/><TEMP fmt=\"%FF\"/></WD></FR></MS>"},
    };
    for (auto& p : pairs)
    {
        auto oms = ParseOms(p.oms);
        // Attached without a file name, unlike the control-code text, whose .OMS name goes along
        // in ParseOms.
        auto markup = std::make_unique<Recorder>();
        ASSERT_EQ(markup->AttachFlash(p.markup), 1) << p.what;
        markup->ParseAll();
        auto a = DrawnText(*oms);
        auto b = DrawnText(*markup);
        // Two empty lists would compare equal, so a pair in which neither parser drew anything
        // must fail here.
        ASSERT_FALSE(a.empty()) << p.what;
        // Compared inside EXPECT_TRUE so that the message can use Describe; EXPECT_EQ has no
        // readable way to print a Drawn.
        EXPECT_TRUE(a == b) << p.what << "\n  oms:    " << Describe(a) << "\n  markup: " << Describe(b);
    }
}

// Parsing the current frame again must give the same callbacks and leave the position alone, so
// that the next call still goes on to the second frame.
TEST(ControlCode, ParseCurrentFrameRepeatsTheFrame)
{
    // ParseOms cannot be used, as it runs through the whole message at once and this test goes
    // frame by frame.
    auto r = std::make_unique<Recorder>();
    ASSERT_EQ(r->AttachFlash(FF + "020" + STX + "0100A" + ETX + STX + "0300B" + ETX + ETX + FF + "010" + STX +
                                 "0100C" + ETX + ETX,
                             "SIGN.OMS"),
              1);
    ASSERT_EQ(r->ParseNextFrame(), 1);
    // Taken before the events are cleared, as the second run is compared with this list.
    auto first = r->Names();
    // Without this the names of both runs would stand in one list and could not match the first.
    r->events.clear();
    ASSERT_EQ(r->ParseCurrentFrame(), 1);
    EXPECT_EQ(Join(r->Names()), Join(first));
    ASSERT_EQ(r->ParseNextFrame(), 1);
    // C stands in the second frame alone, so finding it shows that the repeat neither skipped that
    // frame nor held the parser on the first.
    EXPECT_NE(r->Find("text:r:C"), nullptr);
    // Two frames were attached and both are used up, so 0 reports the end of the message.
    EXPECT_EQ(r->ParseNextFrame(), 0);
}

} // namespace
