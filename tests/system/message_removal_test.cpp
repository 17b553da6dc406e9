// A removal of the message on screen with its file answers at once, in the controller's own ticks:
// a card message of three frames held 600 s each is listed with the option to delete its file and
// shows (the display reading its file); with the sign idle, which keeps it on screen, a host's
// removal (80 08) is answered 0 within a few ticks and the file stays while it shows; once the sign
// plays again and the display has left the message, the file is gone from the card. The removal
// defers the deletion to the display's leave: it does not first wait for the display to close the
// file (ten tries ten ticks apart, a hundred ticks in all).
//
// A deletion left for the leave is dropped when the name is listed again by then: the display looks
// at the list and deletes with the files' lock held, so that a host's add of the name (which holds
// that lock from its start to its save) comes wholly before the look or wholly after the deletion.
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

// 80 07: the name listed with the entry's option bits, in the mode given (3: to play at once).
kesttest::Bytes AddRequest(const std::string& name, uint8_t option, uint8_t mode)
{
    kesttest::Bytes add = {0x80, 7, option};
    const kesttest::Bytes field = kesttest::NameField(name);
    add.insert(add.end(), field.begin(), field.end());
    add.insert(add.end(), {0, 0, 0, 0, 0, 0, 0, mode, 0, 0});
    return add;
}

// 80 08: the entry removed (its file with it when the entry says so).
kesttest::Bytes RemoveRequest(const std::string& name, uint32_t entry)
{
    kesttest::Bytes remove = {0x80, 8, 0};
    const kesttest::Bytes field = kesttest::NameField(name);
    remove.insert(remove.end(), field.begin(), field.end());
    remove.resize(remove.size() + 4);
    kesttest::PutLittle(remove, remove.size() - 4, entry, 4);
    return remove;
}

class MessageRemoval : public CardFirmwareTest
{
  protected:
    // Boots with a card, uploads the message of three long frames under the name and lists it
    // with the option to delete its file, to play at once; once it shows, the sign is set idle,
    // which keeps it on screen. The entry's id, 0 when a step failed.
    uint32_t ShowIdle(const std::string& image, const std::string& name)
    {
        BootCardInSlot(image, 16);
        s_Host.app.m_bAuthenticated = 1;
        const std::string message = "<MS type=\"RGB32K\">" + Frame("1") + Frame("2") + Frame("3") + "</MS>";
        for (const kesttest::Bytes& request : kesttest::UploadRequests(name, message))
            if (Status(request) != 0)
                return 0;
        const kesttest::Bytes added = Reply(AddRequest(name, kDeleteFile, 3));
        if (added.size() < 7 || added[2] != 0)
            return 0;
        bool shows = false;
        for (int i = 0; i < 100 && !shows; i++, Advance(10))
            shows = Showing() == name;
        if (!shows || Status({0x80, 16, kIdle, 0}) != 0)
            return 0;
        return added[3] | added[4] << 8 | added[5] << 16 | static_cast<uint32_t>(added[6]) << 24;
    }
};

TEST_F(MessageRemoval, ARemovalOfTheMessageShowingAnswersAtOnceAndItsFileGoesAtTheLeave)
{
    const std::string image = dir_ + "/card.img";
    const uint32_t entry = ShowIdle(image, kName);
    ASSERT_NE(entry, 0u) << kName << " never showed";

    static kesttest::Bytes remove;
    remove = RemoveRequest(kName, entry);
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

// The display's thread waits for a lock (its state as the kernel tells it).
bool DisplayWaitsForALock()
{
    UINT state = 0;
    txhost::with_cpu(
        [&]
        {
            tx_thread_info_get(&g_Display.m_RenderThread, nullptr, &state, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
        });
    return state == TX_MUTEX_SUSP;
}

TEST_F(MessageRemoval, ANameListedAgainWhileTheDisplayLeavesItKeepsItsFile)
{
    const std::string name = "LISTED.FYM";
    const std::string image = dir_ + "/card.img";
    const uint32_t entry = ShowIdle(image, name);
    ASSERT_NE(entry, 0u) << name << " never showed";
    ASSERT_EQ(Status(RemoveRequest(name, entry)), 0);
    ASSERT_TRUE(OnCard(image, "/" + name)) << "deleted while the display shows it";

    // A host's add of the name holds the files' lock from its start: here it takes the lock and
    // sets the sign playing again, so that the display leaves the message while the add is under
    // way, and lists the name while the display waits.
    static Actor host;
    static kesttest::Bytes add;
    static uint8_t played = 0xFF, added = 0xFF;
    add = AddRequest(name, 0, 0);
    host.steps[0] = []
    {
        GetBuffer1();
        played = s_Host.Answer({0x80, 16, kNormal, 0});
    };
    host.steps[1] = [] { added = s_Host.Answer(add); };
    host.steps[2] = [] { PutBuffer1(); };
    host.Start("adding host", 20);
    ASSERT_TRUE(host.Step());
    ASSERT_EQ(played, 0);
    ASSERT_TRUE(AdvanceUntil(
        [] { return g_Display.GetLoadedMessageName()[0] == '\0' && DisplayWaitsForALock(); }, 1000))
        << "the display never left " << name;
    ASSERT_TRUE(host.Step());
    EXPECT_EQ(added, 0);
    ASSERT_TRUE(host.Step());

    bool shows = false;
    for (int i = 0; i < 100 && !shows; i++, Advance(10))
        shows = Showing() == name;
    EXPECT_TRUE(shows) << name << " listed again never showed";
    EXPECT_TRUE(OnCard(image, "/" + name)) << "the name listed again lost its file";
}

} // namespace message_removal
