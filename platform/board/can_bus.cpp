// The CAN bus model and its device models.
#include "can_bus.h"

#include "board_internal.h"
#include "monitor_rtc.h"

#include "tx_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <sstream>

namespace board
{

namespace
{

// Simulates a CAN bus with a few sensors and I/O nodes on it. A frame from can_tx is logged, and
// if it is a request to a device that is switched on, the answer goes into queued_. Each tick
// moves one frame from there to arrived_ and pulses the CAN interrupt, and can_rx takes it out.
// The "sensor" commands set what the devices answer and can queue frames of their own. The entry
// points and tick hooks take models_lock; CanBus and command() rely on their caller holding it.
constexpr uint32_t kLightId = 0x42002;
constexpr uint32_t kTemperatureId = 0x42101;
constexpr uint32_t kGpsId = 0x42801;
constexpr uint32_t kHumidityId = 0x42901;
constexpr uint32_t kDcioId = 0x4222F;
// A device answers on its own id plus this: the light sensor at 0x42002 answers as 0x42082.
constexpr uint32_t kAnswerOffset = 0x80;
// A node counts as an output node when all of these bits are set in its id: 0x42601 does, 0x4222F
// does not, as it lacks 0x400.
constexpr uint32_t kIoNodeMask = 0x42600;
// The top two bits of a frame's first byte give its class and the low six its code, so 0x42 is
// data with code 2.
constexpr uint8_t kClassMask = 0xC0;
constexpr uint8_t kRequest = 0x00;
constexpr uint8_t kData = 0x40;
constexpr size_t kSentKept = 4096;

class CanBus
{
  public:
    // --- The controller's side ---------------------------------------------------------------

    void transmit(uint32_t id, const uint8_t* data)
    {
        CanFrame f;
        f.id = id;
        std::memcpy(f.data, data, 8);
        f.tick = txhost::ticks();
        // The log keeps the newest 4096 frames, so a long run cannot grow it without end.
        sent_.push_back(f);
        if (sent_.size() > kSentKept)
            sent_.pop_front();
        // Keeps the five bytes after the first three, the latest for each id. The status command
        // prints exactly five, so the length matters there.
        if ((id & kIoNodeMask) == kIoNodeMask && data[0] == 0x01)
            io_masks_[id] = std::vector<uint8_t>(data + 3, data + 8);
        // Data frames are logged but never answered; only requests with code 0 or 2 get further.
        if ((data[0] & kClassMask) != kRequest)
            return;
        const uint8_t code = data[0] & 0x3F;
        if (code == 0)
            answer_reading(id);
        else if (code == 2)
            answer_type(id);
    }

    // Writes a full 8 bytes to data whatever the frame held, so the caller's buffer must have room
    // for them. An empty queue leaves both outputs untouched.
    bool receive(uint32_t* id, uint8_t* data)
    {
        if (arrived_.empty())
            return false;
        const CanFrame f = arrived_.front();
        arrived_.pop_front();
        *id = f.id;
        std::memcpy(data, f.data, 8);
        return true;
    }

    // One frame a tick reaches the controller.
    void tick()
    {
        if (queued_.empty())
            return;
        arrived_.push_back(queued_.front());
        queued_.pop_front();
        // Raised after the frame is in arrived_, so the interrupt's handler finds it there.
        irq_pulse(kIrqCan);
    }

    // Frames already in arrived_ don't count: they wait for the firmware, not for a tick.
    bool busy() const { return !queued_.empty(); }

    void queue(uint32_t id, std::initializer_list<uint8_t> bytes)
    {
        CanFrame f;
        f.id = id;
        size_t i = 0;
        for (uint8_t b : bytes)
            if (i < 8)
                f.data[i++] = b;
        f.tick = txhost::ticks();
        queued_.push_back(f);
    }

    void queue(const CanFrame& f) { queued_.push_back(f); }

    // --- The devices -------------------------------------------------------------------------

    void answer_reading(uint32_t id)
    {
        const uint32_t answer = id + kAnswerOffset;
        // A device whose value is unset stays silent, as if unplugged. Light goes out high byte
        // first in bytes 5 and 6: 1000 becomes 0x03 0xE8. Temperature is a signed byte in byte 3,
        // so -5 is sent as 0xFB. Humidity, kept in tenths, is split into whole and tenth: 453
        // becomes 45 and 3.
        if (id == kLightId && light_)
            queue(answer, {kData, 1, 1, 0, 0, static_cast<uint8_t>(*light_ >> 8), static_cast<uint8_t>(*light_), 0});
        else if (id == kTemperatureId && temperature_)
            queue(answer, {kData, 1, 1, static_cast<uint8_t>(*temperature_), 0, 0, 0, 0});
        else if (id == kHumidityId && humidity_)
            queue(answer, {kData, 1, 1, 0, 0, static_cast<uint8_t>(*humidity_ / 10), static_cast<uint8_t>(*humidity_ % 10), 0});
        else if (id == kGpsId && gps_)
            answer_gps(answer);
        else if (id == kDcioId && dcio_)
            queue(answer, {kData, 1, 1, *dcio_, 0, 0, 0, 0});
        else if (diagnostics_ && id == *diagnostics_)
            queue(answer, {kData, 1, 1, 0, 0, 0, 0, 0});
    }

    // Only the light and temperature sensors answer this request; for other ids nothing is queued.
    void answer_type(uint32_t id)
    {
        // Type 1 for the light sensor, 2 for the temperature sensor; version 1.0.
        if (id == kLightId && light_)
            queue(id + kAnswerOffset, {kData | 2, 1, 1, 0, 1, 1, 0, 0});
        else if (id == kTemperatureId && temperature_)
            queue(id + kAnswerOffset, {kData | 2, 1, 1, 0, 2, 1, 0, 0});
    }

    // The receiver's time runs on with the controller's ticks from when it was set.
    void answer_gps(uint32_t answer)
    {
        // At 100 ticks a second, a clock set to 12:00:00 at tick 500 reads 12:00:03 at tick 800.
        const int64_t now = gps_->first + static_cast<int64_t>((txhost::ticks() - gps_->second) / 100);
        tm t;
        monhost::seconds_to_tm(now, &t);
        // The answer takes two frames, time (0x41) and then date (0x42), which arrive on separate
        // ticks.
        queue(answer, {kData, 1, 1, 0x41, static_cast<uint8_t>(t.tm_hour), static_cast<uint8_t>(t.tm_min),
                       static_cast<uint8_t>(t.tm_sec), 0});
        // Months and weekdays count from 1 here but from 0 in tm, so Sunday is sent as 1. The year
        // is sent as years since 2000: tm_year 124 becomes 24.
        queue(answer, {kData, 1, 1, 0x42, static_cast<uint8_t>(t.tm_mon + 1), static_cast<uint8_t>(t.tm_mday),
                       static_cast<uint8_t>(t.tm_year + 1900 - 2000), static_cast<uint8_t>(t.tm_wday + 1)});
    }

    std::deque<CanFrame> sent_;
    // Frames on their way to the controller; tick() is the one place that takes them out.
    std::deque<CanFrame> queued_;
    std::deque<CanFrame> arrived_;
    std::map<uint32_t, std::vector<uint8_t>> io_masks_;
    // For this and the optionals below, no value means that the device is absent.
    std::optional<uint16_t> light_;
    std::optional<int8_t> temperature_;
    std::optional<int> humidity_; // tenths of a percent
    std::optional<std::pair<int64_t, uint64_t>> gps_; // UTC seconds, at this tick
    std::optional<uint8_t> dcio_;
    // Holds the id the board answers on, not a reading; its answer carries no measured value.
    std::optional<uint32_t> diagnostics_;
};

// Returns the pointer by reference so that start and stop can replace it. It is null while no bus
// exists, which callers must check.
CanBus*& bus()
{
    static CanBus* b = nullptr;
    return b;
}

void can_tick()
{
    ModelLock lock(models_lock());
    if (bus() != nullptr)
        bus()->tick();
}

bool can_busy()
{
    ModelLock lock(models_lock());
    return bus() != nullptr && bus()->busy();
}

std::string error(const std::string& text)
{
    return "error: " + text;
}

// Accepts the text only if all of it is one number that fits a long; empty text, trailing
// characters and overflow fail.
bool parse_long(const std::string& text, int base, long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    value = std::strtol(text.c_str(), &end, base);
    return errno == 0 && end != nullptr && *end == '\0';
}

const char* const kUsage =
    "usage: sensor {light N | temp C | humidity P.T | gps YYYY-MM-DD HH:MM:SS | onboard N | dcio N | diag ID | "
    "send ID B0 .. B7 | off DEVICE | status}";

// Returns empty text for success, "error: ..." for a refusal, or the report for "status". Each
// branch checks the number of words before it reads w[1], and checks its values before it changes
// anything.
std::string command(CanBus& b, const std::vector<std::string>& w)
{
    if (w.empty())
        return error(kUsage);
    const std::string& what = w[0];
    long v = 0;
    if (what == "light" || what == "onboard")
    {
        if (w.size() != 2 || !parse_long(w[1], 10, v) || v < 0 || v > 65534)
            return error(what + " needs a reading 0-65534");
        // "light" sets the sensor on the CAN bus, "onboard" the light register of the
        // board-control block.
        if (what == "light")
            b.light_ = static_cast<uint16_t>(v);
        else
            set_light_sensor(static_cast<uint16_t>(v));
        return "";
    }
    if (what == "temp")
    {
        if (w.size() != 2 || !parse_long(w[1], 10, v) || v < -126 || v > 127)
            return error("temp needs degrees Celsius -126 to 127");
        b.temperature_ = static_cast<int8_t>(v);
        return "";
    }
    if (what == "humidity")
    {
        const std::string& t = w.size() == 2 ? w[1] : std::string();
        const size_t dot = t.find('.');
        long whole = 0, tenths = 0;
        // Without a dot the whole text is the number; with one, exactly one digit must follow.
        // "45.3" gives 45 and 3 and is stored as 453; "45.30" is refused.
        if (w.size() != 2 || !parse_long(t.substr(0, dot), 10, whole) || whole < 0 || whole > 100 ||
            (dot != std::string::npos &&
             (t.size() != dot + 2 || !parse_long(t.substr(dot + 1), 10, tenths) || tenths < 0 || tenths > 9)))
            return error("humidity needs a percentage 0-100 with at most one decimal");
        b.humidity_ = static_cast<int>(whole * 10 + tenths);
        return "";
    }
    if (what == "gps")
    {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        char extra = 0;
        // The trailing %c catches leftovers: a clean date fills three fields, while "2024-01-02x"
        // fills four and is refused. The upper year, 2255, is the last whose distance from 2000
        // fits the answer's one byte.
        if (w.size() != 3 || std::sscanf(w[1].c_str(), "%d-%d-%d%c", &y, &mo, &d, &extra) != 3 ||
            std::sscanf(w[2].c_str(), "%d:%d:%d%c", &h, &mi, &s, &extra) != 3 || y < 2000 || y > 2255 || mo < 1 ||
            mo > 12 || d < 1 || d > 31 || h > 23 || h < 0 || mi < 0 || mi > 59 || s < 0 || s > 59)
            return error("gps needs a UTC time YYYY-MM-DD HH:MM:SS (years 2000-2255)");
        const int64_t t = monhost::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
        // Stored with the current tick, from which answer_gps lets the clock run on.
        b.gps_ = std::make_pair(t, txhost::ticks());
        return "";
    }
    if (what == "dcio")
    {
        // Base 0 takes the notation from the text: 16, 0x10 and 020 all mean sixteen.
        if (w.size() != 2 || !parse_long(w[1], 0, v) || v < 0 || v > 255)
            return error("dcio needs an input byte 0-255");
        b.dcio_ = static_cast<uint8_t>(v);
        return "";
    }
    if (what == "diag")
    {
        if (w.size() != 2 || !parse_long(w[1], 16, v) || v < 0 || v > 0x1FFFFFFF)
            return error("diag needs the board's CAN id in hexadecimal");
        b.diagnostics_ = static_cast<uint32_t>(v);
        return "";
    }
    if (what == "send")
    {
        // At most ten words, the command, the id and eight bytes, which keeps the index i - 2
        // below inside the frame. The limit 0x1FFFFFFF is the largest 29-bit extended id.
        if (w.size() < 2 || w.size() > 10 || !parse_long(w[1], 16, v) || v < 0 || v > 0x1FFFFFFF)
            return error("send needs a CAN id and up to 8 data bytes, all in hexadecimal");
        CanFrame f;
        f.id = static_cast<uint32_t>(v);
        for (size_t i = 2; i < w.size(); ++i)
        {
            long byte = 0;
            if (!parse_long(w[i], 16, byte) || byte < 0 || byte > 255)
                return error("send: \"" + w[i] + "\" is not a byte in hexadecimal");
            f.data[i - 2] = static_cast<uint8_t>(byte);
        }
        f.tick = txhost::ticks();
        // Reached only when every byte has parsed, so a bad one queues nothing. The frame skips
        // transmit(): it is not logged as sent and no device answers it.
        b.queue(f);
        return "";
    }
    if (what == "off")
    {
        // A wrong number of words leaves the name empty, which matches no device and ends in the
        // error below.
        const std::string device = w.size() == 2 ? w[1] : std::string();
        if (device == "light")
            b.light_.reset();
        else if (device == "temp")
            b.temperature_.reset();
        else if (device == "humidity")
            b.humidity_.reset();
        else if (device == "gps")
            b.gps_.reset();
        else if (device == "dcio")
            b.dcio_.reset();
        else if (device == "diag")
            b.diagnostics_.reset();
        else
            return error("off needs one of light, temp, humidity, gps, dcio, diag");
        return "";
    }
    if (what == "status")
    {
        std::ostringstream o;
        o << "light " << (b.light_ ? std::to_string(*b.light_) : "-") << ", temp "
          << (b.temperature_ ? std::to_string(*b.temperature_) : "-") << ", humidity "
          << (b.humidity_ ? std::to_string(*b.humidity_ / 10) + "." + std::to_string(*b.humidity_ % 10) : "-")
          << ", gps " << (b.gps_ ? "on" : "-") << ", dcio " << (b.dcio_ ? std::to_string(*b.dcio_) : "-") << "\n";
        for (const auto& [id, mask] : b.io_masks_)
        {
            char line[64];
            std::snprintf(line, sizeof line, "output 0x%X: %02X %02X %02X %02X %02X\n", id, mask[0], mask[1], mask[2],
                          mask[3], mask[4]);
            o << line;
        }
        return o.str();
    }
    return error(kUsage);
}

} // namespace

void can_bus_start(const Settings& settings)
{
    {
        ModelLock lock(models_lock());
        delete bus();
        bus() = new CanBus();
    }
    // can_busy keeps virtual time from jumping while frames are queued, as each needs a tick of
    // its own to arrive.
    on_tick(can_tick, can_busy);
}

void can_bus_stop()
{
    ModelLock lock(models_lock());
    delete bus();
    bus() = nullptr;
}

// Nothing to set up: the model exists from can_bus_start on, and the arguments make no difference.
int can_init(int, int, int, void*)
{
    return 0;
}

int can_tx(uint32_t id, int, int length, const uint8_t* data)
{
    ModelLock lock(models_lock());
    if (bus() == nullptr || data == nullptr)
        return -1;
    // Short frames are padded with zeros, since transmit() copies and inspects a full 8 bytes. The
    // length is held to 0-8: -1 copies nothing and 12 copies eight.
    uint8_t bytes[8] = {};
    std::memcpy(bytes, data, static_cast<size_t>(length < 0 ? 0 : length > 8 ? 8 : length));
    bus()->transmit(id, bytes);
    return 0;
}

int can_rx(uint32_t* id, uint8_t* extended, uint8_t* length, uint8_t* data)
{
    ModelLock lock(models_lock());
    // The pointers are checked before receive() runs, so a call that cannot deliver a frame does
    // not lose it.
    if (bus() == nullptr || id == nullptr || data == nullptr || !bus()->receive(id, data))
        return 0;
    // Frames are stored without an id type or a length, so each is reported as extended with 8
    // bytes.
    if (extended != nullptr)
        *extended = 1;
    if (length != nullptr)
        *length = 8;
    return 1;
}

std::string can_command(const std::vector<std::string>& words)
{
    ModelLock lock(models_lock());
    if (bus() == nullptr)
        return error("no CAN bus");
    return command(*bus(), words);
}

// Hands out a copy, so the caller can go through it without the lock while the firmware keeps
// sending.
std::vector<CanFrame> can_sent_frames()
{
    ModelLock lock(models_lock());
    return bus() != nullptr ? std::vector<CanFrame>(bus()->sent_.begin(), bus()->sent_.end())
                            : std::vector<CanFrame>{};
}

void can_clear_sent()
{
    ModelLock lock(models_lock());
    if (bus() != nullptr)
        bus()->sent_.clear();
}

// Empty when the node was never sent a mask; otherwise the five bytes of its latest one.
std::vector<uint8_t> can_io_mask(uint32_t node_id)
{
    ModelLock lock(models_lock());
    if (bus() == nullptr)
        return {};
    auto it = bus()->io_masks_.find(node_id);
    return it != bus()->io_masks_.end() ? it->second : std::vector<uint8_t>{};
}

// Counts both stages: frames still waiting for a tick and frames that have arrived but were not
// yet read.
size_t can_frames_waiting()
{
    ModelLock lock(models_lock());
    return bus() != nullptr ? bus()->queued_.size() + bus()->arrived_.size() : 0;
}

} // namespace board
