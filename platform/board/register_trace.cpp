// The register-write record of the display-side models.
#include "register_trace.h"

#include "board_internal.h"

namespace board
{

namespace
{

// A long run with the record on keeps at most this many writes.
constexpr size_t kMaxRecord = 1u << 20;

struct Trace
{
    bool on = false;
    std::vector<RegisterWrite> writes;
};

Trace& trace()
{
    static Trace t;
    return t;
}

} // namespace

void register_trace_enable(bool on)
{
    ModelLock lock(models_lock());
    trace().on = on;
    trace().writes.clear();
}

std::vector<RegisterWrite> register_trace_take()
{
    ModelLock lock(models_lock());
    std::vector<RegisterWrite> out;
    out.swap(trace().writes);
    return out;
}

void register_trace_record(bool dcr, uint32_t address, uint32_t value, int width)
{
    ModelLock lock(models_lock());
    Trace& t = trace();
    if (t.on && t.writes.size() < kMaxRecord)
        t.writes.push_back({dcr, address, value, width});
}

} // namespace board
