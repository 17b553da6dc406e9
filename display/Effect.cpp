// The base of the renderer: construction with the owning display.
#include "Effect.h"

CEffect::CEffect(CDisplay* pDisplay) : m_pDisplay(pDisplay) {}

CEffect::~CEffect() {}
