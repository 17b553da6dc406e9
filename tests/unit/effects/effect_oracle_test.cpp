// Every effect id against the Python reference (effect_reference.py): the step counts, and the
// display picture at the first, a middle and the last tick of the effect stepped over windows
// of several sizes and places, at several step sizes and depths.
#include "Render.h"
#include "effects_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

using effectstest::FromHex;
using effectstest::OwnedImage;
using effectstest::RunReference;
using effectstest::TickPositions;
using effectstest::Window;

namespace
{

const int kImageWidth = 40;
const int kImageHeight = 24;

struct Case
{
    uint8_t bits;
    Window win;
    unsigned int d;
    int ctrl;
};

bool IsHold(unsigned int id)
{
    return id >= 71 && id <= 80;
}

// The windows and step sizes an effect is checked with: the whole image, an odd-sized window
// inside it, one against the right and bottom edges and a small one, at step sizes 1 and 3; more
// for the effects with special cases (control-code venetians, the two-sided step drawn 4 further
// at step size 8, the diamond's last step at step size 4, the slot machine's reel widths, the
// blends at every depth they know).
std::vector<Case> CasesFor(unsigned int id)
{
    const std::vector<Window> windows = {
        {0, 0, kImageWidth, kImageHeight}, {3, 2, 21, 13}, {29, 15, 11, 9}, {5, 4, 6, 5}};
    std::vector<Case> cases;
    for (const Window& win : windows)
        for (unsigned int d : {1u, 3u})
            cases.push_back({8, win, d, 0});
    if (id == 3 || id == 4)
        cases.push_back({8, {3, 2, 21, 13}, 1, 1});
    if (id == 21 || id == 22 || id == 29 || id == 30)
        cases.push_back({8, {2, 1, 30, 19}, 8, 0});
    if (id == 50)
        cases.push_back({8, {3, 2, 21, 13}, 4, 0});
    if (id == 43)
        cases.push_back({8, {1, 3, 39, 15}, 1, 0});
    if (id == 52 || id == 53 || (id >= 67 && id <= 69))
        for (uint8_t bits : {uint8_t(24), uint8_t(15), uint8_t(6)})
            for (unsigned int d : {1u, 2u})
            {
                cases.push_back({bits, {0, 0, kImageWidth, kImageHeight}, d, 0});
                cases.push_back({bits, {3, 2, 21, 13}, d, 0});
            }
    return cases;
}

// The reference's test pictures P0 and P1 of a depth.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Pictures(uint8_t bits)
{
    static std::map<uint8_t, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> cache;
    auto found = cache.find(bits);
    if (found != cache.end())
        return found->second;
    const auto lines = RunReference(
        {"pictures", std::to_string(bits), std::to_string(kImageWidth), std::to_string(kImageHeight)});
    if (lines.size() != 2)
    {
        ADD_FAILURE() << "no pictures";
        return {};
    }
    return cache[bits] = {FromHex(lines[0]), FromHex(lines[1])};
}

// Pixels that differ between two pictures.
int Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t bytes)
{
    if (a.size() != b.size())
        return -1;
    int n = 0;
    for (size_t i = 0; i < a.size(); i += bytes)
        for (uint32_t k = 0; k < bytes; ++k)
            if (a[i + k] != b[i + k])
            {
                ++n;
                break;
            }
    return n;
}

class EffectOracle : public ::testing::TestWithParam<unsigned int>
{
};

TEST_P(EffectOracle, PicturesMatchTheReference)
{
    const unsigned int id = GetParam();
    CRender render(nullptr);
    uint8_t controlCode = 0;
    render.SetControlCodeFlag(&controlCode);

    const std::vector<Case> cases = CasesFor(id);
    // One reference run for all the cases of the effect.
    std::vector<std::string> args = {"runs"};
    std::vector<std::vector<unsigned int>> wanted;
    for (const Case& c : cases)
    {
        const unsigned int count = render.GetEffectSteps(id, c.win.h, c.win.w);
        const auto positions = TickPositions(count, c.d, IsHold(id));
        wanted.push_back({positions.front(), positions[positions.size() / 2], positions.back()});
        if (args.size() > 1)
            args.push_back("/");
        for (int v : {int(id), int(c.bits), kImageWidth, kImageHeight, c.win.x, c.win.y, c.win.w, c.win.h,
                      int(c.d), c.ctrl})
            args.push_back(std::to_string(v));
        for (unsigned int p : wanted.back())
            args.push_back(std::to_string(p));
    }
    std::map<std::pair<size_t, unsigned int>, std::vector<uint8_t>> expected;
    for (const std::string& line : RunReference(args))
    {
        const auto fields = effectstest::Fields(line);
        ASSERT_EQ(fields.size(), 3u) << line;
        expected[{std::stoul(fields[0]), static_cast<unsigned int>(std::stoul(fields[1]))}] =
            FromHex(fields[2]);
    }

    for (size_t n = 0; n < cases.size(); ++n)
    {
        const Case& c = cases[n];
        const auto [p0, p1] = Pictures(c.bits);
        OwnedImage A(c.bits, kImageWidth, kImageHeight, p0), B(c.bits, kImageWidth, kImageHeight, p0);
        OwnedImage C(c.bits, kImageWidth, kImageHeight, p1), D(c.bits, kImageWidth, kImageHeight, p0);
        controlCode = static_cast<uint8_t>(c.ctrl);
        const unsigned int count = render.GetEffectSteps(id, c.win.h, c.win.w);
        int compared = 0;
        for (unsigned int position : TickPositions(count, c.d, IsHold(id)))
        {
            render.DoEffect(id, c.win.x, c.win.y, c.win.h, c.win.w, position, c.d, &A.image, &B.image,
                            &C.image, &D.image);
            effectstest::CopyBack(render, &A.image, &B.image, c.win);
            auto it = expected.find({n, position});
            if (it == expected.end())
                continue;
            ++compared;
            const int differences = Differences(B.pixels, it->second, B.bytes);
            // The rotations take sines in single precision, where the host's library may round
            // the last bit differently from the reference: a few pixels may land one place off.
            const int allowed = (id >= 56 && id <= 61) ? c.win.w * c.win.h / 50 : 0;
            EXPECT_TRUE(differences >= 0 && differences <= allowed)
                << "effect " << id << " window " << c.win.x << "," << c.win.y << " " << c.win.w << "x"
                << c.win.h << " bits " << int(c.bits) << " d " << c.d << " ctrl " << c.ctrl << " position "
                << position << ": " << differences << " pixels differ";
        }
        // First, middle and last (fewer when they coincide).
        EXPECT_GE(compared, 1) << "case " << n;
        EXPECT_EQ(static_cast<size_t>(compared),
                  std::set<unsigned int>(wanted[n].begin(), wanted[n].end()).size())
            << "case " << n;
    }
}

// Every id but the twinkle, whose dark pixels are random (checked on its own).
std::vector<unsigned int> OracleIds()
{
    std::vector<unsigned int> ids;
    for (unsigned int id = 0; id < 84; ++id)
        if (id != 72)
            ids.push_back(id);
    ids.push_back(200);
    return ids;
}

INSTANTIATE_TEST_SUITE_P(AllIds, EffectOracle, ::testing::ValuesIn(OracleIds()));

TEST(EffectTable, StepCountsMatchTheReference)
{
    CRender render(nullptr);
    const auto lines = RunReference({"steps"});
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
    {
        const auto f = effectstest::Fields(line);
        ASSERT_EQ(f.size(), 4u);
        const unsigned int id = std::stoul(f[0]), h = std::stoul(f[1]), w = std::stoul(f[2]);
        EXPECT_EQ(render.GetEffectSteps(id, h, w), std::stoul(f[3])) << "id " << id << " " << w << "x" << h;
    }
    // The cases the effect table's notes give.
    EXPECT_EQ(render.GetEffectSteps(11, 16, 96), 96u);
    EXPECT_EQ(render.GetEffectSteps(32, 16, 96), 12u);
    EXPECT_EQ(render.GetEffectSteps(39, 16, 96), 14u);
    EXPECT_EQ(render.GetEffectSteps(43, 15, 96), 16u);
    EXPECT_EQ(render.GetEffectSteps(82, 16, 96), 1u);
}

TEST(EffectTable, SlowEffectsAreTheListedOnes)
{
    CRender render(nullptr);
    for (unsigned int id = 0; id < 256; ++id)
    {
        const bool slow = (id >= 2 && id <= 6) || (id >= 31 && id <= 40) || (id >= 43 && id <= 49) ||
                          (id >= 72 && id <= 80);
        EXPECT_EQ(render.IsSlowEffect(static_cast<unsigned char>(id)), slow ? 1 : 0) << id;
    }
}

} // namespace
