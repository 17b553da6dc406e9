// The markup parser seen through its callbacks: which callbacks each snippet produces, in which
// order, and what the message model holds when they run.
#include "ParserRecorder.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parsertest;

namespace
{

// Feeds short markup messages to a Recorder and checks two things: the names of the events it
// noted, in order, and the copy of the parser's state that an event keeps from the moment it was
// noted. Frame and Window wrap a snippet in the tags it needs, ParseFlash attaches and parses it,
// and two tables of cases are each walked by one loop. The other tests call the Recorder step by
// step, because they depend on the order of attaching, choosing a frame, parsing and clearing the
// events. Clearing drops only what was recorded; the parser keeps its state from one message to
// the next.
std::unique_ptr<Recorder> ParseFlash(const std::string& markup)
{
    auto r = std::make_unique<Recorder>();
    // An ASSERT macro returns without a value, so it cannot stand in a function that returns one.
    // A refused message is therefore reported here with its markup, and the parse still goes
    // ahead.
    EXPECT_EQ(r->AttachFlash(markup), 1) << markup;
    r->ParseAll();
    return r;
}

// The attributes are pasted directly behind "<FR", so the caller has to begin them with a blank:
// Frame("", " ht=\"3\"") gives a frame tag reading FR ht="3". The message has the type MONO1,
// which is why colours expected by the callers carry that tag.
std::string Frame(const std::string& body, const std::string& frameAttributes = "")
{
    return "<MS type=\"MONO1\"><FR" + frameAttributes + ">" + body + "</FR></MS>";
}

// The extra attributes come after w="32" and h="8" and need a leading blank too. A case may name
// one of these two again and the later value counts: " h=\"9\"" leaves a window of height 9.
std::string Window(const std::string& body, const std::string& attributes = "")
{
    return Frame("<WD w=\"32\" h=\"8\"" + attributes + ">" + body + "</WD>");
}

// One snippet with the names of its events. Within a window the names marked m come from the first
// pass and those marked r from the second, with "dim" between them.
struct SequenceCase
{
    // Printed when the comparison fails, as the loop gives no other hint which row it was in.
    const char* what;
    // Holds its own copy, since many rows are built by Frame or Window and those strings are
    // temporaries.
    std::string markup;
    std::vector<std::string> expected;
};

// A window that is reported and closed gives "window", the m pass, "br:m", "dim", the r pass and
// "/window". The "br:m" before "dim" ends the last line and needs no tag, and it has no partner in
// the r pass. So "a<BR>b" gives "br:m" twice but "br:r" once, and a self-closing window still
// gives one "br:m".
TEST(MarkupParser, CallbackSequenceOfEachConstruct)
{
    // Some rows need a second look. In the real-time data row the numbers are buffer 3, item 120
    // and length 10, then 1 for XTD, 2 for R and partition 4. An unknown element loses only its
    // opening bracket and the rest becomes text. With ignt set, line breaks are still reported
    // while text and fields are not. A window without a closing tag gives "window" but neither
    // passes nor "/window".
    const std::vector<SequenceCase> cases = {
        {"one window, text once per pass",
         "<MS type=\"MONO1\"><FR ht=\"1.5\"><WD w=\"32\" h=\"8\">Hi</WD></FR></MS>",
         {"frame", "window", "text:m:Hi", "br:m", "dim", "text:r:Hi", "/window", "/frame"}},
        {"self-closing frame", "<MS><FR ht=\"2\"/></MS>", {"frame", "/frame"}},
        {"two frames", "<MS><FR/><FR></FR></MS>", {"frame", "/frame", "frame", "/frame"}},
        {"self-closing window",
         Frame("<WD w=\"8\" h=\"8\"/>"),
         {"frame", "window", "br:m", "dim", "/window", "/frame"}},
        {"window of height 0 reports nothing", Frame("<WD w=\"8\" h=\"0\">X<BR>Y</WD>"), {"frame", "/frame"}},
        {"window of negative width reports nothing",
         Frame("<WD w=\"-3\" h=\"8\">X</WD>"),
         {"frame", "/frame"}},
        {"line break in both passes",
         Window("a<BR>b"),
         {"frame", "window", "text:m:a", "br:m", "text:m:b", "br:m", "dim", "text:r:a", "br:r", "text:r:b",
          "/window", "/frame"}},
        {"a comment splits the text and hides its tags",
         Window("a<!-- <B> x -->b"),
         {"frame", "window", "text:m:a", "text:m:b", "br:m", "dim", "text:r:a", "text:r:b", "/window",
          "/frame"}},
        {"line ends inside text start a new run",
         Window("Hello\r\nWorld\r\n"),
         {"frame", "window", "text:m:Hello", "text:m:World", "br:m", "dim", "text:r:Hello", "text:r:World",
          "/window", "/frame"}},
        {"time field",
         Window("<TIME fmt=\"%H:%M\"/>"),
         {"frame", "window", "time:m:%H:%M", "br:m", "dim", "time:r:%H:%M", "/window", "/frame"}},
        {"text around a field",
         Window("A<TEMP fmt=\"%C\"/>B"),
         {"frame", "window", "text:m:A", "temp:m:%C", "text:m:B", "br:m", "dim", "text:r:A", "temp:r:%C",
          "text:r:B", "/window", "/frame"}},
        {"counter, timer, humidity",
         Window("<CNTR num=\"2\" fmt=\"%d\"/><TMR num=\"1\" fmt=\"%M\"/><HMDTY fmt=\"%H\"/>"),
         {"frame", "window", "cntr:m:2,%d", "tmr:m:1,%M", "hmdty:m:%H", "br:m", "dim", "cntr:r:2,%d",
          "tmr:r:1,%M", "hmdty:r:%H", "/window", "/frame"}},
        {"real-time data",
         Window("<RTD buf=\"3\" partition=\"4\" item=\"120\" len=\"10\" ctrl=\"XTD\" js=\"R\"/>"),
         {"frame", "window", "rtd:m:3,120,10,1,2,4", "br:m", "dim", "rtd:r:3,120,10,1,2,4", "/window",
          "/frame"}},
        {"an unknown element in a window is literal text",
         Window("a<XY z=\"1\">b"),
         {"frame", "window", "text:m:a", "text:m:XY z=\"1\">b", "br:m", "dim", "text:r:a",
          "text:r:XY z=\"1\">b", "/window", "/frame"}},
        {"an unknown element outside a window is ignored", Frame("<TEXT>hello</TEXT>"), {"frame", "/frame"}},
        {"text outside a window is ignored", Frame("loose text"), {"frame", "/frame"}},
        {"ignore-text drops text and fields",
         Window("abc<BR>d<TIME/>", " ignt=\"1\""),
         {"frame", "window", "br:m", "br:m", "dim", "br:r", "/window", "/frame"}},
        {"an output tag in a window is passed over",
         Window("a<OUT port=\"1\" on=\"1\"/>b"),
         {"frame", "window", "text:m:a", "text:m:b", "br:m", "dim", "text:r:a", "text:r:b", "/window",
          "/frame"}},
        {"style tags split text",
         Window("a<B>b</B><I>c</I><U>d</U><S>e</S><O>f</O><FL>g</FL><FO sz=\"8\">h<JS h=\"C\">i<TB>j<HRN>k"),
         {"frame",    "window",   "text:m:a", "text:m:b", "text:m:c", "text:m:d", "text:m:e",
          "text:m:f", "text:m:g", "text:m:h", "text:m:i", "text:m:j", "text:m:k", "br:m",
          "dim",      "text:r:a", "text:r:b", "text:r:c", "text:r:d", "text:r:e", "text:r:f",
          "text:r:g", "text:r:h", "text:r:i", "text:r:j", "text:r:k", "/window",  "/frame"}},
        {"two windows",
         Frame("<WD w=\"8\" h=\"8\">a</WD><WD w=\"8\" h=\"8\" y=\"8\">b</WD>"),
         {"frame", "window", "text:m:a", "br:m", "dim", "text:r:a", "/window", "window", "text:m:b", "br:m",
          "dim", "text:r:b", "/window", "/frame"}},
        {"text before the closing frame tag of an unclosed window is dropped",
         Frame("<WD w=\"8\" h=\"8\">a"),
         {"frame", "window", "/frame"}},
        {"blanks after the tag opener",
         "<MS>< FR ht=\"1\">< WD w=\"8\" h=\"8\">x< /WD>< /FR></MS>",
         {"frame", "window", "text:m:x", "br:m", "dim", "text:r:x", "/window", "/frame"}},
    };
    for (const SequenceCase& c : cases)
    {
        auto r = ParseFlash(c.markup);
        // The names are joined with " | " into one string, so a failure prints both sequences
        // whole instead of a single differing element.
        EXPECT_EQ(Join(r->Names()), Join(c.expected)) << c.what;
        // The same message from an SD-card file gives the same callbacks (its output tags acted
        // when it was opened).
        auto f = std::make_unique<Recorder>();
        // Nothing useful can be parsed from a refused message, and the ASSERT ends the test at the
        // first such row.
        ASSERT_EQ(f->AttachFile(c.markup), 1) << c.what;
        // Opening the file has already recorded the output tags. Without this, the row with port 1
        // would begin with an "out" event that its expected list does not have.
        f->events.clear();
        f->ParseAll();
        EXPECT_EQ(Join(f->Names()), Join(c.expected)) << c.what << " (SD card)";
    }
}

// One attribute and the place in the model where its value must turn up. The value is looked at as
// it was when the chosen event was recorded, not as it is after the parse.
struct AttributeCase
{
    const char* what;
    std::string markup;
    const char* event; // the first event whose name begins so
    // Reduces the snapshot to one number so that a single comparison serves flags, lengths,
    // colours and sizes. The result is unsigned, so a value that may be negative has to be
    // shifted: the zone of -300 is read as -300 + 1000 = 700.
    std::function<uint64_t(const Snapshot&)> read;
    uint64_t expected;
};

// Where one row checks two fields, it packs them into one number by a factor large enough to keep
// them apart. Flash times of 0.5 and 1.2 are stored in tenths as 5 and 12, and 5 * 100 + 12 gives
// the expected 512.
TEST(MarkupParser, EveryTagAttributeReachesTheModel)
{
    // A colour is stored as its number combined with the tag of the message's colour type, so
    // fg="5" becomes MONO1 | 5. The background of a frame is the exception: bg="7" stays a bare 7,
    // while the background of a window does get the tag.
    const uint32_t MONO1 = COLOR_TYPE_MONO1;
    // Hold times are kept in hundredths and rounded: 0.29 * 100 is slightly below 29 in floating
    // point, and cutting it off would give 28. A negative time becomes 0. Texts too long for their
    // field are cut, fonts to 110 characters and formats to 49. In the counter row 3 * 1000 + 49 =
    // 3049 shows that an overlong format leaves the number next to it intact.
    const std::vector<AttributeCase> cases = {
        // MS type.
        {"type RGB32K", "<MS type=\"RGB32K\"><FR/></MS>", "frame", [](auto& s) { return s.colorType; },
         COLOR_TYPE_RGB32K},
        {"type in lower case", "<MS type=\"tri256\"><FR/></MS>", "frame", [](auto& s) { return s.colorType; },
         COLOR_TYPE_TRI256},
        {"type MONO64", "<MS type=\"MONO64\"><FR/></MS>", "frame", [](auto& s) { return s.colorType; },
         COLOR_TYPE_MONO64},
        {"type RGB8", "<MS type=\"RGB8\"><FR/></MS>", "frame", [](auto& s) { return s.colorType; },
         COLOR_TYPE_RGB8},
        {"type MONO256", "<MS type=\"MONO256\"><FR/></MS>", "frame", [](auto& s) { return s.colorType; },
         COLOR_TYPE_MONO256},
        {"type after a size prefix", "<MS type=\"16x64TRI3\"><FR/></MS>", "frame",
         [](auto& s) { return s.colorType; }, COLOR_TYPE_TRI3},
        {"unknown type", "<MS type=\"RGB9\"><FR/></MS>", "frame", [](auto& s) { return s.colorType; }, 0},
        // FR.
        {"frame exit rate", Frame("", " exr=\"40\""), "frame", [](auto& s) { return s.frameExitRate; }, 40},
        {"frame entry rate", Frame("", " enr=\"41\""), "frame", [](auto& s) { return s.frameEntryRate; }, 41},
        {"frame hold rate", Frame("", " hdr=\"42\""), "frame", [](auto& s) { return s.frameHoldRate; }, 42},
        {"frame entry effect", Frame("", " en=\"VLT\""), "frame", [](auto& s) { return s.frameEntry; }, 3},
        {"frame exit effect", Frame("", " ex=\"WDN\""), "frame", [](auto& s) { return s.frameExit; }, 18},
        {"frame hold effect", Frame("", " hd=\"TRL\""), "frame", [](auto& s) { return s.frameHold; }, 64},
        {"frame foreground takes the type tag", Frame("", " fg=\"5\""), "frame",
         [](auto& s) { return s.frameFg; }, MONO1 | 5},
        {"frame background as written", Frame("", " bg=\"7\""), "frame", [](auto& s) { return s.frameBg; },
         7},
        {"horizontal gradient", Frame("", " bg=\"HGRAD\""), "frame", [](auto& s) { return s.frameBg; },
         COLOR_HGRADIENT},
        {"vertical gradient", Frame("", " bg=\"VGRAD\""), "frame", [](auto& s) { return s.frameBg; },
         COLOR_VGRADIENT},
        {"random background in MONO1", Frame("", " bg=\"RDM\""), "frame", [](auto& s) { return s.frameBg; },
         MONO1 | 1},
        {"gradient to", Frame("", " gto=\"300\""), "frame", [](auto& s) { return s.gradientTo; }, 300},
        {"gradient from", Frame("", " gfr=\"301\""), "frame", [](auto& s) { return s.gradientFrom; }, 301},
        {"hold time in hundredths", Frame("", " ht=\"1.5\""), "frame", [](auto& s) { return s.holdTime; },
         150},
        {"hold time rounds", Frame("", " ht=\"0.29\""), "frame", [](auto& s) { return s.holdTime; }, 29},
        {"negative hold time", Frame("", " ht=\"-4\""), "frame", [](auto& s) { return s.holdTime; }, 0},
        {"unknown frame attribute", Frame("", " zz=\"9\" ht=\"3\""), "frame",
         [](auto& s) { return s.holdTime; }, 300},
        // WD.
        {"window entry rate", Window("", " enr=\"10\""), "window",
         [](auto& s) { return s.window.m_dwEntryRate; }, 10},
        {"window exit rate", Window("", " exr=\"11\""), "window",
         [](auto& s) { return s.window.m_dwExitRate; }, 11},
        {"window hold rate", Window("", " hdr=\"12\""), "window",
         [](auto& s) { return s.window.m_dwHoldRate; }, 12},
        {"window entry effect", Window("", " en=\"SLT\""), "window",
         [](auto& s) { return s.window.m_dwEntryEffect; }, 11},
        {"window exit effect", Window("", " ex=\"FAD\""), "window",
         [](auto& s) { return s.window.m_dwExitEffect; }, 53},
        {"window hold effect", Window("", " hd=\"RDM\""), "window",
         [](auto& s) { return s.window.m_dwHoldEffect; }, 81},
        {"window takes the frame's effects", Frame("<WD w=\"8\" h=\"8\"/>", " en=\"WIN\""), "window",
         [](auto& s) { return s.window.m_dwEntryEffect; }, 19},
        {"bit count", Window("", " bc=\"3\""), "window", [](auto& s) { return s.window.m_byBitCount; }, 3},
        {"window foreground", Window("", " fg=\"2\""), "window",
         [](auto& s) { return s.window.m_dwForegroundColor; }, MONO1 | 2},
        {"window foreground is the text colour", Window("", " fg=\"2\""), "window",
         [](auto& s) { return s.format.m_dwColor; }, MONO1 | 2},
        {"window background", Window("", " bg=\"1\""), "window",
         [](auto& s) { return s.window.m_dwBackgroundColor; }, MONO1 | 1},
        {"transparency", Window("", " trans=\"1\""), "window",
         [](auto& s) { return s.window.m_byTransparency; }, 1},
        {"height", Window("", " h=\"9\""), "window", [](auto& s) { return s.window.m_wHeight; }, 9},
        {"width", Window("", " w=\"33\""), "window", [](auto& s) { return s.window.m_wWidth; }, 33},
        {"x", Window("", " x=\"5\""), "window", [](auto& s) { return s.window.m_wX; }, 5},
        {"y", Window("", " y=\"6\""), "window", [](auto& s) { return s.window.m_wY; }, 6},
        {"line spacing", Window("", " ls=\"3\""), "window", [](auto& s) { return s.window.m_byLineSpacing; },
         3},
        {"ignore text", Window("", " ignt=\"2\""), "window", [](auto& s) { return s.window.m_bIgnoreText; },
         1},
        {"word wrap", Window("", " ww=\"1\""), "window", [](auto& s) { return s.window.m_bWordWrap; }, 1},
        {"word wrap off by default", Frame("<WD w=\"8\" h=\"8\"/>"), "window",
         [](auto& s) { return s.window.m_bWordWrap; }, 0},
        // FO.
        {"font name", Window("<FO fc=\"15X08_2.FNT\"/>x"), "text:m",
         [](auto& s) { return std::string(s.format.m_szFontName) == "15X08_2.FNT"; }, 1},
        {"font size", Window("<FO sz=\"15\"/>x"), "text:m", [](auto& s) { return s.format.m_byFontSize; },
         15},
        {"font colour", Window("<FO clr=\"3\"/>x"), "text:m", [](auto& s) { return s.format.m_dwColor; },
         MONO1 | 3},
        {"font name cut to 110 characters", Window("<FO fc=\"" + std::string(150, 'F') + "\"/>x"), "text:m",
         [](auto& s) { return strlen(s.format.m_szFontName); }, 110},
        // Fields.
        {"time zone from the clock", Window("<TIME fmt=\"%H\"/>"), "time:m",
         [](auto& s) { return s.zone + 1000; }, 700},
        {"time zone attribute", Window("<TIME zn=\"120\"/>"), "time:m", [](auto& s) { return s.zone; }, 120},
        {"time language", Window("<TIME lang=\"2\"/>"), "time:m", [](auto& s) { return s.language; }, 2},
        {"time format cut to 49 characters", Window("<TIME fmt=\"" + std::string(80, 'x') + "\"/>"), "time:m",
         [](auto& s) { return strlen(s.field.m_szFormat); }, 49},
        {"counter format of 49 characters keeps its number",
         Window("<CNTR num=\"3\" fmt=\"" + std::string(60, 'd') + "\"/>"), "cntr:m",
         [](auto& s) { return s.field.m_byNumber * 1000 + strlen(s.field.m_szFormat); }, 3049},
        {"rtd control HRN", Window("<RTD ctrl=\"HRN\" js=\"C\"/>"), "rtd:m",
         [](auto& s) { return s.field.m_byRtdControl * 10 + s.field.m_byRtdJustification; }, 23},
        {"rtd justification left", Window("<RTD js=\"L\"/>"), "rtd:m",
         [](auto& s) { return s.field.m_byRtdJustification; }, 1},
        // FL.
        {"flash times in tenths", Window("<FL on=\"0.5\" off=\"1.2\">x"), "text:m",
         [](auto& s) { return s.format.m_byFlashOn * 100 + s.format.m_byFlashOff; }, 512},
        {"flash style", Window("<FL>x"), "text:m", [](auto& s) { return s.format.m_byStyle; },
         CTextFormat::STYLE_FLASH},
        {"flash style cleared", Window("<FL></FL>x"), "text:m", [](auto& s) { return s.format.m_byStyle; },
         0},
        // Styles.
        {"bold", Window("<B>x"), "text:m", [](auto& s) { return s.format.m_byStyle; },
         CTextFormat::STYLE_BOLD},
        {"italic and underline", Window("<I><U>x"), "text:m", [](auto& s) { return s.format.m_byStyle; },
         CTextFormat::STYLE_ITALIC | CTextFormat::STYLE_UNDERLINE},
        {"styles cleared", Window("<B><I><U></B></I></U>x"), "text:m",
         [](auto& s) { return s.format.m_byStyle; }, 0},
        {"shadow", Window("<S x=\"2\" y=\"3\" clr=\"1\">x"), "text:m",
         [](auto& s) { return s.format.m_byShadowX * 10 + s.format.m_byShadowY; }, 23},
        {"shadow colour and style", Window("<S clr=\"1\">x"), "text:m",
         [](auto& s) { return s.format.m_dwEffectColor + s.format.m_byStyle; },
         (MONO1 | 1) + CTextFormat::STYLE_SHADOW},
        {"shadow cleared", Window("<S></S>x"), "text:m", [](auto& s) { return s.format.m_byStyle; }, 0},
        {"outline", Window("<O w=\"2\" clr=\"1\">x"), "text:m",
         [](auto& s) { return s.format.m_byOutlineWidth * 0x100 + s.format.m_byStyle; },
         0x200 + CTextFormat::STYLE_OUTLINE},
        {"outline cleared", Window("<O></O>x"), "text:m", [](auto& s) { return s.format.m_byStyle; }, 0},
        {"text before a tag keeps the attributes in force before it", Window("a<B>b"), "text:m:a",
         [](auto& s) { return s.format.m_byStyle; }, 0},
        {"a style tag in a comment sets nothing", Window("<!-- <B> -->x"), "text:m",
         [](auto& s) { return s.format.m_byStyle; }, 0},
        // JS.
        {"centre the current and later lines", Window("a<BR><JS h=\"C\">b"), "text:m:b",
         [](auto& s)
         {
             return s.window.m_Lines[0].m_byHJustification * 100 +
                    s.window.m_Lines[1].m_byHJustification * 10 + s.window.m_Lines[24].m_byHJustification;
         },
         11},
        {"right justification", Window("<JS h=\"R\">b"), "text:m",
         [](auto& s) { return s.window.m_Lines[0].m_byHJustification; }, 2},
        {"another letter keeps the justification in force", Window("<JS h=\"R\"><BR><JS h=\"X\">b"), "text:m",
         [](auto& s)
         { return s.window.m_Lines[1].m_byHJustification * 10 + s.window.m_Lines[2].m_byHJustification; },
         22},
        {"vertical bottom", Window("<JS v=\"B\">b"), "text:m",
         [](auto& s) { return s.window.m_byVJustification; }, 2},
        {"vertical top", Window("<JS v=\"T\">b"), "text:m",
         [](auto& s) { return s.window.m_byVJustification; }, 0},
        // TB and BR.
        {"tab of a width", Window("<TB w=\"5\">x"), "text:m",
         [](auto& s) { return s.window.m_Lines[0].m_wWidth * 100 + s.window.m_Lines[0].m_wX; }, 505},
        {"tab of one by default", Window("<TB>x"), "text:m",
         [](auto& s) { return s.window.m_Lines[0].m_wWidth; }, 1},
        {"an empty line takes the font size", Window("<FO sz=\"11\"><BR>x"), "text:m",
         [](auto& s) { return s.window.m_Lines[0].m_wHeight * 100 + s.lineIndex; }, 1101},
        // Colour re-tagging by bit count.
        {"bit count 3 tags RGB8", Window("x", " bc=\"3\" fg=\"2\""), "text:m",
         [](auto& s) { return s.format.m_dwColor; }, COLOR_TYPE_RGB8 | 2},
        {"bit count 15 tags RGB32K", Window("x", " bc=\"15\" bg=\"2\""), "text:m",
         [](auto& s) { return s.window.m_dwBackgroundColor; }, COLOR_TYPE_RGB32K | 2},
        {"bit count 8 tags TRI256", Window("x", " bc=\"8\" fg=\"2\""), "text:m",
         [](auto& s) { return s.window.m_dwForegroundColor; }, COLOR_TYPE_TRI256 | 2},
        {"bit count 8 keeps MONO256",
         "<MS type=\"MONO256\"><FR><WD w=\"8\" h=\"8\" bc=\"8\" fg=\"9\">x</WD></FR></MS>", "text:m",
         [](auto& s) { return s.format.m_dwColor; }, COLOR_TYPE_MONO256 | 9},
        {"bit count 1, 2, 6", Window("<S clr=\"1\">x", " bc=\"6\""), "text:m",
         [](auto& s) { return s.format.m_dwEffectColor; }, COLOR_TYPE_MONO64 | 1},
        {"other bit counts drop the tag", Window("x", " bc=\"5\" fg=\"2\""), "text:m",
         [](auto& s) { return s.format.m_dwColor; }, 2},
    };
    // Only flash messages are used here; the sequence test above already compares both sources.
    for (const AttributeCase& c : cases)
    {
        auto r = ParseFlash(c.markup);
        // Find returns the first event whose name begins with the given text, so the row decides
        // which run is looked at. "text:m" takes the first run of the m pass. A row such as
        // "a<BR><JS h=\"C\">b" has to ask for "text:m:b", because at the run "a" the tag has not
        // been read yet.
        const Event* e = r->Find(c.event);
        // The event is dereferenced next, so a missing one must end the test. The names that did
        // occur are printed to show how far the parse got.
        ASSERT_NE(e, nullptr) << c.what << ": no " << c.event << " in " << Join(r->Names());
        // Reading the event's own copy matters for "a<B>b": at the run "a" the style is still 0,
        // although the parser's own format is bold by the end.
        EXPECT_EQ(c.read(e->model), c.expected) << c.what;
    }
}

TEST(MarkupParser, TwentySixLineBreaksStopAtTheLastLine)
{
    std::string body;
    for (int i = 0; i < 26; i++)
        body += "<BR>";
    auto r = ParseFlash(Window(body + "x"));
    // The "x" follows the last break, so the state recorded with it shows the index that the 26
    // breaks left behind.
    EXPECT_EQ(r->Find("text:m")->model.lineIndex, 24);
}

// The number drawn for "RDM" must fit the colour type of the message: at least 1 and at most the
// limit in the table, combined with the type's tag. The exact value cannot be predicted, so only
// the range and the tag are checked.
TEST(MarkupParser, RandomColoursStayInTheirTypesRange)
{
    struct
    {
        const char* type;
        // The tag sits in the upper bits of a stored colour; high is the largest number that may
        // be drawn below it, for example 6 for RGB8.
        uint32_t tag, high;
    } types[] = {{"RGB32K", COLOR_TYPE_RGB32K, 32766}, {"TRI256", COLOR_TYPE_TRI256, 254},
                 {"MONO256", COLOR_TYPE_MONO256, 254}, {"MONO64", COLOR_TYPE_MONO64, 62},
                 {"RGB8", COLOR_TYPE_RGB8, 6},         {"TRI3", COLOR_TYPE_TRI3, 3}};
    for (auto& t : types)
    {
        std::string markup = std::string("<MS type=\"") + t.type + "\">";
        // One draw could land in the range by luck. Forty frames give forty draws for each type,
        // though a rare value out of range could still be missed.
        for (int i = 0; i < 40; i++)
            markup += "<FR fg=\"RDM\"/>";
        auto r = ParseFlash(markup + "</MS>");
        // Each empty frame gives "frame" and "/frame", so 40 frames make 80 events. A different
        // count would mean that the loop below checks fewer draws than intended.
        ASSERT_EQ(r->events.size(), 80u);
        for (const Event& e : r->events)
        {
            // The mask splits the colour in two: these bits must be the type's tag, and the
            // remaining ones are the number drawn.
            EXPECT_EQ(e.model.frameFg & COLOR_TYPE_MASK, t.tag) << t.type;
            uint32_t n = e.model.frameFg & ~COLOR_TYPE_MASK;
            // The lower limit matters as much as the upper one, since 0 is not a permitted draw.
            EXPECT_TRUE(n >= 1 && n <= t.high) << t.type << " " << n;
        }
    }
    // Without a colour type "RDM" changes nothing.
    auto r = ParseFlash("<MS><FR fg=\"4\"/><FR fg=\"RDM\"/></MS>");
    // Events 0 and 1 belong to the first frame, so index 2 is the start of the second. It shows
    // 255, not the 4 of the first frame: a frame's foreground does not carry over, and "RDM" has
    // left the starting value alone.
    EXPECT_EQ(r->events[2].model.frameFg, 255u);
}

// Bold and the colour set in one message still hold in the next, because attaching a message does
// not reset the text format. The font size differs, as each window takes it anew.
TEST(MarkupParser, TextFormatCarriesAcrossWindowsFramesAndMessages)
{
    auto r = std::make_unique<Recorder>();
    // The bold tag is left open on purpose. A closing tag would clear the style before the second
    // message could show that it carries over.
    ASSERT_EQ(r->AttachFlash(Frame("<WD w=\"8\" h=\"8\"><B><FO clr=\"1\" sz=\"9\"/>x</WD>")), 1);
    r->ParseAll();
    r->events.clear();
    // This message sets no style, colour or size of its own, so whatever its text run shows was
    // either carried over or given by the frame.
    ASSERT_EQ(r->AttachFlash("<MS type=\"MONO1\"><FR><WD w=\"8\" h=\"8\">y</WD></FR></MS>", "NEXT.FYM"), 1);
    r->ParseAll();
    const Event* e = r->Find("text:m:y");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->model.format.m_byStyle, CTextFormat::STYLE_BOLD);
    EXPECT_EQ(e->model.format.m_dwColor, COLOR_TYPE_MONO1 | 1);
    EXPECT_EQ(e->model.format.m_byFontSize, 7) << "the size comes from the frame at each window";
}

// Opening a message from an SD card runs through its output tags at once, including one inside a
// window. Parsing its frames later must not trigger them a second time, and a message from flash
// does not trigger them at either point.
TEST(MarkupParser, OutputTagsActWhenAnSdCardMessageIsOpened)
{
    const std::string markup = "<MS><OUT port=\"3\" on=\"1.5\" off=\"0.5\"/><FR><WD w=\"8\" h=\"8\"><OUT "
                               "port=\"4\"/>a</WD></FR></MS>";
    auto f = std::make_unique<Recorder>();
    ASSERT_EQ(f->AttachFile(markup), 1);
    // On and off times are multiplied by ten, so 1.5 and 0.5 arrive as 15 and 5. The second tag
    // has neither attribute and reports 0 for both.
    EXPECT_EQ(Join(f->Names()), "out:3,15,5 | out:4,0,0");
    // The two events from opening would otherwise be found below and hide whether parsing added
    // more.
    f->events.clear();
    f->ParseAll();
    EXPECT_EQ(f->Find("out"), nullptr) << "frame parsing does not act on output tags";

    auto r = ParseFlash(markup);
    EXPECT_EQ(r->Find("out"), nullptr) << "flash messages never act on output tags";
}

// A message is accepted only if its closing tag is found in full within its length. The texts
// cover an absent tag, tags cut short, an empty message and a message that is nothing but a cut
// tag.
TEST(MarkupParser, MessageWithoutClosingTagIsRefusedWithoutReadingPastItsEnd)
{
    // The search matches the four characters /MS> and does not need the opening bracket. That is
    // why the third text, which ends in "/MS", fails for its absent ">" and not for its absent
    // "<".
    const char* bad[] = {"<MS><FR><WD w=\"8\" h=\"8\">never closed", "<MS><FR/></M", "<MS><FR/>/MS", "",
                         "</MS"};
    for (const char* text : bad)
    {
        // Exactly the bytes of the message, so ASan sees any read past them.
        auto r = std::make_unique<Recorder>();
        EXPECT_EQ(r->AttachFlash(text), 0) << text;
        // The same recorder is used again after the refusal, so a refused flash message must not
        // keep the next one from being judged on its own bytes.
        EXPECT_EQ(r->AttachFile(text), 0) << text;
    }
    auto r = std::make_unique<Recorder>();
    // After "/M" the search expects "S" but meets a second slash. If that slash were simply
    // skipped, the "MS>" behind it would no longer match; taking it as a new beginning finds
    // "/MS>".
    EXPECT_EQ(r->AttachFlash("junk /M/MS> <FR/>"), 1) << "a mismatch restarts the match at the next slash";
}

// The size is judged from the header before any byte is moved. The stored texts are short and
// valid, so it is the altered header that causes each refusal.
TEST(MarkupParser, FlashMessagesRefusedWhenTooLargeWithALogEntry)
{
    auto r = std::make_unique<Recorder>();
    // Copied out because of its flags; larger than the text buffer.
    FakeFlash& big = r->services.AddFlash("BIG.FYM", "<MS><FR/></MS>", PARSER_FLASH_COPYOUT);
    // One byte above the buffer size is the smallest value that has to be refused.
    big.size = SimpleParser::TEXT_BUFFER_SIZE + 1;
    EXPECT_EQ(r->SetBuffer(nullptr, FakeServices::Header(big)), 0);
    ASSERT_EQ(r->services.log.size(), 1u);
    EXPECT_EQ(r->services.log[0], "3 MESSAGE TOO LARGE BIG.FYM");
    EXPECT_EQ(r->services.copiedBytes, 0u) << "nothing is copied";

    // An unpacked size of 1,000,000 or more is refused too.
    FakeFlash& packed = r->services.AddFlash("PACKED.FYM", "<MS><FR/></MS>", PARSER_FLASH_DATALEN);
    packed.secondSize = 1000000;
    EXPECT_EQ(r->SetBuffer(nullptr, FakeServices::Header(packed)), 0);
    // A negative size passes a check that looks only at the upper limit, so it needs a case of its
    // own.
    packed.secondSize = -5;
    EXPECT_EQ(r->SetBuffer(nullptr, FakeServices::Header(packed)), 0);

    // Within the limits a copied file parses like one read in place.
    FakeFlash& ok = r->services.AddFlash("OK.FYM", "<MS><FR/></MS>", PARSER_FLASH_DATALEN);
    // The same recorder has just refused three headers and must still take a valid one.
    EXPECT_EQ(r->SetBuffer(nullptr, FakeServices::Header(ok)), 1);
    r->events.clear();
    r->ParseAll();
    EXPECT_EQ(Join(r->Names()), "frame | /frame");
}

// Frames are numbered from 1. A chosen frame stays chosen, so each ParseNextFrame parses it again
// without moving on; SetFrame(0) lifts the choice and the parser continues behind the frame it
// parsed last.
TEST(MarkupParser, SetFrameChoosesTheFrameParsedOnEveryCall)
{
    auto r = std::make_unique<Recorder>();
    ASSERT_EQ(r->AttachFlash("<MS><FR ht=\"1\"/><FR ht=\"2\"/><FR ht=\"3\"/></MS>"), 1);
    EXPECT_EQ(r->SetFrame(4), 0) << "only three frames";
    ASSERT_EQ(r->SetFrame(2), 1);
    for (int i = 0; i < 3; i++)
    {
        // Find stops at the first match, so an event left from an earlier round would be checked
        // in place of the new one.
        r->events.clear();
        ASSERT_EQ(r->ParseNextFrame(), 1);
        EXPECT_EQ(r->Find("frame")->model.holdTime, 200u);
    }
    ASSERT_EQ(r->SetFrame(0), 1);
    r->events.clear();
    EXPECT_EQ(r->ParseNextFrame(), 1);
    EXPECT_EQ(r->Find("frame")->model.holdTime, 300u) << "back to the frame after the current one";
    // Frame 3 was the last, and 0 tells the caller that the message has no further frame.
    EXPECT_EQ(r->ParseNextFrame(), 0);

    // A new message forgets the frame chosen in the old one.
    ASSERT_EQ(r->SetFrame(3), 1);
    // The new message has a single frame. If the choice of frame 3 survived, the next call would
    // look for a frame that this message does not have.
    ASSERT_EQ(r->AttachFlash("<MS><FR ht=\"7\"/></MS>", "SHORT.FYM"), 1);
    r->events.clear();
    EXPECT_EQ(r->ParseNextFrame(), 1);
    EXPECT_EQ(r->Find("frame")->model.holdTime, 700u);
}

// Repeating a frame gives the same events and does not move the position. After it, ParseNextFrame
// finds the end of this one-frame message, just as it would have without the repeat.
TEST(MarkupParser, ParseCurrentFrameRepeatsTheFrame)
{
    auto r = std::make_unique<Recorder>();
    ASSERT_EQ(r->AttachFlash(Frame("<WD w=\"8\" h=\"8\">a</WD>", " ht=\"4\"")), 1);
    ASSERT_EQ(r->ParseNextFrame(), 1);
    auto first = r->Names();
    r->events.clear();
    ASSERT_EQ(r->ParseCurrentFrame(), 1);
    EXPECT_EQ(Join(r->Names()), Join(first));
    EXPECT_EQ(r->ParseNextFrame(), 0);
}

// The file stays open after the last frame, since the parser notices the end only when it is asked
// for another one. That call returns 0 and closes the file.
TEST(MarkupParser, SdCardMessageClosesItsFileAtTheEnd)
{
    auto r = std::make_unique<Recorder>();
    ASSERT_EQ(r->AttachFile("<MS><FR/></MS>"), 1);
    EXPECT_EQ(r->ParseNextFrame(), 1);
    EXPECT_FALSE(r->file->closed);
    EXPECT_EQ(r->ParseNextFrame(), 0);
    EXPECT_TRUE(r->file->closed);
}

TEST(MarkupParser, SdCardMessageThatCannotBeReadIsRefused)
{
    auto r = std::make_unique<Recorder>();
    r->file = std::make_unique<FakeFile>();
    // The text is a complete message, so the failing read is the only reason for a refusal.
    r->file->data.assign({'<', 'M', 'S', '>', '<', '/', 'M', 'S', '>'});
    // With 0 no read succeeds, so the failure comes while the message is being attached.
    r->file->failReadsAfter = 0;
    EXPECT_EQ(r->SetBuffer(reinterpret_cast<FX_FILE_STRUCT*>(r->file.get()), nullptr), 0);
}

// Each snippet leaves a value, comment or tag open directly before the closing tag. A search for
// the missing quote or bracket then runs on through "</MS>" and has to stop at the last byte of
// the text.
TEST(MarkupParser, ValuesAtTheVeryEndOfTheTextAreReadWithinIt)
{
    // Unterminated values and tags right before the closing tag; exact-size buffers for ASan.
    const char* tails[] = {"<FR ht=\"",
                           "<FR en=\"V",
                           "<FR im=\"abc",
                           "<WD w=\"8\" h=\"8\" fg=\"RD",
                           "<WD w=\"8\" h=\"8\"><FO fc=\"x",
                           "<WD w=\"8\" h=\"8\"><!-- ",
                           "<MS type=\"1234567890123456789012345",
                           "<WD w=\"8\" h=\"8\"><TIME fmt=\"%H"};
    for (const char* tail : tails)
    {
        auto r = std::make_unique<Recorder>();
        ASSERT_EQ(r->AttachFlash(std::string("<MS>") + tail + "</MS>"), 1) << tail;
        // Marks the memory behind the text as off limits, so that ASan also reports a read that
        // stays inside the larger buffer. This has to follow attaching, which determines where the
        // text ends.
        r->PoisonTail();
        // The events are not compared: the test is about where the parser reads, and ASan reports
        // a violation.
        r->ParseAll();
        // The mark must be lifted before the next message is attached, because that writes into
        // the same buffer.
        r->UnpoisonTail();
        ASSERT_EQ(r->AttachFile(std::string("<MS>") + tail + "</MS>"), 1) << tail;
        r->PoisonTail();
        r->ParseAll();
    }
}

} // namespace
