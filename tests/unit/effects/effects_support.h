// Helpers of the effect tests: the Python reference beside them, images that own their pixels,
// and a stepping loop that drives the effects as the window stepping does.
#pragma once

#include "Render.h"
#include "file_tools.h"
#include "owned_image.h"
#include "process_tools.h"

#include <cstdint>
#include <string>
#include <vector>

namespace effectstest
{

// Output lines of `python3 tests/unit/effects/effect_reference.py <args...>`; fails the test
// (and returns nothing) when the script cannot run or exits non-zero.
inline std::vector<std::string> RunReference(const std::vector<std::string>& args)
{
    return testsupport::RunPython("unit/effects/effect_reference.py", args);
}

using testsupport::Fields;
using testsupport::FromHex;
using testsupport::OwnedImage;

struct Window
{
    int x, y, w, h;
};

// The positions the window stepping reaches at step size d: d, 2d, ... cut to the step count for
// entry and exit effects; hold effects run on (here for `holdTicks` ticks).
std::vector<unsigned int> TickPositions(unsigned int count, unsigned int d, bool hold,
                                        unsigned int holdTicks = 6);

// Copies the window of the display image back into the previous image.
void CopyBack(CRender& render, CImage* previous, CImage* display, const Window& win);

} // namespace effectstest
