// The module-link nodes' boot state in the state folder is replaced whole: a cut at any sync of its
// save leaves it as it was or as it is now, never a file that lost some of its nodes.
#include "cut_disk.h"
#include "link_boot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

constexpr uint32_t kBootData = 0x54, kBootControl = 0x58, kFill = 1, kIdle = 0;
// The first words of images (their Hardware IDs) that the nodes of device types 3 and 0 take.
constexpr uint32_t kTypeThreeImage = 0x0D000000u, kTypeZeroImage = 0x0A000000u;
const std::vector<board::link_boot_hooks::Key> kNodes = {
    {0, 3, 1}, {0, 3, 2}, {1, 3, 7}, {0, 0, 4}, {1, 0, 5}};

// How many of the nodes run their boot loader, as the model read back from the disk tells.
int nodes_in_boot_loader(const tfscut::Lasting& disk)
{
    tfscut::CutDisk files(disk);
    board::link_boot_hooks::start("/state", files);
    int n = 0;
    for (const auto& node : kNodes)
        n += board::link_node_firmware(node.port, node.type, node.address).boot_mode ? 1 : 0;
    board::link_boot_hooks::stop();
    return n;
}

} // namespace

// The nodes of type 3 run their boot loader (saved); then an image for those of type 0 begins, and
// they enter theirs too: cut at any sync of that save, the state read back has three nodes in
// their boot loader or five, never none (a name that came to stand for a file whose data a cut
// lost) nor some.
TEST(LinkBootState, TheNodesStateIsOldOrNewAfterACutAtAnySyncOfItsSave)
{
    tfscut::CutDisk disk;
    board::link_boot_hooks::start("/state", disk);
    board::link_boot_hooks::write(kBootControl, kFill, kNodes);
    board::link_boot_hooks::write(kBootData, kTypeThreeImage, kNodes);
    board::link_boot_hooks::write(kBootControl, kIdle, kNodes);
    board::link_boot_hooks::stop();
    ASSERT_EQ(nodes_in_boot_loader(disk.now()), 3);
    board::link_boot_hooks::start("/state", disk);
    const long syncs = disk.syncs();
    std::vector<tfscut::Lasting> left;
    disk.before_each_sync(
        [&](long)
        {
            const size_t n = disk.pending().size();
            ASSERT_LE(n, 12u);
            for (unsigned mask = 0; mask < (1u << n); ++mask)
            {
                std::vector<bool> keep(n);
                for (size_t i = 0; i < n; ++i)
                    keep[i] = (mask >> i & 1) != 0;
                left.push_back(disk.after(keep));
            }
        });
    // The second image's first word: its nodes enter their boot loader, and the model saves.
    board::link_boot_hooks::write(kBootControl, kFill, kNodes);
    board::link_boot_hooks::write(kBootData, kTypeZeroImage, kNodes);
    board::link_boot_hooks::stop();
    disk.before_each_sync(nullptr);

    EXPECT_EQ(disk.syncs() - syncs, 2) << "the file's data, then the folder's rename";
    ASSERT_FALSE(left.empty());
    for (size_t n = 0; n < left.size(); ++n)
    {
        const int entered = nodes_in_boot_loader(left[n]);
        EXPECT_TRUE(entered == 3 || entered == 5) << "state " << n << ": " << entered << " of 5 nodes";
    }
    EXPECT_EQ(nodes_in_boot_loader(disk.now()), 5);
}
