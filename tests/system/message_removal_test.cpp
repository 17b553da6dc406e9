// A removal of the message on screen with its file answers at once, in the controller's own ticks:
// a card message of three frames held 600 s each is listed with the option to delete its file and
// shows (the display reading its file); with the sign idle, which keeps it on screen, a host's
// removal (80 08) is answered 0 within a few ticks and the file stays while it shows; once the sign
// plays again and the display has left the message, the file is gone from the card. The removal
// defers the deletion to the display's leave: it does not first wait for the display to close the
// file (ten tries ten ticks apart, a hundred ticks in all).
#include "actor.h"
#include "card_firmware_test.h"
#include "kest_app_stack.h"

#include <cstdio>
#include <string>

// Names of this file's own (a unity build compiles it beside other system tests).
namespace message_removal
{

using namespace testsupport;
using system_test::Actor;

// Ticks within which the removal is answered: its own work (PLAYLIST.XML saved on the card) takes
// a few; the wait for the display took a hundred.
constexpr uint64_t kAtOnce = 30;
constexpr uint8_t kDeleteFile = 1; // an entry's option: its file goes when it is removed
constexpr uint8_t kIdle = 7, kNormal = 0;

const std::string kName = "ALONE.FYM";

std::string Frame(const std::string& text)
{
    return "<FR ht=\"600\"><WD x=\"0\" y=\"0\" w=\"64\" h=\"16\"><FO clr=\"31744\"/>" + text + "</WD></FR>";
}

kesttest::Stack s_Host;

ULONG Now()
{
    ULONG now = 0;
    txhost::with_cpu([&] { now = tx_time_get(); });
    return now;
}

// The reply's payload of a request answered in a kernel thread.
kesttest::Bytes Reply(const kesttest::Bytes& request)
{
    kesttest::Bytes reply;
    EXPECT_TRUE(InThread(
        [&]
        {
            s_Host.Answer(request);
            if (!s_Host.link.replies.empty())
                reply = s_Host.link.replies.back();
        }));
    return reply;
}

// The name of the message showing (80 17), empty when none is told.
std::string Showing()
{
    const kesttest::Bytes reply = Reply({0x80, 23});
    if (reply.size() < 113 || reply[2] != 0)
        return "";
    return std::string(reinterpret_cast<const char*>(reply.data() + 3), 110).c_str();
}

uint8_t Status(const kesttest::Bytes& request)
{
    const kesttest::Bytes reply = Reply(request);
    return reply.size() >= 3 ? reply[2] : 0xFF;
}

bool OnCard(const std::string& image, const std::string& path)
{
    return Shell("mdir -b " + Mtools(image) + " " + Quote("::" + path) + " > /dev/null") == 0;
}

class MessageRemoval : public CardFirmwareTest
{
};

TEST_F(MessageRemoval, ARemovalOfTheMessageShowingAnswersAtOnceAndItsFileGoesAtTheLeave)
{
    const std::string image = dir_ + "/card.img";
    BootCardInSlot(image, 16);
    s_Host.app.m_bAuthenticated = 1;
    const std::string message = "<MS type=\"RGB32K\">" + Frame("1") + Frame("2") + Frame("3") + "</MS>";
    for (const kesttest::Bytes& request : kesttest::UploadRequests(kName, message))
        ASSERT_EQ(Status(request), 0);

    // 80 07: listed with the option to delete its file, to play at once (mode 3).
    kesttest::Bytes add = {0x80, 7, kDeleteFile};
    const kesttest::Bytes field = kesttest::NameField(kName);
    add.insert(add.end(), field.begin(), field.end());
    add.insert(add.end(), {0, 0, 0, 0, 0, 0, 0, 3, 0, 0});
    const kesttest::Bytes added = Reply(add);
    ASSERT_GE(added.size(), 7u);
    ASSERT_EQ(added[2], 0);
    const uint32_t entry = added[3] | added[4] << 8 | added[5] << 16 | static_cast<uint32_t>(added[6]) << 24;
    bool shows = false;
    for (int i = 0; i < 100 && !shows; i++, Advance(10))
        shows = Showing() == kName;
    ASSERT_TRUE(shows) << kName << " never showed";
    ASSERT_EQ(Status({0x80, 16, kIdle, 0}), 0);

    // 80 08: the entry removed (its file with it, as the entry says).
    static kesttest::Bytes remove;
    remove = {0x80, 8, 0};
    remove.insert(remove.end(), field.begin(), field.end());
    remove.resize(remove.size() + 4);
    kesttest::PutLittle(remove, remove.size() - 4, entry, 4);
    static Actor host;
    static uint8_t answer = 0xFF;
    host.steps[0] = [] { answer = s_Host.Answer(remove); };
    host.Start("removing host", 20);
    const ULONG from = Now();
    host.started = 1;
    ASSERT_TRUE(AdvanceUntil([] { return host.finished > 0; }, kAtOnce))
        << "the removal was not answered within " << kAtOnce << " ticks";
    std::printf("the removal: %lu ticks\n", static_cast<unsigned long>(Now() - from));
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(OnCard(image, "/" + kName)) << "deleted while the display shows it";

    ASSERT_EQ(Status({0x80, 16, kNormal, 0}), 0);
    bool left = false;
    for (int i = 0; i < 100 && !left; i++, Advance(10))
        left = Showing() != kName;
    ASSERT_TRUE(left) << "the display never left " << kName;
    EXPECT_FALSE(OnCard(image, "/" + kName)) << "the file stayed after the display left it";
}

} // namespace message_removal
