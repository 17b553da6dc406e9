// Power cuts in the card's commits, as a crash of the host leaves the card image: the SD card model
// writes its image through a CutDisk (cut_disk.h), which holds every write not yet synced apart.
// A host uploads a new file into a new folder and a new copy of an existing file, sets the
// dimming (a SYSTEM.XML save), deletes a file and renames one, over the Kest application layer.
// At the step's last request, just before each sync until its answer, and at the answer, the test
// takes the card as a cut then leaves it, with none, all and samples of the unsynced writes kept.
//
// After every cut fsck.fat finds at most what a cut may leave (clusters no file holds, table
// copies that differ); every file answered before the cut reads back whole with mtools (byte for
// byte what the host sent, or what the card held); the files of the step under way are all as
// before it or all as after it. A sample of the cut cards is booted again by the real program:
// the boot mends them, fsck.fat then finds nothing, and the files are as before the boot.
#include "actor.h"
#include "card_firmware_test.h"
#include "cut_disk.h"
#include "kest_app_stack.h"
#include "net_namespaces.h"
#include "sd_logic.h"

#include <array>
#include <cstdio>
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
constexpr uint16_t kBlock = 246;
constexpr int kSamples = 2; // random choices of the unsynced writes per cut, beside none and all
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

Contents CardFiles(const std::string& image, const std::set<std::string>& paths)
{
    Contents found;
    for (const std::string& path : paths)
        found[path] = CardFile(image, path);
    return found;
}

// The host's requests, over the Kest application layer.
kesttest::Stack s_Host;

kesttest::Bytes NameField(const std::string& name)
{
    kesttest::Bytes field(110, 0);
    std::copy(name.begin(), name.end(), field.begin());
    return field;
}

kesttest::Bytes DeleteRequest(const std::string& name)
{
    kesttest::Bytes request = {0x80, 4, 0};
    const kesttest::Bytes field = NameField(name);
    request.insert(request.end(), field.begin(), field.end());
    return request;
}

kesttest::Bytes RenameRequest(const std::string& from, const std::string& to)
{
    kesttest::Bytes request = {0x80, 3, 0};
    for (const std::string& name : {from, to})
    {
        const kesttest::Bytes field = NameField(name);
        request.insert(request.end(), field.begin(), field.end());
    }
    return request;
}

// An upload's requests: the open and every block.
std::vector<kesttest::Bytes> UploadRequests(const std::string& name, const std::string& data)
{
    std::vector<kesttest::Bytes> requests = {
        kesttest::UploadOpenRequest(name, static_cast<uint32_t>(data.size()), kBlock)};
    for (size_t at = 0, number = 1; at < data.size(); at += kBlock, number++)
        requests.push_back(
            kesttest::UploadBlockRequest(static_cast<uint32_t>(number), data.substr(at, kBlock)));
    return requests;
}

// A change the host asks for: its requests (the last one commits it) and the card's files it
// changes, with their contents before it and once it is answered.
struct Step
{
    std::string what;
    std::vector<kesttest::Bytes> requests;
    std::set<std::string> paths;
    Contents before, after;
};

// The card as a cut leaves it: the sectors that differ from the card at the step's last request.
struct Cut
{
    std::string what;
    std::vector<std::pair<uint32_t, std::array<uint8_t, kSector>>> sectors;
};

class CardPowerCut : public CardFirmwareTest
{
  protected:
    // The card goes before its disk.
    void TearDown() override
    {
        board::sd_logic_remove();
        CardFirmwareTest::TearDown();
    }

    // The card's bytes as the disk holds them after a cut with the changes chosen kept.
    std::vector<uint8_t> CardAfter(const std::vector<bool>& keep) const
    {
        const tfscut::Lasting lasting = disk_.after(keep);
        return lasting.files[lasting.names.at(card_)].bytes();
    }
    std::vector<uint8_t> CardNow() const
    {
        const tfscut::Lasting lasting = disk_.now();
        return lasting.files[lasting.names.at(card_)].bytes();
    }

    // Keeps the cards a cut at this moment leaves, each choice of the unsynced writes once.
    void TakeCuts(const std::string& moment)
    {
        std::set<std::vector<bool>> seen;
        int n = 0;
        for (const std::vector<bool>& keep : tfscut::choices(disk_.pending(), kSamples, kSeed + cuts_.size()))
        {
            if (!seen.insert(keep).second)
                continue;
            Cut cut{moment + ", choice " + std::to_string(n++) + " of " +
                        std::to_string(disk_.pending().size()) + " unsynced changes",
                    {}};
            const std::vector<uint8_t> card = CardAfter(keep);
            for (uint32_t sector = 0; sector < card.size() / kSector; sector++)
            {
                const uint8_t* p = card.data() + static_cast<size_t>(sector) * kSector;
                if (!std::equal(p, p + kSector, reference_.data() + static_cast<size_t>(sector) * kSector))
                {
                    cut.sectors.emplace_back(sector, std::array<uint8_t, kSector>{});
                    std::copy(p, p + kSector, cut.sectors.back().second.begin());
                }
            }
            cuts_.push_back(std::move(cut));
        }
    }

    // Runs the step: its requests answered 0, the cuts taken from its last request to its answer;
    // then checks every cut.
    void Run(Step& step)
    {
        for (size_t i = 0; i + 1 < step.requests.size(); i++)
            ASSERT_TRUE(
                InThread([&] { ASSERT_EQ(s_Host.Answer(step.requests[i]), 0) << step.what << " " << i; }));
        reference_ = CardNow();
        WriteFile(image_, reference_);
        step.before = CardFiles(image_, step.paths);
        cuts_.clear();
        TakeCuts("at the last request");
        disk_.before_each_sync([this](long sync) { TakeCuts("at sync " + std::to_string(sync)); });
        uint8_t answer = 0xFF;
        ASSERT_TRUE(InThread([&] { answer = s_Host.Answer(step.requests.back()); }));
        disk_.before_each_sync(nullptr);
        ASSERT_EQ(answer, 0) << step.what;
        answer_cut_ = cuts_.size();
        TakeCuts("at the answer");
        WriteFile(image_, CardNow());
        const Contents after = CardFiles(image_, step.paths);
        for (const auto& [path, data] : step.after)
            ASSERT_EQ(Describe(after.at(path)), Describe(data)) << step.what << ": " << path;
        for (const auto& [path, data] : step.after)
            ASSERT_TRUE(after.at(path) == data) << step.what << ": " << path << " is not what the host sent";
        step.after = after;
        CheckCuts(step);
        answered_.insert(step.after.begin(), step.after.end());
    }

    void CheckCuts(const Step& step)
    {
        std::set<std::string> paths = step.paths;
        for (const auto& [path, data] : answered_)
            paths.insert(path);
        bool mended = false;
        int boots = 0;
        for (const Cut& cut : cuts_)
        {
            SCOPED_TRACE(step.what + ": cut " + cut.what);
            std::vector<uint8_t> card = reference_;
            for (const auto& [sector, bytes] : cut.sectors)
                std::copy(bytes.begin(), bytes.end(), card.begin() + static_cast<size_t>(sector) * kSector);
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
            const bool mends = std::regex_search(report, std::regex("Reclaimed|FATs differ|Truncating"));
            if ((mends && !mended) || &cut == &cuts_[answer_cut_])
            {
                BootAgain(card, report, found);
                boots++;
            }
            mended = mended || mends;
            if (HasFailure())
                return; // the first cut that fails tells it
        }
        std::printf("%s: %zu cards cut, %d booted again\n", step.what.c_str(), cuts_.size(), boots);
    }

    // The program boots on the cut card beside the flash of the steps' start: it mends the card,
    // fsck.fat then finds nothing, and the files found at the cut are as they were.
    void BootAgain(const std::vector<uint8_t>& card, const std::string& report, const Contents& found)
    {
        const std::string state = dir_ + "/again";
        ASSERT_EQ(Shell("rm -rf " + Quote(state) + " && cp -a " + Quote(base_state_) + " " + Quote(state)),
                  0);
        WriteFile(state + "/sdcard.img", card);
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
    }

    CutDisk disk_;
    std::string card_;
    std::string image_;
    std::string base_state_;
    std::vector<uint8_t> reference_;
    std::vector<Cut> cuts_;
    size_t answer_cut_ = 0; // the first of the cuts at the answer: none of the unsynced writes kept
    Contents answered_;     // the files every answer so far left, the host's untouched ones among them
};

} // namespace

TEST_F(CardPowerCut, EveryAnsweredChangeIsWholeAfterACutAtAnyOfItsSyncs)
{
    Options options;
    options.card = true;
    options.card_mb = kCardMb;
    options.card_files = &disk_;
    Boot(options);
    ASSERT_EQ(g_SystemManager.IsCardReady(), 1) << ConsoleText();
    card_ = StateDir() + "/sdcard.img";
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
        for (const kesttest::Bytes& request : UploadRequests(name, data))
            ASSERT_TRUE(InThread([&, what = name] { ASSERT_EQ(s_Host.Answer(request), 0) << what; }));
        answered_[name] = data;
    }
    base_state_ = dir_ + "/base";
    ASSERT_EQ(Shell("cp -a " + Quote(StateDir()) + " " + Quote(base_state_)), 0);

    const std::string fresh = Pattern(12000, 13, 1, 255);
    const std::string replaced = Pattern(9000, 11, 2, 253);
    std::vector<Step> steps = {
        {"an upload of a new file into a new folder",
         UploadRequests("DATA\\NEW.BIN", fresh),
         {"DATA/NEW.BIN"},
         {},
         {{"DATA/NEW.BIN", fresh}}},
        {"an upload of a new copy of a file",
         UploadRequests("FILE.BIN", replaced),
         {"FILE.BIN"},
         {},
         {{"FILE.BIN", replaced}}},
        {"a dimming", {{0x80, 14, 0, 9}}, {"SYSTEM.XML"}, {}, {}},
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
