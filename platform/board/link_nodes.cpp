// The sign's module-link nodes: the table's nodes with their default answers and the script's
// answers and faults (see link_nodes.h). The table file is read here on its own, from its file
// format, so that the nodes hold what the file says whatever the firmware made of it.
#include "link_nodes.h"

#include "board_internal.h"

#include "monitor.h"
#include "zentrion_grid.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

namespace board
{

namespace
{

// Doubles as the 24-bit mask for table words and as the filler for words a block does not supply.
// It also stands for "no address yet": record addresses have 16 bits, so none can equal it.
constexpr uint32_t kNone = 0xFFFFFFu;
constexpr int kTypes = 7;
constexpr int kPortRecords = 4;
constexpr int kRecordsPerBlock = 24;
// 4 leading words plus 8 x 3 give 28, and 24 such entries after the two leading block words give 2
// + 24 * 28 = 674, which is kBlockWords. Change these constants together.
constexpr int kRecordWords = 28;       // length, type, address, ISAC count, 8 x (pix0, pix1, modules)
constexpr int kRepeaterRecordWords = 12;
constexpr uint32_t kRepeaterEntry = 4; // a block whose first entry is of this type has short entries
constexpr size_t kBlockWords = 674;
constexpr uint16_t kDefaultCelsius = 25;

enum : uint32_t
{
    kLogic = 0,
    kPanel = 1,
    kMLC = 2,
    kPLC = 3,
    kRepeater = 4,
    kModule = 5,
    kIsac = 6,
};

// Port record word holding the stored count (count - 1) of each node type.
constexpr int kCountWord[kTypes] = {4, 7, 11, 6, 5, 12, 13};

// What find() needs from a table file, indexed by port first. Counts decide which nodes exist, and
// records supply the words that MLC and PLC static answers are filled from.
struct Table
{
    std::array<std::array<uint32_t, kTypes>, kPortRecords> counts{}; // real counts
    std::array<std::array<std::array<uint32_t, kRecordWords>, kRecordsPerBlock>, kPortRecords> records;
    // Entries start as filler instead of zero, so a record the file never gave shows up as 0xFFFF
    // once low() cuts it to 16 bits.
    Table()
    {
        for (auto& block : records)
            for (auto& r : block)
                r.fill(kNone);
    }
};

// The answer data (answer words 9 on) of each query; a query not listed gets no data words.
struct NodeScript
{
    std::map<uint32_t, std::vector<uint16_t>> answers;
    // Single-word overrides, by query and then by answer word number. The number counts from the
    // start of the answer, so the first data word is 9, not 0.
    std::map<uint32_t, std::map<uint32_t, uint16_t>> words;
    bool dead = false;
    uint32_t slow = 0;
    // Optional because 0 is a usable address and could not serve as "not set".
    std::optional<uint16_t> wrong_address;
    bool crc = false;
    uint16_t flags = 0;
    bool keeps_config = false;
};

using Key = std::tuple<int, uint32_t, uint32_t>;

// State shared by the script functions and the link logic. A node is built on its first find()
// from table defaults plus script, then kept in live. Whatever changes the table or the script
// must therefore clear live, or nodes already asked would keep their old answers.
struct Registry
{
    bool table_nodes = false;
    std::optional<Table> table;
    std::map<Key, NodeScript> script;
    std::map<Key, LinkNode> live; // the nodes that were asked, with what they took since
};

// Takes no lock itself: the link_ functions below hold the models' lock around their use of it,
// and the linknodes functions rely on their caller holding it.
Registry& registry()
{
    static Registry r;
    return r;
}

// --- The table file ---------------------------------------------------------------------------

int hex_digit(uint8_t c)
{
    // Takes both letter cases and gives -1 for any other character, which read_records() uses to
    // find the end of a line's digits.
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<uint8_t>(std::toupper(c));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

struct Record
{
    uint16_t address = 0;
    uint8_t type = 0;
    std::vector<uint32_t> words; // 3-byte units
};

// The records of a table file (lines ":LLAAAATT" + LL 3-byte units + checksum); false when it is
// not one.
bool read_records(const uint8_t* data, size_t length, std::vector<Record>& out)
{
    size_t i = 0;
    while (i < length)
    {
        if (data[i] == '\r' || data[i] == '\n' || data[i] == ' ')
        {
            ++i;
            continue;
        }
        if (data[i] != ':')
            return false;
        ++i;
        std::vector<uint8_t> bytes;
        // Digits are taken in pairs up to the first character that is not hex, so line ends need
        // no special case here. An odd digit left over is not consumed and makes the next round of
        // the outer loop fail.
        while (i + 1 < length && hex_digit(data[i]) >= 0 && hex_digit(data[i + 1]) >= 0)
        {
            bytes.push_back(static_cast<uint8_t>(hex_digit(data[i]) * 16 + hex_digit(data[i + 1])));
            i += 2;
        }
        // Five bytes surround the data: length, two address bytes, type and checksum. A length of
        // 2 thus needs 5 + 3 * 2 = 11 bytes, or 22 digits. The test also keeps the fixed indexes
        // below in range.
        if (bytes.size() < 5 || bytes.size() != 5 + 3 * static_cast<size_t>(bytes[0]))
            return false;
        Record r;
        r.address = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
        r.type = bytes[3];
        // Each unit is stored high byte first: bytes 01 02 03 become 0x010203.
        for (size_t w = 0; w < bytes[0]; ++w)
            r.words.push_back(static_cast<uint32_t>(bytes[4 + 3 * w]) << 16 | bytes[5 + 3 * w] << 8 | bytes[6 + 3 * w]);
        // Type 1 ends the table. Its record is still stored, but whatever follows it in the data
        // is not read, so trailing bytes after the table do no harm.
        const bool end = r.type == 1;
        out.push_back(std::move(r));
        if (end)
            break;
    }
    return true;
}

// The table a file describes when its data words are the ones loaded.
std::optional<Table> table_of(const uint8_t* data, size_t length, const std::vector<uint32_t>& loaded)
{
    // Quick refusal of files that cannot be a table. It is stricter than read_records(), which
    // would skip leading blanks.
    if (length == 0 || data[0] != ':')
        return std::nullopt;
    std::vector<Record> records;
    if (!read_records(data, length, records))
        return std::nullopt;
    // A file the loader takes: its data words are the ones loaded, all its header words sum to 0
    // and its data words to minus the general record's data sum.
    size_t k = 0;
    // The start value 0x1000000 is 0 under the 24-bit mask, so without a general record the data
    // words themselves must sum to 0. The sums may wrap at 32 bits, since that does not disturb
    // their low 24 bits.
    uint32_t header_sum = 0, data_sum = 0, data_checksum = kNone + 1;
    for (const Record& r : records)
    {
        if (r.type == 7)
            for (uint32_t w : r.words)
                header_sum += w;
        // Type 7 marks header records, and the one at address 0 is the general record. If its word
        // 11 is 0xFFFFFB, the data words must sum to 5, because 5 + 0xFFFFFB = 0x1000000, which
        // masks to 0.
        if (r.type == 7 && r.address == 0 && r.words.size() > 11)
            data_checksum = r.words[11];
        if (r.type != 0)
            continue;
        for (uint32_t w : r.words)
        {
            // Words are compared in file order with k running on across records, so how the file
            // splits its data into records does not matter. The first difference rules the file
            // out.
            if (k >= loaded.size() || (loaded[k] & kNone) != w)
                return std::nullopt;
            data_sum += w;
            ++k;
        }
    }
    // The count is checked as well, because a file holding only the first part of the loaded words
    // passes every comparison above.
    if (k != loaded.size() || (header_sum & kNone) != 0 || ((data_sum + data_checksum) & kNone) != 0)
        return std::nullopt;

    Table t;
    // Both stay unmatched until the general record names them, so that record has to come before
    // the port and node records it points to.
    uint32_t port_address = kNone, node_address = kNone;
    std::vector<uint32_t> block;
    size_t block_size = 0;
    // Copies a completed block into the port's records. An entry's position in the block becomes
    // the node address find() looks it up by; the address word inside the entry is not consulted.
    // A later block for the same port overwrites the earlier one.
    auto store_block = [&]
    {
        const uint32_t port = block[1];
        if (port >= kPortRecords)
            return;
        // Word 3 is the type word of the first entry, after two block words and the entry's
        // length. It sets the entry size for the whole block.
        const int entry = block.size() > 3 && block[3] == kRepeaterEntry ? kRepeaterRecordWords : kRecordWords;
        for (int e = 0; e < kRecordsPerBlock; ++e)
        {
            // Entry 3 starts at 2 + 3 * 28 = 86 in an ordinary block and at 2 + 3 * 12 = 38 in a
            // repeater block.
            const size_t base = 2 + static_cast<size_t>(e) * entry;
            if (base + entry > kBlockWords)
                break;
            // A block may end before its 24th entry, and the words it lacks become filler. For
            // short entries, words 12 to 27 of the record are not touched.
            for (int w = 0; w < entry; ++w)
                t.records[port][e][w] = base + w < block.size() ? block[base + w] : kNone;
        }
    };
    for (const Record& r : records)
    {
        if (r.type != 7 || r.words.size() < 2)
            continue;
        if (r.address == 0)
        {
            // Only the low 16 bits are kept so the values compare with record addresses. A general
            // record too short to hold them sets kNone, and no port or node record is then
            // recognised.
            port_address = r.words.size() > 7 ? r.words[7] & 0xFFFF : kNone;
            node_address = r.words.size() > 8 ? r.words[8] & 0xFFFF : kNone;
        }
        else if (r.address == port_address)
        {
            const uint32_t port = r.words[1] & 0xFF;
            if (port >= kPortRecords)
                continue;
            for (int type = 0; type < kTypes; ++type)
            {
                const size_t w = static_cast<size_t>(kCountWord[type]);
                // A stored 0 means one node and a stored 0xFFFFFF means none, as 0xFFFFFF + 1
                // masks to 0. A record too short to hold the word also gives 0.
                t.counts[port][type] = w < r.words.size() ? (r.words[w] + 1) & kNone : 0;
            }
            // A port whose output is not enabled is not driven: its nodes are not reached.
            if (r.words.size() <= 9 || r.words[9] != 1)
                t.counts[port].fill(0);
        }
        else if (r.address == node_address)
        {
            // A block can be longer than one record, which holds at most 255 words; a full
            // 674-word block needs at least three. block_size stays nonzero while a block is being
            // collected, and zero means the next node record opens a new one.
            if (block_size == 0)
            {
                // Word 0 holds the block's length minus one. A filler value there gives 0x1000000,
                // fails this test, and the record is skipped.
                if (r.words[0] + 1 > kBlockWords)
                    continue;
                block_size = r.words[0] + 1;
                block.clear();
            }
            // Words beyond the announced length are dropped; they do not start another block.
            for (size_t i = 0; i < r.words.size() && block.size() < block_size; ++i)
                block.push_back(r.words[i]);
            if (block.size() == block_size)
            {
                store_block();
                block_size = 0;
            }
        }
    }
    return t;
}

// --- Default answers --------------------------------------------------------------------------

uint16_t low(uint32_t v)
{
    return static_cast<uint16_t>(v & 0xFFFF);
}

// Answer data with the given answer words (9 on) set.
std::vector<uint16_t> answer(size_t last_word, std::initializer_list<std::pair<size_t, uint16_t>> set)
{
    // Word 9 is element 0, so an answer ending at word 71 has 71 - 8 = 63 elements. Words not
    // named in the set stay 0, and each named word must lie between 9 and last_word.
    std::vector<uint16_t> d(last_word - 8, 0);
    for (const auto& [word, value] : set)
        d[word - 9] = value;
    return d;
}

// Fills data by query number: 1 is the static answer, 2 the dynamic one and 4 the created one. A
// null record leaves the words that would come from it at 0.
LinkNode default_node(uint32_t type, const std::array<uint32_t, kRecordWords>* record)
{
    LinkNode n;
    const uint16_t t = kDefaultCelsius;
    switch (type)
    {
    case kMLC:
    {
        std::vector<uint16_t> s = answer(71, {{9, 0x1400}, {10, 0x0102}, {11, 0x0104}, {12, 0x0201}, {13, 0x0103}});
        if (record != nullptr)
        {
            const auto& r = *record;
            // The record groups three words per output, while the answer has all module counts
            // first and the pixel pairs after them. Output 1 takes its modules from record word 9
            // to answer word 24, and its pixels from record words 7 and 8 to answer words 33 and
            // 34.
            for (int o = 0; o < 8; ++o)
            {
                s[23 + o - 9] = low(r[4 + 3 * o + 2]);
                s[31 + 2 * o - 9] = low(r[4 + 3 * o]);
                s[32 + 2 * o - 9] = low(r[4 + 3 * o + 1]);
            }
            s[57 - 9] = low(r[3]);
        }
        n.data[1] = s;
        n.data[2] = answer(61, {{11, t}, {12, t}});
        n.node_check = true;
        break;
    }
    case kPLC:
    {
        std::vector<uint16_t> s = answer(71, {{9, 0x0300}});
        if (record != nullptr)
            for (int v = 0; v < 8; ++v)
                s[56 + v - 9] = low((*record)[4 + v]);
        n.data[1] = s;
        n.data[2] = answer(41, {{13, t}});
        break;
    }
    case kModule:
        n.data[1] = answer(26, {{9, 0x0028}, {26, 0x0500}});
        n.data[2] = answer(32, {{10, t}, {11, t}, {12, t}});
        n.data[4] = answer(41, {{9, 0x0500}});
        break;
    case kIsac:
        n.data[1] = answer(36, {{20, 0x0600}});
        n.data[2] = answer(27, {{10, t}, {11, t}});
        n.data[4] = answer(20, {});
        break;
    case kLogic:
        n.data[1] = answer(61, {{9, 0x0100}});
        n.data[2] = answer(56, {{12, t}, {13, t}, {14, t}, {15, t}, {16, t}});
        break;
    // Panels and repeaters come here, with the type number in the high byte of word 9: 0x0100 for
    // a panel, 0x0400 for a repeater.
    default:
        n.data[1] = answer(30, {{9, static_cast<uint16_t>(type << 8)}});
        n.data[2] = answer(30, {{11, t}});
        break;
    }
    return n;
}

// Whole answers go in before single words, so a script can replace a query's answer and still
// patch words of it. In the other order the patches would be lost.
void apply(const NodeScript& s, LinkNode& n)
{
    for (const auto& [query, data] : s.answers)
        n.data[query] = data;
    for (const auto& [query, words] : s.words)
        for (const auto& [word, value] : words)
        {
            // Indexing creates the answer when the query had none. Setting word 40 in an answer
            // that ends at word 30 grows it from 22 to 32 elements, with zeros between.
            // read_node() lets no word below 9 through, which keeps both subtractions from
            // wrapping.
            std::vector<uint16_t>& d = n.data[query];
            if (d.size() < word - 8)
                d.resize(word - 8, 0);
            d[word - 9] = value;
        }
    n.silent = s.dead;
    n.delay_ticks = s.slow;
    if (s.wrong_address)
    {
        n.wrong_word = 2;
        n.wrong_value = *s.wrong_address;
    }
    n.status_bits = s.crc ? 0x02u : 0u;
    n.flags = s.flags;
    n.keeps_config = s.keeps_config;
}

// --- The script -------------------------------------------------------------------------------

// A small JSON reader: objects, arrays, strings, numbers, true, false, null.
// A member of an object: the pair is spelled out as a struct, since a pair of an incomplete
// type cannot be named inside the type itself with every standard library.
struct JsonMember;

// One parsed value; kind tells which of the other fields holds it. Members stay in a list in text
// order, so a repeated name is kept and not merged.
struct Json
{
    enum Kind
    {
        Null,
        Bool,
        Number,
        String,
        Array,
        Object
    } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<JsonMember> members;
};

struct JsonMember
{
    std::string name;
    Json value;
};

// A recursive descent reader with a single position that only moves forward. A failing step
// returns false at once and leaves the position there, which is how read() can report the byte. It
// holds a reference to the text, so the text must outlive it.
class JsonReader
{
  public:
    explicit JsonReader(const std::string& s) : s_(s) {}

    bool read(Json& out, std::string& error)
    {
        if (!value(out, 0))
        {
            error = error_.empty() ? "bad JSON" : error_;
            error += " at byte " + std::to_string(at_);
            return false;
        }
        space();
        // value() stops after one complete value, so without this test anything following it would
        // go unnoticed.
        if (at_ != s_.size())
        {
            error = "text after the JSON value at byte " + std::to_string(at_);
            return false;
        }
        return true;
    }

  private:
    void space()
    {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    bool fail(const char* why)
    {
        if (error_.empty())
            error_ = why;
        return false;
    }
    bool literal(const char* word)
    {
        const std::string w(word);
        // compare() clips at the end of the text, so a cut-off word such as "tru" simply does not
        // match.
        if (s_.compare(at_, w.size(), w) != 0)
            return fail("unknown word");
        at_ += w.size();
        return true;
    }
    // Must be entered with the position on the opening quote; on success it ends just past the
    // closing one. Text is appended to out.
    bool string(std::string& out)
    {
        ++at_; // the opening quote
        while (at_ < s_.size() && s_[at_] != '"')
        {
            char c = s_[at_++];
            // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would
            // otherwise be negative and be refused.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character in a string");
            if (c == '\\')
            {
                if (at_ >= s_.size())
                    return fail("unfinished string");
                const char e = s_[at_++];
                const char* from = "\"\\/bfnrt";
                const char* to = "\"\\/\b\f\n\r\t";
                // The two strings run in parallel: 'n' is at index 5 of the first and the line
                // feed at index 5 of the second. strchr() also finds the terminating zero, hence
                // the separate test for a zero byte.
                const char* p = std::strchr(from, e);
                if (p == nullptr || e == '\0')
                    return fail("unsupported escape in a string");
                c = to[p - from];
            }
            out += c;
        }
        if (at_ >= s_.size())
            return fail("unfinished string");
        ++at_;
        return true;
    }
    bool value(Json& out, int depth)
    {
        // The outermost value has depth 0. The limit bounds the recursion, so deeply nested text
        // gives an error instead of exhausting the stack.
        if (depth > 16)
            return fail("nested too deep");
        space();
        if (at_ >= s_.size())
            return fail("missing value");
        const char c = s_[at_];
        if (c == '{')
        {
            out.kind = Json::Object;
            ++at_;
            space();
            // An empty object is settled before the loop, so that inside the loop a name is
            // required after every comma and {"a": 1,} is refused. Arrays work the same way.
            if (at_ < s_.size() && s_[at_] == '}')
            {
                ++at_;
                return true;
            }
            for (;;)
            {
                space();
                if (at_ >= s_.size() || s_[at_] != '"')
                    return fail("expected a member name");
                std::string name;
                if (!string(name))
                    return false;
                space();
                if (at_ >= s_.size() || s_[at_] != ':')
                    return fail("expected ':'");
                ++at_;
                Json v;
                if (!value(v, depth + 1))
                    return false;
                out.members.push_back(JsonMember{std::move(name), std::move(v)});
                space();
                if (at_ < s_.size() && s_[at_] == ',')
                {
                    ++at_;
                    continue;
                }
                if (at_ < s_.size() && s_[at_] == '}')
                {
                    ++at_;
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[')
        {
            out.kind = Json::Array;
            ++at_;
            space();
            if (at_ < s_.size() && s_[at_] == ']')
            {
                ++at_;
                return true;
            }
            for (;;)
            {
                Json v;
                if (!value(v, depth + 1))
                    return false;
                out.items.push_back(std::move(v));
                space();
                if (at_ < s_.size() && s_[at_] == ',')
                {
                    ++at_;
                    continue;
                }
                if (at_ < s_.size() && s_[at_] == ']')
                {
                    ++at_;
                    return true;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"')
        {
            out.kind = Json::String;
            return string(out.text);
        }
        if (c == 't' || c == 'f')
        {
            out.kind = Json::Bool;
            out.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n')
            return literal("null");
        if (c == '-' || (c >= '0' && c <= '9'))
        {
            const char* begin = s_.c_str() + at_;
            char* end = nullptr;
            out.kind = Json::Number;
            // The text is zero-terminated, so strtod() cannot run past its end. It reports where
            // the number stopped, and the position moves there.
            out.number = std::strtod(begin, &end);
            if (end == begin)
                return fail("bad number");
            at_ += static_cast<size_t>(end - begin);
            return true;
        }
        return fail("unexpected character");
    }

    const std::string& s_;
    size_t at_ = 0;
    std::string error_;
};

// Finds the first member of that name, or null. The pointer leads into the object, so it is valid
// only as long as the object is unchanged.
const Json* member(const Json& o, const char* name)
{
    for (const auto& [n, v] : o.members)
        if (n == name)
            return &v;
    return nullptr;
}

// A whole number 0..max: a JSON number or a decimal / "0x" string.
bool whole(const Json& v, uint32_t max, uint32_t& out)
{
    // Other kinds of value and an empty string leave -1 here and fail the range test below.
    double d = -1;
    if (v.kind == Json::Number)
        d = v.number;
    else if (v.kind == Json::String && !v.text.empty())
    {
        const bool hex = v.text.rfind("0x", 0) == 0 || v.text.rfind("0X", 0) == 0;
        const std::string digits = hex ? v.text.substr(2) : v.text;
        // Eight digits are at most 0xFFFFFFFF or 99999999, so the conversion cannot overflow. With
        // only digits let through, signs and blanks are refused as well, and the explicit base
        // makes "010" ten, not eight.
        if (digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
            return false;
        d = static_cast<double>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10));
    }
    // The range is tested first because converting a double outside uint32_t is undefined; written
    // as a negation, it also refuses NaN. The second test refuses fractions: 2.5 converts to 2,
    // which differs.
    if (!(d >= 0 && d <= max) || d != static_cast<double>(static_cast<uint32_t>(d)))
        return false;
    out = static_cast<uint32_t>(d);
    return true;
}

// Ordered by type number, since node_type() returns the index of the name it finds.
const char* const kTypeNames[kTypes] = {"logic", "panel", "mlc", "plc", "repeater", "module", "isac"};

bool node_type(const Json& v, uint32_t& out)
{
    if (v.kind == Json::String)
        for (uint32_t t = 0; t < kTypes; ++t)
            if (v.text == kTypeNames[t])
            {
                out = t;
                return true;
            }
    // A string that is no type name ends here and fails, so the number 2 is accepted but the
    // string "2" is not.
    return v.kind == Json::Number && whole(v, kTypes - 1, out);
}

// Gives "" when the node was added to out, else the message. The node is collected in a local and
// stored only at the end, so a faulty one leaves out as it was.
std::string read_node(const Json& n, std::map<Key, NodeScript>& out)
{
    if (n.kind != Json::Object)
        return "a node is not an object";
    // Unknown names are refused so that a misspelt fault does not quietly leave a node healthy. A
    // new field has to be listed here as well as read below.
    static const char* const kKnown[] = {"port",  "type", "address",       "answers", "words",  "dead",
                                         "slow",  "crc",  "wrong_address", "locked",  "keeps_config"};
    for (const auto& [name, v] : n.members)
    {
        bool known = false;
        for (const char* k : kKnown)
            known |= name == k;
        if (!known)
            return "unknown node field \"" + name + "\"";
    }
    uint32_t port = 0, type = 0, address = 0;
    const Json* p = member(n, "port");
    const Json* t = member(n, "type");
    const Json* a = member(n, "address");
    // Wider than the four ports the table covers: nodes on ports 4 to 7 exist only when scripted.
    if (p == nullptr || !whole(*p, 7, port))
        return "a node needs \"port\" 0-7";
    if (t == nullptr || !node_type(*t, type))
        return "a node needs \"type\" (logic, panel, mlc, plc, repeater, module, isac or 0-6)";
    if (a == nullptr || !whole(*a, 0xFFFF, address))
        return "a node needs \"address\" 0-65535";
    const std::string where = "node (port " + std::to_string(port) + ", " + kTypeNames[type] + ", address " +
                              std::to_string(address) + "): ";
    NodeScript s;
    // Query and word numbers arrive as member names, which are text in JSON. Wrapping the name in
    // a string value lets whole() apply its own rules, so "2" and "0x2" name the same query.
    auto query_of = [](const std::string& name, uint32_t& q)
    {
        Json k;
        k.kind = Json::String;
        k.text = name;
        return whole(k, 0xFFFF, q);
    };
    if (const Json* v = member(n, "answers"))
    {
        if (v->kind != Json::Object)
            return where + "\"answers\" is an object of queries";
        for (const auto& [name, words] : v->members)
        {
            uint32_t q = 0;
            // 290 words from word 9 on end at word 298, the same upper limit the single words have
            // below. An empty list is allowed and gives an answer without data words.
            if (!query_of(name, q) || words.kind != Json::Array || words.items.size() > 290)
                return where + "\"answers\" maps a query number to at most 290 words";
            std::vector<uint16_t> data;
            for (const Json& w : words.items)
            {
                uint32_t x = 0;
                if (!whole(w, 0xFFFF, x))
                    return where + "an answer word is not 0-65535";
                data.push_back(static_cast<uint16_t>(x));
            }
            s.answers[q] = data;
        }
    }
    if (const Json* v = member(n, "words"))
    {
        if (v->kind != Json::Object)
            return where + "\"words\" is an object of queries";
        for (const auto& [name, words] : v->members)
        {
            uint32_t q = 0;
            if (!query_of(name, q) || words.kind != Json::Object)
                return where + "\"words\" maps a query number to an object of answer words";
            for (const auto& [index, value] : words.members)
            {
                uint32_t w = 0, x = 0;
                if (!query_of(index, w) || w < 9 || w > 298)
                    return where + "an answer word number is not 9-298";
                if (!whole(value, 0xFFFF, x))
                    return where + "an answer word is not 0-65535";
                s.words[q][w] = static_cast<uint16_t>(x);
            }
        }
    }
    uint32_t x = 0;
    // A missing member keeps the default and counts as success. A member of another kind fails,
    // and the whole node is dropped with it.
    auto flag = [&](const char* name, bool& to) -> bool
    {
        const Json* v = member(n, name);
        if (v == nullptr)
            return true;
        to = v->boolean;
        return v->kind == Json::Bool;
    };
    if (!flag("dead", s.dead) || !flag("crc", s.crc) || !flag("keeps_config", s.keeps_config))
        return where + "\"dead\", \"crc\" and \"keeps_config\" are true or false";
    if (const Json* v = member(n, "slow"))
    {
        if (!whole(*v, 1000000, x))
            return where + "\"slow\" is a number of ticks 0-1000000";
        s.slow = x;
    }
    if (const Json* v = member(n, "wrong_address"))
    {
        if (!whole(*v, 0xFFFF, x))
            return where + "\"wrong_address\" is 0-65535";
        s.wrong_address = static_cast<uint16_t>(x);
    }
    if (const Json* v = member(n, "locked"))
    {
        if (v->kind != Json::String || (v->text != "read" && v->text != "write" && v->text != "both"))
            return where + "\"locked\" is \"read\", \"write\" or \"both\"";
        // "read" sets 0x10, "write" sets 0x20, and "both" passes both tests and gives 0x30.
        s.flags = static_cast<uint16_t>((v->text != "write" ? 0x10 : 0) | (v->text != "read" ? 0x20 : 0));
    }
    // The key uses the converted values, so the same node written once as "mlc" and once as type 2
    // is still caught as a duplicate.
    const Key key{static_cast<int>(port), type, address};
    if (out.count(key) != 0)
        return where + "named twice";
    out[key] = s;
    return "";
}

// The Zentrion module grid: [{"row": R, "column": C, "id": ID, "level": L, "checksum": B,
// "revision": V}, ...]; level, checksum and revision may be left out (0, 0, 1).
std::string read_zentrion(const Json& list, std::vector<std::tuple<int, int, ZentrionModule>>& out)
{
    if (list.kind != Json::Array)
        return "\"zentrion\" is a list of modules";
    for (const Json& m : list.items)
    {
        if (m.kind != Json::Object)
            return "a Zentrion module is not an object";
        for (const auto& [name, v] : m.members)
            if (name != "row" && name != "column" && name != "id" && name != "level" && name != "checksum" &&
                name != "revision")
                return "unknown Zentrion module field \"" + name + "\"";
        uint32_t row = 0, column = 0, id = 0, level = 0, checksum = 0, revision = 1;
        const Json* r = member(m, "row");
        const Json* c = member(m, "column");
        const Json* i = member(m, "id");
        if (r == nullptr || c == nullptr || i == nullptr || !whole(*r, kZentrionRows - 1, row) ||
            !whole(*c, kZentrionColumns - 1, column) || !whole(*i, 0xFF, id))
            return "a Zentrion module needs \"row\" 0-7, \"column\" 0-31 and \"id\" 0-255";
        const Json* l = member(m, "level");
        const Json* k = member(m, "checksum");
        const Json* v = member(m, "revision");
        if ((l != nullptr && !whole(*l, 15, level)) || (k != nullptr && !whole(*k, 0x7F, checksum)) ||
            (v != nullptr && !whole(*v, 3, revision)))
            return "a Zentrion module's \"level\" is 0-15, \"checksum\" 0-0x7F, \"revision\" 0-3";
        // The initialiser follows the order id, checksum, level, revision, which is not the order
        // of the script's fields. All four are small integers, so the compiler would not notice a
        // swap.
        out.emplace_back(static_cast<int>(row), static_cast<int>(column),
                         ZentrionModule{static_cast<uint8_t>(id), static_cast<uint8_t>(checksum),
                                        static_cast<uint8_t>(level), static_cast<uint8_t>(revision)});
    }
    return "";
}

} // namespace

// The switch is read when a table is loaded, so turning it on shows its effect from the next load
// on. It does not look for the table already in use.
void link_use_table_nodes(bool on)
{
    ModelLock lock(models_lock());
    registry().table_nodes = on;
    registry().live.clear();
}

std::string link_script_nodes(const std::string& text)
{
    Json root;
    std::string error;
    if (!JsonReader(text).read(root, error))
        return error;
    const Json* nodes = root.kind == Json::Object ? member(root, "nodes") : nullptr;
    const Json* zentrion = root.kind == Json::Object ? member(root, "zentrion") : nullptr;
    // Counting the members catches unknown ones and repeats: with "nodes" alone there must be one,
    // with "zentrion" present exactly two.
    if (nodes == nullptr || nodes->kind != Json::Array || root.members.size() != (zentrion != nullptr ? 2u : 1u))
        return "the script is an object with one member, \"nodes\", a list of nodes (and \"zentrion\", a list of "
               "modules)";
    std::vector<std::tuple<int, int, ZentrionModule>> grid;
    if (zentrion != nullptr && !(error = read_zentrion(*zentrion, grid)).empty())
        return error;
    std::map<Key, NodeScript> script;
    for (const Json& n : nodes->items)
    {
        error = read_node(n, script);
        if (!error.empty())
            return error;
    }
    // Everything was parsed into locals up to here, so an error has returned before any shared
    // state changed, and the lock is not held during parsing.
    ModelLock lock(models_lock());
    registry().script = std::move(script);
    registry().live.clear();
    // A script without "zentrion" leaves the current grid alone, while an empty list clears it.
    if (zentrion != nullptr)
    {
        zentrion_clear_grid();
        for (const auto& [row, column, module] : grid)
            zentrion_set_module(row, column, module);
    }
    return "";
}

std::string link_script_nodes_file(const std::string& path)
{
    // Binary mode keeps the byte positions in error messages equal to those in the file on every
    // platform. An empty file is reported as a missing value at byte 0.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot read " + path;
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().size() > (1u << 22))
        return path + " is larger than 4 MB";
    return link_script_nodes(text.str());
}

// Takes back scripted nodes and faults only. The loaded table and the Zentrion grid stay, so
// declared nodes answer with their defaults again.
void link_clear_script()
{
    ModelLock lock(models_lock());
    registry().script.clear();
    registry().live.clear();
}

namespace linknodes
{

// The old nodes and table go first, even with table nodes switched off, so nothing of the previous
// table survives. If no file matches the loaded words, r.table stays empty and only scripted nodes
// answer.
void table_loaded(const std::vector<uint32_t>& data_words)
{
    Registry& r = registry();
    r.live.clear();
    r.table.reset();
    if (!r.table_nodes)
        return;
    monitor_tfs_visit(
        [&](const std::string&, const uint8_t* data, size_t length)
        {
            r.table = table_of(data, length, data_words);
            return r.table.has_value();
        });
}

// The script and the table switch are kept: scripted nodes can be found again at once, declared
// ones after the next table load.
void forget()
{
    registry().table.reset();
    registry().live.clear();
}

// Creates nodes on demand. The returned pointer stays valid while other nodes are added, as
// std::map does not move its elements, but not after anything clears live, so callers should look
// the node up again instead of keeping it.
LinkNode* find(int port, uint32_t type, uint32_t address)
{
    Registry& r = registry();
    const Key key{port, type, address};
    auto it = r.live.find(key);
    if (it != r.live.end())
        return &it->second;
    const auto scripted = r.script.find(key);
    // With a count of 3, addresses 0 to 2 are declared. Being scripted is enough on its own, so a
    // script can add nodes the table does not have.
    const bool declared = r.table && port >= 0 && port < kPortRecords && type < kTypes &&
                          address < r.table->counts[port][type];
    if (!declared && scripted == r.script.end())
        return nullptr;
    const std::array<uint32_t, kRecordWords>* record = nullptr;
    // Only these two types draw on a record. A block has 24 entries, so an MLC or PLC at address
    // 24 or above gets none and keeps zeros in those words.
    if (r.table && port >= 0 && port < kPortRecords && address < kRecordsPerBlock && (type == kMLC || type == kPLC))
        record = &r.table->records[port][address];
    LinkNode node = default_node(type, record);
    if (scripted != r.script.end())
        apply(scripted->second, node);
    // Storing the node makes later calls return this same object, so what it took since its first
    // query is still there.
    return &r.live.emplace(key, std::move(node)).first->second;
}

} // namespace linknodes

} // namespace board
