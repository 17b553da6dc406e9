// Power cuts in the card's commits and in the saves that write the card and the flash, as a crash of
// the host leaves the state folder: the SD card model and the flash file system write their images
// through one CutDisk (cut_disk.h), which holds every write not yet synced apart, so that one cut
// takes both stores back at one instant. A host uploads a new file into a new folder and a new copy
// of an existing file, sets the dimming (a SYSTEM.XML save on the card and in the flash), deletes a
// file and renames one, over the Kest application layer. At the step's last request, just before
// each sync of either image until its answer, and at the answer, the test takes the state a cut
// then leaves, with every prefix of the unsynced writes, every one alone, every one left out
// (strided in long runs) and random choices kept, each distinct state once.
//
// After every cut fsck.fat finds at most what a cut may leave (clusters no file holds, table
// copies that differ); every file answered before the cut reads back whole with mtools (byte for
// byte what the host sent, or what the card held) and from the flash; the files of the step under
// way are, in each store, all as before it or all as after it. A sample of the cut states is booted
// again by the real program (the first that fsck.fat finds to mend, the first of each mix of old
// and new copies of the files both stores keep, and the state at the answer): the boot mends the
// card, fsck.fat then finds nothing, the files are as before the boot, and the card and the flash
// both hold the dimming once it was answered.
#include "actor.h"
#include "card_firmware_test.h"
#include "cut_disk.h"
#include "kest_app_stack.h"
#include "monitor_tfs.h"
#include "net_namespaces.h"
#include "sd_logic.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace testsupport;
using tfscut::CutDisk;

namespace
{

constexpr uint32_t kCardMb = 8; // 1 KB clusters: a file of a few KB is a chain of several
constexpr uint32_t kSector = 512;
constexpr int kSamples = 2; // random choices of the unsynced writes per cut, beside the systematic ones
constexpr unsigned kSeed = 99;
const std::string kDimmed = "<DIM mod=\"0\" val=\"9\"/>";

std::string Pattern(size_t size, int a, int b, int m)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<char>((i * a + b) % m);
    return data;
}

// The card's files the test follows, by their path on the card: the contents, none when absent.
using Contents = std::map<std::string, std::optional<std::string>>;

std::string Describe(const std::optional<std::string>& data)
{
    return data ? std::to_string(data->size()) + " bytes" : std::string("absent");
}

// A file of the card image read by mtools; none when mtools finds no such file.
std::optional<std::string> CardFile(const std::string& image, const std::string& path)
{
    const std::string out = image + ".file";
    std::string said;
    const int status =
        Shell("MTOOLS_SKIP_CHECK=1 mcopy -n " + Mtools(image) + " " + Quote("::/" + path) + " " + Quote(out),
              &said);
    if (status != 0)
        return std::nullopt;
    std::string data = ReadFile(out);
    std::remove(out.c_str());
    return data;
}

std::string Describe(const Contents& files)
{
    std::string said;
    for (const auto& [path, data] : files)
        said += path + " " + Describe(data) + "; ";
    return said;
}

// The card's files at the paths, read by one mcopy into a folder of their own (one program start
// for them all at each of the many cuts) when their last names differ, else one by one.
Contents CardFiles(const std::string& image, const std::set<std::string>& paths)
{
    std::set<std::string> names;
    std::string sources;
    for (const std::string& path : paths)
    {
        names.insert(path.substr(path.rfind('/') + 1));
        sources += " " + Quote("::/" + path);
    }
    Contents found;
    if (names.size() != paths.size())
    {
        for (const std::string& path : paths)
            found[path] = CardFile(image, path);
        return found;
    }
    const std::string out = image + ".files";
    std::string said;
    Shell("rm -rf " + Quote(out) + " && mkdir " + Quote(out) + " && MTOOLS_SKIP_CHECK=1 mcopy -n " +
              Mtools(image) + sources + " " + Quote(out + "/"),
          &said);
    for (const std::string& path : paths)
    {
        const std::string copy = out + "/" + path.substr(path.rfind('/') + 1);
        if (std::ifstream(copy).good())
            found[path] = ReadFile(copy);
        else
            found[path] = std::nullopt;
    }
    RemoveTree(out);
    return found;
}

// The flash's files of a disk as a start finds them (a journal a cut left replayed): the contents,
// none when absent; false when the flash does not open.
bool FlashFiles(const tfscut::Lasting& disk, const std::string& image, const std::set<std::string>& names,
                Contents& found, std::string& said)
{
    tfscut::CutDisk copy(disk);
    monhost::Tfs tfs(copy);
    if (!tfs.open(image, [&](const std::string& line) { said += line + "\n"; }))
        return false;
    for (const std::string& name : names)
    {
        const uint8_t* h = tfs.stat(name.c_str());
        found[name] =
            h == nullptr
                ? std::nullopt
                : std::optional<std::string>(std::string(reinterpret_cast<const char*>(tfs.data_of(h)),
                                                         static_cast<size_t>(monhost::Tfs::data_length(h))));
    }
    return true;
}

// The host's requests, over the Kest application layer.
kesttest::Stack s_Host;

kesttest::Bytes DeleteRequest(const std::string& name)
{
    kesttest::Bytes request = {0x80, 4, 0};
    const kesttest::Bytes field = kesttest::NameField(name);
    request.insert(request.end(), field.begin(), field.end());
    return request;
}

kesttest::Bytes RenameRequest(const std::string& from, const std::string& to)
{
    kesttest::Bytes request = {0x80, 3, 0};
    for (const std::string& name : {from, to})
    {
        const kesttest::Bytes field = kesttest::NameField(name);
        request.insert(request.end(), field.begin(), field.end());
    }
    return request;
}

// A change the host asks for: its requests (the last one commits it), the card's files it changes
// and the flash's, with their contents before it and once it is answered.
struct Step
{
    std::string what;
    std::vector<kesttest::Bytes> requests;
    std::set<std::string> paths;
    Contents before, after;
    std::set<std::string> flash_paths = {};
    Contents flash_before = {}, flash_after = {};
};

// One disk for the state folder, outliving the controller of this process (the flash keeps its
// image open to the end).
tfscut::CutDisk s_Disk;

bool Dimmed(const std::optional<std::string>& system)
{
    return system && system->find(kDimmed) != std::string::npos;
}

class CardPowerCut : public CardFirmwareTest
{
  protected:
    // The card goes before its disk.
    void TearDown() override
    {
        board::sd_logic_remove();
        CardFirmwareTest::TearDown();
    }

    // A file of the state folder as the disk holds it now, with every change made to last.
    std::vector<uint8_t> Now(const std::string& path) const
    {
        const tfscut::Lasting lasting = s_Disk.now();
        return lasting.files[lasting.names.at(path)].bytes();
    }

    // Keeps the states a cut at this moment leaves, each distinct one of the step once.
    void TakeCuts(const std::string& moment)
    {
        for (tfscut::CutLeft& cut : tfscut::cuts_left(s_Disk, kSamples, kSeed + taken_++, seen_))
            cuts_.push_back({moment + ", " + cut.what + " kept", std::move(cut.disk)});
    }

    // Runs the step: its requests answered 0, the cuts taken from its last request to its answer;
    // then checks every cut.
    void Run(Step& step)
    {
        for (size_t i = 0; i + 1 < step.requests.size(); i++)
            ASSERT_TRUE(
                InThread([&] { ASSERT_EQ(s_Host.Answer(step.requests[i]), 0) << step.what << " " << i; }));
        WriteFile(image_, Now(card_));
        step.before = CardFiles(image_, step.paths);
        std::string said;
        ASSERT_TRUE(FlashFiles(s_Disk.now(), flash_, step.flash_paths, step.flash_before, said)) << said;
        cuts_.clear();
        seen_ = tfscut::DistinctDisks();
        TakeCuts("at the last request");
        s_Disk.before_each_sync([this](long sync) { TakeCuts("at sync " + std::to_string(sync)); });
        uint8_t answer = 0xFF;
        ASSERT_TRUE(InThread([&] { answer = s_Host.Answer(step.requests.back()); }));
        s_Disk.before_each_sync(nullptr);
        ASSERT_EQ(answer, 0) << step.what;
        TakeCuts("at the answer");
        // What lasts at the answer: a cut then may lose every change not yet synced.
        answered_at_ = s_Disk.after(std::vector<bool>(s_Disk.pending().size(), false));
        WriteFile(image_, Now(card_));
        const Contents after = CardFiles(image_, step.paths);
        for (const auto& [path, data] : step.after)
            ASSERT_EQ(Describe(after.at(path)), Describe(data)) << step.what << ": " << path;
        for (const auto& [path, data] : step.after)
            ASSERT_TRUE(after.at(path) == data) << step.what << ": " << path << " is not what the host sent";
        step.after = after;
        if (step.paths.count("SYSTEM.XML") != 0)
            dimming_answered_ = Dimmed(after.at("SYSTEM.XML"));
        ASSERT_TRUE(FlashFiles(s_Disk.now(), flash_, step.flash_paths, step.flash_after, said)) << said;
        CheckCuts(step);
        answered_.insert(step.after.begin(), step.after.end());
        flash_answered_.insert(step.flash_after.begin(), step.flash_after.end());
    }

    void CheckCuts(const Step& step)
    {
        std::set<std::string> paths = step.paths;
        for (const auto& [path, data] : answered_)
            paths.insert(path);
        std::set<std::string> flash_names = step.flash_paths;
        for (const auto& [name, data] : flash_answered_)
            flash_names.insert(name);
        bool mended = false;
        std::set<std::pair<bool, bool>> mixes; // the mirrored files' (card as before, flash as before) booted
        int boots = 0;
        for (const Cut& cut : cuts_)
        {
            SCOPED_TRACE(step.what + ": cut " + cut.what);
            const std::vector<uint8_t> card = cut.disk.files[cut.disk.names.at(card_)].bytes();
            WriteFile(image_, card);
            std::string report;
            EXPECT_TRUE(FsckClean(image_, true, &report));
            const Contents found = CardFiles(image_, paths);
            for (const auto& [path, data] : answered_)
                EXPECT_TRUE(found.at(path) == data)
                    << path << " answered before: " << Describe(found.at(path));
            Contents under_way;
            for (const std::string& path : step.paths)
                under_way[path] = found.at(path);
            EXPECT_TRUE(under_way == step.before || under_way == step.after)
                << "the step's files are neither all as before it nor all as after it: "
                << Describe(under_way);

            Contents in_flash;
            std::string said;
            EXPECT_TRUE(FlashFiles(cut.disk, flash_, flash_names, in_flash, said)) << said;
            for (const auto& [name, data] : flash_answered_)
                EXPECT_TRUE(in_flash[name] == data)
                    << "the flash's " << name << " answered before: " << Describe(in_flash[name]) << "\n"
                    << said;
            Contents flash_under_way;
            for (const std::string& name : step.flash_paths)
                flash_under_way[name] = in_flash[name];
            EXPECT_TRUE(flash_under_way == step.flash_before || flash_under_way == step.flash_after)
                << "the step's flash files are neither all as before it nor all as after it: "
                << Describe(flash_under_way) << "\n"
                << said;

            const bool mends = std::regex_search(report, std::regex("Reclaimed|FATs differ|Truncating"));
            const std::pair<bool, bool> mix = {under_way == step.before,
                                               flash_under_way == step.flash_before};
            if ((mends && !mended) || (!step.flash_paths.empty() && mixes.insert(mix).second))
            {
                BootAgain(cut.disk, report, found,
                          step.paths.count("SYSTEM.XML") != 0 ? std::nullopt
                                                              : std::optional(dimming_answered_));
                boots++;
            }
            mended = mended || mends;
            if (HasFailure())
                return; // the first cut that fails tells it
        }
        {
            // A cut at the answer keeps the step's change whole in both stores.
            SCOPED_TRACE(step.what + ": the state that lasts at its answer");
            WriteFile(image_, answered_at_.files[answered_at_.names.at(card_)].bytes());
            std::string report;
            EXPECT_TRUE(FsckClean(image_, true, &report));
            const Contents found = CardFiles(image_, paths);
            for (const auto& [path, data] : step.after)
                EXPECT_TRUE(found.at(path) == data) << path << " answered: " << Describe(found.at(path));
            Contents in_flash;
            std::string said;
            EXPECT_TRUE(FlashFiles(answered_at_, flash_, step.flash_paths, in_flash, said)) << said;
            EXPECT_TRUE(in_flash == step.flash_after) << "the flash's files answered: " << Describe(in_flash);
            BootAgain(answered_at_, report, found, dimming_answered_);
            boots++;
        }
        std::printf("%s: %zu states cut, %d booted again\n", step.what.c_str(), cuts_.size(), boots);
    }

    // The program boots on the state a cut left, flash and card, beside the rest of the state
    // folder as at the steps' start: it mends the card, fsck.fat then finds nothing, the card's
    // files found at the cut are as they were, the card and the flash hold the same SYSTEM.XML
    // (a cut between a dimming's two saves leaves them different), and where the dimming is not
    // under way both hold it as it was answered.
    void BootAgain(const tfscut::Lasting& disk, const std::string& report, const Contents& found,
                   std::optional<bool> dimmed)
    {
        const std::string state = dir_ + "/again";
        ASSERT_EQ(Shell("rm -rf " + Quote(state) + " && cp -a " + Quote(base_state_) + " " + Quote(state)),
                  0);
        for (const auto& [path, file] : disk.names)
        {
            ASSERT_EQ(path.rfind(StateDir() + "/", 0), 0u) << path;
            WriteFile(state + path.substr(StateDir().size()), disk.files[file].bytes());
        }
        // A loopback address of this test's own beside the booted controller's.
        const uint32_t address = OwnLoopbackAddress() + 100;
        std::string out;
        const int status = Shell(Quote(SIGNFW_PROGRAM) + " --bind " + NamespacePair::Text(address) +
                                     " --state " + Quote(state) + " --time virtual --for 2",
                                 &out, false);
        ASSERT_EQ(status, 0) << out;
        std::smatch lost;
        if (std::regex_search(report, lost, std::regex("Reclaimed (\\d+) unused cluster")))
            EXPECT_NE(out.find("lost clusters reclaimed:" + lost[1].str()), std::string::npos) << out;
        EXPECT_TRUE(FsckClean(state + "/sdcard.img"));
        for (const auto& [path, data] : found)
            if (path != "SYSTEM.XML") // the boot writes it anew from the flash
                EXPECT_TRUE(CardFile(state + "/sdcard.img", path) == data) << "after the boot: " << path;
        monhost::Tfs flash;
        std::string said;
        ASSERT_TRUE(flash.open(
            state + "/flash.img", [&](const std::string& line) { said += line + "\n"; }, true))
            << said;
        const uint8_t* h = flash.stat("SYSTEM.XML");
        ASSERT_NE(h, nullptr) << "no SYSTEM.XML in the flash after the boot";
        const std::string in_flash(reinterpret_cast<const char*>(flash.data_of(h)),
                                   static_cast<size_t>(monhost::Tfs::data_length(h)));
        const std::optional<std::string> on_card = CardFile(state + "/sdcard.img", "SYSTEM.XML");
        EXPECT_TRUE(on_card == in_flash) << "SYSTEM.XML after the boot, in the flash:\n"
                                         << in_flash << "\non the card:\n"
                                         << on_card.value_or("(none)");
        if (dimmed)
        {
            EXPECT_EQ(Dimmed(in_flash), *dimmed) << "the dimming in the flash after the boot";
            EXPECT_EQ(Dimmed(on_card), *dimmed) << "the dimming on the card after the boot";
        }
    }

    struct Cut
    {
        std::string what;
        tfscut::Lasting disk;
    };

    std::string card_;  // the card image's path on the disk
    std::string flash_; // the flash image's
    std::string image_; // a card image written out for fsck.fat and mtools
    std::string base_state_;
    std::vector<Cut> cuts_;
    tfscut::DistinctDisks seen_;
    unsigned taken_ = 0;
    tfscut::Lasting answered_at_; // what lasts at the step's answer
    bool dimming_answered_ = false;
    Contents answered_; // the card's files every answer so far left, the host's untouched ones among them
    Contents flash_answered_; // the flash's
};

} // namespace

TEST_F(CardPowerCut, EveryAnsweredChangeIsWholeAfterACutAtAnyOfItsSyncs)
{
    Options options;
    options.card = true;
    options.card_mb = kCardMb;
    options.disk_files = &s_Disk;
    Boot(options);
    ASSERT_EQ(g_SystemManager.IsCardReady(), 1) << ConsoleText();
    card_ = StateDir() + "/sdcard.img";
    flash_ = StateDir() + "/flash.img";
    image_ = dir_ + "/cut.img";
    system_test::HoldTheDisplay();
    s_Host.app.m_bAuthenticated = 1;

    const std::string keep = Pattern(3000, 5, 3, 256);
    const std::string old = Pattern(5000, 7, 0, 251);
    const std::string gone = Pattern(2500, 3, 1, 241);
    const std::string moved = Pattern(4100, 9, 4, 239);
    for (const auto& [name, data] : {std::pair{std::string("KEEP.BIN"), keep},
                                     {"FILE.BIN", old},
                                     {"GONE.BIN", gone},
                                     {"MOVE.BIN", moved}})
    {
        for (const kesttest::Bytes& request : kesttest::UploadRequests(name, data))
            ASSERT_TRUE(InThread([&, what = name] { ASSERT_EQ(s_Host.Answer(request), 0) << what; }));
        answered_[name] = data;
    }
    base_state_ = dir_ + "/base";
    ASSERT_EQ(Shell("cp -a " + Quote(StateDir()) + " " + Quote(base_state_)), 0);

    const std::string fresh = Pattern(12000, 13, 1, 255);
    const std::string replaced = Pattern(9000, 11, 2, 253);
    std::vector<Step> steps = {
        {"an upload of a new file into a new folder",
         kesttest::UploadRequests("DATA\\NEW.BIN", fresh),
         {"DATA/NEW.BIN"},
         {},
         {{"DATA/NEW.BIN", fresh}}},
        {"an upload of a new copy of a file",
         kesttest::UploadRequests("FILE.BIN", replaced),
         {"FILE.BIN"},
         {},
         {{"FILE.BIN", replaced}}},
        {"a dimming", {{0x80, 14, 0, 9}}, {"SYSTEM.XML"}, {}, {}, {"SYSTEM.XML"}},
        {"a delete", {DeleteRequest("GONE.BIN")}, {"GONE.BIN"}, {}, {{"GONE.BIN", std::nullopt}}},
        {"a rename",
         {RenameRequest("MOVE.BIN", "MOVED.BIN")},
         {"MOVE.BIN", "MOVED.BIN"},
         {},
         {{"MOVE.BIN", std::nullopt}, {"MOVED.BIN", moved}}},
    };
    for (Step& step : steps)
    {
        for (const std::string& path : step.paths)
            answered_.erase(path);
        Run(step);
        if (HasFailure())
            return;
        if (step.paths.count("SYSTEM.XML") != 0)
        {
            ASSERT_TRUE(step.before.at("SYSTEM.XML").has_value());
            EXPECT_EQ(step.before.at("SYSTEM.XML")->find(kDimmed), std::string::npos);
            ASSERT_TRUE(step.after.at("SYSTEM.XML").has_value());
            EXPECT_NE(step.after.at("SYSTEM.XML")->find(kDimmed), std::string::npos)
                << *step.after.at("SYSTEM.XML");
        }
    }
}
