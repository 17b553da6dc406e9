// The video input front end: a small polled IIC master and the register sequences that set up the
// receiver, the clock synthesizer and the video decoder, and keep the EDID EEPROM up to date.
#include "video_input.h"

#include "board_bus.h"
#include "mon_services.h"

namespace
{

constexpr uint8_t kStsPending = 0x01;
constexpr uint8_t kStsBufferFull = 0x20;
constexpr uint8_t kMdcntlFlush = 0x40;
// Bit 0 starts a transfer when written and reads back set until it ends, so each start value below
// includes it and i2c_start polls it. Bits 4-5 hold the byte count less one: 0x11 carries 1 there
// for two bytes, 0x21 carries 2 for three, 0x03 and 0x0D carry 0 for one.
constexpr uint8_t kCntlPending = 0x01;
constexpr uint8_t kCntlWriteTwo = 0x11;      // two-byte write, start
constexpr uint8_t kCntlWriteRepeated = 0x0D; // one-byte write, repeated start follows, start
constexpr uint8_t kCntlReadOne = 0x03;       // one-byte read, start
constexpr uint8_t kCntlWriteThree = 0x21;    // three-byte write, start
constexpr uint32_t kEdidDelayCounts = 16;    // the pause after each EEPROM byte
constexpr uint8_t kDecoderStatus = 0x02;     // bit 0: the decoder is busy
constexpr uint8_t kDecoderStandard = 0xB8;   // 1 PAL, 0 NTSC
constexpr uint8_t kDecoderControl = 0xBA;
constexpr uint8_t kDecoderOutput = 0xC4;
constexpr uint8_t kDecoderMode = 0xC6;
constexpr uint8_t kReceiverReset = 0x21;
constexpr uint8_t kReceiverLastPrinted = 0x26;
constexpr uint8_t kIcsOutputControl = 6;

// All access to the IIC master goes through this helper and read_register, which add the offset to
// the base held in i2c.
void write_register(uint32_t offset, uint8_t value)
{
    bus_write8(i2c + offset, value);
}

uint8_t read_register(uint32_t offset)
{
    return bus_read8(i2c + offset);
}

volatile uint32_t s_dwDelayCount = 0; // the delay's counter, kept in memory so the loop stays

void edid_delay()
{
    for (uint32_t n = 0; n < kEdidDelayCounts; ++n)
        s_dwDelayCount = n;
}

// Register 0x00-0x27 of the receiver; they differ in registers 1, 2, 3 and 5 only.
#define DVI_TABLE(r1, r2, r3, r5)                                                                            \
    {                                                                                                        \
        0x00, r1, r2, r3, 0x80, r5, 0x0A, 0x60, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x48, 0x50, 0x30, 0x18,  \
            0xE9, 0x20, 0x11, 0x20, 0x80, 0x01, 0x01, 0x80, 0x83, 0x10, 0x29, 0x00, 0xFF, 0x84, 0x00, 0x04,  \
            0x00, 0x2A, 0x00, 0xF0, 0xFF, 0x0F                                                               \
    }

} // namespace

uint32_t i2c = IIC_BASE;
// While nonzero, init_EDID reads back a byte it has just rewritten. The first match clears the
// flag, so later rewrites, in that run and the next, skip the test.
uint8_t g_bEdidVerify = 1;

const uint8_t DVIRES_800_600[DVI_REGISTER_COUNT] = DVI_TABLE(0x41, 0xF0, 0xA8, 0x2C);
const uint8_t DVIRES_1024_768[DVI_REGISTER_COUNT] = DVI_TABLE(0x53, 0xF0, 0xAC, 0x50);
const uint8_t DVIRES_1280_720[DVI_REGISTER_COUNT] = DVI_TABLE(0x67, 0x10, 0xC8, 0x98);
// Same four values as the 1280 x 720 table, so types 2 and 3 program the receiver alike.
const uint8_t DVIRES_1280_768[DVI_REGISTER_COUNT] = DVI_TABLE(0x67, 0x10, 0xC8, 0x98);

// Row by mode, column by register number from 0. The rows differ in registers 2 and 3 only.
const uint8_t byRegsics1523Modes[2][ICS1523_MODE_REGISTERS] = {
    {0x40, 0x14, 0x11, 0x00, 0x00, 0x01},
    {0x40, 0x14, 0x3C, 0x01, 0x00, 0x01},
};

// EDID structure 1.3: a digital display "MRV", 52 x 33 cm, with 1280 x 720, 800 x 600 and
// 1024 x 768 at 60 Hz and detailed timings of 1280 x 720 and 1280 x 768 at 108 MHz.
const uint8_t byEDID[EDID_SIZE] = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,                   // header
    0x36, 0x56, 0x60, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x13,       // maker, product, serial, week, year
    0x01, 0x03,                                                       // version 1.3
    0x80, 0x34, 0x21, 0x78, 0x0A,                                     // input, size, gamma, features
    0xEE, 0x50, 0xA3, 0x54, 0x4C, 0x9B, 0x26, 0x0F, 0x50, 0x54,       // colour characteristics
    0x23, 0x08, 0x00,                                                 // established timings
    0x81, 0xC0, 0x45, 0x40, 0x61, 0x40, 0x01, 0x01, 0x01, 0x01,       // standard timings
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01,                               //
    0x30, 0x2A, 0x00, 0x40, 0x51, 0xD0, 0x32, 0x20, 0x30, 0x20, 0x26, // 1280 x 720
    0x00, 0x4B, 0xCF, 0x10, 0x00, 0x00, 0x1E,                         //
    0x30, 0x2A, 0x00, 0x40, 0x51, 0xD0, 0x32, 0x20, 0x30, 0x20, 0x26, // 1280 x 720
    0x00, 0x4B, 0xCF, 0x10, 0x00, 0x00, 0x1E,                         //
    0x30, 0x2A, 0x00, 0x40, 0x51, 0x00, 0x32, 0x30, 0x30, 0x20, 0x26, // 1280 x 768
    0x00, 0x4B, 0xCF, 0x10, 0x00, 0x00, 0x1E,                         //
    0x30, 0x2A, 0x00, 0x40, 0x51, 0xD0, 0x32, 0x20, 0x30, 0x20, 0x26, // 1280 x 720
    0x00, 0x4B, 0xCF, 0x10, 0x00, 0x00, 0x1E,                         //
    0x00,                                                             // no extension
    0x6E,                                                             // checksum
};

// --- The IIC master ----------------------------------------------------------------------------

void i2c_init(void)
{
    i2c = IIC_BASE;
    // Setting and clearing bit 0 pulses the master's soft reset; the registers are set up only
    // after it.
    write_register(IIC_XTCNTLSS, 1);
    write_register(IIC_XTCNTLSS, 0);
    write_register(IIC_MDBUF, 0);
    write_register(IIC_SDBUF, 0);
    write_register(IIC_LMADR, 0);
    write_register(IIC_HMADR, 0);
    write_register(IIC_LSADR, 0);
    write_register(IIC_HSADR, 0);
    write_register(IIC_STS, 0);
    // Status bits are cleared by writing 1 to them, hence a nonzero value here and in the extended
    // status.
    write_register(IIC_STS, 0x0A);
    write_register(IIC_EXTSTS, 0x8F);
    write_register(IIC_CLKDIV, 5);
    write_register(IIC_INTRMSK, 0);
    write_register(IIC_XFRCNT, 0);
    write_register(IIC_XTCNTLSS, 0);
    // 0x47 includes the flush bit 0x40, so the master buffer is emptied before the three bytes
    // below are queued.
    write_register(IIC_MDCNTL, 0x47);
    write_register(IIC_MDCNTL, 0x00);
    write_register(IIC_MDCNTL, 0x47);
    write_register(IIC_CNTL, 0);
    write_register(IIC_LMADR, IIC_DEV_START);
    write_register(IIC_MDBUF, 0x20);
    write_register(IIC_MDBUF, 0x00);
    write_register(IIC_MDBUF, 0x00);
    // The write is started but not waited for; the i2c_done call in the next i2c_begin does the
    // waiting.
    write_register(IIC_CNTL, kCntlWriteThree);
}

// Returns 0 once the pending bit clears and 1 when the polls run out, the convention of the other
// waits too. The bounded loop keeps a stuck bus from hanging the caller.
int i2c_done(void)
{
    for (uint32_t n = 0; n < IIC_WAIT_POLLS; ++n)
        if ((read_register(IIC_STS) & kStsPending) == 0)
            return 0;
    return 1;
}

int i2c_flush(void)
{
    // Read-modify-write keeps the other mode bits. The hardware drops the flush bit when the
    // buffer is empty, which the loop waits for.
    write_register(IIC_MDCNTL, static_cast<uint8_t>(read_register(IIC_MDCNTL) | kMdcntlFlush));
    for (uint32_t n = 0; n < IIC_WAIT_POLLS; ++n)
        if ((read_register(IIC_MDCNTL) & kMdcntlFlush) == 0)
            return 0;
    return 1;
}

int i2c_check_mdb(void)
{
    for (uint32_t n = 0; n < IIC_WAIT_POLLS; ++n)
        if ((read_register(IIC_STS) & kStsBufferFull) == 0)
            return 0;
    return 1;
}

// Starts nothing itself: the write to IIC_CNTL has done that, and this waits for the transfer to
// end.
int i2c_start(void)
{
    for (uint32_t n = 0; n < IIC_WAIT_POLLS; ++n)
        if ((read_register(IIC_CNTL) & kCntlPending) == 0)
            return 0;
    return 1;
}

// The steps before a transfer: clear the status, wait for the bus, flush the buffer and address
// the device. 1 when the bus never came free.
static int i2c_begin(unsigned int device)
{
    write_register(IIC_STS, 0);
    write_register(IIC_STS, 2);
    if (i2c_done() != 0)
        return 1;
    i2c_flush();
    // One address serves reads and writes; the direction comes from the control value written
    // later.
    write_register(IIC_LMADR, static_cast<uint8_t>(device));
    i2c_check_mdb();
    return 0;
}

int i2c_write_byte(int device, unsigned int reg, unsigned int value)
{
    if (i2c_begin(static_cast<unsigned int>(device)) != 0)
        return 1;
    // The buffer is sent in the order it is filled, so the register number goes in first. Both
    // bytes must be there before the control write starts the transfer.
    write_register(IIC_MDBUF, static_cast<uint8_t>(reg));
    write_register(IIC_MDBUF, static_cast<uint8_t>(value));
    write_register(IIC_CNTL, kCntlWriteTwo);
    return i2c_start();
}

unsigned int i2c_read_byte(unsigned int device, unsigned int reg)
{
    // A bus that stays busy gives 1 without a transfer.
    if (i2c_begin(device) != 0)
        return 1;
    write_register(IIC_MDBUF, static_cast<uint8_t>(reg));
    // The register number is written without a stop, so the read that follows continues from that
    // register. The wait in between is needed because the second control write starts a new
    // transfer.
    write_register(IIC_CNTL, kCntlWriteRepeated);
    i2c_start();
    write_register(IIC_CNTL, kCntlReadOne);
    i2c_start();
    return read_register(IIC_MDBUF);
}

// --- Receiver, clock synthesizer and decoder ---------------------------------------------------

void Init_DVI(void)
{
    Init_DVI_Type(2);
}

void Init_DVI_Type(unsigned int type)
{
    // Type 0 and types above 3 keep this table.
    const uint8_t* pTable = DVIRES_800_600;
    if (type == 1)
        pTable = DVIRES_1024_768;
    else if (type == 2)
        pTable = DVIRES_1280_720;
    else if (type == 3)
        pTable = DVIRES_1280_768;
    for (unsigned int r = 0; r < DVI_REGISTER_COUNT; ++r)
        i2c_write_byte(IIC_DEV_RECEIVER, r, pTable[r]);
    Init_ICS1523();
}

void Init_ICS1523(void)
{
    // Number and value pairs rather than a plain list, because register 9 is left out.
    static const uint8_t s_abyRegisters[][2] = {
        {0, 0x01}, {1, 0x33}, {2, 0x18}, {3, 0x03},  {4, 0x00},  {5, 0x01},
        {6, 0x02}, {7, 0x00}, {8, 0x5A}, {10, 0x00}, {11, 0x00}, {12, 0x00},
    };
    for (const auto& r : s_abyRegisters)
        i2c_write_byte(IIC_DEV_CLOCK, r[0], r[1]);
}

void Set_ICS_VGA(unsigned int mode)
{
    if (mode > 1)
        return;
    for (unsigned int r = 0; r < ICS1523_MODE_REGISTERS; ++r)
        i2c_write_byte(IIC_DEV_CLOCK, r, byRegsics1523Modes[mode][r]);
    // Register 6 is the output control: it stays 0 while registers 7 and 8 are set and the
    // decoder's output is cleared, and gets 2 last. Set_NTSC_PAL makes the opposite switch in the
    // same manner, one output off before the other goes on.
    i2c_write_byte(IIC_DEV_CLOCK, 6, 0);
    i2c_write_byte(IIC_DEV_CLOCK, 7, mode == 1 ? 0xEA : 0x99);
    i2c_write_byte(IIC_DEV_CLOCK, 8, 0x5A);
    i2c_write_byte(IIC_DEV_DECODER, kDecoderOutput, 0);
    i2c_write_byte(IIC_DEV_CLOCK, kIcsOutputControl, 2);
}

void Set_NTSC_PAL(unsigned int pal)
{
    // Differs from the closing 0x20 in bit 0x80 only, which is thus set for the whole changeover.
    // The wait below is bounded, and the setup goes on even if the decoder still reports busy; a
    // failed read returns 1 and so counts as busy.
    i2c_write_byte(IIC_DEV_DECODER, kDecoderControl, 0xA0);
    // The decoder is given as long as every other wait.
    for (uint32_t n = 0; n < IIC_WAIT_POLLS; ++n)
        if ((i2c_read_byte(IIC_DEV_DECODER, kDecoderStatus) & 1) == 0)
            break;
    i2c_write_byte(IIC_DEV_DECODER, kDecoderStandard, pal != 0 ? 1 : 0);
    i2c_write_byte(IIC_DEV_DECODER, kDecoderMode, 0x83);
    i2c_write_byte(IIC_DEV_CLOCK, kIcsOutputControl, 0);
    i2c_write_byte(IIC_DEV_DECODER, kDecoderOutput, 1);
    i2c_write_byte(IIC_DEV_DECODER, kDecoderControl, 0x20);
}

void reset_ad9887a(void)
{
    // The register ends at 0x00, while the DVI tables load 0x04 there.
    i2c_write_byte(IIC_DEV_RECEIVER, kReceiverReset, 0x64);
    i2c_write_byte(IIC_DEV_RECEIVER, kReceiverReset, 0x00);
    mon_printf("AD9887A Reset!\n\r");
}

void print_ad9887a_register(void)
{
    for (unsigned int r = 0; r <= kReceiverLastPrinted; ++r)
        mon_printf("AD9887A addr 0x%x = 0x%x\n\r", r, i2c_read_byte(IIC_DEV_RECEIVER, r));
}

// --- EDID --------------------------------------------------------------------------------------

void init_EDID(void)
{
    uint32_t dwSum = 0;
    for (unsigned int i = 0; i < EDID_SIZE - 1; ++i)
    {
        // Only bytes that differ are written, so an EEPROM that is already up to date gets no
        // write cycles.
        if (i2c_read_byte(IIC_DEV_EDID, i) != byEDID[i])
        {
            i2c_write_byte(IIC_DEV_EDID, i, byEDID[i]);
            if (g_bEdidVerify != 0)
            {
                // An EEPROM that does not take the first write is not writable: leave it.
                if (i2c_read_byte(IIC_DEV_EDID, i) != byEDID[i])
                    return;
                g_bEdidVerify = 0;
            }
        }
        // Sums the table, not the bytes read, so the checksum fits the intended contents.
        dwSum += byEDID[i];
        edid_delay();
    }
    edid_delay();
    // Makes all the bytes add up to 0 modulo 256. This table sums to 6290, low byte 0x92, giving
    // 0x6E. The outer mask turns 0x100 into 0 when the low byte is 0.
    const unsigned int nChecksum = (0x100u - (dwSum & 0xFFu)) & 0xFFu;
    if (i2c_read_byte(IIC_DEV_EDID, EDID_SIZE - 1) != nChecksum)
        i2c_write_byte(IIC_DEV_EDID, EDID_SIZE - 1, nChecksum);

    // Check pass over what the EEPROM now holds.
    uint32_t dwReadSum = 0;
    for (unsigned int i = 0; i < EDID_SIZE; ++i)
    {
        const unsigned int nRead = i2c_read_byte(IIC_DEV_EDID, i);
        edid_delay();
        if (i < EDID_SIZE - 1)
        {
            dwReadSum += nRead;
            if (nRead != byEDID[i])
                mon_printf("EDID ERROR %02x %02x %02x\r\n", i, byEDID[i], nRead);
        }
        else
        {
            // Derived from the bytes just read, so this tests whether the EEPROM agrees with
            // itself. One wrong data byte can therefore be reported twice, once for itself and
            // once here. The pass only prints and rewrites nothing.
            const unsigned int nExpected = (0x100u - (dwReadSum & 0xFFu)) & 0xFFu;
            if (nRead != nExpected)
                mon_printf("EDID ERROR %02x %02x %02x\r\n", i, nExpected, nRead);
        }
    }
}

// Unlike the check pass in init_EDID, this compares the last byte with the table's own checksum.
// It only reads and reports.
void verify_EDID(void)
{
    mon_printf("**verify EDID**\n\r");
    for (unsigned int i = 0; i < EDID_SIZE; ++i)
    {
        const unsigned int nRead = i2c_read_byte(IIC_DEV_EDID, i);
        if (nRead != byEDID[i])
            mon_printf("Incorrect Value[%d]: EX=%d, READ=%d\n\r", static_cast<int>(i), byEDID[i],
                       static_cast<int>(nRead));
    }
}
