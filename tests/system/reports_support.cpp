// Helpers of the report files' system tests.
#include "reports_support.h"

#include <cstdlib>
#include <sstream>

using namespace testsupport;

namespace reports_system
{

namespace
{

// Output lines of report_reference.py (standard error joined).
std::vector<std::string> RunReference(const std::vector<std::string>& args)
{
    return RunPython("unit/reports/report_reference.py", args, true);
}

} // namespace

// Parses tab-separated lines by their first field and field count, so a line of another shape,
// such as joined error text, is skipped; a FREE or TOTAL that never comes leaves its string empty.
CardReference ReadCard(const std::string& image)
{
    CardReference card;
    // The script takes a byte offset: a partition at sector 233 gives 233 * 512 = 119296. Widening
    // first keeps the product in 64 bits.
    const std::string offset = std::to_string(static_cast<uint64_t>(PartitionStart(image)) * 512);
    for (const std::string& line : RunReference({"card", image, offset}))
    {
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t'))
            fields.push_back(field);
        if (fields.size() == 4 && fields[0] == "FILE")
            card.files.push_back({fields[1], fields[2], fields[3]});
        else if (fields.size() == 2 && fields[0] == "FREE")
            card.free = fields[1];
        else if (fields.size() == 2 && fields[0] == "TOTAL")
            card.total = fields[1];
    }
    return card;
}

std::string ReportsSystemTest::MakeCard()
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 600000, 233, "-F 16 -s 16");
    return image;
}

long ReportsSystemTest::PutFile(const std::string& image, const std::string& path, const std::string& data,
                                const std::string& utc)
{
    const std::string local = dir_ + "/put";
    WriteFile(local, data);
    // The time must be set before the copy, because mcopy -m carries the local file's modification
    // time over; TZ=UTC0 keeps it from being shifted to the host's zone.
    const std::vector<std::string> seconds = RunReference({"touch", local, utc});
    std::string out;
    EXPECT_EQ(
        Shell("TZ=UTC0 mcopy -m -o " + Mtools(image) + " " + Quote(local) + " " + Quote("::/" + path), &out),
        0)
        << out;
    return seconds.empty() ? -1 : std::atol(seconds[0].c_str());
}

void ReportsSystemTest::NoteCardRoom()
{
    room_ = card_room_now();
}

void ReportsSystemTest::ExpectCardRoom(const std::string& fmem, const CardReference& card)
{
    // Fails unless NoteCardRoom ran earlier; the assertion leaves only this helper, and the
    // calling test goes on.
    ASSERT_EQ(room_.bKnown, 1);
    EXPECT_EQ(std::to_string(room_.qwFree), card.free) << "the card's free clusters, as mdir counts them";
    EXPECT_GT(room_.qwReserve, 0u);
    // With 1000000 free, 262144 reserved and a cluster of 8192, 270336 is kept and fmem must read
    // 729664.
    const uint64_t qwKept = room_.qwReserve + room_.dwCluster;
    EXPECT_EQ(fmem, std::to_string(room_.qwFree - qwKept));
}

} // namespace reports_system
