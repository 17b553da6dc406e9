// The Zentrion module FIFO model.
#include "zentrion_grid.h"

#include "board_internal.h"

#include <array>
#include <deque>
#include <vector>

namespace board
{

namespace
{

// Answers command words written through the register window from a table of modules, and queues
// each answer until the response register is read. A write to the command register looks up the
// addressed module, builds the value bits and appends one word; a read of the response register
// takes the oldest word off. One shared state holds the table, queue, flags and counters, and each
// entry point that touches it first takes the models lock.
constexpr uint32_t kStatus = 0x70, kCommand = 0x74, kResponse = 0x78;
constexpr uint32_t kEmpty = 0x01, kFull = 0x02, kFans = 0x08, kReset = 0x80000000u;
constexpr size_t kMaxResponses = 4096;

struct Grid
{
    bool present = false;
    bool full = false;
    bool fans = false;
    std::array<std::array<ZentrionModule, kZentrionColumns>, kZentrionRows> modules{};
    std::deque<uint32_t> responses;
    std::array<uint64_t, 16> commands{};
};

// Takes no lock itself, so callers must hold the models lock while they use the reference.
Grid& grid()
{
    static Grid g;
    return g;
}

bool in_grid(int row, int column)
{
    return row >= 0 && row < kZentrionRows && column >= 0 && column < kZentrionColumns;
}

// The value bits a module gives for a command.
uint32_t answer(const ZentrionModule& m, uint32_t type)
{
    const bool rev0 = m.revision == 0;
    switch (type)
    {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        // The checksum bit keeps its place: checksum 0x04 answers type 3 with 0x04 and the other
        // five types with 0.
        return (m.checksum >> (type - 1)) & 1u ? 1u << (type - 1) : 0u;
    case 7:
        return (m.checksum & 0x40u) != 0 ? 0x10000u : 0u;
    case 8:
        return static_cast<uint32_t>(m.id) << 8;
    case 9:
    case 10:
    {
        // Revision 0 sets the bit for a level bit that is on, later revisions clear it.
        const bool on = (m.level >> (type - 9)) & 1u;
        const uint32_t bit = type == 9 ? 0x40u : 0x80u;
        // With level 1, type 9 gives 0x40 at revision 0 but 0 at revision 1; with level 0 it is
        // the other way round.
        return on == rev0 ? bit : 0u;
    }
    case 11:
        return (m.revision & 1u) != 0 ? 0x80000u : 0u;
    case 12:
        return (m.revision & 2u) != 0 ? 0x80000u : 0u;
    case 13:
        // Revision 0 sets this bit whatever the level, so level bit 2 shows only from revision 1
        // on.
        return rev0 || (m.level & 4u) == 0 ? 0x20000u : 0u;
    case 14:
        return rev0 || (m.level & 8u) == 0 ? 0x40000u : 0u;
    default:
        return 0;
    }
}

} // namespace

bool zentrion_register(uint32_t offset)
{
    // Drops the low two bits, so 0x71 to 0x73 count as 0x70.
    offset &= ~3u;
    return offset == kStatus || offset == kCommand || offset == kResponse;
}

uint32_t zentrion_read(uint32_t offset)
{
    ModelLock lock(models_lock());
    Grid& g = grid();
    switch (offset & ~3u)
    {
    case kStatus:
        // Without a grid the command FIFO never drains.
        return (g.responses.empty() ? kEmpty : 0u) | (g.full || !g.present ? kFull : 0u) | (g.fans ? kFans : 0u);
    case kResponse:
    {
        // An empty queue reads 0, which a queued word can also be (row 0, column 0, type 0); the
        // status register's empty bit tells them apart.
        if (g.responses.empty())
            return 0;
        const uint32_t word = g.responses.front();
        g.responses.pop_front();
        return word;
    }
    default:
        return 0;
    }
}

void zentrion_write(uint32_t offset, uint32_t value)
{
    ModelLock lock(models_lock());
    Grid& g = grid();
    offset &= ~3u;
    if (offset == kStatus)
    {
        if ((value & kReset) != 0)
            g.responses.clear();
        else
            g.fans = (value & kFans) != 0;
        return;
    }
    if (offset != kCommand)
        return;
    const uint32_t type = (value >> 20) & 0x0Fu;
    // Counted before the checks below, so dropped commands count too.
    g.commands[type]++;
    if (!g.present || g.full || g.responses.size() >= kMaxResponses)
        return;
    // Three and five bits can't exceed the 8 by 32 table, so no range check is needed. 0x25300000
    // is row 1, column 5, type 3.
    const int row = static_cast<int>(value >> 29), column = static_cast<int>((value >> 24) & 0x1Fu);
    const uint32_t position = value & 0xFFF00000u;
    g.responses.push_back(position | (answer(g.modules[row][column], type) & 0xFFFFFu));
}

void zentrion_reset()
{
    ModelLock lock(models_lock());
    // Also zeroes the command counters and releases a held-full FIFO.
    grid() = Grid{};
}

void zentrion_set_module(int row, int column, const ZentrionModule& module)
{
    ModelLock lock(models_lock());
    // Set even when the position is out of range and no module is stored.
    grid().present = true;
    if (in_grid(row, column))
        grid().modules[row][column] = module;
}

void zentrion_clear_grid()
{
    ModelLock lock(models_lock());
    grid().present = true;
    for (auto& row : grid().modules)
        row.fill(ZentrionModule{});
}

ZentrionModule zentrion_module(int row, int column)
{
    ModelLock lock(models_lock());
    return in_grid(row, column) ? grid().modules[row][column] : ZentrionModule{};
}

void zentrion_set_all_levels(uint8_t level)
{
    ModelLock lock(models_lock());
    for (auto& row : grid().modules)
        for (auto& m : row)
            if (m.id != 0)
                m.level = level;
}

void zentrion_hold_command_full(bool full)
{
    ModelLock lock(models_lock());
    grid().full = full;
}

bool zentrion_fans_on()
{
    ModelLock lock(models_lock());
    return grid().fans;
}

uint64_t zentrion_commands(int type)
{
    ModelLock lock(models_lock());
    return type >= 0 && type < 16 ? grid().commands[static_cast<size_t>(type)] : 0;
}

} // namespace board
