// The test patterns of display modes 2, 6 and 11: columns, rows, checkerboards, moving lines, fan
// checks, the module address map, the module diagnostic screens, the glyph grid, the moving
// colour triads and the gradient; and the calibration cursor drawn over them in mode 11.
#include "Display.h"

#include "Managers.h"
#include "ScreenServices.h"
#include "mon_services.h"

#include <cstdio>

// Keeps the position of the running pattern between calls: colour index, sub-pattern, movement
// offset, fan zone, diagnostic screen and gradient level. DisplayTestPattern paces the redraws,
// steps the colour index, and moves the offset or sub-pattern when that index wraps. It then
// blanks the display if the pattern needs it, hands over to one drawing helper and marks the frame
// ready. The names below are references into this one structure, so a pattern picks up whatever
// the one before it left there.
TEST_PATTERN_STATE g_TestPatternState = {};

namespace
{
constexpr uint32_t kPatternPace = 15; // redraws come every 1.5 s: (frame rate / 10) x 15 ticks
constexpr uint8_t kPatternGradient = 18;
constexpr uint8_t kFanZones = 4;
constexpr uint8_t kFanMask = 4;
constexpr uint8_t kOffsetSteps = 8;     // movement offsets 0-7
constexpr uint8_t kLastSubPattern = 12; // pattern 0 cycles through sub-patterns 1-12
constexpr int kMapCellWidth = 16;       // module address map
constexpr int kMapCellHeight = 8;
constexpr int kGlyphCellWidth = 6; // glyph grid
constexpr int kGlyphCellHeight = 8;
constexpr int kGridRowHeight = 8; // module grids of the diagnostic screens
constexpr uint8_t kDiagRedraws = 3;
constexpr uint8_t kDiagFirstGlyphScreen = 6;
constexpr uint8_t kDiagLastScreen = 8;
constexpr uint32_t kGradientCallsPerStep = 3;
constexpr uint16_t kGradientLastStep = 255;
constexpr uint16_t kGradientLastStepDepth6 = 1020;
constexpr uint8_t kColorTypeMono = 1;
constexpr int kCursorArmLeast = 4;

// Pattern state, shared by every pattern.
uint16_t& s_wColorIndex = g_TestPatternState.wColorIndex;
// Starts at 0, which draws nothing. The first colour wrap moves it to 1, and from 12 it returns to
// 1, not to 0.
uint8_t& s_bySubPattern = g_TestPatternState.bySubPattern;
// Has three uses: the start of the every-eighth lines, the start of the triads, and the count of
// wraps that sub-patterns 9 and 10 stay.
uint8_t& s_byOffset = g_TestPatternState.byOffset;
uint8_t& s_byFanZone = g_TestPatternState.byFanZone;
// 0, 2 and 4 are the title screens, 1, 3 and 5 the module grids that follow them, and 6 to 8 the
// glyph grid.
uint8_t& s_byDiagSub = g_TestPatternState.byDiagSub;
uint8_t& s_byDiagFace = g_TestPatternState.byDiagFace;
uint8_t& s_byDiagPhase = g_TestPatternState.byDiagPhase;
uint8_t& s_byTriadColor = g_TestPatternState.byTriadColor;
uint8_t& s_byTriadRowColor = g_TestPatternState.byTriadRowColor;
uint8_t& s_byGradientDivider = g_TestPatternState.byGradientDivider;
uint8_t& s_byGradientColor = g_TestPatternState.byGradientColor;
uint32_t& s_dwGradientValue = g_TestPatternState.dwGradientValue;

// The pattern colours of a depth, and how many there are before the index wraps.
uint32_t PatternColor(uint8_t byDepth, uint16_t wIndex, uint16_t* pwCount)
{
    static const uint32_t s_adwPlanes2[] = {1, 2};
    static const uint32_t s_adwDepth8[] = {0xF0, 0x0F};
    static const uint32_t s_adwPlanes3[] = {1, 2, 4};
    static const uint32_t s_adwDepth15[] = {0xFC00, 0x3E0, 0x1F};
    static const uint32_t s_adwDepth24[] = {0xFF0000, 0xFF00, 0xFF};
    const uint32_t* pColors = nullptr;
    // A depth not listed below keeps a count of 1, so its colour index wraps at every redraw and
    // anything driven by the wrap moves at each redraw.
    uint16_t wCount = 1;
    switch (byDepth)
    {
    case 2:
        pColors = s_adwPlanes2;
        wCount = 2;
        break;
    case 8:
        pColors = s_adwDepth8;
        wCount = 2;
        break;
    case 3:
        pColors = s_adwPlanes3;
        wCount = 3;
        break;
    case 15:
        pColors = s_adwDepth15;
        wCount = 3;
        break;
    case 24:
        pColors = s_adwDepth24;
        wCount = 3;
        break;
    default:
        break;
    }
    *pwCount = wCount;
    if (pColors == nullptr)
        return COLOR_FULL_ON;
    // A mono sign gets the same value for both indexes. The count stays 2, so its patterns advance
    // at the same pace as on a colour sign of this depth.
    if (byDepth == 8 && g_ConfigFile.m_Config.m_byColorType == kColorTypeMono)
        return s_adwDepth8[0];
    return pColors[wIndex % wCount];
}

// A pixel, skipped when it lies outside the image (coordinates may come from a command).
void Plot(CDisplay& d, CImage* pImage, int64_t x, int64_t y, unsigned long dwColor)
{
    // The coordinates are signed 64-bit, so sums made from large cursor positions reach this test
    // without wrapping.
    if (x < 0 || y < 0 || x >= pImage->m_wWidth || y >= pImage->m_wHeight)
        return;
    d.m_Render.SetPixel(pImage, static_cast<int>(x), static_cast<int>(y), dwColor);
}

void FillImage(CDisplay& d, unsigned long dwColor)
{
    CImage& image = d.m_DisplayImage;
    d.m_Render.PatBltIt(&image, 0, 0, image.m_wWidth, image.m_wHeight, dwColor);
}

// Every 8th column (or row) from the movement offset.
void EveryEighth(CDisplay& d, bool bColumns, unsigned long dwColor)
{
    CImage& image = d.m_DisplayImage;
    const int nEnd = bColumns ? image.m_wWidth : image.m_wHeight;
    // With offset 3 the lines fall on 3, 11, 19 and so on. The offset stays below 8, so no line is
    // missed at the start.
    for (int i = s_byOffset; i < nEnd; i += kOffsetSteps)
    {
        if (bColumns)
            d.m_Render.SetColumn(&image, i, dwColor);
        else
            d.m_Render.SetRow(&image, i, dwColor);
    }
}

// Pixels whose x + y is even (or odd).
void Checkerboard(CDisplay& d, int nParity, unsigned long dwColor)
{
    CImage& image = d.m_DisplayImage;
    // The first x of each row is chosen so that x + y has the wanted parity. For parity 0, row 1
    // starts at x 1 (sum 2); for parity 1 it starts at x 0 (sum 1).
    for (int y = 0; y < image.m_wHeight; y++)
        for (int x = (y + nParity) % 2; x < image.m_wWidth; x += 2)
            d.m_Render.SetPixel(&image, x, y, dwColor);
}

// In every 6 x 8 cell: a small glyph-like shape.
void GlyphGrid(CDisplay& d, unsigned long dwColor)
{
    // No entry has dx 0, and bits 0, 6 and 7 are clear in every mask. That leaves the dark gap
    // between neighbouring cells.
    static const uint8_t s_abyColumns[5][2] = {
        // dx 1-5: bit dy set for each lit row
        {1, 0x36}, // dx 1: dy 1, 2, 4, 5
        {2, 0x3E}, // dx 2: dy 1-5
        {3, 0x36}, // dx 3: dy 1, 2, 4, 5
        {4, 0x3E}, // dx 4: dy 1-5
        {5, 0x1C}, // dx 5: dy 2-4
    };
    CImage& image = d.m_DisplayImage;
    // Cells cut by the right or bottom edge are still visited, and Plot drops what falls outside.
    // On a 64-pixel width the last cell starts at x 60, and its columns 64 and 65 are not drawn.
    for (int y = 0; y < image.m_wHeight; y += kGlyphCellHeight)
        for (int x = 0; x < image.m_wWidth; x += kGlyphCellWidth)
            for (const auto& column : s_abyColumns)
                for (int dy = 0; dy < kGlyphCellHeight; dy++)
                    if ((column[1] >> dy) & 1)
                        Plot(d, &image, x + column[0], y + dy, dwColor);
}

// Every 16 x 8 cell: a lit column at its right edge and its number, column then row, in hex.
void ModuleAddressMap(CDisplay& d)
{
    CImage& image = d.m_DisplayImage;
    for (int x = 0; x < image.m_wWidth; x += kMapCellWidth)
    {
        d.m_Render.SetColumn(&image, x + kMapCellWidth - 1, COLOR_FULL_ON);
        for (int y = 0; y < image.m_wHeight; y += kMapCellHeight)
        {
            char szText[16];
            // The cell at x 48, y 16 reads "32": 48 / 16 is 3 and 16 / 8 is 2. From the eleventh
            // column on, the first digit is a letter.
            snprintf(szText, sizeof szText, "%x%x", x / kMapCellWidth, y / kMapCellHeight);
            d.SimpleRenderTextString(x + 1, y, kMapCellWidth - 1, kMapCellHeight, szText);
        }
    }
}

// The markers of one face's modules: 1 answer ("X" none, "O" answered), 3 checksum ("?" no
// answer, "X" error, "O" good), 5 thermal-trip value in hex ("?" no answer).
void ModuleGrid(CDisplay& d, uint8_t byFace, uint8_t byScreen)
{
    const int nModuleHeight = d.m_nSignConfigA, nModuleWidth = d.m_nSignConfigB;
    const int nWidth = d.m_nWidth, nHeight = d.m_nHeight;
    if (nModuleHeight <= 0 || nModuleWidth <= 0)
        return; // no module size: no grid
    CScreenServices& services = d.Screens();
    // Face 0, and face 1 of a double-faced sign, are read from the module health flags. Any other
    // face goes through link byFace - 1, whose flags have a different bit layout, so bDirect also
    // selects the decoding below.
    const bool bDirect = byFace == 0 || (byFace == 1 && d.m_bDoubleFace);
    // The rows step by text height, not module height. With modules 16 pixels high, y 0 and y 8
    // both belong to module row 0, so its marker appears twice.
    for (int y = 0; y < nHeight; y += kGridRowHeight)
    {
        int nColumn = 0;
        for (int x = 0; x < nWidth; x += nModuleWidth, nColumn++)
        {
            d.m_Render.PatBltIt(&d.m_DisplayImage, x, y, 1, kGridRowHeight, COLOR_FULL_ON);
            // The second direct face continues the column numbers of the first: at width 64 with
            // 32-pixel modules its columns are 2 and 3. A linked face uses one running index
            // instead, row times modules per row plus column, so row 1, column 1 is 1 * 2 + 1 = 3.
            uint32_t dwFlags = 0;
            if (byFace == 0)
                dwFlags = services.GetZentrionHealthFlags(static_cast<unsigned>(y / nModuleHeight),
                                                          static_cast<unsigned>(x / nModuleWidth));
            else if (bDirect)
                dwFlags = services.GetZentrionHealthFlags(static_cast<unsigned>(y / nModuleHeight),
                                                          static_cast<unsigned>((x + nWidth) / nModuleWidth));
            else
                dwFlags = services.GetLinkHealthFlags(
                    static_cast<unsigned>(byFace - 1),
                    static_cast<unsigned>((y / nModuleHeight) * (nWidth / nModuleWidth) + nColumn));

            char szMarker[8] = "O";
            // Bit 0 means no answer in both layouts. It is tested first on every screen, because
            // the other bits are not shown for a silent module.
            const bool bSilent = (dwFlags & 1) != 0;
            if (byScreen == 1)
                snprintf(szMarker, sizeof szMarker, "%s", bSilent ? "X" : "O");
            else if (byScreen == 3)
            {
                // The direct layout has a single checksum bit, 0x10. The linked one reports an
                // error if any of bits 1 to 6 or bit 12 is set.
                const bool bChecksum = bDirect ? (dwFlags & 0x10) != 0 : (dwFlags & 0x107E) != 0;
                snprintf(szMarker, sizeof szMarker, "%s", bSilent ? "?" : bChecksum ? "X" : "O");
            }
            else
            {
                uint32_t dwTrip = 0;
                // The four-bit value is split around the checksum bit: flag bits 1-2 become bits
                // 0-1, and flag bits 5-6 become bits 2-3. Flags 0x24 give 2 + 4 = 6.
                if (bDirect)
                    dwTrip = ((dwFlags >> 1) & 3) + ((dwFlags >> 3) & 0x0C);
                else
                {
                    // A linked module has the value whole in bits 18-21. If bit 22 or 23 is set it
                    // is inverted within four bits, so 3 becomes 0x0C.
                    dwTrip = (dwFlags >> 18) & 0x0F;
                    if (((dwFlags >> 22) & 3) != 0)
                        dwTrip = 0x0F & ~dwTrip;
                }
                if (bSilent)
                    snprintf(szMarker, sizeof szMarker, "%s", "?");
                else
                    snprintf(szMarker, sizeof szMarker, "%x", static_cast<unsigned>(dwTrip));
            }
            // The box starts two pixels in, which keeps the marker off the separator column drawn
            // at x.
            d.SimpleRenderTextString(x + 2, y, nModuleWidth - 2, kGridRowHeight, szMarker);
        }
    }
}

// The diagnostic screens: per face its title and module grid for answers, checksums and thermal
// trips, three redraws each; after the last face the glyph grid for three redraws.
void ModuleDiagnostics(CDisplay& d)
{
    // Indexed by half the sub-screen number, so 0, 2 and 4 pick the three titles. Each has its own
    // box width, and %d takes the face number.
    static const struct
    {
        const char* pszTitle;
        int nWidth;
    } s_aTitles[3] = {{"F%d ModID", 40}, {"F%d ChkSum", 45}, {"F%d ThrmTrip", 55}};
    // These three steps advance at every redraw and do not use the phase counter. After step 8
    // everything returns to the first title of face 0.
    if (s_byDiagSub >= kDiagFirstGlyphScreen)
    {
        GlyphGrid(d, COLOR_FULL_ON);
        if (++s_byDiagSub > kDiagLastScreen)
        {
            s_byDiagSub = 0;
            s_byDiagFace = 0;
            s_byDiagPhase = 0;
        }
        return;
    }
    // An even step draws a title and an odd one the grid of that test. ModuleGrid is therefore
    // called with 1, 3 or 5, the numbers it decodes.
    if (s_byDiagSub % 2 == 0)
    {
        char szTitle[24];
        snprintf(szTitle, sizeof szTitle, s_aTitles[s_byDiagSub / 2].pszTitle, s_byDiagFace);
        d.SimpleRenderTextString(1, 0, s_aTitles[s_byDiagSub / 2].nWidth, kGridRowHeight, szTitle);
    }
    else
        ModuleGrid(d, s_byDiagFace, s_byDiagSub);

    // The screen has already been drawn, so this only counts its repeats. The same step is drawn
    // again until the third redraw.
    if (++s_byDiagPhase < kDiagRedraws)
        return;
    s_byDiagPhase = 0;
    if (++s_byDiagSub < kDiagFirstGlyphScreen)
        return;
    // With a face left, the step returns to 0 for its titles. After the last face the step stays
    // at 6, and that is what leads the next redraw into the glyph grid. Two faces take 2 * 18 + 3
    // = 39 redraws for a full round.
    if (++s_byDiagFace < d.m_byFaceCount)
        s_byDiagSub = 0;
    else
        s_byDiagFace = 0;
}

// Moving colour triads: each row starts a triad 8 columns apart from the movement offset less
// the row's phase; the triads cycle blue, green, red, and each band of 8 rows starts one further.
void ColorTriads(CDisplay& d)
{
    // Each triad is three pixels of one primary, with a dimmer pixel on either side of the full
    // one.
    static const uint32_t s_adwTriads[3][3] = {
        {0x5F, 0xFF, 0x5F},
        {0x5F00, 0xFF00, 0x5F00},
        {0x5F0000, 0xFF0000, 0x5F0000},
    };
    CImage& image = d.m_DisplayImage;
    // The row colour starts again from the frame's colour, so the picture depends only on the
    // offset and s_byTriadColor.
    s_byTriadRowColor = s_byTriadColor;
    for (int y = 0; y < image.m_wHeight; y++)
    {
        const int nPhase = y % kOffsetSteps;
        // A new band starts back at the offset, where the second triad of the row above would come
        // next. Taking the next colour here keeps each slanting stripe in one colour across the
        // bands.
        if (y > 0 && nPhase == 0)
            s_byTriadRowColor = static_cast<uint8_t>((s_byTriadRowColor + 1) % 3);
        uint8_t byColor = s_byTriadRowColor;
        // The start can be as low as -7, and Plot drops the hidden pixels. With offset 2, row 5
        // starts at -3, then 5, then 13.
        for (int x = s_byOffset - nPhase; x < image.m_wWidth; x += kOffsetSteps)
        {
            for (int k = 0; k < 3; k++)
                Plot(d, &image, x + k, y, s_adwTriads[byColor][k]);
            byColor = static_cast<uint8_t>((byColor + 1) % 3);
        }
    }
    // The offset moves one column per redraw, and after eight redraws it returns to 0 and the
    // starting colour steps.
    if (++s_byOffset >= kOffsetSteps)
    {
        s_byOffset = 0;
        s_byTriadColor = static_cast<uint8_t>((s_byTriadColor + 1) % 3);
    }
}

// Patterns 1-10 and 14-17 (and the sub-patterns of pattern 0 that match them).
void SimplePattern(CDisplay& d, uint8_t byPattern, unsigned long dwColor)
{
    CImage* pImage = &d.m_DisplayImage;
    switch (byPattern)
    {
    case 1:
        d.m_Render.SetEvenColumns(pImage, dwColor);
        break;
    case 2:
        d.m_Render.SetOddColumns(pImage, dwColor);
        break;
    case 3:
        d.m_Render.SetEvenRows(pImage, dwColor);
        break;
    case 4:
        d.m_Render.SetOddRows(pImage, dwColor);
        break;
    case 5:
        Checkerboard(d, 0, dwColor);
        break;
    case 6:
        Checkerboard(d, 1, dwColor);
        break;
    case 7:
        // Filled with 0, which is off at every depth, so the pattern colour is ignored here.
        FillImage(d, 0);
        break;
    case 9:
        EveryEighth(d, true, dwColor);
        break;
    case 10:
        EveryEighth(d, false, dwColor);
        break;
    case 17:
        FillImage(d, COLOR_FULL_ON);
        break;
    default: // 8, 14, 15, 16
        FillImage(d, dwColor);
        break;
    }
}
} // namespace

void CDisplay::DisplayTestPattern()
{
    // The gradient steps at every tick; the others are redrawn about every 1.5 s, and at once
    // after a change of mode.
    if (m_byTestPattern != kPatternGradient)
    {
        const uint16_t wOld = m_wPatternStep++;
        // The count before the increment is compared, and an equal count still waits. At frame
        // rate 60 the limit is 6 * 15 = 90, so the redraw comes when the old count is 91. The
        // division drops the remainder, so rate 69 gives the same limit.
        if (wOld <= static_cast<uint32_t>(m_byFrameRate / 10) * kPatternPace)
            return;
        m_wPatternStep = 0;
        s_wColorIndex++;
    }
    // In mode 6 the board's address selects the pattern. It is read after the pace test, which
    // therefore still works with the pattern of the previous call.
    if (m_byMode == 6)
        m_byTestPattern = static_cast<uint8_t>(mon_address());
    const uint8_t byPattern = m_byTestPattern;
    // Pins the index to 0, 1 or 2, so these patterns are steady fills in the first, second or
    // third colour. At a depth with two colours, index 2 wraps below and pattern 16 shows the
    // first.
    if (byPattern >= 14 && byPattern <= 16)
        s_wColorIndex = static_cast<uint16_t>(byPattern - 14);

    uint16_t wCount = 1;
    // Called only for the count. The index has to be wrapped before the colour itself is fetched.
    PatternColor(m_DisplayImage.m_byBitsPerPixel, 0, &wCount);
    const bool bWrapped = s_wColorIndex >= wCount;
    if (bWrapped)
        s_wColorIndex = 0;
    const uint32_t dwColor = PatternColor(m_DisplayImage.m_byBitsPerPixel, s_wColorIndex, &wCount);
    if (bWrapped && byPattern != kPatternGradient)
    {
        // The lines move once per colour round, not per redraw: at depth 24 each position is shown
        // in three colours before the next.
        if (byPattern == 9 || byPattern == 10)
            s_byOffset = static_cast<uint8_t>((s_byOffset + 1) % kOffsetSteps);
        else if (byPattern == 0)
        {
            // Sub-patterns 9 and 10 stay for eight wraps, which the movement offset counts.
            if (s_bySubPattern == 9 || s_bySubPattern == 10)
            {
                // With three colours a sub-pattern therefore stays for 8 * 3 = 24 redraws. The
                // offset is back at 0 when the next one begins.
                if (++s_byOffset >= kOffsetSteps)
                {
                    s_byOffset = 0;
                    s_bySubPattern++;
                }
            }
            else
                s_bySubPattern =
                    static_cast<uint8_t>(s_bySubPattern >= kLastSubPattern ? 1 : s_bySubPattern + 1);
        }
    }

    // The gradient shifts the picture already there, so blanking would wipe it out. Pattern 13
    // blanks the display itself, and numbers above 19 leave the last picture standing.
    if (byPattern != 13 && byPattern != kPatternGradient && byPattern <= 19)
        BlankDisplay();
    switch (byPattern)
    {
    case 0:
        if (s_bySubPattern == 11)
            GlyphGrid(*this, dwColor);
        else if (s_bySubPattern == 12)
        {
            // The map has no colour of its own, so it is drawn for the first colour only. At the
            // other indexes the display stays blank from the clearing above.
            if (s_wColorIndex == 0)
                ModuleAddressMap(*this);
        }
        else if (s_bySubPattern != 0)
            SimplePattern(*this, s_bySubPattern, dwColor);
        break;
    case 7:
    case 8:
        SimplePattern(*this, byPattern, dwColor);
        // One zone is addressed per redraw, so it takes four redraws to reach zones 0 to 3.
        // Pattern 8 passes 1 and pattern 7 passes 0.
        Screens().EnableFanOverride(s_byFanZone, kFanMask, byPattern == 8 ? 1 : 0);
        s_byFanZone = static_cast<uint8_t>((s_byFanZone + 1) % kFanZones);
        break;
    case 11:
        ModuleDiagnostics(*this);
        break;
    case 12:
        ModuleAddressMap(*this);
        break;
    case 13:
        // Each redraw shows one page. The result that marks the end of the sequence is not needed,
        // because the sequence starts again by itself.
        DisplayBootSequence();
        break;
    case kPatternGradient:
        RenderGradientTestPattern();
        break;
    case 19:
        ColorTriads(*this);
        break;
    default:
        if (byPattern < 19)
            SimplePattern(*this, byPattern, dwColor);
        break; // above 19: nothing is drawn
    }
    // Reached after every redraw, and at every tick for the gradient, even on the ticks where it
    // does not move. Ticks held back by the pace test have returned above.
    SetFrameReady();
}

void CDisplay::RenderGradientTestPattern()
{
    // Two of every three calls end here, so the picture moves at a third of the tick rate.
    if (++s_byGradientDivider < kGradientCallsPerStep)
        return;
    s_byGradientDivider = 0;

    const CConfig& config = g_ConfigFile.m_Config;
    const bool bConfig8 = config.m_byBitsPerPixel == 8;
    const bool bDepth6 = !bConfig8 && m_DisplayImage.m_byBitsPerPixel == 6;
    // A depth-6 run has 1021 steps, and the value drops by one every four: step 0 gives 255 and
    // step 1020 gives 255 - 1020 / 4 = 0. The other cases drop by one per step.
    const uint16_t wLast = bDepth6 ? kGradientLastStepDepth6 : kGradientLastStep;
    // The step can still hold the tick count of another pattern, which may exceed this range, so
    // it is brought back to 0 before use.
    if (m_wPatternStep > wLast)
        m_wPatternStep = 0;
    const uint32_t dwStep = m_wPatternStep;
    // Falls from 255 at step 0 to 0 at step 255. The clamp keeps the unsigned subtraction from
    // wrapping on the longer depth-6 run.
    const uint32_t dwLevel = kGradientLastStep - (dwStep > kGradientLastStep ? kGradientLastStep : dwStep);
    bool bColorCase = false;
    uint32_t dwValue = 0;
    if (bConfig8 && config.m_byColorType == kColorTypeMono)
        dwValue = dwLevel;
    else if (bDepth6)
        dwValue = kGradientLastStep - dwStep / 4;
    else
    {
        bColorCase = true;
        switch (s_byGradientColor)
        {
        case 0:
            dwValue = dwLevel << 16;
            break;
        case 1:
            dwValue = dwLevel << 8;
            break;
        case 2:
            dwValue = dwLevel;
            break;
        default:
            // Copies the level into all three channels: 0x80 becomes 0x808080.
            dwValue = dwLevel * 0x010101u;
            break;
        }
    }
    s_dwGradientValue = dwValue;
    CImage& image = m_DisplayImage;
    // The old picture is shifted before column 0 takes the new value. Reversing the two calls
    // would shift the fresh column as well.
    m_Render.ShiftBltIt(&image, 0, 0, image.m_wWidth, image.m_wHeight, 1, 3);
    m_Render.PatBltIt(&image, 0, 0, 1, image.m_wHeight, s_dwGradientValue);

    m_wPatternStep = static_cast<uint16_t>(dwStep + 1);
    // One full run has ended. In the colour case the next run takes the next of four choices, the
    // three channels one by one and then all together.
    if (m_wPatternStep > wLast)
    {
        m_wPatternStep = 0;
        if (bColorCase)
            s_byGradientColor = static_cast<uint8_t>((s_byGradientColor + 1) % 4);
    }
}

void CDisplay::DrawCursor(CImage* pImage)
{
    if (pImage == nullptr)
        return;
    // Signed 64-bit copies let x - 2 go below 0 at the left edge, where Plot can reject it.
    const int64_t x = m_Calibrate.m_dwCursorX, y = m_Calibrate.m_dwCursorY;
    const int64_t w = m_Calibrate.m_wCursorWidth, h = m_Calibrate.m_wCursorHeight;
    // The frame, two pixels thick.
    for (int64_t i = x - 2; i <= x + w + 1; i++)
    {
        Plot(*this, pImage, i, y - 2, COLOR_OFF);
        Plot(*this, pImage, i, y + h + 1, COLOR_OFF);
    }
    for (int64_t i = x - 1; i <= x + w; i++)
    {
        Plot(*this, pImage, i, y - 1, COLOR_OFF);
        Plot(*this, pImage, i, y + h, COLOR_OFF);
    }
    // The sides start one row further in than the frame's outer edge, because the horizontal
    // strokes above already cover the corners.
    for (int64_t j = y - 1; j <= y + h; j++)
    {
        Plot(*this, pImage, x - 2, j, COLOR_OFF);
        Plot(*this, pImage, x + w + 1, j, COLOR_OFF);
    }
    for (int64_t j = y; j <= y + h - 1; j++)
    {
        Plot(*this, pImage, x - 1, j, COLOR_OFF);
        Plot(*this, pImage, x + w, j, COLOR_OFF);
    }
    // Four arms, two pixels thick, pointing at the middle of each side.
    const int64_t n = w / 2 > kCursorArmLeast ? w / 2 : kCursorArmLeast;
    // The arm length comes from the width alone, for vertical and horizontal arms alike: width 20
    // gives 10 pixels, and width 4 gives the least length, 4.
    for (int64_t k = 0; k < n; k++)
    {
        for (int64_t t = 0; t < 2; t++)
        {
            // The arms begin next to the frame, whose outer line is at y - 2. With x 10 and w 4
            // the two columns are 11 and 12, the middle of 10-13.
            Plot(*this, pImage, x + w / 2 - 1 + t, y - 3 - k, COLOR_OFF);
            Plot(*this, pImage, x + w / 2 - 1 + t, y + h + 2 + k, COLOR_OFF);
            Plot(*this, pImage, x - 3 - k, y + h / 2 - 1 + t, COLOR_OFF);
            Plot(*this, pImage, x + w + 2 + k, y + h / 2 - 1 + t, COLOR_OFF);
        }
    }
}
