// The boot buffer of the module-link logic and the nodes' firmware loads (see link_boot.h).
#include "link_boot.h"

#include "board_internal.h"

#include "write_beside.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>

#include <zlib.h>

namespace board
{

namespace
{

constexpr uint32_t kBootData = 0x54;
constexpr uint32_t kBootControl = 0x58;
constexpr uint32_t kFill = 1, kSend = 3, kIdle = 0;
// Keeping more than one pass's worth lets judge see that a pass was too long, while a driver that
// never stops sending cannot grow the buffer without end.
constexpr size_t kMaxFill = 2 * kBootPassWords; // words of a pass kept at most
constexpr uint32_t kHeaderWords = 24;           // the 96-byte image header
constexpr uint32_t kStaticQuery = 1;
// Indexes into the 16-bit words of a node's reply, used by answer.
constexpr size_t kWordMicroType = 10, kWordMicroRev = 11, kWordStatus = 21, kWordDataCount = 8;

using NodeKey = std::tuple<int, uint32_t, uint32_t>;

struct NodeState
{
    NodeFirmware firmware;
    // Zero means that no good load is waiting.
    uint16_t pending_rev = 0; // the revision of a good load, taken when the boot loader ends
};

// A load runs as kFill, data words and kSend, repeated for each pass, then kIdle. The first data
// word puts the nodes of the image's family into boot mode, each kSend judges the pass for them,
// and kIdle starts the new firmware where a good pass was seen.
struct BootModel
{
    hostdisk::DiskFiles* files = &hostdisk::host_disk_files();
    std::string state_file;
    bool filling = false;
    // Stays set from the first data word until kIdle, so further passes of the same load do not
    // send the nodes back to the start.
    bool entered = false; // the image's family went into their boot loader
    int family = -1;
    std::vector<uint32_t> fill;
    std::vector<BootPass> passes;
    std::vector<uint32_t> last_pass;
    std::map<NodeKey, NodeState> nodes;
    // Kept apart from the nodes and not saved, so a fault can be set before its node has ever been
    // loaded.
    std::map<NodeKey, uint16_t> faults;

    void load()
    {
        std::string text;
        if (!hostdisk::read_file(*files, state_file, text))
            return;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            int port = 0, boot = 0;
            uint32_t type = 0, address = 0, status = 0, rev = 0, pending = 0;
            // Fields come in the order save writes them: "1 4 2 1 0 0 258" is port 1, type 4,
            // address 2, in boot mode, status 0, no running revision, 258 pending. A line with
            // fewer numbers is skipped before it creates a node.
            if (fields >> port >> type >> address >> boot >> status >> rev >> pending)
            {
                NodeState& s = nodes[NodeKey{port, type, address}];
                s.firmware.boot_mode = boot != 0;
                s.firmware.status = static_cast<uint16_t>(status);
                s.firmware.program_rev = static_cast<uint16_t>(rev);
                s.pending_rev = static_cast<uint16_t>(pending);
            }
        }
    }

    // Replaced whole, so that a cut leaves the nodes as they were or as they are now.
    void save() const
    {
        // An empty path means that there is no state folder and the nodes live in memory only.
        if (state_file.empty())
            return;
        std::ostringstream out;
        for (const auto& [key, s] : nodes)
            out << std::get<0>(key) << ' ' << std::get<1>(key) << ' ' << std::get<2>(key) << ' '
                << (s.firmware.boot_mode ? 1 : 0) << ' ' << s.firmware.status << ' ' << s.firmware.program_rev
                << ' ' << s.pending_rev << '\n';
        hostdisk::write_beside(*files, state_file, out.str().data(), out.str().size());
    }

    // The image header's bytes from a pass's first words (big-endian).
    static std::vector<uint8_t> header_bytes(const std::vector<uint32_t>& words)
    {
        std::vector<uint8_t> bytes;
        // A short pass gives fewer than 96 bytes, so callers check the size before they index.
        for (uint32_t i = 0; i < kHeaderWords && i < words.size(); ++i)
            for (int b = 3; b >= 0; --b)
                bytes.push_back(static_cast<uint8_t>(words[i] >> (8 * b)));
        return bytes;
    }

    // The status a node's boot loader gives a complete pass: the header's checksum (the sum of
    // its first 46 16-bit words) and the pass's length.
    static uint16_t judge(const std::vector<uint32_t>& words)
    {
        const std::vector<uint8_t> h = header_bytes(words);
        // The length is tested first: a pass one word short or long is reported as incomplete,
        // whatever its checksum.
        if (words.size() != kBootPassWords || h.size() < 96)
            return kBootSequenceNotComplete;
        // The four checksum bytes at 92-95 are outside the sum. The 46 words add up to 3014610 at
        // most, so 32 bits cannot overflow.
        uint32_t sum = 0;
        for (size_t i = 0; i < 92; i += 2)
            sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
        const uint32_t stored = static_cast<uint32_t>(h[92]) << 24 | static_cast<uint32_t>(h[93]) << 16 |
                                static_cast<uint32_t>(h[94]) << 8 | h[95];
        return sum == stored ? 0 : kBootHeaderChecksumError;
    }

    void write(uint32_t offset, uint32_t value, const std::vector<link_boot_hooks::Key>& keys)
    {
        if (offset == kBootData)
        {
            if (!filling)
                return;
            // Words past the cap are dropped, but the pass is already too long to be accepted.
            if (fill.size() < kMaxFill)
                fill.push_back(value);
            // True just for the first word since kIdle, the one case where keys is used;
            // needs_nodes tests the same condition beforehand. The upper half of the word is the
            // ID: 0x0D010203 gives 0x0D01, family 3.
            if (fill.size() == 1 && !entered)
            {
                // The Hardware ID tells the nodes whose image this is: they start their boot
                // loader, which waits for a complete pass.
                family = link_boot_family(static_cast<uint16_t>(value >> 16));
                // Set even for an unknown family, so later passes do not choose again; with family
                // -1 no node reacts to them.
                entered = true;
                for (const auto& k : keys)
                    if (family >= 0 && k.type == static_cast<uint32_t>(family))
                    {
                        NodeState& s = nodes[NodeKey{k.port, k.type, k.address}];
                        s.firmware.boot_mode = true;
                        s.firmware.status = kBootSequenceNotComplete;
                        s.pending_rev = 0;
                    }
                save();
            }
            return;
        }
        if (offset != kBootControl)
            return;
        if (value == kFill)
        {
            // A second kFill before kSend throws the words collected so far away.
            filling = true;
            fill.clear();
        }
        else if (value == kSend && filling)
        {
            // Data words are ignored from here until the next kFill.
            filling = false;
            BootPass pass;
            pass.words = fill.size();
            std::vector<uint8_t> bytes;
            bytes.reserve(fill.size() * 4);
            // The CRC runs over each word's lowest byte first, the reverse of header_bytes:
            // 0x01020304 goes in as 04 03 02 01.
            for (uint32_t w : fill)
                for (int b = 0; b < 4; ++b)
                    bytes.push_back(static_cast<uint8_t>(w >> (8 * b)));
            pass.crc = static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
            passes.push_back(pass);
            const uint16_t verdict = judge(fill);
            const std::vector<uint8_t> h = header_bytes(fill);
            // The revision is the upper half of the second word: 0x01020000 gives 0x0102.
            const uint16_t rev = h.size() >= 6 ? static_cast<uint16_t>(h[4] << 8 | h[5]) : 0;
            for (auto& [key, s] : nodes)
            {
                if (!s.firmware.boot_mode || family < 0 || std::get<1>(key) != static_cast<uint32_t>(family))
                    continue;
                // A node that once saw a good pass keeps it; a fault shows on every load.
                auto f = faults.find(key);
                const uint16_t fault = f != faults.end() ? f->second : 0;
                // A bad pass after a good one matches neither branch, so the node keeps status 0
                // and its pending revision. A fault set by a test takes both away, even after a
                // good pass.
                if (verdict == 0 && fault == 0)
                {
                    s.firmware.status = 0;
                    s.pending_rev = rev;
                }
                else if (s.pending_rev == 0 || fault != 0)
                {
                    // The pass's own error and the fault are combined, so the node shows the bits
                    // of both.
                    s.firmware.status = static_cast<uint16_t>(verdict | fault);
                    s.pending_rev = 0;
                }
            }
            // Only now may fill be given away, as the CRC, the verdict and the revision were all
            // read from it; clear then empties the older pass that the swap brought in.
            last_pass.swap(fill);
            fill.clear();
            save();
        }
        else if (value == kIdle)
        {
            // The link is back: a node whose load was good starts its new firmware.
            filling = false;
            fill.clear();
            entered = false;
            bool changed = false;
            // Both tests are needed: a node whose load failed stays in its boot loader with its
            // status, and a later load can still reach it.
            for (auto& [key, s] : nodes)
                if (s.firmware.boot_mode && s.firmware.status == 0 && s.pending_rev != 0)
                {
                    s.firmware.boot_mode = false;
                    s.firmware.program_rev = s.pending_rev;
                    s.pending_rev = 0;
                    changed = true;
                }
            // An idle command that starts no node leaves the state file alone.
            if (changed)
                save();
        }
    }

    // Changes the reply only for the static query and only for nodes that have been through a
    // load; otherwise words stays as the caller filled it.
    void answer(const link_boot_hooks::Key& k, uint32_t query, std::vector<uint16_t>& words) const
    {
        auto it = nodes.find(NodeKey{k.port, k.type, k.address});
        if (query != kStaticQuery || it == nodes.end())
            return;
        const NodeFirmware& f = it->second.firmware;
        if (f.boot_mode)
        {
            // A short reply is extended with zeros before indexing, here to 22 words and below to
            // 12.
            if (words.size() <= kWordStatus)
                words.resize(kWordStatus + 1, 0);
            // Setting the low four bits marks the node as being in its boot loader; the other bits
            // are kept.
            words[kWordMicroType] = static_cast<uint16_t>(words[kWordMicroType] | 0xF);
            words[kWordStatus] = f.status;
        }
        else if (f.program_rev != 0)
        {
            if (words.size() <= kWordMicroRev)
                words.resize(kWordMicroRev + 1, 0);
            words[kWordMicroRev] = f.program_rev;
        }
        else
            return;
        // Counts the words that follow the count itself: a reply of 22 words gives 13, one of 12
        // gives 3.
        words[kWordDataCount] = static_cast<uint16_t>(words.size() - kWordDataCount - 1);
    }
};

BootModel*& model()
{
    static BootModel* m = nullptr;
    return m;
}

} // namespace

// Only the high byte decides: 0x0B42 belongs to family 0. The result is compared with a node's
// type, and -1 matches none.
int link_boot_family(uint16_t hardware_id)
{
    switch (hardware_id >> 8)
    {
    case 0x09:
        return 4;
    case 0x0A:
    case 0x0B:
    case 0x0C:
        return 0;
    case 0x0D:
    case 0x0E:
        return 3;
    case 0x0F:
        return 6;
    case 0x10:
    case 0x11:
    case 0x12:
        return 5;
    case 0x13:
        return 2;
    default:
        return -1;
    }
}

std::vector<BootPass> link_boot_passes()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->passes : std::vector<BootPass>{};
}

std::vector<uint32_t> link_boot_last_pass()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->last_pass : std::vector<uint32_t>{};
}

// Clears the records only; the nodes' state and a pass being filled are untouched.
void link_boot_clear_passes()
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
    {
        model()->passes.clear();
        model()->last_pass.clear();
    }
}

// A node that was never loaded gives a default NodeFirmware, the same as when no model runs.
NodeFirmware link_node_firmware(int port, uint32_t type, uint32_t address)
{
    ModelLock lock(models_lock());
    if (model() == nullptr)
        return {};
    auto it = model()->nodes.find(NodeKey{port, type, address});
    return it != model()->nodes.end() ? it->second.firmware : NodeFirmware{};
}

// Takes effect at the next kSend and lasts for later loads until it is set again; a status of 0
// lifts it. A new start forgets it.
void link_node_boot_fault(int port, uint32_t type, uint32_t address, uint16_t status)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->faults[NodeKey{port, type, address}] = status;
}

namespace link_boot_hooks
{

// Keeps a pointer to files, which must therefore outlive the model. It is set before load, which
// reads through it.
void start(const std::string& state_dir, hostdisk::DiskFiles& files)
{
    ModelLock lock(models_lock());
    delete model();
    model() = new BootModel;
    model()->files = &files;
    if (!state_dir.empty())
    {
        model()->state_file = state_dir + "/link_boot.txt";
        model()->load();
    }
}

void stop()
{
    ModelLock lock(models_lock());
    delete model();
    model() = nullptr;
}

// This and the two hooks below take no lock themselves, unlike start and stop, so the caller has
// to keep stop from deleting the model meanwhile. When the result is false, write does not look at
// its node list and an empty one will do.
bool needs_nodes(uint32_t offset)
{
    return model() != nullptr && offset == kBootData && model()->filling && model()->fill.empty() &&
           !model()->entered;
}

void write(uint32_t offset, uint32_t value, const std::vector<Key>& nodes)
{
    if (model() != nullptr)
        model()->write(offset, value, nodes);
}

void answer(const Key& node, uint32_t query, std::vector<uint16_t>& words)
{
    if (model() != nullptr)
        model()->answer(node, query, words);
}

} // namespace link_boot_hooks

} // namespace board
