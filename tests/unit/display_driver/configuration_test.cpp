// The display driver's configuration, brightness, link headers, modes and queries, checked
// against the register writes the display logic, the link logic and the DMA controller saw.
#include "driver_fixture.h"

namespace
{

using board::RegisterWrite;

constexpr uint32_t kAny = 0xA5A5A5A5u; // a value the test does not pin (a bus address)

// The fields are the DCR flag, the address, the value and the width in bytes. The flag keeps
// device control registers apart from bus addresses, so Dcr(0x12, 6) can't match a bus write to
// address 0x12.
RegisterWrite Dcr(uint32_t reg, uint32_t value)
{
    return {true, reg, value, 4};
}
RegisterWrite W16(uint32_t address, uint32_t value)
{
    return {false, address, value, 2};
}
RegisterWrite W32(uint32_t address, uint32_t value)
{
    return {false, address, value, 4};
}

// Compares a recorded trace with the expected one, in order. The size check comes first because
// the loop indexes got by want's length; a failed ASSERT leaves this helper but not the test that
// called it.
void ExpectTrace(const std::vector<RegisterWrite>& got, const std::vector<RegisterWrite>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
    {
        RegisterWrite w = want[i];
        // An unpinned value takes over what was recorded, so the address, width and bus kind of
        // that write are still compared.
        if (w.value == kAny)
            w.value = got[i].value;
        EXPECT_EQ(got[i], w) << "write " << i << ": got " << (got[i].dcr ? "dcr " : "bus ") << std::hex
                             << got[i].address << "=" << got[i].value << ", want " << want[i].address << "="
                             << want[i].value;
    }
}

// The 28 words of a header as the driver sends them (word 20 is not sent).
std::vector<RegisterWrite> HeaderWrite(int port, uint16_t dimming)
{
    // Word 0 is the count of words sent: 29 entries less the skipped index 20 makes 28. Words 5,
    // 7, 9 and 12 (1, 16827, 50000, 74) are the timing of the 60 setting in the frame rate test
    // below, so a change to that row must be made here too.
    const uint32_t words[29] = {28, 1, 0, 0, 0, 1, 0, 16827, dimming, 50000, 0, 8190, 74, 0, 0,
                                0,  0, 0, 0, 0, 0, 0, 0,     0,       0,     0, 0,    0,  0};
    // The port is chosen by bit 16 + port, and the low bits frame the words: for port 1 that is
    // 0x00020001 before them and 0x00020002 after them.
    std::vector<RegisterWrite> w = {W32(0xF0500050, (1u << (16 + port)) | 1)};
    for (int i = 0; i < 29; ++i)
        if (i != 20)
            w.push_back(W32(0xF050004C, words[i]));
    w.push_back(W32(0xF0500050, (1u << (16 + port)) | 2));
    return w;
}

} // namespace

// The expected trace has three parts: 15 writes for the bus controller, display and colour matrix
// registers, then 258 for the gamma table, then five DCR writes that start the block's transfer.
// The middle part is cut out and compared by itself because its 256 entries carry values not
// pinned here.
TEST_F(DriverTest, ConfigureProgramsTheLogicInTheOrderOfItsSteps)
{
    CConfig& config = g_ConfigFile.m_Config;
    // Nine 16-bit values travel in five 32-bit writes, two to a word with the earlier one in the
    // high half. The first word is therefore 0xFFFE0002, and the ninth value stands alone as
    // 0x00090000.
    const uint16_t matrix[9] = {0xFFFE, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 9; ++i)
        config.m_Sarnik4Config.m_wColorMatrix[i] = matrix[i];
    // The map is set before Configure because its 0x21 must come back in the low byte of the
    // control write, 0x1021. Taking the trace afterwards drops whatever the set-up wrote.
    board::display_set_memory_map(0x21);
    board::register_trace_take();

    ASSERT_EQ(Configure(16, 32, 1, 250, 5, 6), 1);
    // The module link's gamma table for the configured gamma: loading, 256 entries (their values
    // are the gamma loader's tests' business), done.
    std::vector<RegisterWrite> gamma = {W32(0xF0500004, 0x0A)};
    gamma.insert(gamma.end(), 256, W32(0xF050000C, kAny));
    gamma.push_back(W32(0xF0500004, 0x12));
    std::vector<RegisterWrite> trace = board::register_trace_take();
    // Guards the iterator arithmetic below: the slice ends at 15 + 258 = 273, so a shorter trace
    // must stop the test before begin() is moved past the end.
    ASSERT_GT(trace.size(), 15u + gamma.size());
    ExpectTrace(std::vector<RegisterWrite>(trace.begin() + 15, trace.begin() + 15 + static_cast<long>(gamma.size())),
                gamma);
    // With the gamma table erased, the five DCR writes follow the fifteenth write directly and the
    // rest can be compared as one list of 20.
    trace.erase(trace.begin() + 15, trace.begin() + 15 + static_cast<long>(gamma.size()));
    ExpectTrace(trace,
                {
                    Dcr(0x12, 6),
                    Dcr(0x13, 0xF051C000),
                    Dcr(0x12, 0x16),
                    Dcr(0x13, 0x048D5280), // bank 6
                    W16(0xF0400004, 16),
                    W16(0xF0400002, 32),
                    W16(0xF0400026, 5),
                    W16(0xF0400028, 6),
                    W16(0xF0400000, 0x1021), // 1 bit: type 0x10, and the status register's codes
                    W16(0xF0400006, 250),
                    W32(0xF050005C, 0xFFFE0002),
                    W32(0xF0500060, 0x00030004),
                    W32(0xF0500064, 0x00050006),
                    W32(0xF0500068, 0x00070008),
                    W32(0xF050006C, 0x00090000),
                    // the module-interface block on channel 1
                    Dcr(0x120, 0x40000000),
                    Dcr(0x10B, kAny),
                    Dcr(0x109, 1024),
                    Dcr(0x120, 0x44444440),
                    Dcr(0x108, 0x8B8803A0),
                });
    EXPECT_EQ(board::sd_logic_display_mark(), 0xFFFFFFFFu); // a transfer runs
    EXPECT_STREQ(driver->GetDisplayDriverVersion(), "KM4069185.RBF-3.34"); // the built-in image
    EXPECT_EQ(monitor_last_logic_image(), "KM4069185.RBF");
    EXPECT_EQ(board::link_bank_configuration(), 0xF051C000u);
    EXPECT_EQ(board::display_config_block().size(), 4096u);
    EXPECT_EQ(board::display_pin_strobes(), 1); // pin 18 rose with the block's transfer
    // The frame staging buffer's first height x width bytes are cleared.
    EXPECT_EQ(staging[0], 0);
    EXPECT_EQ(staging[16 * 32 - 1], 0);
    // The fixture fills all 1540 bytes (16 x 32 x 3 + 4) with 0xEE. Byte 512 still holding it
    // shows that the clearing counts one byte a pixel, not the whole buffer.
    EXPECT_EQ(staging[16 * 32], 0xEE);
}

TEST_F(DriverTest, ALogicThatCannotBeLoadedIsLoggedAndNothingIsProgrammed)
{
    // The image is stored without a header, so it is just 1000 bytes of 0x3C under the expected
    // name.
    StoreLogic("QF20103.RBF", 0, false); // loads, but a revision of 0 is no usable logic
    driver->SetModuleID("QF20103.RBF");
    board::register_trace_take();
    EXPECT_EQ(Configure(8, 8, 8), 0);
    const auto trace = board::register_trace_take();
    EXPECT_EQ(trace.size(), 4u); // the bus controller only
    const CLogEntry* entry = g_Log.GetRecent(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_byType, 3);
    EXPECT_STREQ(entry->m_szText, "QF20103.RBF");
    std::vector<uint8_t> frame(64, 1);
    // The result is 1 although nothing is sent, so a caller can't tell from it that no logic is
    // loaded; the transfer count below is what proves it.
    EXPECT_EQ(driver->CopyToDualPort(frame.data(), 8, 8, 0), 1); // frame output does nothing
    EXPECT_EQ(FrameTransfers(board::register_trace_take()), 0);
}

TEST_F(DriverTest, BrightnessIsWrittenOnlyOnChangeWithBothLinkHeaders)
{
    ASSERT_EQ(Configure(8, 8, 1), 1);
    _Turvo4_SIGN_CONFIG& turvo = g_ConfigFile.m_Config.m_TurvoConfig;
    // Two modules are counted but three bytes are filled, so the third one shows where the
    // clearing stops.
    turvo.Set16(_Turvo4_SIGN_CONFIG::kModuleCount, 2);
    turvo.m_byData[24] = 3;
    turvo.m_byData[25] = 3;
    turvo.m_byData[26] = 3;
    // Puts a known level in force, so that 55 is certain to be a change, and its own writes are
    // then dropped from the record.
    driver->SetBrightness(1);
    board::register_trace_take();

    driver->SetBrightness(55);
    // Level 55 is 0x37. It goes into the low byte of the control register and into both bytes of
    // the header's dimming word, giving 0x1037 and 0x3737.
    std::vector<RegisterWrite> want = {W16(0xF0400000, 0x1037)}; // the type byte from the status register
    for (const auto& w : HeaderWrite(0, 0x3737))
        want.push_back(w);
    for (const auto& w : HeaderWrite(1, 0x3737))
        want.push_back(w);
    want.push_back(W32(0xF0500050, 0x00020004)); // bank swap with the last header's port
    want.push_back(W32(0xF0500050, 0));
    ExpectTrace(board::register_trace_take(), want);
    EXPECT_EQ(turvo.m_byData[24], 0); // the per-module bytes of the counted modules
    EXPECT_EQ(turvo.m_byData[25], 0);
    EXPECT_EQ(turvo.m_byData[26], 3);

    // The same level again must write nothing at all, neither the register nor the headers.
    driver->SetBrightness(55);
    EXPECT_TRUE(board::register_trace_take().empty());

    // Modules of the family 0x54 take levels 0-255.
    driver->m_Sarnik4DiagnosticsAPP.m_dwModuleFamily = 0x54;
    struct Case
    {
        uint8_t level;
        // For this family the percentage is scaled to a byte and rounded down: 100 gives 255, 50
        // gives 127.5 and so 0x7F, and 0 gives 0.
        uint16_t control;
    } cases[] = {{100, 0x10FF}, {50, 0x107F}, {0, 0x1000}};
    for (const Case& c : cases)
    {
        driver->SetBrightness(c.level);
        EXPECT_EQ(board::display_register(0), c.control) << int(c.level);
        // Multiplying by 0x101 repeats the byte in both halves, so 0x7F becomes 0x7F7F. Index 8
        // lies before the unsent word 20, so it is the same in the received header as in the
        // driver's.
        EXPECT_EQ(board::link_header(1)[8], static_cast<uint32_t>((c.control & 0xFF) * 0x101))
            << int(c.level);
    }
}

TEST_F(DriverTest, FrameRateSettingsGiveTheLinkTiming)
{
    struct Case
    {
        uint8_t setting, rate;
        // The frame_rate_ls column is 1009620 divided by the rate and rounded down: 16827 at 60,
        // 8413 at 120, 20192 at 50. The bank swap delay halves from 60 to 120 to 240 but doesn't
        // follow that rule at 50 and 30, so those rows can't be worked out from the others.
        uint16_t type, frame_rate_ls, bankswap_delay, crc_packets;
    } cases[] = {
        {255, 240, 1, 4206, 12500, 18}, {240, 240, 1, 4206, 12500, 18}, {120, 120, 1, 8413, 25000, 37},
        {60, 60, 1, 16827, 50000, 74},  {50, 50, 2, 20192, 59400, 88},  {30, 30, 1, 33654, 59050, 93},
        {45, 60, 1, 16827, 50000, 74}, // unknown: 60
    };
    for (const Case& c : cases)
    {
        driver->m_byLinkFrameRate = c.setting;
        driver->SetDynamicSarnik4Registers();
        EXPECT_EQ(driver->m_byLinkFrameRateInForce, c.rate) << int(c.setting);
        // The setting is kept as given, even when it is unknown or 255, and the rate it resolves
        // to is stored apart. Setting 45 stays 45 while 60 is in force.
        EXPECT_EQ(driver->m_byLinkFrameRate, c.setting) << int(c.setting);
        EXPECT_EQ(driver->m_wSarnik4FrameType, c.type) << int(c.setting);
        // Each header must carry the timing, since both link ports are sent their own.
        for (const SRNK4_PACKET_HEADER& h : driver->m_Sarnik4Header)
        {
            EXPECT_EQ(h.awWord[5], c.type) << int(c.setting);
            EXPECT_EQ(h.awWord[7], c.frame_rate_ls) << int(c.setting);
            EXPECT_EQ(h.awWord[9], c.bankswap_delay) << int(c.setting);
            EXPECT_EQ(h.awWord[12], c.crc_packets) << int(c.setting);
        }
    }
}

TEST_F(DriverTest, CalibrationFrameTypeTurnsTheLinkGammaOff)
{
    ASSERT_EQ(Configure(8, 8, 24), 1);
    // The calibration type sets bit 1 of link register 0x10 and is sent to both ports at once,
    // without a separate call.
    driver->Set_Sarnik4_Frame_Type(0x211);
    EXPECT_EQ(board::link_register(0x10) & 0x2, 0x2u);
    EXPECT_EQ(board::link_header(0)[5], 0x211u);
    EXPECT_EQ(board::link_header(1)[5], 0x211u);
    // A rate of 50 makes the configured type 2 instead of 1. The return from calibration below can
    // then be seen to take the current type and not a fixed 1.
    driver->m_byLinkFrameRate = 50;
    driver->SetDynamicSarnik4Registers();
    driver->Set_Sarnik4_Frame_Type(0xFFFF); // the configured type
    EXPECT_EQ(board::link_register(0x10) & 0x2, 0u);
    EXPECT_EQ(board::link_header(0)[5], 2u);
    // Bit 0 belongs to the pseudo-random setting and works the other way round: disabling sets it,
    // enabling clears it. The whole register is compared, so the gamma bit must stay clear
    // meanwhile.
    driver->Disable_Sarnik4_Psuedo_Random();
    EXPECT_EQ(board::link_register(0x10), 0x1u);
    driver->Enable_Sarnik4_Psuedo_Random();
    EXPECT_EQ(board::link_register(0x10), 0x0u);
}

TEST_F(DriverTest, ModuleIdGivesTheLogicNameAndTheDisplayType)
{
    struct Case
    {
        const char* id;
        const char* name;
        // Starting from 0x10 tells the three outcomes apart. The first name takes the type from
        // the identity register, where the fixture's 0x0A00 shifted right by 9 gives 5; the second
        // has a fixed 0x17; the third leaves 0x10 as it was. In each case a suffix after the dash
        // is cut from the name.
        uint8_t type; // from 0x10 before
    } cases[] = {
        {"QF20106.RBF-003", "QF20106.RBF", 5}, // the board's identity register decides
        {"QF20111.RBF-007", "QF20111.RBF", 0x17},
        {"QF20112.RBF", "QF20112.RBF", 0x10},
    };
    for (const Case& c : cases)
    {
        // A new driver for each name, so neither type nor name carries over from the case before.
        CDisplayDriver d;
        d.m_byDisplayType = 0x10;
        d.SetModuleID(c.id);
        EXPECT_STREQ(d.GetDisplayDriverVersion(), c.name) << c.id;
        EXPECT_EQ(d.GetType(), c.type) << c.id;
    }
}

TEST_F(DriverTest, VersionSuffixComesFromTheLoadedLogic)
{
    struct Case
    {
        const char* name;
        int stored_revision; // -1: not in flash
        // The two logic names read the revision differently. 37 is 0x25: the first name prints it
        // whole as 3.37, the second keeps the low four bits and prints 5 as 3.05, padded to two
        // digits.
        const char* version;
    } cases[] = {
        {"KM4069185.RBF", -1, "KM4069185.RBF-3.34"}, // the built-in image
        {"KM4069185.RBF", 37, "KM4069185.RBF-3.37"}, // the whole revision byte
        {"QF20111.RBF", 5, "QF20111.RBF-3.05"},
        {"QF20111.RBF", 0x25, "QF20111.RBF-3.05"}, // its low 4 bits
    };
    for (const Case& c : cases)
    {
        // Flash outlives each case, so a case either overwrites the stored image or removes it; a
        // leftover would replace the built-in one.
        if (c.stored_revision >= 0)
            StoreLogic(c.name, static_cast<uint8_t>(c.stored_revision));
        else
            mon_tfsunlink(c.name);
        CDisplayDriver d;
        d.SetModuleID(c.name);
        std::vector<uint8_t> frame(8 * 8 * 3 + 4);
        ASSERT_EQ(d.Configure(frame.data(), 8, 8, 24, 250, 0, 0, &g_ConfigFile.m_Config.m_TurvoConfig, 0, 0),
                  1);
        EXPECT_STREQ(d.GetDisplayDriverVersion(), c.version);
    }
}

TEST_F(DriverTest, RefreshRateAndMemoryMapComeFromTheLogicsRegisters)
{
    struct Case
    {
        uint8_t code;
        // The codes are matched one by one and not by range: 60 and 90 give 60, yet 65 between
        // them falls to the default of 120, as do 0 and 240.
        int rate;
    } cases[] = {{0, 120}, {240, 120}, {30, 30},  {40, 30},  {50, 30},
                 {60, 60}, {90, 60},   {110, 60}, {65, 120}, {120, 120}};
    for (const Case& c : cases)
    {
        std::vector<uint8_t> image(100);
        logic_image::write_header(image.data(), "R.RBF", 1, c.code);
        board::display_logic_program("R.RBF", image.data(), image.size());
        EXPECT_EQ(driver->GetRefreshRate(), c.rate) << int(c.code);
    }
    board::display_set_memory_map(0x21);
    // With the map at 0x21, port 1 reads the low four bits, port 2 the high four, and port 0 the
    // byte as a whole.
    EXPECT_EQ(driver->GetMemoryMap(1), 1);
    EXPECT_EQ(driver->GetMemoryMap(2), 2);
    EXPECT_EQ(driver->GetMemoryMap(0), 0x21);
    EXPECT_TRUE(driver->Sarnik4_ID_Enable());
    board::link_set_present(false);
    EXPECT_FALSE(driver->Sarnik4_ID_Enable());
}

TEST_F(DriverTest, FaceCalibrationSelectsOneLinkPort)
{
    // Seeds the register of port 1 (0x2C + 4), whose low byte is checked after the loop. A driver
    // that wrote the enable bit without reading first would lose the 0x55.
    bus_write32(0xF0500030, 0x55);
    struct Case
    {
        uint16_t face;
        // Face n sets bit n - 1, so face 2 gives 0x2 and face 4 gives 0x8, with one port left on.
        // 255 turns the four ports off, while 0 and the out-of-range 7 turn them all on; these
        // three report face 0.
        uint16_t enable; // 0xF0400018
        bool ports[4];
        unsigned short selected;
    } cases[] = {
        {2, 0x2, {false, true, false, false}, 2},    {4, 0x8, {false, false, false, true}, 4},
        {255, 0x0, {false, false, false, false}, 0}, {0, 0x0, {true, true, true, true}, 0},
        {7, 0x0, {true, true, true, true}, 0},
    };
    for (const Case& c : cases)
    {
        driver->Set_2x14_Face_Cal_Enable(c.face);
        EXPECT_EQ(board::display_register(0x18), c.enable) << c.face;
        for (int p = 0; p < 4; ++p)
            EXPECT_EQ((board::link_register(0x2C + 4 * p) & 0x01000000u) != 0, c.ports[p])
                << c.face << " port " << p;
        EXPECT_EQ(driver->Get_2x14_Face_Cal_Enable(), c.selected) << c.face;
    }
    EXPECT_EQ(board::link_register(0x30) & 0xFF, 0x55u); // other bits kept
    board::register_trace_take();
    // The check for a repeat can't rest on the reported face: 255 already reported 0 in the loop,
    // and the following request for face 0 still had to turn the ports on.
    driver->Set_2x14_Face_Cal_Enable(7); // the face already selected: nothing happens
    EXPECT_TRUE(board::register_trace_take().empty());

    // Calibration-valid marks: bit n for face n.
    driver->Mark_2x14_Face_Num_Cal_Valid(3);
    // These marks use bit n itself, unlike the enable register: faces 3 and 0 give 0x8 + 0x1 =
    // 0x9. Face 40 has no bit in the 16-bit register and must change nothing.
    driver->Mark_2x14_Face_Num_Cal_Valid(0);
    EXPECT_EQ(board::display_register(0x32), 0x9);
    driver->Mark_2x14_Face_Num_Cal_Valid(40);
    EXPECT_EQ(board::display_register(0x32), 0x9);
    driver->Mark_2x14_Face_Num_Cal_Invalid(3);
    EXPECT_EQ(board::display_register(0x32), 0x1);
    driver->Write_2x14_All_Face_Cal_Invalid();
    EXPECT_EQ(board::display_register(0x32), 0x0);
}

TEST_F(DriverTest, ModuleInterfaceBlockGoesOutWithItsByteSwappedAreas)
{
    CConfig& config = g_ConfigFile.m_Config;
    for (uint32_t i = 0; i < 2048; ++i)
    {
        config.m_LogicRegisters.m_byData[i] = static_cast<uint8_t>(i * 3);
        // Neighbouring bytes of this pattern differ by 5, so a pair that was swapped by mistake,
        // or left unswapped, shows up in the comparison.
        config.m_TurvoConfig.m_byData[i] = static_cast<uint8_t>(i * 5 + 1);
    }
    ASSERT_EQ(Configure(8, 8, 24), 1);
    const std::vector<uint8_t> block = board::display_config_block();
    ASSERT_EQ(block.size(), 4096u);
    std::vector<uint8_t> want(4096);
    for (uint32_t i = 0; i < 2048; ++i)
    {
        want[i] = static_cast<uint8_t>(i * 3);
        want[2048 + i] = static_cast<uint8_t>(i * 5 + 1);
    }
    // Block bytes 24-39, 42-57 and the row heights of each data distributor (138 + 104 k) go
    // with each pair of bytes swapped.
    auto swap16 = [&](uint32_t image_offset)
    {
        // Offsets count from the start of the 4096-byte block, whose second half is the sign
        // configuration. Its byte 24 is therefore 2072, byte 42 is 2090 and byte 138 is 2186.
        for (uint32_t i = 0; i < 16; i += 2)
            std::swap(want[image_offset + i], want[image_offset + i + 1]);
    };
    swap16(2072);
    swap16(2090);
    for (uint32_t k = 0; k < 16; ++k)
        swap16(2186 + 104 * k);
    EXPECT_EQ(block, want);

    // Gamma sent again: 30 in each counted module's byte, and the block goes out again.
    config.m_TurvoConfig.Set16(_Turvo4_SIGN_CONFIG::kModuleCount, 3);
    // The register takes the gamma as it is, 300, while the module bytes hold a tenth of it, 30.
    driver->SetGamma(300, true);
    EXPECT_EQ(board::display_register(6), 300);
    const std::vector<uint8_t> again = board::display_config_block();
    // Three modules fill configuration bytes 42 to 44, which leave as block bytes 2091, 2090 and
    // 2093 because each pair is swapped. Block byte 2092 carries byte 45, a fourth module's, and
    // must keep its old value.
    EXPECT_EQ(again[2090], 30);
    EXPECT_EQ(again[2091], 30);
    EXPECT_EQ(again[2093], 30);
    EXPECT_EQ(again[2092], want[2092]);
}

TEST_F(DriverTest, DisplayModesSetTheModuleInterfaceAndTheLinkFrameType)
{
    ASSERT_EQ(Configure(8, 8, 24), 1);
    _Turvo4_SIGN_CONFIG& turvo = g_ConfigFile.m_Config.m_TurvoConfig;
    turvo.Set16(_Turvo4_SIGN_CONFIG::kModuleCount, 10);
    // Neither start value equals what the modes below should write, so each expected byte proves a
    // write.
    turvo.m_byData[16] = 0x0F;
    turvo.m_byData[18] = 0x00;

    driver->Set_Display_Mode(1, 1); // calibration of face 1
    // One bit selects the module, here bit 1 of the first byte, and byte 14 takes the mode. The
    // next check shows that the changed block was also sent, not just edited in memory.
    EXPECT_EQ(turvo.m_byData[16], 0x02);
    EXPECT_EQ(turvo.m_byData[14], 1);
    EXPECT_EQ(board::display_config_block()[2048 + 14], 1);
    EXPECT_EQ(board::link_header(0)[5], 0x211u);
    EXPECT_EQ(board::display_register(0x16), 255);
    // 0x2 is what face 2 gives in the face calibration test, so the face passed to the display
    // mode counts from 0 and the one passed there from 1.
    EXPECT_EQ(board::display_register(0x18), 0x2);

    driver->Set_Display_Mode(0, 0); // normal: modules 0-9 enabled
    // Ten modules need ten bits: eight in byte 16 (0xFF) and two in byte 18 (0x03).
    EXPECT_EQ(turvo.m_byData[16], 0xFF);
    EXPECT_EQ(turvo.m_byData[18], 0x03);
    EXPECT_EQ(turvo.m_byData[14], 0);
    EXPECT_EQ(board::link_header(0)[5], 1u);
    EXPECT_EQ(board::display_register(0x16), 0);

    // Module 9 is bit 1 of the second byte. The first byte keeps 0xFF, so selecting one module
    // rewrites just the byte that holds it.
    driver->SetTurvoDisplayMode(1, 9); // one module of the second byte
    EXPECT_EQ(turvo.m_byData[18], 0x02);
    EXPECT_EQ(turvo.m_byData[16], 0xFF);
}

TEST_F(DriverTest, FansAndInterleaveReachTheLinkLogic)
{
    driver->Enable_Fans(3);
    // In these values the high byte repeats the argument 3, and the low byte is 0xFF for on and 0
    // for off.
    EXPECT_EQ(board::link_header(0)[26], 0x03FFu); // word 27, sent 27th after the unsent word 20
    driver->Disable_Fans(3);
    EXPECT_EQ(board::link_header(0)[26], 0x0300u);
    EXPECT_EQ(driver->Interleave_Init(1, 2, 3), 0);
    EXPECT_EQ(board::link_register(0x20), 1u);
    EXPECT_EQ(board::link_register(0x24), 2u);
    EXPECT_EQ(board::link_register(0x28), 3u);
    // Clearing the captured text first makes sure that the line found below comes from this call.
    console.clear();
    EXPECT_EQ(driver->GetSarnik4ConfigStatus(), 0x5A000000u);
    EXPECT_NE(console.find("SAI Config Reg: 5a000000\n\r"), std::string::npos);
}
