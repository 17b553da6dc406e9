// The 2x14 service registers.
#include "module_2x14.h"

#include <map>
#include <mutex>
#include <utility>

namespace board
{

namespace
{

// Answers reads and writes of the 2x14 service registers from one locked state that tests set up
// and inspect. The firmware writes the command and operand registers first; a start code then acts
// on them and latches a test word or a list of open-detect words. Other values written to the
// start register select which latched word the data register returns. A read that gives false
// leaves the register to the caller.
enum : uint32_t
{
    kWidthRead = 0x0A,
    kHeightRead = 0x0C,
    kCommand = 0x1C,
    kOperand = 0x1E,
    kStart = 0x20,
    kData = 0x22,
    kIdentify = 0x24, // read: identify result; write: intensity offset
};

constexpr uint16_t kStartCommand = 0x2000;
constexpr uint16_t kStartOpenDetect = 0x6000;
constexpr uint16_t kSelectResult = 0x11FF;
constexpr uint8_t kIdentifyCode = 0x40;

// What a healthy module row reads back after test t (rows 0-7, tests 0-5).
const uint16_t kRightWords[48] = {
    0x0001, 0x0008, 0x0002, 0x0010, 0x0004, 0x0020, 0x0040, 0x0101, 0x0080, 0x0102, 0x0100, 0x0104,
    0x0108, 0x0140, 0x0110, 0x0180, 0x0120, 0x0200, 0x0201, 0x0208, 0x0202, 0x0210, 0x0204, 0x0220,
    0x0240, 0x0400, 0x0280, 0x0401, 0x0300, 0x0402, 0x0404, 0x0420, 0x0408, 0x0440, 0x0410, 0x0480,
    0x0500, 0x0801, 0x0600, 0x0802, 0x0800, 0x0804, 0x0808, 0x0840, 0x0810, 0x0880, 0x0820, 0x0900,
};

// One lock covers the registers, the answers set by tests and the write logs. result and data are
// latched when a command starts; wrong_words, keyed by (row, test), and open_detect, keyed by
// (row, plane), feed them.
struct State
{
    std::mutex lock;
    uint16_t command = 0;
    uint16_t operand = 0;
    uint16_t select = 0;
    // The data register shows the selected service word from a select until the display
    // logic's own value is written there again.
    bool service_data = false;
    uint8_t identify = 0;
    uint16_t result = 0;
    std::vector<uint16_t> data; // the open-detect words of the last read
    std::map<std::pair<int, int>, uint16_t> wrong_words;
    std::map<std::pair<int, int>, std::vector<uint16_t>> open_detect;
    uint16_t width = 0, height = 0;
    std::vector<uint16_t> intensity;
    std::vector<Module2x14Command> commands;
    std::vector<uint16_t> selects;
};

// Built on first use and kept until the program ends, so tests start afresh through
// module_2x14_reset.
State& state()
{
    static State s;
    return s;
}

// Six words per row: row 3, test 2 is entry 3 * 6 + 2 = 20, 0x0202. Rows and tests outside the
// table give 0.
uint16_t RightWord(int row, int test)
{
    return row >= 0 && row < 8 && test >= 0 && test < 6 ? kRightWords[row * 6 + test] : 0;
}

} // namespace

bool module_2x14_read(uint32_t offset, uint16_t& value)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    switch (offset)
    {
    case kWidthRead:
        // With a size of 0, value stays untouched; width and height are judged separately.
        if (s.width == 0)
            return false;
        value = s.width;
        return true;
    case kHeightRead:
        if (s.height == 0)
            return false;
        value = s.height;
        return true;
    case kData:
        if (!s.service_data)
            return false;
        // 0x11FF is checked before select is used as an index into data; indexes past the end read
        // 0.
        if (s.select == kSelectResult)
            value = s.result;
        else
            value = s.select < s.data.size() ? s.data[s.select] : 0;
        return true;
    case kIdentify:
        // The result sits in the high byte: 0x12 reads as 0x1200.
        value = static_cast<uint16_t>(s.identify << 8);
        return true;
    default:
        return false;
    }
}

void module_2x14_write(uint32_t offset, uint16_t value)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    switch (offset)
    {
    case kCommand:
        s.command = value;
        break;
    case kOperand:
        s.operand = value;
        break;
    case kIdentify:
        s.intensity.push_back(value);
        break;
    case kData:
        s.service_data = false;
        break;
    case kStart:
    {
        // The high byte is the row, the low byte eight times (test + 1): 0x0318 is row 3, test
        // 0x18 / 8 - 1 = 2.
        const int row = s.command >> 8;
        const uint8_t code = static_cast<uint8_t>(s.command);
        if (value == kStartCommand)
        {
            s.commands.push_back({s.command, s.operand, value});
            // 0x40 is a multiple of 8 too and would pass for test 7, so identify is ruled out
            // here; it leaves the last result in place.
            if (code != kIdentifyCode && code % 8 == 0 && code != 0)
            {
                const int test = code / 8 - 1;
                const auto wrong = s.wrong_words.find({row, test});
                s.result = wrong != s.wrong_words.end() ? wrong->second : RightWord(row, test);
            }
        }
        else if (value == kStartOpenDetect)
        {
            s.commands.push_back({s.command, s.operand, value});
            const int plane = code / 8 - 1;
            // A row and plane without words empties data, so that words of an earlier read do not
            // show through.
            const auto it = s.open_detect.find({row, plane});
            s.data = it != s.open_detect.end() ? it->second : std::vector<uint16_t>();
        }
        else
        {
            // 0 ends a command and selects data word 0 alike.
            s.select = value;
            s.service_data = true;
            // Selecting 0 stays out of the log, since the same write ends a command.
            if (value != 0)
                s.selects.push_back(value);
        }
        break;
    }
    default:
        break;
    }
}

void module_2x14_reset()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.command = s.operand = s.select = s.result = 0;
    s.service_data = false;
    s.identify = 0;
    s.data.clear();
    s.wrong_words.clear();
    s.open_detect.clear();
    s.width = s.height = 0;
    s.intensity.clear();
    s.commands.clear();
    s.selects.clear();
}

void module_2x14_set_identify(uint8_t result)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.identify = result;
}

// Takes effect at the next start of that test; a result already latched keeps its word.
void module_2x14_set_test_word(int row, int test, std::optional<uint16_t> word)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (word)
        s.wrong_words[{row, test}] = *word;
    else
        s.wrong_words.erase({row, test});
}

void module_2x14_set_open_detect(int row, int plane, const std::vector<uint16_t>& words)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.open_detect[{row, plane}] = words;
}

void module_2x14_set_sign_size(uint16_t width, uint16_t height)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.width = width;
    s.height = height;
}

// Returns a copy made under the lock; the log itself keeps growing until module_2x14_reset.
std::vector<uint16_t> module_2x14_intensity_writes()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.intensity;
}

std::vector<Module2x14Command> module_2x14_commands()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.commands;
}

std::vector<uint16_t> module_2x14_selects()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.selects;
}

} // namespace board
