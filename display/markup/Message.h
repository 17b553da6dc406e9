// The message model: the current frame, window, text attributes, output directive and text
// field, written by the message parser and read by the display's callbacks.
#pragma once

#include "ColorTable.h"
#include "Frame.h"
#include "OutputDirective.h"
#include "TextFormat.h"
#include "Window.h"

#include <cstdint>

// Colour-type tags of a colour code (its top four bits).
const uint32_t COLOR_TYPE_MASK = 0xF0000000u;
const uint32_t COLOR_TYPE_RGB32K = 0x10000000u;
const uint32_t COLOR_TYPE_TRI256 = 0x20000000u;
const uint32_t COLOR_TYPE_MONO64 = 0x30000000u;
const uint32_t COLOR_TYPE_RGB8 = 0x40000000u;
const uint32_t COLOR_TYPE_TRI3 = 0x50000000u;
const uint32_t COLOR_TYPE_MONO1 = 0x60000000u;
const uint32_t COLOR_TYPE_MONO256 = 0x80000000u;

// Special colour codes.
const uint32_t COLOR_OFF = 0x0FFFFFE0u;
const uint32_t COLOR_FULL_ON = 0x0FFFFFE7u;
const uint32_t COLOR_TRANSPARENT = 0x0FFFFFFFu;
const uint32_t COLOR_INVERT = 0x0FFFFFF7u;
const uint32_t COLOR_HGRADIENT = 0x0FFFFFEFu;
const uint32_t COLOR_VGRADIENT = 0x0FFFFFEEu;

// What the text item being collected is.
const uint32_t FIELD_TEXT = 1;
const uint32_t FIELD_RTD = 2;
const uint32_t FIELD_TIME = 3;
const uint32_t FIELD_TEMPERATURE = 4;
const uint32_t FIELD_COUNTER = 7;
const uint32_t FIELD_TIMER = 8;
const uint32_t FIELD_HUMIDITY = 9;

// Control of a real-time-data field.
const uint8_t RTD_CONTROL_NONE = 0;
const uint8_t RTD_CONTROL_XTD = 1;
const uint8_t RTD_CONTROL_HRN = 2;

class CMessage
{
  public:
    static const uint32_t FORMAT_SIZE = 50; // 49 characters and the terminating zero

    // The text item being collected; which members count depends on the field kind.
    struct FIELD_DATA
    {
        // Literal text: the pending run in the parser's text buffer (null = none).
        const char* m_pText;
        uint32_t m_dwTextCount;
        // TIME, TEMP, HMDTY, CNTR, TMR: the format; CNTR and TMR also the number.
        char m_szFormat[FORMAT_SIZE];
        uint8_t m_byNumber;
        // RTD.
        uint8_t m_byRtdBuffer;
        uint16_t m_wRtdItem;
        uint8_t m_byRtdLength;
        uint8_t m_byRtdControl;
        uint8_t m_byRtdJustification; // 0 none, 1 left, 2 right, 3 centre
        uint8_t m_byRtdPartition;
    };

    CMessage() { Reset(); }
    void Reset();
    // Drops the text item: no pending text, field kind literal text.
    void ClearField();

    CColorTable m_ColorTable;
    CFrame m_Frame;
    CWindow m_Window;
    CTextFormat m_TextFormat;
    COutputDirective m_OutputPort;
    uint32_t m_dwColorType; // type tag of the MS tag, 0 until one sets it
    uint32_t m_dwFieldKind;
    FIELD_DATA m_Field;
    int16_t m_nTimeZoneOffset; // minutes, for TIME fields
    uint8_t m_byLanguage;      // for TIME fields
};
