// The video input front end: the processor's IIC master (8-bit registers at 0xEF600500) and the
// set-up of the chips on its bus: the interface receiver for the DVI resolutions, the clock
// synthesizer (DVI and VGA emulation), the video decoder's television standard, and the EDID
// table the video source reads from the EEPROM.
#pragma once

#include <cstdint>

// IIC controller registers (offsets from the base).
#define IIC_BASE 0xEF600500u
#define IIC_MDBUF 0x0u
#define IIC_SDBUF 0x2u
#define IIC_LMADR 0x4u
#define IIC_HMADR 0x5u
#define IIC_CNTL 0x6u
#define IIC_MDCNTL 0x7u
#define IIC_STS 0x8u
#define IIC_EXTSTS 0x9u
#define IIC_LSADR 0xAu
#define IIC_HSADR 0xBu
#define IIC_CLKDIV 0xCu
#define IIC_INTRMSK 0xDu
#define IIC_XFRCNT 0xEu
#define IIC_XTCNTLSS 0xFu

// Devices on the bus (8-bit addresses; the transfer sets the direction bit).
#define IIC_DEV_RECEIVER 0x98u
#define IIC_DEV_CLOCK 0x4Cu
#define IIC_DEV_DECODER 0x88u
#define IIC_DEV_EDID 0xA0u
#define IIC_DEV_START 0x38u

#define IIC_WAIT_POLLS 62500u // every wait gives up after this many polls
#define DVI_REGISTER_COUNT 40 // receiver registers 0x00-0x27
#define ICS1523_MODE_REGISTERS 6
#define EDID_SIZE 128

// Base address of the IIC controller's registers.
extern uint32_t i2c;

extern const uint8_t DVIRES_800_600[DVI_REGISTER_COUNT];
extern const uint8_t DVIRES_1024_768[DVI_REGISTER_COUNT];
extern const uint8_t DVIRES_1280_720[DVI_REGISTER_COUNT];
extern const uint8_t DVIRES_1280_768[DVI_REGISTER_COUNT];
extern const uint8_t byRegsics1523Modes[2][ICS1523_MODE_REGISTERS];
extern const uint8_t byEDID[EDID_SIZE];

// Resets and sets up the controller; sends the start-up bytes to the device at 0x38.
void i2c_init(void);
// One register of a device: 0 done, 1 time-out before the transfer.
int i2c_write_byte(int device, unsigned int reg, unsigned int value);
// The byte read, or 1 after a time-out before the transfer.
unsigned int i2c_read_byte(unsigned int device, unsigned int reg);
// The waits: 0 done, 1 time-out.
int i2c_done(void);
int i2c_flush(void);
int i2c_check_mdb(void);
int i2c_start(void);

// The receiver for 1280 x 720; by type 0 (and above 3) 800 x 600, 1 1024 x 768, 2 1280 x 720,
// 3 1280 x 768; each followed by the clock synthesizer for DVI.
void Init_DVI(void);
void Init_DVI_Type(unsigned int type);
void Init_ICS1523(void);
// The clock synthesizer for the VGA emulation, mode 0 or 1 (other modes change nothing).
void Set_ICS_VGA(unsigned int mode);
// The video decoder's television standard: PAL when pal is not 0, else NTSC.
void Set_NTSC_PAL(unsigned int pal);
// Service routines of the receiver.
void reset_ad9887a(void);
void print_ad9887a_register(void);
// Brings the EEPROM in line with the EDID table; prints the bytes that still differ.
void init_EDID(void);
// While set (1 at start), init_EDID reads back its first write: a mismatch means the EEPROM is
// write-protected. A write that reads back clears it for the rest of the program's life.
extern uint8_t g_bEdidVerify;
// Compares the EEPROM with the table and prints each difference.
void verify_EDID(void);
