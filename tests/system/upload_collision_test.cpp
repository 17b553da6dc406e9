// A second host's upload of a name another upload is writing is refused at once, in the
// controller's own ticks: host A's upload of BIG.FYM keeps its working file BIG.FYM.UPL open for
// writing between its blocks; host B's open of BIG.FYM, and B's upload of a file named BIG.FYM.UPL
// (whose commit would replace A's working file: refused at its open), are each answered 2 while a third host's dimming, sent
// in the same tick, is answered 0, both within a few ticks; A's upload then completes whole. A
// rewrite waits a little for a file that readers hold (save_beside_reader_test.cpp), never for
// one a writer holds: waiting for A, B's request held the XML files' lock for ten retries ten
// ticks apart, and the dimming waited behind it.
#include "actor.h"
#include "card_firmware_test.h"
#include "kest_app_stack.h"

#include <cstdio>
#include <string>

using namespace testsupport;
using system_test::Actor;

namespace
{

constexpr uint16_t kBlock = 246;
// Ticks within which B's refusal and the dimming beside it are answered: their own work takes
// a few ticks of the virtual clock (a dimming saves SYSTEM.XML on the card and in the flash); the
// wait for A's file took a hundred.
constexpr uint64_t kAtOnce = 30;

kesttest::Stack s_A;
kesttest::Stack s_B;
kesttest::Stack s_Dimmer;

ULONG Now()
{
    ULONG now = 0;
    txhost::with_cpu([&] { now = tx_time_get(); });
    return now;
}

class UploadCollision : public CardFirmwareTest
{
};

} // namespace

TEST_F(UploadCollision, ASecondUploadOfANameBeingWrittenIsRefusedAtOnce)
{
    BootCardInSlot(dir_ + "/card.img", 16);
    for (kesttest::Stack* host : {&s_A, &s_B, &s_Dimmer})
        host->app.m_bAuthenticated = 1;
    static std::string data;
    for (int i = 0; data.size() < 3 * kBlock - 40; i++)
        data += "line " + std::to_string(i) + " of BIG.FYM\r\n";
    data.resize(3 * kBlock - 40);
    ASSERT_TRUE(InThread(
        []
        {
            ASSERT_EQ(s_A.Answer(
                          kesttest::UploadOpenRequest("BIG.FYM", static_cast<uint32_t>(data.size()), kBlock)),
                      0);
            ASSERT_EQ(s_A.Answer(kesttest::UploadBlockRequest(1, data.substr(0, kBlock))), 0);
        }));

    static Actor b;
    static Actor dimmer;
    static uint8_t answers[2][2];
    b.steps[0] = [] { answers[0][0] = s_B.Answer(kesttest::UploadOpenRequest("BIG.FYM", 10, kBlock)); };
    b.steps[1] = []
    {
        // A file named as A's working file, whose commit would replace that file: refused at its
        // open (were it opened, its one block's answer is the commit's).
        const uint8_t byOpen = s_B.Answer(kesttest::UploadOpenRequest("BIG.FYM.UPL", 10, kBlock));
        answers[1][0] =
            byOpen != 0 ? byOpen : s_B.Answer(kesttest::UploadBlockRequest(1, std::string("0123456789")));
    };
    for (int i = 0; i < 2; i++)
        dimmer.steps[i] = [i] {
            answers[i][1] = s_Dimmer.Answer({0x80, 14, 0, static_cast<uint8_t>(0x20 + i)});
        };
    b.Start("host B", 20);
    dimmer.Start("dimming host", 20);
    const char* what[2] = {"B's open of BIG.FYM", "B's upload of BIG.FYM.UPL"};
    for (int i = 0; i < 2; i++)
    {
        answers[i][0] = answers[i][1] = 0xFF;
        b.started = i + 1;
        dimmer.started = i + 1;
        const ULONG from = Now();
        ASSERT_TRUE(AdvanceUntil([i] { return b.finished > i && dimmer.finished > i; }, kAtOnce))
            << what[i] << " and the dimming beside it were not answered within " << kAtOnce << " ticks ("
            << (b.finished > i ? "B answered" : "B waits") << ", "
            << (dimmer.finished > i ? "the dimming answered" : "the dimming waits") << ")";
        const ULONG took = Now() - from;
        std::printf("%s and the dimming beside it: %lu ticks\n", what[i], static_cast<unsigned long>(took));
        EXPECT_EQ(answers[i][0], 2) << what[i] << ", " << took << " ticks";
        EXPECT_EQ(answers[i][1], 0) << "the dimming beside " << what[i] << ", " << took << " ticks";
    }

    ASSERT_TRUE(InThread(
        []
        {
            ASSERT_EQ(s_A.Answer(kesttest::UploadBlockRequest(2, data.substr(kBlock, kBlock))), 0);
            ASSERT_EQ(s_A.Answer(kesttest::UploadBlockRequest(3, data.substr(2 * kBlock))), 0);
        }));
    EXPECT_EQ(Mtype(dir_ + "/card.img", "/BIG.FYM"), data) << "A's upload";
}
