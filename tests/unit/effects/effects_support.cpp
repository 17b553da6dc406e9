// Helpers of the effect tests: tick positions and the copy back.
#include "effects_support.h"

namespace effectstest
{

std::vector<unsigned int> TickPositions(unsigned int count, unsigned int d, bool hold, unsigned int holdTicks)
{
    std::vector<unsigned int> positions;
    unsigned int position = 0;
    if (hold)
    {
        for (unsigned int i = 0; i < holdTicks; ++i)
            positions.push_back(position += d);
        return positions;
    }
    // The body runs before the test, so a count of 0 still yields one position, 0, and callers can
    // take front() and back(). A d of 0 with a nonzero count would never end.
    do
    {
        // Count 10 with d 4 gives 4, 8, 10.
        position = position + d < count ? position + d : count;
        positions.push_back(position);
    } while (position < count);
    return positions;
}

void CopyBack(CRender& render, CImage* previous, CImage* display, const Window& win)
{
    render.BitBltIt(previous, win.x, win.y, static_cast<unsigned int>(win.w),
                    static_cast<unsigned int>(win.h), display, win.x, win.y, 0, 0x2104);
}

} // namespace effectstest
