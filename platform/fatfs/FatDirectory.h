// Directories of a FAT volume: reading entry sets (long-name parts and their short entry),
// looking names up, and adding and removing entry sets.
#pragma once

#include "FatNames.h"
#include "FatVolume.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fatfs
{

// A directory: the fixed root of FAT12/16, or a cluster chain (FAT32 root and subdirectories).
struct DirRef
{
    bool fixed_root = true;
    uint32_t cluster = 0;
    bool operator==(const DirRef&) const = default;
};

// Offsets within a 32-byte directory entry.
namespace entry
{
constexpr uint32_t kSize = 32;
constexpr uint32_t kAttributes = 11;
constexpr uint32_t kCaseFlags = 12;
constexpr uint32_t kCreateTenths = 13;
constexpr uint32_t kCreateTime = 14;
constexpr uint32_t kCreateDate = 16;
constexpr uint32_t kAccessDate = 18;
constexpr uint32_t kClusterHigh = 20;
constexpr uint32_t kWriteTime = 22;
constexpr uint32_t kWriteDate = 24;
constexpr uint32_t kClusterLow = 26;
constexpr uint32_t kFileSize = 28;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kLongNameAttributes = 0x0F;
// FX_WORKING_MARK in the case byte: a bit that neither Windows nor Linux sets (they use 0x08
// and 0x10) and that checkers leave alone.
constexpr uint8_t kWorkingMark = 0x80;
} // namespace entry

// One entry set as found in a directory.
struct Entry
{
    std::string name;        // the long name when there is a valid one, else the short name
    uint8_t raw[32] = {};    // the short entry
    uint32_t first_slot = 0; // first slot of the set
    uint32_t slot = 0;       // slot of the short entry
    uint32_t sector = 0;     // where the short entry lies
    uint32_t offset = 0;

    uint8_t attributes() const { return raw[entry::kAttributes]; }
    // The attributes with FX_WORKING_MARK where the entry carries it.
    UINT marked_attributes() const
    {
        return attributes() | ((raw[entry::kCaseFlags] & entry::kWorkingMark) != 0 ? FX_WORKING_MARK : 0u);
    }
    bool is_directory() const { return (attributes() & FX_DIRECTORY) != 0; }
    bool is_dot() const { return raw[0] == '.'; }
    uint32_t size() const;
    uint32_t first_cluster(FatType type) const;
};

void set_first_cluster(uint8_t* raw, uint32_t cluster, FatType type);

class Directory
{
  public:
    Directory(Volume& volume, DirRef ref) : m_volume(volume), m_ref(ref) {}

    // The next entry set at or after slot index; index moves past it. found is false at the
    // end of the directory.
    UINT next(uint32_t& index, Entry& out, bool& found);
    // Case-insensitive look-up by long or short name ("." and ".." are not looked up).
    UINT find(std::string_view name, Entry& out, bool& found);
    // Adds an entry set for name; the short entry's fields other than the name come from
    // fields. The caller has checked that the name is new and valid.
    UINT add(std::string_view name, const uint8_t* fields, Entry& out);
    // Marks e's slots free. A set whose sectors reach the card apart loses its short entry first,
    // in a flush of its own.
    UINT remove(const Entry& e);
    // Gives the entry set e the name and fields where it lies, when the new set takes no more
    // slots than e's and e's sectors follow one another on the card: the change then reaches the
    // card in one write request, which no cut splits (renamed is false, and nothing changed,
    // otherwise).
    UINT rename_in_place(const Entry& e, std::string_view name, const uint8_t* fields, Entry& out,
                         bool& renamed);
    // True when nothing but "." and ".." is left.
    UINT is_empty(bool& empty);

  private:
    UINT locate(uint32_t index, uint32_t& sector, uint32_t& offset, bool& exists);
    UINT read_slot(uint32_t index, uint8_t* raw, bool& exists);
    UINT write_slot(uint32_t index, const uint8_t* raw);
    UINT check_chain();
    UINT extend();
    // The first run of wanted free slots whose sectors follow one another on the card, the
    // directory growing when it must. end is the first never-used slot met (UINT32_MAX: none);
    // every slot from it on counts as free.
    UINT find_free_run(uint32_t wanted, uint32_t& run_start, uint32_t& end);
    // Whether a set of wanted slots may lie across sectors: the cache holds its sectors together
    // until they are written back in one request (or it cannot fit in one sector at all).
    bool may_span(uint32_t wanted) const;
    // follow: the sectors of slots first..last are one, or each the one after the last.
    UINT slots_follow(uint32_t first, uint32_t last, bool& follow);
    // one: e's sectors reach the card in one write request, which no cut splits.
    UINT in_one_command(const Entry& e, bool& one);
    UINT choose_short_name(std::string_view name, ShortName& out, bool& needs_long);
    // The slots of an entry set for name (long-name parts first, the short entry last).
    UINT make_slots(std::string_view name, const uint8_t* fields,
                    std::vector<std::array<uint8_t, entry::kSize>>& slots);

    Volume& m_volume;
    DirRef m_ref;
    uint32_t m_memo_index = 0; // chain position of m_memo_cluster
    uint32_t m_memo_cluster = 0;
    bool m_checked = false;        // the chain has been walked once
    uint32_t m_chain_clusters = 0; // its length then
};

} // namespace fatfs
