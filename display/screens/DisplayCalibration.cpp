// Calibration frames: the display logic takes a face's calibration image as ordinary frames while
// it is in its calibration mode for that face. The start-up pass loads every face's calibration
// file and sends it (32 frames each), a calibration command sends the changed image, and the
// manual calibration changes the image under the cursor.
#include "Display.h"

#include "Managers.h"

#include <cstdio>
#include <cstring>

namespace
{
constexpr uint8_t kFramesPerImage = 32;   // a calibration image is sent in this many frames
constexpr uint32_t kStartBlankTicks = 50; // blank ticks before the first face
constexpr uint32_t kCustomShortWait = 50;
constexpr uint32_t kCustomLongWait = 700;
constexpr uint32_t kCustomBlankBelow = 6; // the custom sequence blanks in its last ticks of a wait
constexpr uint8_t kCustomEmptyFrames = 6;
constexpr uint8_t kKindCount = 4;
constexpr unsigned short kTransparentKey = 0x2104;
constexpr unsigned short kAllFacesOff = 0xFF;

// Start-up pass and command sends, one instance each.
uint8_t s_byCalFace = 0;
uint8_t s_byKindIndex = 0;
uint8_t s_byShownFrames = 0;
uint32_t s_dwCountdown = 0;
uint32_t s_dwBlankCount = 0;
uint8_t s_bySendCount = 0;

// Sets the kind of the next file, moves the index on and loads it; the load's result.
int LoadNextKind(CDisplay& d)
{
    d.m_Calibrate.m_byKind = static_cast<uint8_t>(1u << s_byKindIndex);
    char szName[CAL_NAME_SIZE];
    snprintf(szName, sizeof szName, "FACE%d\\%s", s_byCalFace, g_apszCalFileNames[s_byKindIndex]);
    s_byKindIndex++;
    return d.m_Calibrate.LoadCalFile(szName, false, false);
}

void ShowCalibrationImage(CDisplay& d)
{
    d.m_Render.BitBltIt(&d.m_DisplayImage, 0, 0, static_cast<unsigned>(d.GetWidth()),
                        static_cast<unsigned>(d.GetHeight()), &d.m_CalImage, 0, 0, 0, kTransparentKey);
}

// The end of the start-up pass: the mode set meanwhile waits for the end of the boot screens.
void FinishCalibration(CDisplay& d)
{
    d.m_byCalState = 0;
    d.m_dwStartMode = 0;
    if (d.m_byMode != 0)
    {
        // The mode in the low byte, its source in the next.
        d.m_dwStartMode = d.m_byMode | (static_cast<uint32_t>(d.m_byModeSource) << 8);
        d.SetMode(0, 0, 0);
    }
    d.m_byRunState = DISPLAY_RUN_BOOT;
    d.m_Calibrate.SetFace(0, true);
    d.m_DisplayDriver.Set_Display_Mode(0, 0);
    d.m_DisplayDriver.Set_2x14_Face_Cal_Enable(0);
    d.BlankDisplay();
}

// The sequence of the custom-product logic, one step per tick.
void CustomCalibration(CDisplay& d)
{
    if (s_dwCountdown > 0)
        s_dwCountdown--;
    switch (d.m_byCalStep)
    {
    case 0:
        s_byCalFace = 0;
        s_dwCountdown = kCustomShortWait;
        d.m_byCalStep = 2;
        break;
    case 1:
        if (s_dwCountdown > 0)
        {
            if (s_dwCountdown < kCustomBlankBelow)
                d.BlankDisplay();
        }
        else
            d.m_byCalStep = 3;
        break;
    case 2:
        if (s_byCalFace >= d.m_byCalFaceCount)
        {
            d.m_byCalStep = 12;
            break;
        }
        d.m_DisplayDriver.Set_Display_Mode(1, s_byCalFace);
        d.m_Calibrate.SetFace(s_byCalFace, true);
        s_dwCountdown = kCustomShortWait;
        s_byKindIndex = 0;
        d.m_byCalStep = 1;
        break;
    case 3:
        if (s_byKindIndex >= kKindCount)
        {
            d.m_byCalStep = 11;
            break;
        }
        if (LoadNextKind(d) == 1)
        {
            s_dwCountdown = kCustomShortWait;
            d.m_byCalStep = 4;
        }
        break;
    case 4:
        if (s_dwCountdown == 0)
        {
            s_byShownFrames = 0;
            d.m_byCalStep = 5;
        }
        break;
    case 5:
        ShowCalibrationImage(d);
        if (++s_byShownFrames >= kFramesPerImage)
        {
            d.m_DisplayDriver.Mark_2x14_Face_Num_Cal_Valid(s_byCalFace);
            s_dwCountdown = kCustomLongWait;
            d.m_byCalStep = 6;
        }
        break;
    case 6:
        if (s_dwCountdown == 0)
            d.m_byCalStep = 7;
        break;
    case 7:
        d.m_DisplayDriver.Set_2x14_Face_Cal_Enable(kAllFacesOff);
        s_dwCountdown = kCustomShortWait;
        d.m_byCalStep = 8;
        break;
    case 8:
        if (s_dwCountdown == 0)
        {
            const CImage& image = d.m_CalImage;
            const uint64_t qwBytes =
                static_cast<uint64_t>(image.m_wWidth) * image.m_wHeight * image.m_byBytesPerPixel;
            if (image.m_pData != nullptr && qwBytes <= image.m_dwBufferSize)
                memset(image.m_pData, 0, static_cast<size_t>(qwBytes));
            s_byShownFrames = 0;
            d.m_byCalStep = 9;
        }
        break;
    case 9:
        ShowCalibrationImage(d);
        if (++s_byShownFrames >= kCustomEmptyFrames)
        {
            s_dwCountdown = kCustomShortWait;
            d.m_byCalStep = 10;
        }
        break;
    case 10:
        if (s_dwCountdown == 0)
            d.m_byCalStep = 3;
        break;
    case 11:
        s_byCalFace++;
        d.m_byCalStep = s_byCalFace >= d.m_byCalFaceCount ? 12 : 2;
        break;
    case 12:
        s_dwCountdown = kCustomLongWait;
        d.m_byCalStep = 13;
        break;
    case 13:
        if (s_dwCountdown > 0)
        {
            if (s_dwCountdown < kCustomBlankBelow)
                d.BlankDisplay();
            break;
        }
        FinishCalibration(d);
        s_byCalFace = 0;
        d.m_byCalStep = 0;
        break;
    default:
        d.m_byCalStep = 0;
        break;
    }
}
} // namespace

void CDisplay::CalibrationInit()
{
    if (m_byMode == 11)
        SetMode(0, 0, 0);
    if (IsCustomPlarion())
    {
        CustomCalibration(*this);
        return;
    }

    if (s_byCalFace >= m_byCalFaceCount)
    {
        m_DisplayDriver.Set_Display_Mode(0, 0);
        m_byCalState = 0;
        m_DisplayDriver.Set_2x14_Face_Cal_Enable(0);
        if (m_byMode == 0)
            m_byRunState = DISPLAY_RUN_BOOT;
        return;
    }

    // A blank display first; the first face's calibration mode then.
    if (s_dwBlankCount < kStartBlankTicks)
    {
        if (s_dwCountdown < kCustomBlankBelow)
            BlankDisplay();
        if (++s_dwBlankCount >= kStartBlankTicks)
        {
            m_DisplayDriver.Set_Display_Mode(1, s_byCalFace);
            m_Calibrate.SetFace(s_byCalFace, true);
        }
        return;
    }

    if (s_byShownFrames >= kFramesPerImage)
        s_byShownFrames = 0;
    if (s_byShownFrames == 0)
    {
        // The next file, skipping the kinds and faces that have none, all in this tick.
        for (;;)
        {
            if (s_byKindIndex >= kKindCount)
            {
                s_byKindIndex = 0;
                if (++s_byCalFace >= m_byCalFaceCount)
                {
                    FinishCalibration(*this);
                    return;
                }
                m_DisplayDriver.Set_Display_Mode(1, s_byCalFace);
                m_Calibrate.SetFace(s_byCalFace, true);
            }
            if (LoadNextKind(*this) == 1)
                break;
        }
    }
    ShowCalibrationImage(*this);
    if (++s_byShownFrames >= kFramesPerImage)
        m_DisplayDriver.Mark_2x14_Face_Num_Cal_Valid(s_byCalFace);
}

void CDisplay::SendCalibrationFrame()
{
    if (s_bySendCount >= kFramesPerImage)
    {
        s_bySendCount = 0;
        m_DisplayDriver.Set_Display_Mode(0, 0);
        m_byCalState = 0;
        return;
    }
    if (s_bySendCount == 0 && (m_Calibrate.m_byKind & 0x0F) == CAL_KIND_INTENSITY)
        m_DisplayDriver.Set_Display_Mode(1, m_Calibrate.m_byFace);
    ShowCalibrationImage(*this);
    if (++s_bySendCount >= kFramesPerImage)
        m_DisplayDriver.Mark_2x14_Face_Num_Cal_Valid(m_Calibrate.m_byFace);
}

// Only the pixels of the cursor rectangle that lie inside the calibration image change.
void CDisplay::WriteManualCalData(unsigned char r, unsigned char g, unsigned char b, bool bAbsolute)
{
    const uint64_t qwWidth = static_cast<uint64_t>(m_nWidth > 0 ? m_nWidth : 0);
    const uint64_t qwHeight = static_cast<uint64_t>(m_nHeight > 0 ? m_nHeight : 0);
    const uint64_t x = m_Calibrate.m_dwCursorX, y = m_Calibrate.m_dwCursorY;
    if (x >= qwWidth || y >= qwHeight)
        return;
    const uint64_t w = x + m_Calibrate.m_wCursorWidth > qwWidth ? qwWidth - x : m_Calibrate.m_wCursorWidth;
    const uint64_t h =
        y + m_Calibrate.m_wCursorHeight > qwHeight ? qwHeight - y : m_Calibrate.m_wCursorHeight;
    if (w == 0 || h == 0)
        return;
    if (bAbsolute)
    {
        const unsigned long dwValue =
            (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | b;
        m_Render.PatBltIt(&m_CalImage, static_cast<int>(x), static_cast<int>(y), static_cast<unsigned>(w),
                          static_cast<unsigned>(h), dwValue);
        return;
    }
    uint8_t* pData = m_CalImage.m_pData;
    const uint64_t qwSize = m_Calibrate.m_dwImageSize;
    if (pData == nullptr)
        return;
    const int8_t aOffsets[3] = {static_cast<int8_t>(b), static_cast<int8_t>(g), static_cast<int8_t>(r)};
    for (uint64_t row = 0; row < h; row++)
    {
        for (uint64_t column = 0; column < w; column++)
        {
            const uint64_t qwAt = ((y + row) * qwWidth + x + column) * 3;
            if (qwAt + 3 > qwSize)
                continue;
            for (int k = 0; k < 3; k++)
            {
                int nValue = static_cast<int8_t>(pData[qwAt + k]);
                // A stored -128 counts as -127 in the first two bytes.
                if (k < 2 && nValue == -128)
                    nValue = -127;
                nValue += aOffsets[k];
                if (nValue > 127)
                    nValue = 127;
                if (nValue < -127)
                    nValue = -127;
                pData[qwAt + k] = static_cast<uint8_t>(static_cast<int8_t>(nValue));
            }
        }
    }
}
