// The display logic: its 16-bit registers (size, control and brightness, gamma, status with the
// memory-map codes, revision, the 2x14 calibration registers), the frame memory that DMA
// channel 0 fills (also kept per face as its calibration data while the logic is in calibration
// mode), the configuration block that channel 1 delivers, and the programmable logic device
// behind mon_progepld. Each frame transfer is decoded by the memory-map codes back into
// pixels, as the whole display (port 0) or as the two sign sections (ports 1 and 2), told apart
// by their lengths. The newest whole-display frame goes to "frame.png" in the state folder, and
// every new frame to the frames folder when one is given.
#include "display_logic.h"

#include "board_internal.h"
#include "dma_controller.h"
#include "frame_layout.h"
#include "logic_image.h"
#include "module_2x14.h"
#include "link_logic.h"
#include "png_file.h"
#include "register_trace.h"

#include "tx_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace board
{

namespace
{

// Register offsets.
enum : uint32_t
{
    kControl = 0x00,
    kWidth = 0x02,
    kHeight = 0x04,
    kStatus = 0x08,
    kWidthRead = 0x0A,
    kHeightRead = 0x0C,
    kRevision = 0x0E,
    kFrameType = 0x16,       // 2x14 frame type: 255 while calibration data are sent
    kFaceCalibration = 0x18, // one bit per face
};

constexpr uint16_t kCalibrationFrameType = 255;
constexpr int kCalibrationFaces = 4;

constexpr uint32_t kWindowSize = 0x100;
constexpr uint32_t kTurvoControl = 0x8B8803A0u; // memory to the logic, on channel 1
constexpr size_t kFrameMemory = 16u << 20;
constexpr uint16_t kShallowBit = 0x1000; // control: 1-3 bit display, or a shallow first section

size_t round_to_words(size_t bytes)
{
    return (bytes + 3) / 4 * 4;
}

class DisplayLogic : public Device, public DmaPeer
{
  public:
    explicit DisplayLogic(const Settings& s) : memory_map_(s.display_memory_map), state_dir_(s.state_dir)
    {
        if (!s.frames_dir.empty())
        {
            std::error_code ec;
            std::filesystem::create_directories(s.frames_dir, ec);
            frames_dir_ = s.frames_dir;
            written_ = last_frame_number(frames_dir_);
        }
    }

    // The highest number among the frames a run before (a restart, an earlier start) left in
    // the folder, so that the numbering carries on and no earlier picture is overwritten.
    static unsigned last_frame_number(const std::string& dir)
    {
        unsigned highest = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        {
            const std::string name = it->path().filename().string();
            unsigned number = 0;
            if (std::sscanf(name.c_str(), "frame-%u", &number) == 1 && number > highest)
                highest = number;
        }
        std::ifstream index(dir + "/frames.txt");
        std::string line;
        while (std::getline(index, line))
        {
            unsigned number = 0;
            if (std::sscanf(line.c_str(), "frame-%u", &number) == 1 && number > highest)
                highest = number;
        }
        return highest;
    }

    // --- Registers ---------------------------------------------------------------------------

    uint32_t read(uint32_t offset, int width) override
    {
        if (width == 4)
            return (static_cast<uint32_t>(get(offset & ~1u)) << 16) | get((offset & ~1u) + 2);
        const uint16_t value = get(offset & ~1u);
        if (width == 1)
            return (offset & 1) != 0 ? value & 0xFF : value >> 8;
        return value;
    }

    void write(uint32_t offset, uint32_t value, int width) override
    {
        register_trace_record(false, kDisplayLogicBase + offset, value, width);
        if (width == 4)
        {
            set(offset & ~1u, static_cast<uint16_t>(value >> 16));
            set((offset & ~1u) + 2, static_cast<uint16_t>(value));
        }
        else if (width == 1)
        {
            const uint32_t at = offset & ~1u;
            uint16_t old = get(at);
            old = (offset & 1) != 0 ? static_cast<uint16_t>((old & 0xFF00) | (value & 0xFF))
                                    : static_cast<uint16_t>((old & 0x00FF) | ((value & 0xFF) << 8));
            set(at, old);
        }
        else
            set(offset, static_cast<uint16_t>(value));
    }

    uint16_t get(uint32_t offset) const
    {
        uint16_t service = 0;
        if (module_2x14_read(offset, service))
            return service;
        switch (offset)
        {
        case kStatus:
            // The high byte follows the control register's display type.
            return static_cast<uint16_t>((regs_[kControl / 2] & 0xFF00) | memory_map_);
        case kWidthRead:
            return whole_width_;
        case kHeightRead:
            return whole_height_;
        case kRevision:
            return static_cast<uint16_t>((refresh_code_ << 8) | revision_);
        default:
            return offset < kWindowSize ? regs_[offset / 2] : 0;
        }
    }

    void set(uint32_t offset, uint16_t value)
    {
        if (offset >= kWindowSize || offset == kStatus || offset == kWidthRead || offset == kHeightRead ||
            offset == kRevision)
            return;
        module_2x14_write(offset, value);
        regs_[offset / 2] = value;
        // The first size written after the logic was loaded is the whole display's; later
        // writes (the sign sections' packed sizes) change only the registers.
        if (offset == kWidth && !width_known_)
        {
            whole_width_ = value;
            width_known_ = true;
        }
        if (offset == kHeight && !height_known_)
        {
            whole_height_ = value;
            height_known_ = true;
        }
    }

    void program(const std::string& name, const uint8_t* data, size_t length)
    {
        const logic_image::Info info = logic_image::read_info(data, length);
        revision_ = info.revision;
        refresh_code_ = info.refresh_code;
        logic_name_ = name;
        width_known_ = height_known_ = false;
    }

    // --- Frame transfers -----------------------------------------------------------------------

    bool dma_accepts(int channel, uint32_t control) override
    {
        return channel == 0 || (channel == 1 && control == kTurvoControl);
    }

    void dma_transfer(const DmaTransfer& t) override
    {
        const size_t bytes = static_cast<size_t>(t.words) * 4;
        if (t.channel == 0 && t.first && t.last && bytes <= kFrameMemory)
        {
            // A frame in one piece is read where it lies in memory, without a copy.
            if (const uint8_t* memory = bus_memory(t.source, static_cast<uint32_t>(bytes)))
            {
                frame_.clear();
                take_calibration(memory, bytes);
                decode_frame(memory, bytes);
                return;
            }
        }
        std::vector<uint8_t>& target = t.channel == 0 ? frame_ : block_;
        if (t.first)
            target.clear();
        const uint8_t* memory = bus_memory(t.source, static_cast<uint32_t>(bytes));
        if (memory == nullptr)
        {
            std::fprintf(stderr, "board: display logic: DMA source 0x%08X (%zu bytes) is not in memory\n",
                         t.source, bytes);
            target.resize(std::min(target.size() + bytes, kFrameMemory), 0);
        }
        else
            target.insert(target.end(), memory, memory + std::min(bytes, kFrameMemory - target.size()));
        if (t.channel == 0 && t.last)
        {
            take_calibration(frame_.data(), frame_.size());
            decode_frame(frame_.data(), frame_.size());
        }
    }

    // A frame sent in the calibration mode is also the calibration data of the enabled face.
    void take_calibration(const uint8_t* frame, size_t n)
    {
        if (regs_[kFrameType / 2] != kCalibrationFrameType)
            return;
        const uint16_t faces = regs_[kFaceCalibration / 2];
        for (int face = 0; face < kCalibrationFaces; ++face)
        {
            if ((faces & (1u << face)) == 0)
                continue;
            calibration_frames_[face]++;
            calibration_data_[face].assign(frame, frame + n);
            return;
        }
    }

    // The whole display's layout is tried first with three bytes per linear pixel, then the
    // sections, then the whole display with its other linear widths: equal lengths go to the
    // whole display.
    void decode_frame(const uint8_t* frame, size_t n)
    {
        const int code = memory_map_;
        const std::vector<int> choices = choices_of(code, depth_[0]);
        auto whole = [&](int lb)
        {
            return n == round_to_words(std::max(layout::counted_bytes(code, whole_height_, whole_width_, lb),
                                                layout::stored_bytes(code, whole_height_, whole_width_, lb)));
        };
        for (size_t i = 0; i < choices.size(); ++i)
        {
            if (i == 1 && sections_defined() && decode_sections(frame, n))
                return;
            if (whole(choices[i]))
            {
                emit(0, code, whole_height_, whole_width_, choices[i], frame, n);
                return;
            }
        }
        if (choices.size() <= 1 && sections_defined() && decode_sections(frame, n))
            return;
        not_decoded_++;
        if (!reported_not_decoded_)
        {
            reported_not_decoded_ = true;
            std::fprintf(
                stderr,
                "board: display logic: a frame of %zu bytes fits neither the display (%dx%d) nor its "
                "sections\n",
                n, whole_width_, whole_height_);
        }
    }

    bool sections_defined() const
    {
        return width_known_ && height_known_ &&
               (regs_[kWidth / 2] != whole_width_ || regs_[kHeight / 2] != whole_height_);
    }

    // Two sections lie one after the other: sizes in the low and high bytes of the size
    // registers (less one), codes in the low and high nibbles of the status register.
    bool decode_sections(const uint8_t* frame, size_t n)
    {
        const uint16_t h = regs_[kHeight / 2];
        const uint16_t w = regs_[kWidth / 2];
        const int h0 = (h & 0xFF) + 1, w0 = (w & 0xFF) + 1, h1 = (h >> 8) + 1, w1 = (w >> 8) + 1;
        const int c0 = memory_map_ & 0x0F, c1 = memory_map_ >> 4;
        for (int lb0 : section_choices(c0, depth_[1]))
        {
            for (int lb1 : section_choices(c1, depth_[2]))
            {
                const size_t s0 = layout::stored_bytes(c0, h0, w0, lb0);
                const size_t s1 = layout::stored_bytes(c1, h1, w1, lb1);
                const size_t counted =
                    layout::counted_bytes(c0, h0, w0, lb0) + layout::counted_bytes(c1, h1, w1, lb1);
                if (n != round_to_words(std::max(counted, s0 + s1)))
                    continue;
                if (!layout::no_layout(c0))
                    emit(1, c0, h0, w0, lb0, frame, s0);
                if (!layout::no_layout(c1))
                    emit(2, c1, h1, w1, lb1, frame + s0, s1);
                return true;
            }
        }
        return false;
    }

    // Bytes per pixel that a frame of this code may have: one for the interleaved layouts; for
    // the linear layout the one its depth gives, or all three when the depth is not known.
    static std::vector<int> choices_of(int code, int depth)
    {
        if (layout::interleaved(code))
            return {1};
        if (layout::no_layout(code))
            return {};
        if (depth == 0)
            return {3, 1, 2};
        if (depth == 16)
            return {2};
        if (depth == 2 || depth == 4 || depth == 5)
            return {1};
        return {3};
    }

    static std::vector<int> section_choices(int code, int depth)
    {
        return layout::no_layout(code) ? std::vector<int>{1} : choices_of(code, depth);
    }

    // --- The decoded picture -------------------------------------------------------------------

    int depth_of(int port) const
    {
        if (depth_[port] != 0)
            return depth_[port];
        return port != 2 && (regs_[kControl / 2] & kShallowBit) != 0 ? 3 : 8;
    }

    static std::vector<uint8_t> picture(const std::vector<uint8_t>& pixels, int bytes, int depth)
    {
        const size_t count = pixels.size() / static_cast<size_t>(bytes);
        std::vector<uint8_t> rgb(count * 3);
        const uint8_t* p = pixels.data();
        uint8_t* out = rgb.data();
        if (bytes == 3)
        {
            for (size_t i = 0; i < count; ++i, p += 3, out += 3)
            {
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
            }
        }
        else if (bytes == 2)
        {
            // Five bits each of red, green and blue, low byte first.
            for (size_t i = 0; i < count; ++i, p += 2, out += 3)
            {
                const unsigned v = p[0] | (p[1] << 8);
                out[0] = static_cast<uint8_t>(((v >> 10) & 0x1F) << 3);
                out[1] = static_cast<uint8_t>(((v >> 5) & 0x1F) << 3);
                out[2] = static_cast<uint8_t>((v & 0x1F) << 3);
            }
        }
        else
        {
            // One byte a pixel: colour planes (bit 0 red, bit 1 green, bit 2 blue) at depths up
            // to 3, grey levels above; a table of the 256 values.
            uint8_t table[256][3];
            const unsigned top = depth >= 8 ? 255u : (1u << depth) - 1;
            for (unsigned v = 0; v < 256; ++v)
            {
                if (depth <= 3)
                {
                    table[v][0] = (v & 1) != 0 ? 255 : 0;
                    table[v][1] = (v & 2) != 0 ? 255 : 0;
                    table[v][2] = (v & 4) != 0 ? 255 : 0;
                }
                else
                    table[v][0] = table[v][1] = table[v][2] = static_cast<uint8_t>(std::min(255u, v * 255u / top));
            }
            for (size_t i = 0; i < count; ++i, p += bytes, out += 3)
                std::memcpy(out, table[p[0]], 3);
        }
        return rgb;
    }

    // A new picture is kept as the stored bytes it came in; its pixels and colours are worked
    // out when they are first asked for (the frames folder takes every frame at once; frame.png
    // and the host's look at the newest only now and then).
    void emit(int port, int code, int height, int width, int bytes, const uint8_t* stored, size_t length)
    {
        // A held picture arrives again with every frame: the same stored bytes in the same
        // geometry decode to the same picture, so only the count and the time move on.
        const int depth = depth_of(port);
        RawFrame& raw = last_raw_[port];
        if (last_[port] && raw.code == code && raw.height == height && raw.width == width &&
            raw.bytes == bytes && raw.depth == depth && raw.stored.size() == length &&
            std::memcmp(raw.stored.data(), stored, length) == 0)
        {
            received_[port]++;
            last_[port]->tick = txhost::ticks();
            // The same picture at another brightness is a new frame to look at.
            if (last_[port]->brightness != brightness())
            {
                const int previous = last_[port]->brightness;
                last_[port]->brightness = brightness();
                frame_changed(port, previous, false);
            }
            return;
        }
        const bool had_previous = last_[port].has_value();
        if (!frames_dir_.empty() && had_previous)
            decoded(port); // the folder's change test compares with the picture before
        previous_.reset();
        if (!frames_dir_.empty() && had_previous)
            previous_ = std::move(last_[port]);
        raw.code = code;
        raw.height = height;
        raw.width = width;
        raw.bytes = bytes;
        raw.depth = depth;
        raw.stored.assign(stored, stored + length);
        DisplayFrame f;
        f.port = port;
        f.width = width;
        f.height = height;
        f.code = code;
        f.bytes_per_pixel = bytes;
        f.tick = txhost::ticks();
        f.brightness = brightness();
        received_[port]++;
        last_[port] = std::move(f);
        decoded_[port] = false;
        frame_changed(port, -1, true);
        previous_.reset();
    }

    // The newest frame of a port with its pixels and colours worked out.
    std::optional<DisplayFrame>& decoded(int port)
    {
        std::optional<DisplayFrame>& f = last_[port];
        if (f && !decoded_[port])
        {
            const RawFrame& raw = last_raw_[port];
            f->pixels = layout::decode(raw.code, raw.height, raw.width, raw.bytes, raw.stored.data(),
                                       raw.stored.size());
            f->rgb = picture(f->pixels, raw.bytes, raw.depth);
            f->source_rgb = f->rgb;
            if (port == 0)
                link_translate_picture(f->width, f->height, f->rgb);
            decoded_[port] = true;
        }
        return f;
    }

    // The brightness byte the firmware last wrote into the control register.
    int brightness() const { return regs_[kControl / 2] & 0xFF; }

    // A port's newest frame is new (other stored bytes) or the same picture at another
    // brightness. frame.png is due for the whole display; the frames folder takes every frame
    // whose picture, width or brightness differs from the one before.
    void frame_changed(int port, int previous_brightness, bool new_picture)
    {
        if (!frames_dir_.empty())
            keep_frame(port, previous_brightness, new_picture);
        // frame.png comes second: a frame it shows is in the frames folder already, even when
        // the program is ended right after.
        if (port == 0 && !state_dir_.empty())
        {
            png_pending_ = true;
            // With the frames folder every frame is written anyway: frame.png keeps step.
            flush_png(!frames_dir_.empty());
        }
    }

    // The frames folder's copy of a port's newest frame, when it differs from the one before.
    void keep_frame(int port, int previous_brightness, bool new_picture)
    {
        const DisplayFrame& f = *decoded(port);
        if (new_picture && previous_ && previous_->rgb == f.rgb && previous_->width == f.width &&
            previous_->brightness == f.brightness)
            return;
        if (!new_picture && previous_brightness == f.brightness)
            return;
        const std::vector<std::pair<std::string, std::string>> text = {{"brightness", std::to_string(f.brightness)}};
        char name[64];
        ++written_;
        if (f.port == 0)
            std::snprintf(name, sizeof name, "frame-%06u.png", written_);
        else
            std::snprintf(name, sizeof name, "frame-%06u-section%d.png", written_, f.port);
        write_png(frames_dir_ + "/" + name, f.width, f.height, f.rgb, text);
        std::ofstream index(frames_dir_ + "/frames.txt", std::ios::app);
        index << name << " tick=" << f.tick << " port=" << f.port << " width=" << f.width
              << " height=" << f.height << " code=" << f.code << " brightness=" << f.brightness << "\n";
    }

    // frame.png follows the newest frame, written at most every 50 ms of host time (virtual time
    // runs many frames a host millisecond) unless every frame goes to the frames folder. What
    // is left over is written when the CPU idles (a poller), when the models stop and when the
    // program stops. A picture the file already shows is not written again.
    void flush_png(bool force)
    {
        if (!png_pending_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - png_written_at_ < std::chrono::milliseconds(50))
            return;
        png_pending_ = false;
        const std::optional<DisplayFrame>& f = decoded(0);
        if (!f)
            return;
        if (png_written_ && png_width_ == f->width && png_height_ == f->height &&
            png_brightness_ == f->brightness && png_rgb_ == f->rgb)
            return;
        write_png(state_dir_ + "/frame.png", f->width, f->height, f->rgb,
                  {{"brightness", std::to_string(f->brightness)}});
        png_written_ = true;
        png_width_ = f->width;
        png_height_ = f->height;
        png_brightness_ = f->brightness;
        png_rgb_ = f->rgb;
        png_written_at_ = now;
    }

    bool png_pending_ = false;
    bool png_written_ = false;
    int png_width_ = 0;
    int png_height_ = 0;
    int png_brightness_ = -1;
    std::vector<uint8_t> png_rgb_;
    std::chrono::steady_clock::time_point png_written_at_{};

    uint16_t regs_[kWindowSize / 2] = {};
    uint8_t memory_map_;
    uint8_t revision_ = 0;
    uint8_t refresh_code_ = 0;
    std::string logic_name_;
    uint16_t whole_width_ = 0;
    uint16_t whole_height_ = 0;
    bool width_known_ = false;
    bool height_known_ = false;
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> block_;
    std::optional<DisplayFrame> last_[3];
    bool decoded_[3] = {};                  // last_[port]'s pixels and colours are worked out
    std::optional<DisplayFrame> previous_; // the picture a new one replaces, while it is written
    // The stored bytes behind each port's last picture, and how they were decoded.
    struct RawFrame
    {
        int code = -1;
        int height = 0;
        int width = 0;
        int bytes = 0;
        int depth = 0;
        std::vector<uint8_t> stored;
    };
    RawFrame last_raw_[3];
    uint32_t received_[3] = {};
    int depth_[3] = {};
    uint32_t not_decoded_ = 0;
    bool reported_not_decoded_ = false;
    std::string state_dir_;
    std::string frames_dir_;
    unsigned written_ = 0;
    bool pin_ = false;
    int strobes_ = 0;
    uint32_t calibration_frames_[kCalibrationFaces] = {};
    std::vector<uint8_t> calibration_data_[kCalibrationFaces];
};

struct Models
{
    DisplayLogic logic;
    explicit Models(const Settings& s) : logic(s) {}
};

Models*& models()
{
    static Models* m = nullptr;
    return m;
}

} // namespace

void display_logic_start(const Settings& settings)
{
    ModelLock lock(models_lock());
    display_logic_stop();
    models() = new Models(settings);
    module_2x14_reset();
    map_window(kDisplayLogicBase, kWindowSize, &models()->logic);
    dma_attach(&models()->logic);
}

void display_logic_stop()
{
    ModelLock lock(models_lock());
    if (models() == nullptr)
        return;
    dma_detach(&models()->logic);
    models()->logic.flush_png(true);
    delete models();
    models() = nullptr;
}

bool display_logic_flush(bool force)
{
    ModelLock lock(models_lock());
    if (models() != nullptr)
        models()->logic.flush_png(force);
    return false;
}

void display_logic_program(const std::string& name, const uint8_t* data, size_t length)
{
    ModelLock lock(models_lock());
    if (models() != nullptr)
        models()->logic.program(name, data, length);
}

void display_logic_pin(int port, int bit, bool level)
{
    ModelLock lock(models_lock());
    if (models() == nullptr || port != 0 || bit != 18)
        return;
    DisplayLogic& l = models()->logic;
    if (level && !l.pin_)
        l.strobes_++;
    l.pin_ = level;
}

void display_set_memory_map(uint8_t codes)
{
    ModelLock lock(models_lock());
    if (models() != nullptr)
        models()->logic.memory_map_ = codes;
}

void display_set_depth(int port, int bits_per_pixel)
{
    ModelLock lock(models_lock());
    if (models() != nullptr && port >= 0 && port < 3)
        models()->logic.depth_[port] = bits_per_pixel;
}

std::optional<DisplayFrame> display_frame(int port)
{
    ModelLock lock(models_lock());
    if (models() == nullptr || port < 0 || port >= 3)
        return std::nullopt;
    return models()->logic.decoded(port);
}

uint32_t display_frames_received(int port)
{
    ModelLock lock(models_lock());
    return models() != nullptr && port >= 0 && port < 3 ? models()->logic.received_[port] : 0;
}

uint32_t display_transfers_not_decoded()
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->logic.not_decoded_ : 0;
}

std::vector<uint8_t> display_config_block()
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->logic.block_ : std::vector<uint8_t>{};
}

uint16_t display_register(uint32_t offset)
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->logic.get(offset & ~1u) : 0;
}

int display_pin_strobes()
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->logic.strobes_ : 0;
}

uint32_t display_calibration_frames(int face)
{
    ModelLock lock(models_lock());
    return models() != nullptr && face >= 0 && face < kCalibrationFaces
               ? models()->logic.calibration_frames_[face]
               : 0;
}

std::vector<uint8_t> display_calibration_data(int face)
{
    ModelLock lock(models_lock());
    return models() != nullptr && face >= 0 && face < kCalibrationFaces
               ? models()->logic.calibration_data_[face]
               : std::vector<uint8_t>{};
}

} // namespace board
