// The module-link logic: its identity and control register, the interleave, port and
// colour-matrix registers, and the packet headers the driver writes through the header data and
// command registers (command 1 opens a header for the ports in the mask, the data words follow,
// 2 closes it, 4 swaps the banks). Other registers keep what is written. Also bank 6 of the
// external bus controller (device-control registers 0x12 address, 0x13 data), where the link
// window sits.
#include "link_logic.h"

#include "board_internal.h"
#include "link_boot.h"
#include "link_nodes.h"
#include "register_trace.h"
#include "zentrion_grid.h"

#include "tx_host.h"

#include <deque>
#include <map>
#include <tuple>

namespace board
{

namespace
{

// Byte offsets from kLinkLogicBase. The low two address bits are dropped before any comparison, so
// each value here must stay a multiple of four.
enum : uint32_t
{
    kTranslationData = 0x00,
    kLoadControl = 0x04,
    kGammaData = 0x0C,
    kDiagFifo = 0x14,
    kDiagControl = 0x1C,
    kOutput0 = 0x2C,
    kOutput1 = 0x30,
    kReverse0 = 0x3C,
    kReverse1 = 0x40,
    kIdentity = 0x10,
    kHeaderData = 0x4C,
    kHeaderCommand = 0x50,
    kBootData = 0x54,
    kBootControl = 0x58,
};

constexpr uint32_t kPresent = 0x5A000000u;
constexpr uint32_t kEbcAddress = 0x12;
constexpr uint32_t kEbcData = 0x13;
constexpr uint32_t kEbcBank6Configuration = 6;
constexpr uint32_t kEbcBank6Timing = 0x16;
constexpr int kPorts = 4;
constexpr uint32_t kMaxNodeAddress = 1024;
constexpr size_t kMaxHeaderWords = 64;
constexpr uint32_t kLoadTranslation = 0x11;
constexpr uint32_t kLoadGamma = 0x0A;
constexpr uint32_t kLoadDone = 0x12;
constexpr uint32_t kRxEmpty = 0x80;
constexpr size_t kMaxCapture = 1u << 24; // words of a table load kept at most
constexpr size_t kMaxTxWords = 4096;

using NodeKey = std::tuple<int, uint32_t, uint32_t>;

// One node's reply on its way: its words enter the receive FIFO, and its status bits the status
// register, once the tick count reaches due.
struct PendingAnswer
{
    uint64_t due = 0;
    std::vector<uint16_t> words;
    uint32_t status_bits = 0;
};

// Every write outside the zentrion registers is stored in regs_ first and then acted on. A request
// travels from tx_ through frame() into pending_, and deliver() moves it to rx_ when the driver
// next reads the status or the FIFO.
class LinkLogic : public Device
{
  public:
    explicit LinkLogic(const Settings& s) : present_(s.link_logic_present) {}

    uint32_t read(uint32_t offset, int) override
    {
        offset &= ~3u;
        if (zentrion_register(offset))
            return zentrion_read(offset);
        // The top byte tells whether the logic is there, the low 24 bits are whatever was last
        // written: after a write of 0x12345678 a present logic reads 0x5A345678.
        if (offset == kIdentity)
            return (present_ ? kPresent : 0) | (regs_[kIdentity] & 0x00FFFFFF);
        if (offset == kDiagControl)
        {
            // No timer moves answers, so a driver polling this register would see an empty FIFO
            // forever without this call.
            deliver();
            // Node status bits show only while answer words wait; an empty FIFO reads as 0x80
            // alone.
            return (rx_.empty() ? kRxEmpty : 0) | (rx_.empty() ? 0 : status_bits_);
        }
        if (offset == kDiagFifo)
        {
            deliver();
            if (rx_.empty())
                return 0;
            // Reading has a side effect: each read takes one word off the FIFO. An empty FIFO
            // reads 0, which can also be a real answer word, so only the status register tells
            // them apart.
            const uint16_t w = rx_.front();
            rx_.pop_front();
            return w;
        }
        auto it = regs_.find(offset);
        return it != regs_.end() ? it->second : 0;
    }

    void write(uint32_t offset, uint32_t value, int width) override
    {
        // Traced before the offset is rounded down, so the trace keeps the exact address and width
        // of the access.
        register_trace_record(false, kLinkLogicBase + offset, value, width);
        offset &= ~3u;
        if (zentrion_register(offset))
        {
            zentrion_write(offset, value);
            return;
        }
        regs_[offset] = value;
        if (offset == kHeaderData)
        {
            // Words written while no header is open change nothing but the stored register value.
            if (open_ && words_.size() < kMaxHeaderWords)
                words_.push_back(value);
        }
        else if (offset == kHeaderCommand)
            command(value);
        else if (offset == kLoadControl)
            load_control(value);
        else if (offset == kTranslationData)
        {
            if (tt_loading_ && tt_pending_.size() < kMaxCapture)
                tt_pending_.push_back(value);
        }
        else if (offset == kGammaData)
        {
            if (gamma_loading_ && gamma_pending_.size() < kMaxCapture)
                gamma_pending_.push_back(value);
        }
        else if (offset == kDiagFifo)
        {
            // Seventeen bits are kept because the frame's start word 0x1FB01 needs bit 16; a
            // 16-bit mask would make frame() reject every request.
            if (tx_.size() < kMaxTxWords)
                tx_.push_back(value & 0x1FFFFu);
        }
        else if (offset == kDiagControl)
            diag_control(value);
        else if (offset == kBootData || offset == kBootControl)
            boot_write(offset, value);
    }

    void boot_write(uint32_t offset, uint32_t value)
    {
        // The first word of an image: the nodes of its family, scripted or declared by the table.
        std::vector<link_boot_hooks::Key> keys;
        // The search covers 4 ports of 1024 addresses, so it runs only for the write that needs
        // the list; other boot writes pass an empty one. A family of -1 ends the port loop at
        // once.
        if (link_boot_hooks::needs_nodes(offset))
        {
            const int family = link_boot_family(static_cast<uint16_t>(value >> 16));
            for (int port = 0; port < kPorts && family >= 0; ++port)
                for (uint32_t address = 0; address < kMaxNodeAddress; ++address)
                {
                    const uint32_t type = static_cast<uint32_t>(family);
                    if (nodes_.count(NodeKey{port, type, address}) != 0 || linknodes::find(port, type, address))
                        keys.push_back({port, type, address});
                }
        }
        link_boot_hooks::write(offset, value, keys);
    }

    // The finished tables are replaced only by the done code, so readers see the previous table
    // during a load. A repeated start code drops the words gathered so far, and a done code with
    // no load open changes no table. Both loads may be open together, and one done code then
    // finishes both.
    void load_control(uint32_t value)
    {
        if (value == kLoadTranslation)
        {
            tt_loading_ = true;
            tt_pending_.clear();
        }
        else if (value == kLoadGamma)
        {
            gamma_loading_ = true;
            gamma_pending_.clear();
        }
        else if (value == kLoadDone)
        {
            if (tt_loading_)
            {
                translation_ = std::move(tt_pending_);
                tt_loaded_ = true;
                tt_loads_++;
                // Takes translation_, since tt_pending_ has just been moved from.
                linknodes::table_loaded(translation_);
            }
            if (gamma_loading_)
            {
                gamma_ = std::move(gamma_pending_);
                gamma_loads_++;
            }
            // A moved-from vector has no guaranteed content, so both are emptied explicitly.
            tt_pending_.clear();
            gamma_pending_.clear();
            tt_loading_ = false;
            gamma_loading_ = false;
        }
    }

    void diag_control(uint32_t value)
    {
        // The low byte is the mode and the next byte the port mask: 0x0402 sends the frame to port
        // 2. Mode 2 leaves tx_ filled, so a driver must use mode 1 or 4 before building the next
        // frame, or its words are appended to the old ones.
        const uint32_t mode = value & 0xFF;
        const uint32_t mask = (value >> 8) & 0xFF;
        if (mode == 1)
            tx_.clear();
        else if (mode == 4)
        {
            tx_.clear();
            rx_.clear();
            pending_.clear();
            status_bits_ = 0;
        }
        else if (mode == 2)
            frame(mask);
    }

    // A request frame: 0x1FB01, command, type, address, reserved, count, data.
    void frame(uint32_t mask)
    {
        LinkRequest request;
        request.tick = txhost::ticks();
        // Only the lowest port in the mask gets the request: mask 0x06 goes to port 1.
        for (int p = 0; p < 8; ++p)
            if (mask & (1u << p))
            {
                request.port = p;
                break;
            }
        request.words = tx_;
        // Logged before any check, so malformed frames and requests to absent or silent nodes are
        // in the list too.
        requests_.push_back(request);
        // Bounds the log on long runs: the 100,001st entry drops the oldest 50,000.
        if (requests_.size() > 100000)
            requests_.erase(requests_.begin(), requests_.begin() + 50000);
        // Six words are the least that hold the head; the count is read from tx_[5] below.
        if (tx_.size() < 6 || tx_[0] != 0x1FB01u)
            return;
        const uint32_t command = tx_[1], type = tx_[2], address = tx_[3], count = tx_[5];
        // Nodes set by tests first, then the sign's own (its table's and the script's).
        auto it = nodes_.find(NodeKey{request.port, type, address});
        LinkNode* found = it != nodes_.end() ? &it->second : linknodes::find(request.port, type, address);
        if (found == nullptr || found->silent)
            return;
        // Held by reference, because the lock state, configuration and answer count changed below
        // must carry over to the node's next request.
        LinkNode& node = *found;
        const uint32_t query = tx_.size() > 6 ? tx_[6] : 0;
        // A write is answered like any other request, with its first data word taken as the query.
        // The changed configuration itself shows in the answer to query 1.
        if ((command & 0xFFFF) == 0xBC0A || (command & 0xFFFF) == 0xBC0E)
            write(node, type, count);
        std::vector<uint16_t> words = {static_cast<uint16_t>(command), static_cast<uint16_t>(type),
                                       static_cast<uint16_t>(address), node.flags,
                                       static_cast<uint16_t>(count), static_cast<uint16_t>(query), 0, 0};
        auto d = node.data.find(query);
        const std::vector<uint16_t> none;
        const std::vector<uint16_t>& data = d != node.data.end() ? d->second : none;
        // This count is word 8, after eight head words, so the node's data starts at word 9.
        words.push_back(static_cast<uint16_t>(data.size()));
        words.insert(words.end(), data.begin(), data.end());
        link_boot_hooks::answer({request.port, type, address}, query, words);
        // Applied after the firmware's changes so that the wrong value wins over them. An index
        // beyond the answer built so far has no effect, as padding comes later.
        if (node.wrong_word >= 0 && static_cast<size_t>(node.wrong_word) < words.size())
            words[static_cast<size_t>(node.wrong_word)] = node.wrong_value;
        // The answer needs at least 47 data words to reach word 55. The 32-bit count goes high
        // half first: the 65,537th answer carries 1 in both words.
        if (node.node_check && query == 2 && words.size() > 55)
        {
            node.dynamic_answers++;
            words[54] = static_cast<uint16_t>(node.dynamic_answers >> 16);
            words[55] = static_cast<uint16_t>(node.dynamic_answers);
        }
        // Only lengthens the answer; a longer one is never cut.
        if (node.total_words > words.size())
            words.resize(node.total_words, 0);
        pending_.push_back({request.tick + node.delay_ticks, std::move(words), node.status_bits});
    }

    // A write request (data from tx_[6]): the unlock and lock codes, and configuration writes
    // into the static answer while the node is unlocked.
    void write(LinkNode& node, uint32_t type, uint32_t count)
    {
        // Reads as 0 past either the declared count or the words really sent, so a short frame
        // cannot run off tx_.
        auto data = [&](size_t i) -> uint32_t { return 6 + i < tx_.size() && i < count ? tx_[6 + i] : 0; };
        // The codes count only as a single data word; a longer write that begins with the same
        // value is not taken for one.
        if (count == 1 && data(0) == kNodeUnlockCode)
        {
            node.unlocked = true;
            return;
        }
        if (count == 1 && data(0) == kNodeLockCode)
        {
            node.unlocked = false;
            return;
        }
        if (!node.unlocked || node.keeps_config)
            return;
        // Answer word w is static data word w - 9.
        auto set = [&](size_t word, uint32_t value)
        {
            std::vector<uint16_t>& s = node.data[1];
            // Words 0-8 are the head, so holding word w takes w - 8 data words: word 23 is data
            // index 14 and needs 15 entries. Missing ones in between become 0.
            if (s.size() < word - 8)
                s.resize(word - 8, 0);
            s[word - 9] = static_cast<uint16_t>(value);
        };
        // The index limits keep neighbouring fields apart: for type 2, 0x9E fills words 23-30 and
        // 0x9F words 31-46. So 0x9E with index 3 sets word 26, and an index of 8 is ignored
        // instead of spilling into word 31.
        const uint32_t what = data(0), index = data(1), value = data(2);
        if (type == 2 && what == 0x9E && index < 8)
            set(23 + index, value);
        else if (type == 2 && what == 0x9F && index < 16)
            set(31 + index, value);
        else if (type == 2 && what == 0xA3)
            set(57, value);
        else if (type == 3 && what == 0x9F && index < 8)
            set(56 + index, value);
    }

    // Answers that are due reach the receive FIFO.
    void deliver()
    {
        const uint64_t now = txhost::ticks();
        // Answers leave strictly in request order: one with a long delay at the front holds back
        // later ones that are already due.
        while (!pending_.empty() && pending_.front().due <= now)
        {
            rx_.insert(rx_.end(), pending_.front().words.begin(), pending_.front().words.end());
            // Bits add up over answers and stay until mode 4 clears them.
            status_bits_ |= pending_.front().status_bits;
            pending_.pop_front();
        }
    }

    void command(uint32_t value)
    {
        // Command in the low half, ports in the high half: 0x00050002 closes the header for ports
        // 0 and 2. The mask counts at the close; the one given with command 1 is not kept.
        const uint32_t mask = value >> 16;
        switch (value & 0xFFFF)
        {
        case 1:
            open_ = true;
            words_.clear();
            break;
        case 2:
            if (open_)
            {
                for (int port = 0; port < kPorts; ++port)
                {
                    if ((mask & (1u << port)) == 0)
                        continue;
                    // Without this a short header would keep the tail of the port's previous one.
                    headers_[port].fill(0);
                    for (size_t i = 0; i < words_.size() && i < headers_[port].size(); ++i)
                        headers_[port][i] = words_[i];
                    received_[port]++;
                }
            }
            // A second close without a new open therefore neither stores nor counts a header.
            open_ = false;
            break;
        case 4:
            swaps_++;
            break;
        default:
            break;
        }
    }

    // The fields are public because the functions at the end of the file read and set them
    // directly, holding the models' lock.
    bool present_;
    std::map<uint32_t, uint32_t> regs_;
    bool open_ = false;
    std::vector<uint32_t> words_;
    std::array<uint32_t, kLinkHeaderWords> headers_[kPorts] = {};
    int received_[kPorts] = {};
    int swaps_ = 0;

    bool tt_loading_ = false, gamma_loading_ = false, tt_loaded_ = false;
    std::vector<uint32_t> tt_pending_, gamma_pending_, translation_, gamma_;
    int tt_loads_ = 0, gamma_loads_ = 0;
    std::vector<uint32_t> tx_;
    std::deque<uint16_t> rx_;
    std::deque<PendingAnswer> pending_;
    uint32_t status_bits_ = 0;
    std::map<NodeKey, LinkNode> nodes_;
    std::vector<LinkRequest> requests_;
};

// Indirect access: the address register selects an entry and the data register reads or writes it.
// Writing 6 to 0x12 and then a value to 0x13 sets entry 6. The address does not advance by itself.
class BusController : public DcrDevice
{
  public:
    uint32_t read_dcr(uint32_t reg) override
    {
        if (reg == kEbcAddress)
            return address_;
        auto it = regs_.find(address_);
        return it != regs_.end() ? it->second : 0;
    }

    void write_dcr(uint32_t reg, uint32_t value) override
    {
        register_trace_record(true, reg, value, 4);
        if (reg == kEbcAddress)
            address_ = value;
        else
            regs_[address_] = value;
    }

    uint32_t address_ = 0;
    std::map<uint32_t, uint32_t> regs_;
};

struct Models
{
    LinkLogic link;
    BusController ebc;
    explicit Models(const Settings& s) : link(s) {}
};

// Returns a reference so that start and stop can replace the pointer. It is null while the model
// is not running, so callers take the lock first and then check it.
Models*& models()
{
    static Models* m = nullptr;
    return m;
}

} // namespace

void link_logic_start(const Settings& settings)
{
    ModelLock lock(models_lock());
    // A repeated start discards all earlier state, including nodes set by tests, logged requests
    // and loaded tables.
    delete models();
    linknodes::forget();
    models() = new Models(settings);
    link_boot_hooks::start(settings.state_dir, settings.state_files != nullptr ? *settings.state_files
                                                                               : hostdisk::host_disk_files());
    zentrion_reset();
    // The mappings take the address of the new objects, so they must come after the models are
    // created.
    map_window(kLinkLogicBase, kLinkLogicSize, &models()->link);
    map_dcr(kEbcAddress, kEbcData, &models()->ebc);
}

void link_logic_stop()
{
    ModelLock lock(models_lock());
    link_boot_hooks::stop();
    delete models();
    models() = nullptr;
}

void link_set_present(bool present)
{
    ModelLock lock(models_lock());
    if (models() != nullptr)
        models()->link.present_ = present;
}

uint32_t link_register(uint32_t offset)
{
    ModelLock lock(models_lock());
    if (models() == nullptr)
        return 0;
    // Looks at the stored value instead of calling read(), so a test gets what was last written
    // and takes nothing off the receive FIFO.
    auto it = models()->link.regs_.find(offset & ~3u);
    return it != models()->link.regs_.end() ? it->second : 0;
}

std::array<uint32_t, kLinkHeaderWords> link_header(int port)
{
    ModelLock lock(models_lock());
    if (models() == nullptr || port < 0 || port >= kPorts)
        return {};
    return models()->link.headers_[port];
}

int link_headers_received(int port)
{
    ModelLock lock(models_lock());
    return models() != nullptr && port >= 0 && port < kPorts ? models()->link.received_[port] : 0;
}

int link_bank_swaps()
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->link.swaps_ : 0;
}

void link_set_node(int port, uint32_t type, uint32_t address, const LinkNode& node)
{
    ModelLock lock(models_lock());
    // Replaces the whole entry, so an existing node's lock state and answer count become those of
    // the node given.
    if (models() != nullptr)
        models()->link.nodes_[NodeKey{port, type, address}] = node;
}

void link_clear_nodes()
{
    ModelLock lock(models_lock());
    if (models() != nullptr)
        models()->link.nodes_.clear();
}

std::vector<LinkRequest> link_requests()
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->link.requests_ : std::vector<LinkRequest>{};
}

void link_clear_requests()
{
    ModelLock lock(models_lock());
    if (models() != nullptr)
        models()->link.requests_.clear();
}

std::vector<uint32_t> link_translation()
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->link.translation_ : std::vector<uint32_t>{};
}

bool link_translation_loaded()
{
    ModelLock lock(models_lock());
    return models() != nullptr && models()->link.tt_loaded_;
}

int link_translation_loads()
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->link.tt_loads_ : 0;
}

std::vector<uint32_t> link_gamma()
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->link.gamma_ : std::vector<uint32_t>{};
}

int link_gamma_loads()
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->link.gamma_loads_ : 0;
}

void link_translate_picture(int width, int height, std::vector<uint8_t>& rgb)
{
    ModelLock lock(models_lock());
    if (models() == nullptr || !models()->link.tt_loaded_ || width <= 0 || height <= 0)
        return;
    LinkLogic& link = models()->link;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (rgb.size() < pixels * 3)
        return;
    // Each output word has its enable in the top byte and its first position in the low 24 bits;
    // the reverse word's low 24 bits give the last position, inclusive. Outputs 0x01000000 with
    // reverse 0x000000FF light positions 0 to 255.
    const uint32_t outputs[2] = {link.read(kOutput0, 4), link.read(kOutput1, 4)};
    const uint32_t reverses[2] = {link.read(kReverse0, 4), link.read(kReverse1, 4)};
    std::vector<uint8_t> shown(pixels * 3, 0);
    // Positions beyond the end of the table stay dark, as do those outside both ranges.
    for (size_t k = 0; k < pixels && k < link.translation_.size(); ++k)
    {
        bool lit = false;
        for (int p = 0; p < 2 && !lit; ++p)
        {
            const uint32_t start = outputs[p] & 0xFFFFFFu, end = reverses[p] & 0xFFFFFFu;
            lit = (outputs[p] >> 24) == 1 && k >= start && k <= end;
        }
        const uint32_t source = link.translation_[k] & 0xFFFFFFu;
        // The source check keeps a table entry that points outside the frame from reading past
        // rgb; that position stays dark. In a frame 4 pixels wide, source 5 is row 1, column 1.
        if (!lit || source >= pixels)
            continue;
        for (int c = 0; c < 3; ++c)
            shown[k * 3 + c] = rgb[static_cast<size_t>(source) * 3 + c];
    }
    // The picture is built in a second buffer because a source pixel may serve several positions
    // or be overwritten before it is read. Bytes beyond width x height x 3 are dropped.
    rgb.swap(shown);
}

uint32_t link_bank_configuration()
{
    ModelLock lock(models_lock());
    if (models() == nullptr)
        return 0;
    // A zero result can mean the model is not running, the entry was never written, or zero was
    // written.
    auto it = models()->ebc.regs_.find(kEbcBank6Configuration);
    return it != models()->ebc.regs_.end() ? it->second : 0;
}

uint32_t link_bank_timing()
{
    ModelLock lock(models_lock());
    if (models() == nullptr)
        return 0;
    auto it = models()->ebc.regs_.find(kEbcBank6Timing);
    return it != models()->ebc.regs_.end() ? it->second : 0;
}

} // namespace board
