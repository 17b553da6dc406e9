// The display as the controller holds it: the display core with message loading.
#pragma once

#include "Display.h"

class CFynDisplay : public CDisplay
{
public:
    CFynDisplay() : CDisplay(64, 256) {}
    ~CFynDisplay() override {}
};
