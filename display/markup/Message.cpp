// The message model.
#include "Message.h"

#include <cstring>

// Returns the whole message model to its defaults part by part; ClearField can also run alone to
// drop just the pending text item.
void CMessage::Reset()
{
    m_ColorTable.Reset();
    m_Frame.Reset();
    m_Window.Reset();
    m_TextFormat.Reset();
    m_OutputPort.Reset();
    m_dwColorType = 0;
    ClearField();
    m_nTimeZoneOffset = 0;
    m_byLanguage = 0;
}

void CMessage::ClearField()
{
    memset(&m_Field, 0, sizeof(m_Field));
    m_Field.m_pText = nullptr;
    m_dwFieldKind = FIELD_TEXT;
}
