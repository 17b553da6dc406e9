// The state folders a power cut leaves at each sync of a compaction of the flash, one at a time,
// for tests/rollback/rollback_check.py, which boots each with an earlier build of the program.
//
//   rollback_cut_folders count          the number of folders
//   rollback_cut_folders write N DIR    writes folder N into DIR: flash.img (and
//                                       flash.img.journal where the cut left one), the files the
//                                       flash holds whole whatever the cut kept under
//                                       DIR/expected/, the file being added under DIR/added/
//                                       (there whole, or not at all), DIR/renamed.txt, the
//                                       file being renamed as "OLD NEW" (whole under one name),
//                                       and the new copy of the file being replaced under
//                                       DIR/replaced/ (the old copy whole or the new one)
//
// The flash: KEEP and BEFORE (3.5 MB), then 800 KB of a deleted file (the drive's first gap),
// U.BIN (300 KB), MID, LOG (written in place) and FILLER behind it up to 64 KB of erased room, P
// in the protected drive. Adding NEW (100 KB) compacts the drive: U.BIN, MID, LOG and FILLER move
// down over the gap. At each of the add's syncs the disk may have kept any of the changes not
// yet synced: each cut is written with none, all, only the names' and only the data's changes
// kept, and three random choices. Then MID is renamed to MID.OLD (its header rewritten, through a
// journal of its own), cut the same way. Last U.BIN is replaced by a copy larger than the erased
// room, which fits only in the old copy's place: the compaction writes the new copy as the
// drive's last record in its journal, cut the same way.
#include "cut_disk.h"
#include "monitor_tfs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{

const std::string kImage = "/state/flash.img";
const std::string kJournal = kImage + ".journal";

// Content of a file: bytes that differ from file to file and repeat in no short period.
std::string content(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes)
    {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return bytes;
}

int add(monhost::Tfs& tfs, const char* name, const std::string& data, const char* flags = "")
{
    return tfs.add(name, 0, flags, reinterpret_cast<const uint8_t*>(data.data()),
                   static_cast<int>(data.size()), 0);
}

// What a cut left, and what the flash must hold there.
enum class Step
{
    Adding,    // NEW may be there
    Renaming,  // MID may be MID.OLD
    Replacing, // U.BIN may be its new copy
};

struct Cut
{
    tfscut::Lasting disk;
    Step step;
};

struct Scenario
{
    std::map<std::string, std::string> files; // live before the add
    std::string added = content(100000, 7);
    std::string replacement; // U.BIN's new copy
    std::vector<Cut> cuts;
};

bool build(Scenario& s)
{
    const auto report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    tfscut::Lasting start;
    {
        tfscut::CutDisk disk;
        monhost::Tfs tfs(disk);
        if (!tfs.open(kImage, report))
            return false;
        s.files = {{"KEEP", content(1000, 1)},
                   {"BEFORE", content(3500000, 2)},
                   {"U.BIN", content(300000, 3)},
                   {"MID", content(5000, 4)},
                   {"P", content(2000, 5)}};
        bool ok = add(tfs, "KEEP", s.files["KEEP"]) == 0 && add(tfs, "BEFORE", s.files["BEFORE"]) == 0 &&
                  add(tfs, "DEAD", content(800000, 6)) == 0 && add(tfs, "U.BIN", s.files["U.BIN"]) == 0 &&
                  add(tfs, "MID", s.files["MID"]) == 0 && tfs.add("LOG", 0, "i", nullptr, 4096, 0) == 0;
        s.files["LOG"] = "first entry\n";
        ok = ok &&
             tfs.ipmod("LOG", s.files["LOG"].data(), -1, static_cast<int>(s.files["LOG"].size())) == 0 &&
             add(tfs, "P", s.files["P"], "p") == 0;
        s.files["FILLER"] = content(tfs.free_bytes() - 64 * 1024, 8);
        ok = ok && add(tfs, "FILLER", s.files["FILLER"]) == 0 && tfs.unlink("DEAD") == 0;
        if (!ok)
            return false;
        start = disk.now();
    }
    tfscut::CutDisk disk(start);
    Step step = Step::Adding;
    disk.before_each_sync(
        [&](long sync)
        {
            for (const tfscut::Choice& choice : tfscut::choices(disk.pending(), 3, static_cast<unsigned>(sync)))
                s.cuts.push_back({disk.after(choice.keep), step});
        });
    monhost::Tfs tfs(disk);
    if (!tfs.open(kImage, report) || add(tfs, "NEW", s.added) != 0)
        return false;
    step = Step::Renaming;
    if (tfs.rename("MID", "MID.OLD", "") != 0)
        return false;
    step = Step::Replacing;
    s.replacement = content(tfs.free_bytes() + 150000, 9);
    return add(tfs, "U.BIN", s.replacement, "r") == 0;
}

bool write_file(const std::string& path, const void* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool written = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

bool write_folder(const Scenario& s, const Cut& c, const std::string& dir)
{
    const tfscut::Lasting& cut = c.disk;
    for (const std::string& sub : {dir, dir + "/expected", dir + "/added", dir + "/replaced"})
        if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    for (const std::string& name : {kImage, kJournal})
        if (cut.has(name))
        {
            const std::vector<uint8_t> bytes = cut.files[cut.names.at(name)].bytes();
            if (!write_file(dir + "/" + name.substr(name.find_last_of('/') + 1), bytes.data(), bytes.size()))
                return false;
        }
    // Once renamed, MID is MID.OLD.
    for (const auto& [name, data] : s.files)
        if (!write_file(dir + "/expected/" + (name == "MID" && c.step == Step::Replacing ? "MID.OLD" : name),
                        data.data(), data.size()))
            return false;
    const std::string renamed = c.step == Step::Renaming ? "MID MID.OLD\n" : "";
    const std::string added = c.step == Step::Adding ? "/added/NEW" : "/expected/NEW";
    if (c.step == Step::Replacing &&
        !write_file(dir + "/replaced/U.BIN", s.replacement.data(), s.replacement.size()))
        return false;
    return write_file(dir + added, s.added.data(), s.added.size()) &&
           write_file(dir + "/renamed.txt", renamed.data(), renamed.size());
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command != "count" && !(command == "write" && argc == 4))
    {
        std::fprintf(stderr, "usage: %s count | write N DIR\n", argv[0]);
        return 2;
    }
    Scenario s;
    if (!build(s))
    {
        std::fprintf(stderr, "the scenario could not be built\n");
        return 1;
    }
    if (command == "count")
    {
        std::printf("%zu\n", s.cuts.size());
        return 0;
    }
    const size_t n = std::strtoul(argv[2], nullptr, 10);
    if (n >= s.cuts.size() || !write_folder(s, s.cuts[n], argv[3]))
    {
        std::fprintf(stderr, "folder %zu not written\n", n);
        return 1;
    }
    return 0;
}
