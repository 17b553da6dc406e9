// The stepping state of a window's effect: construction and reset.
#include "WindowState.h"

// A new state has position and wait at zero, which CRender::RenderEffect takes as the start of an
// effect.
CWindowState::CWindowState()
    : m_dwWaitCounter(0), m_dwEffectPosition(0), m_dwTotal(0), m_dwTravelPosition(0), m_byRedrawCounter(0),
      m_byChosenEffect(0), m_byRandomWait(120), m_byLastStep(1), m_byColumn(0), m_dwCharacterIndex(0),
      m_dwTextBase(0), m_dwTravelingEffect(0)
{
}

CWindowState::~CWindowState() {}

void CWindowState::ResetWindowState(bool bFull)
{
    m_dwWaitCounter = 0;
    m_dwEffectPosition = 0;
    m_byChosenEffect = 0;
    // A partial reset keeps the travel position and total, so travelling text goes on from where
    // it was.
    if (bFull)
    {
        m_dwTotal = 0;
        m_dwTravelPosition = 0;
        m_byRedrawCounter = 0;
        m_byColumn = 0;
        m_dwCharacterIndex = 0;
    }
}
