// One text line of a message window.
#include "Line.h"

void CLine::Reset()
{
    m_wWidth = 0;
    m_wHeight = 0;
    m_wX = 0;
    m_wY = 0;
    m_byHJustification = 0;
}
