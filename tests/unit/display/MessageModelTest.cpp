// The message model's defaults and copies, and the effect-code look-ups.
#include "Message.h"
#include "effect_codes.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

TEST(EffectCodes, LookUpsByRole)
{
    // Entry is the id expected from both the entry and the exit look-up, hold the one from the
    // hold look-up. A code without a given role falls back to 0 for entry and exit or to 71 for
    // hold, as "ZIB" does with 36 and 71. "VLTX" and "VLT" both expect 3, so a fourth character
    // must not matter, yet the two-letter "VL" gets the fallbacks.
    struct
    {
        const char* code;
        uint32_t entry, hold;
    } cases[] = {
        {"INS", 0, 71},  {"HST", 0, 71},  {"VLTX", 3, 71}, {"VLT", 3, 71},  {"slt", 0, 71}, {"RDM", 62, 81},
        {"TLR", 63, 63}, {"TRL", 64, 64}, {"TBT", 66, 66}, {"WV1", 70, 70}, {"HTW", 0, 72}, {"RMB", 0, 80},
        {"GRR", 69, 69}, {"", 0, 71},     {"VL", 0, 71},   {"ZIB", 36, 71},
    };
    for (auto& c : cases)
    {
        EXPECT_EQ(GetEntryEffectIdentifier(c.code), c.entry) << c.code;
        EXPECT_EQ(GetExitEffectIdentifier(c.code), c.entry) << c.code;
        EXPECT_EQ(GetHoldEffectIdentifier(c.code), c.hold) << c.code;
    }
    // A null code must give the same fallbacks as an unknown one.
    EXPECT_EQ(GetEntryEffectIdentifier(nullptr), 0u);
    EXPECT_EQ(GetHoldEffectIdentifier(nullptr), 71u);
}

TEST(EffectCodes, TableHoldsEightyTwoCodesInIdOrder)
{
    EXPECT_STREQ(GetEffectCode(0), "INS");
    EXPECT_STREQ(GetEffectCode(62), "RDM");
    EXPECT_STREQ(GetEffectCode(71), "HST");
    EXPECT_STREQ(GetEffectCode(80), "RMB");
    EXPECT_STREQ(GetEffectCode(81), "RDM");
    // The ids end at 81; one past them must yield an empty string, and EXPECT_STREQ would fail on
    // null.
    EXPECT_STREQ(GetEffectCode(82), "");
    // Every entry code looks up to its own id (the first occurrence for the doubled "RDM").
    for (uint32_t id = 0; id <= EFFECT_LAST_ENTRY; id++)
        EXPECT_EQ(GetEntryEffectIdentifier(GetEffectCode(id)), id) << GetEffectCode(id);
    // "RDM" is also id 62, but the hold look-up answers 81 for it, so a round trip from 62 would
    // fail. Starting at EFFECT_TLR leaves that id out.
    for (uint32_t id = EFFECT_TLR; id < EFFECT_CODE_COUNT; id++)
        EXPECT_EQ(GetHoldEffectIdentifier(GetEffectCode(id)), id) << GetEffectCode(id);
}

TEST(MessageModel, DefaultsAfterReset)
{
    CMessage m;
    // Non-zero values go in first, so the checks can tell a field that Reset leaves alone (5 and 6
    // stay) from one it clears (9 becomes 0).
    m.m_Frame.m_dwGradientTo = 5;
    m.m_Frame.m_dwGradientFrom = 6;
    m.m_Frame.m_dwHoldTime = 9;
    m.m_Frame.Reset();
    EXPECT_EQ(m.m_Frame.m_dwGradientTo, 5u) << "gradients survive a reset";
    EXPECT_EQ(m.m_Frame.m_dwGradientFrom, 6u);
    EXPECT_EQ(m.m_Frame.m_dwHoldTime, 0u);
    EXPECT_EQ(m.m_Frame.m_dwHoldEffect, 71u);
    EXPECT_EQ(m.m_Frame.m_dwForegroundColor, 255u);
    EXPECT_EQ(m.m_Frame.m_dwEntryRate, 120u);
    EXPECT_EQ(m.m_Frame.m_byFontSize, 7);

    // From here on the values are those CMessage was constructed with, as Reset was called on the
    // frame alone.
    const CWindow& w = m.m_Window;
    EXPECT_EQ(w.m_wHeight, 64);
    EXPECT_EQ(w.m_wWidth, 256);
    EXPECT_EQ(w.m_byLineSpacing, 1);
    EXPECT_EQ(w.m_byVJustification, 1);
    EXPECT_EQ(w.m_dwHoldEffect, 71u);
    EXPECT_EQ(w.m_dwForegroundColor, 255u);

    const CTextFormat& f = m.m_TextFormat;
    EXPECT_EQ(f.m_byFontSize, 7);
    EXPECT_EQ(f.m_dwColor, 255u);
    EXPECT_EQ(f.m_byFlashOn, 3);
    EXPECT_EQ(f.m_byFlashOff, 3);
    EXPECT_EQ(f.m_byShadowX, 1);
    EXPECT_EQ(f.m_byOutlineWidth, 1);
    EXPECT_EQ(m.m_dwColorType, 0u);
    EXPECT_EQ(m.m_dwFieldKind, FIELD_TEXT);
    EXPECT_EQ(m.m_Field.m_pText, nullptr);
}

TEST(MessageModel, ImageResetKeepsItsBuffer)
{
    std::vector<uint8_t> buffer(16);
    CImage image;
    image.AttachBuffer(buffer.data(), 16);
    image.m_dwDataSize = 12;
    image.m_byBitsPerPixel = 8;
    image.m_wWidth = 3;
    image.m_bEmpty = 0;
    image.Reset();
    EXPECT_EQ(image.m_pData, buffer.data());
    // The size stays 12 while m_bEmpty turns 1, so a reset image is recognised by that flag and
    // not by its size.
    EXPECT_EQ(image.m_dwDataSize, 12u);
    EXPECT_EQ(image.m_bEmpty, 1);
    EXPECT_EQ(image.m_byBitsPerPixel, 0);
    EXPECT_EQ(image.m_wWidth, 0);
}

TEST(MessageModel, ImageCopyFillsTheDestinationsOwnBufferWithinItsSize)
{
    // The 0xEE fill makes an untouched destination byte differ from the source bytes, which run
    // from 1 to 8.
    std::vector<uint8_t> source(8), small(4, 0xEE), large(12, 0xEE);
    for (int i = 0; i < 8; i++)
        source[i] = static_cast<uint8_t>(i + 1);
    CImage from;
    from.AttachBuffer(source.data(), 8);
    from.m_dwDataSize = 8;
    from.m_wWidth = 8;
    from.m_byBitsPerPixel = 8;
    snprintf(from.m_szId, sizeof(from.m_szId), "PIC");

    CImage to;
    to.AttachBuffer(large.data(), 12);
    to = from;
    EXPECT_EQ(to.m_pData, large.data()) << "the destination keeps its buffer";
    EXPECT_EQ(to.m_dwDataSize, 8u);
    EXPECT_EQ(to.m_wWidth, 8);
    EXPECT_STREQ(to.m_szId, "PIC");
    EXPECT_EQ(std::vector<uint8_t>(large.begin(), large.begin() + 8), source);
    // Eight bytes went into a buffer of twelve, so index 8 is the first that must still hold the
    // fill.
    EXPECT_EQ(large[8], 0xEE);

    CImage tight;
    tight.AttachBuffer(small.data(), 4);
    tight = from;
    // Eight source bytes meet a four-byte buffer. The recorded size must be cut along with the
    // copy, or a reader trusting it would run past the buffer.
    EXPECT_EQ(tight.m_dwDataSize, 4u) << "no more than the buffer holds";
    EXPECT_EQ(small, (std::vector<uint8_t>{1, 2, 3, 4}));
}

} // namespace
