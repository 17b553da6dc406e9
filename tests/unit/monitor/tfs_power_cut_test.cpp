// The flash layer on a disk that a power cut takes back (cut_disk.h): what it answered for is
// there after any cut, whatever the disk kept of the changes not yet synced; a failed removal of a
// compaction's journal keeps writes refused; a host disk without room for a journal is not asked
// again until it has more.
#include "cut_disk.h"
#include "file_tools.h"
#include "monitor_tfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

namespace tfscut
{

using Files = std::map<std::string, std::string>;

const std::string kImage = "/state/flash.img";
const std::string kJournal = kImage + ".journal";
constexpr long kHeader = 256;

using testsupport::Pattern;

int add(monhost::Tfs& tfs, const char* name, const std::string& data, const char* flags = "")
{
    return tfs.add(name, 0, flags, reinterpret_cast<const uint8_t*>(data.data()),
                   static_cast<int>(data.size()), 0);
}

int append(monhost::Tfs& tfs, const char* name, const std::string& text)
{
    return tfs.ipmod(name, text.data(), -1, static_cast<int>(text.size()));
}

// The files answered for: an upload's working file ("w") is none, the next start deletes it.
Files files_of(monhost::Tfs& tfs)
{
    Files files;
    for (const monhost::TfsFileInfo& f : tfs.files())
    {
        if ((f.flags & TFS_FLAG_WORKING) != 0)
            continue;
        const uint8_t* h = tfs.stat(f.name.c_str());
        files[f.name] = std::string(reinterpret_cast<const char*>(tfs.data_of(h)),
                                    static_cast<size_t>(monhost::Tfs::data_length(h)));
    }
    return files;
}

// Whether the flash holds the files wanted and no other, looked at in place (a copy of every
// file's data at each of the many cuts cost more than the flash's own open).
bool holds(monhost::Tfs& tfs, const Files& wanted)
{
    size_t found = 0;
    for (const monhost::TfsFileInfo& f : tfs.files())
    {
        if ((f.flags & TFS_FLAG_WORKING) != 0)
            continue;
        auto it = wanted.find(f.name);
        const uint8_t* h = tfs.stat(f.name.c_str());
        if (it == wanted.end() || h == nullptr ||
            static_cast<size_t>(monhost::Tfs::data_length(h)) != it->second.size() ||
            std::memcmp(tfs.data_of(h), it->second.data(), it->second.size()) != 0)
            return false;
        found++;
    }
    return found == wanted.size();
}

// How the files differ from those wanted: "X lost", "X other data", "X back".
std::string differences(const Files& got, const Files& wanted)
{
    std::string said;
    for (const auto& [name, data] : wanted)
    {
        auto it = got.find(name);
        if (it == got.end())
            said += name + " lost; ";
        else if (it->second != data)
            said += name + " other data; ";
    }
    for (const auto& [name, data] : got)
        if (wanted.count(name) == 0)
            said += name + " back; ";
    return said.empty() ? "none" : said;
}

// One step of a scenario: what it does, and what the files are once it has answered 0.
struct Step
{
    std::string what;
    std::function<int(monhost::Tfs&)> run;
    std::function<void(Files&)> change;
};

class FlashPowerCut : public ::testing::Test
{
  protected:
    std::function<void(const std::string&)> collect()
    {
        return [this](const std::string& line) { m_reports += line + "\n"; };
    }

    Step boot()
    {
        return {"the boot", [this](monhost::Tfs& tfs) { return tfs.open(kImage, collect()) ? 0 : -1; },
                [](Files&) {}};
    }

    // The standard drive as an add finds it that only a compaction makes room for: KEEP and BEFORE
    // (3.5 MB) live, then 800 KB of a deleted file (the first gap), MID, LOG (written in place)
    // and FILLER behind it up to 64 KB of erased room; P in the protected drive.
    Lasting drive_to_compact(Files& files)
    {
        CutDisk disk;
        monhost::Tfs tfs(disk);
        EXPECT_TRUE(tfs.open(kImage, collect()));
        files = {{"KEEP", Pattern(1000, 1)},
                 {"BEFORE", Pattern(3500000, 2)},
                 {"MID", Pattern(5000, 3)},
                 {"P", Pattern(2000, 4)},
                 {"LOG", "first entry\n"}};
        EXPECT_EQ(add(tfs, "KEEP", files["KEEP"]), 0);
        EXPECT_EQ(add(tfs, "BEFORE", files["BEFORE"]), 0);
        EXPECT_EQ(add(tfs, "DEAD", Pattern(800000, 5)), 0);
        EXPECT_EQ(add(tfs, "MID", files["MID"]), 0);
        EXPECT_EQ(tfs.add("LOG", 0, "i", nullptr, 4096, 0), 0);
        EXPECT_EQ(append(tfs, "LOG", files["LOG"]), 0);
        EXPECT_EQ(add(tfs, "P", files["P"], "p"), 0);
        files["FILLER"] = Pattern(tfs.free_bytes() - 64 * 1024, 6);
        EXPECT_EQ(add(tfs, "FILLER", files["FILLER"]), 0);
        EXPECT_EQ(tfs.unlink("DEAD"), 0);
        EXPECT_EQ(files_of(tfs), files);
        return disk.now();
    }

    // A disk whose flash holds the files, each added once.
    Lasting holding(const Files& files)
    {
        CutDisk disk;
        monhost::Tfs tfs(disk);
        EXPECT_TRUE(tfs.open(kImage, collect()));
        for (const auto& [name, data] : files)
            EXPECT_EQ(add(tfs, name.c_str(), data), 0);
        return disk.now();
    }

    // The flash opened on what a disk kept: it opens, holds the files of one of the states
    // wanted, leaves nothing beside the image, and takes a new file.
    void check_recovery(const Lasting& kept, const Files& before, const Files& after, const std::string& what)
    {
        CutDisk disk(kept);
        monhost::Tfs tfs(disk);
        m_reports.clear();
        ASSERT_TRUE(tfs.open(kImage, collect())) << what;
        if (!holds(tfs, before) && !holds(tfs, after))
        {
            const Files got = files_of(tfs);
            ADD_FAILURE() << what << "\nagainst the files before: " << differences(got, before)
                          << "\nagainst the files after: " << differences(got, after) << "\n"
                          << m_reports;
        }
        for (const auto& [name, file] : disk.now().names)
            EXPECT_EQ(name, kImage) << what << ": left beside the image";
        EXPECT_EQ(add(tfs, "PROBE", "after the cut"), 0) << what << "\n" << m_reports;
    }

    // Runs the steps on a disk until it is cut: the index of the step it was cut in (the number
    // of steps when it never was).
    size_t run(CutDisk& disk, const std::vector<Step>& steps)
    {
        monhost::Tfs tfs(disk);
        for (size_t i = 0; i < steps.size(); ++i)
        {
            const int rc = steps[i].run(tfs);
            if (disk.is_cut())
                return i;
            EXPECT_EQ(rc, 0) << steps[i].what << "\n" << m_reports;
        }
        return steps.size();
    }

    // Cuts the power at every sync of the steps in turn, from the start, and after the last step;
    // for each cut, the disk keeps each choice of the changes not yet lasting (cuts_left: every
    // prefix of them in order, every one alone, every one left out, strided in a long run of
    // pages, and `samples` random choices), and the flash
    // opened on it holds the files as before the step the cut came in, or after it. Where a
    // compaction's journal lasted, the boot's replay of it is cut at each of its syncs the same
    // way (for the first such choice of each cut).
    // With shards above 1, only the cuts at every shards-th sync from the shard's on are made, so
    // that a long scenario's cuts can run in several processes side by side.
    void cut_everywhere(const Lasting& start, const std::vector<Step>& steps, const Files& first, int samples,
                        bool nested, long shard = 0, long shards = 1)
    {
        std::vector<Files> states{first};
        for (const Step& s : steps)
        {
            states.push_back(states.back());
            s.change(states.back());
        }
        long syncs;
        {
            CutDisk disk(start);
            ASSERT_EQ(run(disk, steps), steps.size());
            syncs = disk.syncs();
            CutDisk again(disk.now());
            monhost::Tfs tfs(again);
            ASSERT_TRUE(tfs.open(kImage, collect()));
            ASSERT_EQ(files_of(tfs), states.back()) << "without a cut";
        }
        for (long k = shard; k <= syncs; k += shards)
        {
            CutDisk disk(start);
            disk.cut_at_sync(k);
            const size_t in = run(disk, steps);
            ASSERT_EQ(in == steps.size(), k == syncs);
            if (k == syncs)
                disk.cut_now();
            const std::string what = "cut at sync " + std::to_string(k) + ", " +
                                     (k == syncs ? "after the last step" : "in " + steps[in].what);
            const Files& before = states[std::min(in, steps.size())];
            const Files& after = states[std::min(in + 1, steps.size())];
            bool replayed = !nested;
            for (const CutLeft& cut : cuts_left(disk, samples, static_cast<unsigned>(k)))
            {
                const Lasting& kept = cut.disk;
                const std::string told = what + ", " + cut.what + " kept";
                check_recovery(kept, before, after, told);
                if (!replayed && kept.has(kJournal))
                {
                    replayed = true;
                    SCOPED_TRACE(told + ", then the boot's replay");
                    Files recovered;
                    {
                        CutDisk disk_again(kept);
                        monhost::Tfs tfs(disk_again);
                        ASSERT_TRUE(tfs.open(kImage, collect()));
                        recovered = files_of(tfs);
                    }
                    cut_everywhere(kept, {boot()}, recovered, 1, false);
                }
            }
        }
    }

    std::string m_reports;
};

// The scenario below has some 200 syncs, each cut checked in several ways: its cuts are shared
// among three test processes (one suite each, so that they run side by side), each taking every
// third sync.
constexpr long kSyncShares = 3;

class FlashPowerCutAtSyncs : public FlashPowerCut, public ::testing::WithParamInterface<long>
{
};

// Cuts at every sync of a boot, an add that compacts the drive (its journal, the image's writes
// with the new record's bytes in the room won, the journal's removal, the record's completion
// mark), a replace of a file older than the compaction,
// a delete, an append in place, a replace in the protected drive, a defragmentation and a replace
// after it, and after the last step; at each, the disk keeping none, all or some of what was not
// yet synced. After each, the flash holds every file answered before the cut, whole, and no file
// deleted before it; the step in progress is there whole or not at all.
TEST_P(FlashPowerCutAtSyncs, EveryFileAnsweredForIsThereAfterACutAtAnySync)
{
    Files files;
    const Lasting start = drive_to_compact(files);
    const std::string added = Pattern(100000, 7), keep2 = Pattern(1200, 8), p2 = Pattern(2500, 9),
                      keep3 = Pattern(900, 10);
    const std::vector<Step> steps = {
        boot(),
        {"an add that compacts the drive", [&](monhost::Tfs& tfs) { return add(tfs, "NEW", added); },
         [&](Files& f) { f["NEW"] = added; }},
        {"a replace of a file before the gap", [&](monhost::Tfs& tfs) { return add(tfs, "KEEP", keep2); },
         [&](Files& f) { f["KEEP"] = keep2; }},
        {"a delete of a moved file", [](monhost::Tfs& tfs) { return tfs.unlink("MID"); },
         [](Files& f) { f.erase("MID"); }},
        {"an append in place", [](monhost::Tfs& tfs) { return append(tfs, "LOG", "second entry\n"); },
         [](Files& f) { f["LOG"] += "second entry\n"; }},
        {"a replace in the protected drive", [&](monhost::Tfs& tfs) { return add(tfs, "P", p2, "p"); },
         [&](Files& f) { f["P"] = p2; }},
        {"a defragmentation",
         [](monhost::Tfs& tfs) { return tfs.defragment([](const std::string&) {}) ? 0 : -1; }, [](Files&) {}},
        {"a replace after it", [&](monhost::Tfs& tfs) { return add(tfs, "KEEP", keep3); },
         [&](Files& f) { f["KEEP"] = keep3; }},
    };
    cut_everywhere(start, steps, files, 3, true, GetParam(), kSyncShares);
}

INSTANTIATE_TEST_SUITE_P(FirstShare, FlashPowerCutAtSyncs, ::testing::Values(0L));
INSTANTIATE_TEST_SUITE_P(SecondShare, FlashPowerCutAtSyncs, ::testing::Values(1L));
INSTANTIATE_TEST_SUITE_P(ThirdShare, FlashPowerCutAtSyncs, ::testing::Values(2L));

// A working file's data written in place, 2,000 bytes a piece (not synced each: the next start
// deletes a working file); no file answered for changes.
Step written_in_pieces(const char* szWorking, const std::string& data)
{
    return {"its data written in place, in pieces",
            [szWorking, data](monhost::Tfs& tfs)
            {
                for (size_t at = 0; at < data.size(); at += 2000)
                    if (const int rc = append(tfs, szWorking, data.substr(at, 2000)))
                        return rc;
                return 0;
            },
            [](Files&) {}};
}

// An upload's working file, written in place, takes the name of the file it replaces without a
// second copy: cut at every sync of its making, a save of the old file meanwhile, its writes (not
// synced each: the next start deletes a working file) and the taking of the name (the header
// rewritten and, with the same sync, the data; then the old copy marked deleted), the flash holds
// the old file or the new one, whole.
TEST_F(FlashPowerCut, AWorkingFileTakesItsNameWholeOrNotAtAll)
{
    Files files{{"KEEP", Pattern(3000, 1)}, {"OTHER", Pattern(500, 2)}};
    const Lasting start = holding(files);
    const std::string upload = Pattern(5000, 3), saved = Pattern(2000, 4);
    const std::vector<Step> steps = {
        boot(),
        {"a working file made",
         [&](monhost::Tfs& tfs)
         { return tfs.add("KEEP.UPL", 0, "iw", nullptr, static_cast<int>(upload.size()), 0); },
         [](Files&) {}},
        // The old copy is then newer than the working file: the name taken must be newer still.
        {"the old file saved again meanwhile", [&](monhost::Tfs& tfs) { return add(tfs, "KEEP", saved); },
         [&](Files& f) { f["KEEP"] = saved; }},
        written_in_pieces("KEEP.UPL", upload),
        {"it takes its name", [](monhost::Tfs& tfs) { return tfs.take_name("KEEP.UPL", "KEEP"); },
         [&](Files& f) { f["KEEP"] = upload; }},
    };
    cut_everywhere(start, steps, files, 3, false);
}

// An upload's working file written in many pieces costs the syncs of one written in one piece:
// its in-place writes wait for the one sync of its take-name, and none of them syncs the image
// (the start after a cut deletes a working file). A plain in-place file's pieces each last
// before their answer.
TEST_F(FlashPowerCut, AWorkingFilesPiecesAreNotSyncedEach)
{
    const Lasting start = holding({{"KEEP", Pattern(3000, 1)}});
    const std::string upload = Pattern(60000, 3);
    const auto syncs_of = [&](const char* letters, size_t piece, long& for_pieces)
    {
        CutDisk disk(start);
        monhost::Tfs tfs(disk);
        EXPECT_TRUE(tfs.open(kImage, collect()));
        const long before = disk.syncs();
        EXPECT_EQ(tfs.add("KEEP.UPL", 0, letters, nullptr, static_cast<int>(upload.size()), 0), 0);
        const long made = disk.syncs();
        for (size_t at = 0; at < upload.size(); at += piece)
            EXPECT_EQ(append(tfs, "KEEP.UPL", upload.substr(at, piece)), 0);
        for_pieces = disk.syncs() - made;
        EXPECT_EQ(tfs.take_name("KEEP.UPL", "KEEP"), 0);
        EXPECT_EQ(files_of(tfs), (Files{{"KEEP", upload}}));
        return disk.syncs() - before;
    };
    long pieces_whole = -1, pieces_cut = -1, plain_pieces = -1;
    const long whole = syncs_of("iw", upload.size(), pieces_whole);
    const long in_pieces = syncs_of("iw", 1000, pieces_cut);
    EXPECT_EQ(pieces_cut, 0) << "the working file's sixty pieces synced the image";
    EXPECT_EQ(in_pieces, whole);
    // The same pieces into a plain in-place file: each lasts before it is answered.
    syncs_of("i", 1000, plain_pieces);
    EXPECT_GE(plain_pieces, 60);
}

// A working file that stays writable in place (LOG.XML's new copy, a schedule) takes its name with
// a part of it written, and is written on after: cut at every sync, the flash holds the old file,
// or the new one with every byte written before the cut's last answer. Its data last before its
// new header: the open checks no data CRC of a file written in place.
TEST_F(FlashPowerCut, AFileThatStaysInPlaceTakesItsNameWithItsDataLasting)
{
    const Files files{{"LOG", Pattern(3000, 1)}};
    const Lasting start = holding(files);
    const std::string begun = Pattern(6000, 3), later = Pattern(700, 4);
    const std::vector<Step> steps = {
        boot(),
        {"a working file made",
         [](monhost::Tfs& tfs) { return tfs.add("LOG.UPL", 0, "iwv", nullptr, 9000, 0); }, [](Files&) {}},
        written_in_pieces("LOG.UPL", begun),
        {"it takes its name in place",
         [](monhost::Tfs& tfs) { return tfs.take_name("LOG.UPL", "LOG", true); },
         [&](Files& f) { f["LOG"] = begun; }},
        {"more written behind", [&](monhost::Tfs& tfs) { return append(tfs, "LOG", later); },
         [&](Files& f) { f["LOG"] = begun + later; }},
    };
    cut_everywhere(start, steps, files, 3, false);
}

// Each choice of the pending changes where they are few (every subset), else the usual sample.
std::vector<std::vector<bool>> every_choice(const std::vector<CutDisk::Change>& pending, unsigned seed)
{
    std::vector<std::vector<bool>> out;
    if (pending.size() > 10)
    {
        for (const Choice& choice : choices(pending, 8, seed))
            out.push_back(choice.keep);
        return out;
    }
    for (unsigned mask = 0; mask < (1u << pending.size()); ++mask)
    {
        std::vector<bool> keep(pending.size());
        for (size_t i = 0; i < pending.size(); ++i)
            keep[i] = (mask >> i & 1) != 0;
        out.push_back(keep);
    }
    return out;
}

// A rename rewrites a record's header in place, and a deletion by identity marks the file held
// deleted, each in one request. Cut at every sync of each, with the disk keeping every choice of
// what was not yet synced, the flash holds the file under its old name or its new one, whole, and
// the deleted file or not; never neither name. The renamed STRADDLE's header spans two 4 KB pages
// of the image, which a disk keeps one without the other; LOG was written in place. The boot's
// replay of a rename's journal is cut at each of its syncs too.
TEST_F(FlashPowerCut, ARenameAndADeletionByIdentityAreWholeAtEveryCut)
{
    Lasting start;
    Files files{{"KEEP", Pattern(3000, 1)},
                {"STRADDLE", Pattern(5000, 2)},
                {"GONE", Pattern(2000, 3)},
                {"LOG", "first entry\n"},
                {"BIG", Pattern(1 << 20, 5)}};
    {
        CutDisk disk;
        monhost::Tfs tfs(disk);
        ASSERT_TRUE(tfs.open(kImage, collect()));
        ASSERT_EQ(add(tfs, "KEEP", files["KEEP"]), 0);
        // PAD puts STRADDLE's header across a page boundary: its first 16 bytes (its CRC among
        // them) on one page, the rest (its sequence number and name) on the next.
        const long at = tfs.used_bytes(monhost::TfsDrive::Standard);
        const long header_at = (at / 4096 + 2) * 4096 - 16;
        ASSERT_EQ(add(tfs, "PAD", Pattern(header_at - at - kHeader, 4)), 0);
        files["PAD"] = Pattern(header_at - at - kHeader, 4);
        ASSERT_EQ(add(tfs, "STRADDLE", files["STRADDLE"]), 0);
        ASSERT_EQ(tfs.used_bytes(monhost::TfsDrive::Standard), header_at + 5264);
        ASSERT_EQ(add(tfs, "GONE", files["GONE"]), 0);
        ASSERT_EQ(tfs.add("LOG", 0, "i", nullptr, 4096, 0), 0);
        ASSERT_EQ(append(tfs, "LOG", files["LOG"]), 0);
        ASSERT_EQ(add(tfs, "BIG", files["BIG"]), 0);
        start = disk.now();
    }
    const auto rename = [](const char* from, const char* to)
    {
        return Step{std::string("a rename of ") + from,
                    [=](monhost::Tfs& tfs) { return tfs.rename(from, to, ""); },
                    [=](Files& f)
                    {
                        f[to] = f[from];
                        f.erase(from);
                    }};
    };
    const std::vector<Step> steps = {
        boot(),
        rename("STRADDLE", "MOVED"),
        rename("LOG", "LOG.OLD"),
        rename("BIG", "BIG.OLD"),
        {"a deletion by identity",
         [](monhost::Tfs& tfs)
         {
             const uint8_t* h = tfs.stat("GONE");
             const uint32_t sequence = static_cast<uint32_t>(h[24]) << 24 | h[25] << 16 | h[26] << 8 | h[27];
             return tfs.unlink_held("GONE", sequence);
         },
         [](Files& f) { f.erase("GONE"); }},
    };
    cut_everywhere(start, steps, files, 3, true);

    // Every choice at every sync: a header kept on one page only among them.
    std::vector<Files> states{files};
    for (const Step& step : steps)
    {
        states.push_back(states.back());
        step.change(states.back());
    }
    CutDisk disk(start);
    size_t in = 0;
    disk.before_each_sync(
        [&](long sync)
        {
            // A rename writes a header, never the file's data: a page or two.
            size_t written = 0;
            for (const CutDisk::Change& change : disk.pending())
                written += change.bytes.size();
            if (steps[in].what.rfind("a rename", 0) == 0)
                EXPECT_LE(written, 2 * 4096u) << "sync " << sync << " in " << steps[in].what;
            const auto keeps = every_choice(disk.pending(), static_cast<unsigned>(sync));
            for (size_t c = 0; c < keeps.size(); ++c)
                check_recovery(disk.after(keeps[c]), states[in], states[in + 1],
                               "sync " + std::to_string(sync) + " in " + steps[in].what + ", choice " +
                                   std::to_string(c));
        });
    monhost::Tfs tfs(disk);
    for (; in < steps.size(); ++in)
        ASSERT_EQ(steps[in].run(tfs), 0) << steps[in].what;
}

// A compaction's journal is one that earlier builds replay: "TFSK", the part's start and end, the
// length of the bytes it takes, the newest sequence number, those bytes and a CRC-32 of all before
// it. Replayed so (the bytes written from the start, erased flash after them up to the end, the
// journal removed, no question of whose image it is) wherever a cut at any sync of an add that
// compacts the drive left it, the image holds every file whole, with or without the new one.
TEST_F(FlashPowerCut, AnEarlierBuildFinishesACompactionCutAtAnySync)
{
    Files before;
    const Lasting start = drive_to_compact(before);
    Files after = before;
    const std::string added = Pattern(100000, 7);
    after["NEW"] = added;
    CutDisk disk(start);
    std::vector<Lasting> left;
    disk.before_each_sync(
        [&](long sync)
        {
            for (const Choice& choice : choices(disk.pending(), 3, static_cast<unsigned>(sync)))
                if (Lasting kept = disk.after(choice.keep); kept.has(kJournal))
                    left.push_back(std::move(kept));
        });
    {
        monhost::Tfs tfs(disk);
        ASSERT_TRUE(tfs.open(kImage, collect()));
        ASSERT_EQ(add(tfs, "NEW", added), 0);
    }
    ASSERT_FALSE(left.empty()) << "no cut left a journal";
    for (size_t n = 0; n < left.size(); ++n)
    {
        SCOPED_TRACE("state " + std::to_string(n) + " of " + std::to_string(left.size()));
        Lasting kept = left[n];
        const std::vector<uint8_t> journal = kept.files[kept.names.at(kJournal)].bytes();
        ASSERT_GE(journal.size(), 24u);
        const auto be32 = [&](size_t at)
        {
            return uint32_t(journal[at]) << 24 | uint32_t(journal[at + 1]) << 16 | journal[at + 2] << 8 |
                   journal[at + 3];
        };
        ASSERT_EQ(std::string(journal.begin(), journal.begin() + 4), "TFSK");
        const uint32_t from = be32(4), end = be32(8), length = be32(12);
        ASSERT_EQ(journal.size(), 20u + length + 4u);
        ASSERT_LE(from + length, end);
        ASSERT_EQ(be32(20 + length), static_cast<uint32_t>(crc32(0, journal.data(), 20 + length)));
        PagedFile& image = kept.files[kept.names.at(kImage)];
        image.write(from, journal.data() + 20, length);
        const std::vector<uint8_t> erased(end - from - length, 0xFF);
        image.write(from + length, erased.data(), erased.size());
        kept.names.erase(kJournal);

        CutDisk replayed(kept);
        monhost::Tfs tfs(replayed);
        m_reports.clear();
        ASSERT_TRUE(tfs.open(kImage, collect()));
        const Files got = files_of(tfs);
        EXPECT_TRUE(got == before || got == after)
            << "against the files before: " << differences(got, before)
            << "\nagainst the files after: " << differences(got, after) << "\n"
            << m_reports;
    }
}

// A compaction's journal whose removal or the sync after it fails, or whose writes into the
// image fail to sync, keeps every write refused until it goes through, and says so once: the
// refused calls answer an error and leave the disk as it was. Once the disk works again the next
// write goes through, and the flash opened afterwards holds every file answered for and no journal.
TEST_F(FlashPowerCut, AJournalThatCannotBeRemovedKeepsWritesRefusedUntilItIs)
{
    struct Case
    {
        const char* what;
        const char* call; // the call that fails, on the file named ending so
        const char* name_end;
        bool image_written; // by the compaction: only once its journal lasts
    };
    const Case cases[] = {
        {"the journal's unlink fails", "unlink", ".journal", true},
        {"the folder's sync fails", "folder fsync", "", false},
        {"the image's sync after the compaction's writes fails", "fdatasync", "flash.img", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Files files;
        const Lasting start = drive_to_compact(files);
        CutDisk disk(start);
        bool failing = true;
        disk.set_fault(
            [&](const char* call, const std::string& name)
            {
                const std::string end = c.name_end;
                const bool hit = failing && std::string(call) == c.call && name.size() >= end.size() &&
                                 name.compare(name.size() - end.size(), end.size(), end) == 0;
                return hit ? EIO : 0;
            });
        monhost::Tfs tfs(disk);
        ASSERT_TRUE(tfs.open(kImage, collect()));
        m_reports.clear();
        EXPECT_NE(add(tfs, "NEW", Pattern(100000, 7)), 0);
        const Lasting before = disk.now();
        // A journal whose name may not last (its folder's sync failed) would not be there to
        // finish the image's writes after a cut in the middle of them.
        EXPECT_EQ(before.files[before.names.at(kImage)] != start.files[start.names.at(kImage)],
                  c.image_written);
        EXPECT_EQ(add(tfs, "SMALL", "x"), TFS_ERR_IO);
        EXPECT_EQ(tfs.unlink("KEEP"), TFS_ERR_IO);
        EXPECT_EQ(append(tfs, "LOG", "refused\n"), TFS_ERR_IO);
        const Lasting refused = disk.now();
        EXPECT_TRUE(refused.names == before.names && refused.files == before.files) << "a refused call wrote";
        EXPECT_EQ(m_reports.find("TFS: flash writes refused: "), 0u) << m_reports;
        EXPECT_EQ(std::count(m_reports.begin(), m_reports.end(), '\n'), 1) << m_reports;
        EXPECT_EQ(files_of(tfs), files);

        failing = false;
        const std::string added = Pattern(100000, 7);
        ASSERT_EQ(add(tfs, "NEW", added), 0) << m_reports;
        EXPECT_NE(m_reports.find("TFS: flash writes taken again\n"), std::string::npos) << m_reports;
        files["NEW"] = added;
        EXPECT_EQ(files_of(tfs), files);
        CutDisk after(disk.now());
        monhost::Tfs again(after);
        ASSERT_TRUE(again.open(kImage, collect()));
        EXPECT_EQ(files_of(again), files);
        EXPECT_FALSE(after.now().has(kJournal));
    }
}

// A compaction's journal left beside no image (the image lost or removed by hand) that cannot be
// removed: the new image made beside it is an image of its own, and no start replays the journal
// into it, however often the controller starts; each start says so, and once the journal can be
// removed it goes. Before, the second start wrote the old image's moved files over the new one's
// (six files lost).
TEST_F(FlashPowerCut, AStaleJournalBesideAFreshImageIsNeverReplayed)
{
    Files old_files;
    Lasting disk_state = drive_to_compact(old_files);
    {
        // The journal lasts, then the image's writes fail: it stays beside the image.
        CutDisk disk(disk_state);
        disk.set_fault([](const char* call, const std::string& name)
                       { return std::string(call) == "pwrite" && name == kImage ? EIO : 0; });
        monhost::Tfs tfs(disk);
        ASSERT_TRUE(tfs.open(kImage, collect()));
        ASSERT_NE(add(tfs, "NEW", Pattern(100000, 7)), 0);
        disk_state = disk.now();
    }
    ASSERT_TRUE(disk_state.has(kJournal));
    disk_state.names.erase(kImage);

    const auto journal_stays = [](const char* call, const std::string& name)
    { return std::string(call) == "unlink" && name == kJournal ? EPERM : 0; };
    Files files;
    for (int n = 1; n <= 6; ++n)
        files["F" + std::to_string(n)] = Pattern(1000 * n, n);
    struct Start
    {
        const char* what;
        bool journal_stays;
        const char* said;
    };
    const Start starts[] = {
        {"the start that makes the new image", true,
         "TFS: the compaction journal of another flash image cannot be removed: Operation not permitted\n"},
        {"the next start", true,
         "TFS: a compaction journal of another flash image ignored\n"
         "TFS: the compaction journal of another flash image cannot be removed: Operation not permitted\n"},
        {"another start", true,
         "TFS: a compaction journal of another flash image ignored\n"
         "TFS: the compaction journal of another flash image cannot be removed: Operation not permitted\n"},
        {"a start that can remove it", false, "TFS: a compaction journal of another flash image ignored\n"},
    };
    for (const Start& start : starts)
    {
        SCOPED_TRACE(start.what);
        CutDisk disk(disk_state);
        if (start.journal_stays)
            disk.set_fault(journal_stays);
        monhost::Tfs tfs(disk);
        m_reports.clear();
        ASSERT_TRUE(tfs.open(kImage, collect()));
        EXPECT_EQ(m_reports, start.said);
        if (tfs.created_fresh())
            for (const auto& [name, data] : files)
                ASSERT_EQ(add(tfs, name.c_str(), data), 0) << name;
        EXPECT_EQ(differences(files_of(tfs), files), "none");
        EXPECT_EQ(disk.now().has(kJournal), start.journal_stays);
        disk_state = disk.now();
    }
}

// A host disk without room for a compaction's journal: the add that needs the compaction fails
// and says why once; the adds after it that need one fail at once, without writing a byte, until
// the disk has more room. Room that grew makes the next such add try again (and fail quietly
// where it is still too little); enough room lets it compact. Adds that fit meanwhile go through.
TEST_F(FlashPowerCut, ACompactionTheDiskHasNoRoomForIsSaidOnceAndTriedOnlyWhenTheRoomGrows)
{
    Files files;
    const Lasting start = drive_to_compact(files);
    CutDisk disk(start);
    monhost::Tfs tfs(disk);
    ASSERT_TRUE(tfs.open(kImage, collect()));
    const uint64_t free = 500000; // less than the journal's 1.3 MB
    disk.set_room(static_cast<uint64_t>(monhost::kFlashSize) + free);
    m_reports.clear();
    const std::string added = Pattern(100000, 7);
    EXPECT_EQ(add(tfs, "NEW", added), TFS_ERR_FLASHFULL);
    EXPECT_EQ(m_reports,
              "TFS: no room on the host disk for a compaction of the flash (No space left on device); "
              "adds that need one fail until the disk has more room\n");
    EXPECT_EQ(disk.free_bytes(kImage.c_str()), free) << "the journal's beginning left on the disk";
    // Deleted files' space is no room for an upload while no compaction can win it back.
    EXPECT_TRUE(tfs.host_disk_full());
    EXPECT_EQ(tfs.room_for_new_file(monhost::TfsDrive::Standard), tfs.free_bytes());

    long writes = disk.writes();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(add(tfs, "NEW", added), TFS_ERR_FLASHFULL);
    EXPECT_EQ(disk.writes(), writes) << "the journal was tried again";
    ASSERT_EQ(add(tfs, "SMALL", "fits"), 0);
    files["SMALL"] = "fits";

    disk.set_room(static_cast<uint64_t>(monhost::kFlashSize) + free + 100000);
    writes = disk.writes();
    EXPECT_EQ(add(tfs, "NEW", added), TFS_ERR_FLASHFULL);
    EXPECT_GT(disk.writes(), writes) << "the journal was not tried when the room grew";
    writes = disk.writes();
    EXPECT_EQ(add(tfs, "NEW", added), TFS_ERR_FLASHFULL);
    EXPECT_EQ(disk.writes(), writes);

    disk.set_room(static_cast<uint64_t>(monhost::kFlashSize) + (4 << 20));
    EXPECT_FALSE(tfs.host_disk_full());
    EXPECT_GT(tfs.room_for_new_file(monhost::TfsDrive::Standard), tfs.free_bytes() + 700000);
    ASSERT_EQ(add(tfs, "NEW", added), 0);
    files["NEW"] = added;
    EXPECT_EQ(std::count(m_reports.begin(), m_reports.end(), '\n'), 1) << m_reports;
    EXPECT_EQ(files_of(tfs), files);
    EXPECT_EQ(tfs.dead_bytes(), 0u);
}

// A working file filled in pieces takes the name of an in-place file as one, written on behind
// its text (the event log begun again): cut at every sync of its making, its pieces (not synced
// each), the taking of the name (its data made to last, then its header, then the old copy
// marked deleted) and an entry appended after, the flash holds the old log or the new one whole.
TEST_F(FlashPowerCut, AWorkingFileTakesItsNameInPlaceWholeOrNotAtAll)
{
    Lasting start;
    Files files{{"LOG", "old entries\n"}, {"OTHER", Pattern(500, 2)}};
    {
        CutDisk disk;
        monhost::Tfs tfs(disk);
        ASSERT_TRUE(tfs.open(kImage, collect()));
        ASSERT_EQ(tfs.add("LOG", 0, "i", nullptr, 4096, 0), 0);
        ASSERT_EQ(append(tfs, "LOG", files["LOG"]), 0);
        ASSERT_EQ(add(tfs, "OTHER", files["OTHER"]), 0);
        start = disk.now();
    }
    const std::string carried = Pattern(1500, 3), entry = "the entry\n";
    const std::vector<Step> steps = {
        boot(),
        {"a working file made",
         [](monhost::Tfs& tfs) { return tfs.add("LOG.$$$", 0, "iw", nullptr, 4096, 0); }, [](Files&) {}},
        {"its text written in place, in two pieces",
         [&](monhost::Tfs& tfs)
         {
             const int rc = append(tfs, "LOG.$$$", carried);
             return rc != 0 ? rc : append(tfs, "LOG.$$$", entry);
         },
         [](Files&) {}},
        {"it takes the name in place",
         [](monhost::Tfs& tfs) { return tfs.take_name("LOG.$$$", "LOG", true); },
         [&](Files& f) { f["LOG"] = carried + entry; }},
        {"an entry appended", [](monhost::Tfs& tfs) { return append(tfs, "LOG", "next\n"); },
         [](Files& f) { f["LOG"] += "next\n"; }},
    };
    cut_everywhere(start, steps, files, 3, false);
}

// A replace that the drive has room for only in the old copy's place (200 KB, with 64 KB erased
// and no file deleted): cut at every sync of it (its journal, which holds the new copy whole,
// the image's writes, the journal's removal) and of a save after it, and at each sync of the
// boot's replay of a journal that lasted, the flash holds the old file or the new one, whole,
// never both and never neither, and every other file.
TEST_F(FlashPowerCut, AReplaceMadeInItsOldCopysPlaceLeavesTheOldFileOrTheNew)
{
    Lasting start;
    Files files{{"KEEP", Pattern(3000, 1)}, {"BIG", Pattern(200000, 2)}, {"AFTER", Pattern(5000, 3)}};
    {
        CutDisk disk;
        monhost::Tfs tfs(disk);
        ASSERT_TRUE(tfs.open(kImage, collect()));
        ASSERT_EQ(add(tfs, "KEEP", files["KEEP"]), 0);
        files["FILLER"] = Pattern(tfs.free_bytes() - 300000 - 64 * 1024, 4);
        for (const char* name : {"FILLER", "BIG", "AFTER"})
            ASSERT_EQ(add(tfs, name, files[name]), 0);
        start = disk.now();
    }
    const std::string bigger = Pattern(200000 + 32768, 5), keep2 = Pattern(2500, 6);
    const std::vector<Step> steps = {
        boot(),
        {"a replace in the old copy's place", [&](monhost::Tfs& tfs) { return add(tfs, "BIG", bigger, "r"); },
         [&](Files& f) { f["BIG"] = bigger; }},
        {"a save after it", [&](monhost::Tfs& tfs) { return add(tfs, "KEEP", keep2); },
         [&](Files& f) { f["KEEP"] = keep2; }},
    };
    cut_everywhere(start, steps, files, 1, true);
}

} // namespace tfscut
