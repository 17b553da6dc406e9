// The stepping state of one window's (or the frame's) effect, with the travelling-text feed.
#pragma once

#include <cstdint>

class CWindowState
{
  public:
    CWindowState();
    virtual ~CWindowState();

    // Clears the wait counter, the effect position and the chosen effect; with bFull also the
    // total, the travel position, the redraw counter, the column and the character index.
    void ResetWindowState(bool bFull);

    uint32_t m_dwWaitCounter;     // render ticks still to wait before the next step
    uint32_t m_dwEffectPosition;  // steps done so far
    uint32_t m_dwTotal;           // last step index, or the travel length in pixels
    uint32_t m_dwTravelPosition;  // pixels travelled
    uint8_t m_byRedrawCounter;    // kept by the display callbacks
    uint8_t m_byChosenEffect;     // the effect drawn for a random effect
    uint8_t m_byRandomWait;       // the wait used with the chosen effect
    uint8_t m_byLastStep;         // the step size of the last step
    uint8_t m_byColumn;           // travelling text: column inside the current character
    uint32_t m_dwCharacterIndex;  // travelling text: byte index of the current character
    uint32_t m_dwTextBase;        // travelling text: bytes of the window's earlier runs
    uint32_t m_dwTravelingEffect; // the window's entry effect as the text feed last saw it
};
