// The module link's console views: the status view of "xum -d sk4 GS" and the dump of an answer
// to a node query made with debug level 2 or more; and the diagnostics thread.
#include "Sarnik4DiagTask.h"
#include "Sarnik4DiagnosticsAPP.h"

#include "ConsoleState.h"
#include "DebugLogger.h"
#include "DisplayDriver.h"
#include "Managers.h"
#include "Sarnik4DiagnosticsDBS.h"
#include "SarnikTranslation.h"
#include "mon_services.h"

#include <cstdlib>

namespace
{

// Chooses the print form in PrintFields, whose switch has no default: a value added here prints
// nothing until it gets a case there.
enum FieldFormat : uint8_t
{
    HEX4,      // one word, four hex digits
    HEX8,      // a word pair, the lower-numbered word the high half
    HEX4_DEC,  // one word in hex and decimal
    DEC,       // one word in decimal only
    HIGH_BYTE, // the high byte of a word
    LOW_BYTE,  // the low byte of a word
};

// One output line of a table. byWord counts from the first word of the whole answer, header
// included, not from the start of the data. It must lie within the answer's words, and for HEX8 so
// must the word after it.
struct FIELD
{
    const char* szLabel;
    uint8_t byWord;
    FieldFormat eFormat;
};

// One kind of answer that is printed from a table, found by the pair of wType and wQuery. The
// fields are held as a bare pointer, so nFields has to carry the length.
struct SECTION
{
    uint16_t wType;
    uint16_t wQuery;
    const char* szHeading;
    const char* szSizeLabel;
    const FIELD* pFields;
    size_t nFields;
};

#define FIELDS(name) const FIELD name[]
// Must be given the table array itself, not a pointer to it, because the sizeof division works out
// the number of entries. For kLogicVarious it yields 8, and a line added to a table is counted
// without further change.
#define SECTION_OF(type, query, heading, size, fields) {type, query, heading, size, fields, sizeof fields / sizeof fields[0]}

// The order of the entries is the order on the console, not the order of the words: word 14 comes
// first and word 8 last. A HEX8 entry also uses the next word, so "Over Warn" at 22 covers 22 and
// 23 and "Over Blank" starts at 24.
FIELDS(kLogicStatic) = {
    {"Cal Type", 14, HEX4}, {"CC BB", 47, HEX4}, {"CC BG", 46, HEX4}, {"CC BR", 45, HEX4}, {"CC GB", 44, HEX4},
    {"CC GG", 43, HEX4}, {"CC GR", 42, HEX4}, {"CC RB", 41, HEX4}, {"CC RG", 40, HEX4}, {"CC RR", 39, HEX4},
    {"DC Blu", 50, HEX4}, {"DC Grn", 49, HEX4}, {"DC Red", 48, HEX4}, {"Flags", 36, HEX4}, {"HW ID", 9, HEX4},
    {"Lifetime", 16, HEX8}, {"Over Blank", 24, HEX8}, {"Over Warn", 22, HEX8}, {"Max Panel Temp", 20, HEX4},
    {"Max Temp", 60, HEX4}, {"Min Panel Temp", 21, HEX4}, {"Min Temp", 61, HEX4}, {"BL EPLD Rev", 30, HEX4},
    {"BL EPLD Type", 31, HEX4}, {"BL Micro Rev", 28, HEX4}, {"BL Micro Type", 29, HEX4}, {"Micro Rev", 11, HEX4},
    {"Micro Type", 10, HEX4}, {"EPLD Rev", 13, HEX4}, {"EPLD Type", 12, HEX4}, {"Mods/Panel", 53, HEX4},
    {"Open0", 26, HEX4}, {"Open1", 27, HEX4}, {"Open2", 18, HEX4}, {"Open3", 19, HEX4}, {"Panel Col", 38, HEX4},
    {"Panel Row", 37, HEX4}, {"Pix Col", 52, HEX4}, {"Pix Row", 51, HEX4}, {"S4 Addr", 15, HEX4},
    {"Size BTWN col", 55, HEX4}, {"Size BTWN row", 54, HEX4}, {"Stop Index", 8, HEX4}};

// The pairs lie close together: 40, 42 and 44 each take two words, which is why "Link Sel" follows
// at 46. The V values are not one run: V 0 to V 9 are words 30 to 39, but V 10 and V 11 are words
// 51 and 52.
FIELDS(kLogicDynamic) = {
    {"Current 0", 17, HEX4}, {"Current 1", 18, HEX4}, {"Display Pan Temp", 12, HEX4}, {"DD Viol Rd", 54, HEX8},
    {"DD Viol 2nd", 44, HEX8}, {"DD Viol Prim", 40, HEX8}, {"Error Fl", 11, HEX4}, {"Error2 Fl", 56, HEX4},
    {"Health Fl", 9, HEX4}, {"Last DV 2nd", 28, HEX8}, {"Last DV Prim", 42, HEX8}, {"Reset Cntr", 22, HEX8},
    {"Prim Health", 47, HEX4}, {"Link 2nd Heath", 48, HEX4}, {"LL 2nd", 50, HEX4}, {"LL Prim", 49, HEX4},
    {"Link Sel", 46, HEX4}, {"LC Temp", 16, HEX4}, {"Miss DF Cntr", 19, HEX4}, {"RP Viol 2nd", 26, HEX8},
    {"RP Viol Prim", 24, HEX8}, {"Stop Index", 8, HEX4}, {"Temp1", 13, HEX4}, {"Temp2", 14, HEX4},
    {"Temp3", 15, HEX4}, {"TAHF", 10, HEX4}, {"TS Reset", 20, HEX8}, {"V 0", 30, HEX4}, {"V 1", 31, HEX4},
    {"V 2", 32, HEX4}, {"V 3", 33, HEX4}, {"V 4", 34, HEX4}, {"V 5", 35, HEX4}, {"V 6", 36, HEX4},
    {"V 7", 37, HEX4}, {"V 8", 38, HEX4}, {"V 9", 39, HEX4}, {"V 10", 51, HEX4}, {"V 11", 52, HEX4},
    {"Write CMD cntr", 53, HEX4}};

FIELDS(kLogicVarious) = {{"Fact CC", 14, HEX4},   {"Fact DC", 12, HEX4},   {"Field CC", 15, HEX4},
                         {"Field DC", 13, HEX4},  {"LED Aging", 16, HEX4}, {"LOD", 9, HEX4},
                         {"Tolerance", 10, HEX4}, {"UserArray", 11, HEX4}};

// Two runs are indexed by position. "Mods Output" n is word 23 + n for 0 to 7, and "Pixels Per
// Data Line" n is word 31 + n with n in hex, so line A is word 41 and line F word 46.
FIELDS(kMLCStatic) = {
    {"Stop Index", 8, HEX4}, {"Hardware ID", 9, HEX4}, {"SerialID Data 0", 16, HEX4}, {"SerialID Data 1", 17, HEX4},
    {"SerialID Data 2", 18, HEX4}, {"Mirco Type", 10, HEX4}, {"Micro rev", 11, HEX4}, {"EPLD Type", 12, HEX4},
    {"EPLD rev", 13, HEX4}, {"GLUE rev", 14, HEX4}, {"Serial ID 0", 16, HEX4}, {"Serial ID 1", 17, HEX4},
    {"Serial ID 2", 18, HEX4}, {"BL Mirco Type", 19, HEX4}, {"BL Micro rev", 20, HEX4}, {"BL EPLD Type", 21, HEX4},
    {"BL EPLD rev", 22, HEX4}, {"Mods Output0", 23, HEX4}, {"Mods Output1", 24, HEX4}, {"Mods Output2", 25, HEX4},
    {"Mods Output3", 26, HEX4}, {"Mods Output4", 27, HEX4}, {"Mods Output5", 28, HEX4}, {"Mods Output6", 29, HEX4},
    {"Mods Output7", 30, HEX4}, {"Pixels Per Data Line 0", 31, HEX4}, {"Pixels Per Data Line 1", 32, HEX4},
    {"Pixels Per Data Line 2", 33, HEX4}, {"Pixels Per Data Line 3", 34, HEX4}, {"Pixels Per Data Line 4", 35, HEX4},
    {"Pixels Per Data Line 5", 36, HEX4}, {"Pixels Per Data Line 6", 37, HEX4}, {"Pixels Per Data Line 7", 38, HEX4},
    {"Pixels Per Data Line 8", 39, HEX4}, {"Pixels Per Data Line 9", 40, HEX4}, {"Pixels Per Data Line A", 41, HEX4},
    {"Pixels Per Data Line B", 42, HEX4}, {"Pixels Per Data Line C", 43, HEX4}, {"Pixels Per Data Line D", 44, HEX4},
    {"Pixels Per Data Line E", 45, HEX4}, {"Pixels Per Data Line F", 46, HEX4}, {"Absolute Address", 47, HEX4},
    {"Lifetime Cntr", 48, HEX8}, {"Lifetime Max Temp", 50, HEX4}, {"Lifetime Min Temp", 51, HEX4},
    {"Flash Error Flags", 52, HEX4}, {"Self Test Flags", 53, HEX4}, {"Calibration Flags", 54, HEX4},
    {"Percent Adjust RR", 55, HEX4}, {"Percent Adjust RG", 56, HEX4}, {"Total Controlled ISAC Nodes", 57, HEX4},
    {"Self Test Micro Type", 58, HEX4}, {"Self Test Micro Rev", 59, HEX4}, {"Self Test EPLD Type", 60, HEX4},
    {"Self Test EPLD Rev", 61, HEX4}, {"Module Start Address", 62, HEX4}, {"ISAC Start Address", 63, HEX4},
    {"Percent Adjust RB", 64, HEX4}, {"Percent Adjust GR", 65, HEX4}, {"Percent Adjust GG", 66, HEX4},
    {"Percent Adjust GB", 67, HEX4}, {"Percent Adjust BR", 68, HEX4}, {"Percent Adjust BG", 69, HEX4},
    {"Percent Adjust BB", 70, HEX4}};

// Words 28 to 43 are eight counter pairs without a gap, listed here in a different order from the
// answer: the loss-of-sync times at 40 and 42 print before the time stamps at 32 and 34.
FIELDS(kMLCDynamic) = {
    {"Stop Index", 8, HEX4}, {"Health Flags", 10, HEX4}, {"Time Accum Health Flags", 9, HEX4}, {"Temp", 11, HEX4},
    {"EPLD Temp", 12, HEX4}, {"Reserved 1", 13, HEX4}, {"Reserved 2", 14, HEX4}, {"Status", 15, HEX4},
    {"Frame Type", 16, HEX4}, {"Dimming", 17, HEX4}, {"Lifetime Reset Cntr", 18, HEX8},
    {"Reconfig Since Reset", 20, HEX4}, {"Reserved 3", 21, HEX4}, {"Reserved 4", 22, HEX4}, {"Voltage 0", 23, HEX4},
    {"Voltage 1", 24, HEX4}, {"Voltage 2", 25, HEX4}, {"Voltage 3", 26, HEX4}, {"Primary Secondary Select", 27, HEX4},
    {"CRC Prim", 28, HEX8}, {"CRC Sec", 30, HEX8}, {"Loss Sync Prim Time", 40, HEX8}, {"Loss Sync Sec Time", 42, HEX8},
    {"CRC Time Stamp Prim", 32, HEX8}, {"CRC Time Stamp Sec", 34, HEX8}, {"Prim Out of sync cntr", 36, HEX8},
    {"Sec Out of sync cntr", 38, HEX8}, {"Out Of Sync Missed Frames", 44, HEX4}, {"Reserved 5", 45, HEX4},
    {"Reserved 6", 46, HEX4}, {"ErrorFlags0", 47, HEX4}, {"Mod_Diag_Seq_Time", 48, HEX4},
    {"Sarnik 4 Calibration Frames Rxcd Cntr", 49, HEX4}, {"Time Since Reset", 50, HEX8},
    {"Lifetime Reconfig", 52, HEX8}, {"Module Diag Seq Complete Counter", 54, HEX8}, {"StatusFlags0", 56, HEX4},
    {"Isac Read Fifo Full Cntr", 57, HEX4}, {"Isac Checksum Count", 58, HEX4}, {"Isac Init Cntr", 59, HEX4},
    {"Isac Node Watchdog Expired Cntr", 60, HEX4}, {"Isac Configured and Active Nodes", 61, HEX4}};

// The lifetime fan speeds are split: fans 1 and 2 are words 22 to 25, fans 3 to 6 are words 28 to
// 35, with the duty cycle ceiling and the BL revision between them.
FIELDS(kIsacStatic) = {
    {"Stop Index", 8, HEX4}, {"EEProm Status", 9, HEX4}, {"Status", 10, HEX4}, {"Address", 11, HEX4},
    {"ID 0", 12, HEX4}, {"ID 1", 13, HEX4}, {"ID 2", 14, HEX4}, {"Micro Rev", 15, HEX4}, {"Lifetime Cntr", 16, HEX8},
    {"Max Lifetime temp", 18, HEX4}, {"Min Lifetime temp", 19, HEX4}, {"Hardware ID", 20, HEX4},
    {"Micro Type", 21, HEX4}, {"Max Lifetime RPM Fan1", 22, HEX4}, {"Min Lifetime RPM Fan1", 23, HEX4},
    {"Max Lifetime RPM Fan2", 24, HEX4}, {"Main Lifetime RPM Fan2", 25, HEX4},
    {"Duty Cycle Ceiling Setpoint", 26, HEX4}, {"BL Rev", 27, HEX4}, {"Max Lifetime RPM Fan3", 28, HEX4},
    {"Min Lifetime RPM Fan3", 29, HEX4}, {"Max Lifetime RPM Fan4", 30, HEX4}, {"Min Lifetime RPM Fan4", 31, HEX4},
    {"Max Lifetime RPM Fan5", 32, HEX4}, {"Min Lifetime RPM Fan5", 33, HEX4}, {"Max Lifetime RPM Fan6", 34, HEX4},
    {"Min Lifetime RPM Fan6", 35, HEX4}, {"Silicon ID Family", 36, HEX4}};

// The entries also shown in decimal are the two temperatures, the fan speed and the RPM of fans 1
// and 2. PrintFields adds a percent sign to word 14 by its number, so moving "Fan Speed0" to
// another word means changing the test there too.
FIELDS(kIsacDynamic) = {
    {"Stop Index", 8, HEX4}, {"Health Flags", 9, HEX4}, {"PCB Temp", 10, HEX4_DEC}, {"Remote Temp", 11, HEX4_DEC},
    {"Fuse Flags0", 12, HEX4}, {"Fuse Flags1", 13, HEX4}, {"Fan Speed0(spd in percent)", 14, HEX4_DEC},
    {"Fan1 Rpm", 15, HEX4_DEC}, {"Fan2 Rpm", 16, HEX4_DEC}, {"Time Since Last Reset", 17, HEX8},
    {"Valid Rx Cntr", 19, HEX4}, {"Vcc", 20, HEX4}, {"Rx Checksum Error Cntr", 21, HEX4},
    {"Duty Cycle Ceiling", 22, HEX4}, {"Time Accumulated Health Flag", 23, HEX4}, {"Fan3 Rpm", 24, HEX4},
    {"Fan4 Rpm", 25, HEX4}, {"Fan5 Rpm", 26, HEX4}, {"Fan6 Rpm", 27, HEX4}};

// The stop index is word 9 in this block, while the other tables that show one have it in word 8.
FIELDS(kIsacCreated) = {{"Stop Index", 9, HEX4},
                        {"Diag Timeout Cntr", 10, HEX8},
                        {"Last Timeout Timestamp", 12, HEX8},
                        {"Time Acc Health Flags", 14, HEX4},
                        {"Bootloading progress flags", 15, HEX4},
                        {"Last Successful Read Timestamp", 16, HEX8},
                        {"Port", 18, HEX4},
                        {"Address", 19, HEX4},
                        {"Consecutive Node Error Cntr", 20, HEX4}};

// Ends with the pair at words 28 and 29. Words 30 to 33 hold values packed across word borders
// that no FieldFormat can print, so Display_Diagnostic_Data prints them itself and then goes on
// with kVantixStaticTail.
FIELDS(kVantixStatic) = {
    {"Stop Index", 8, HEX4}, {"Hardware ID", 9, HEX4}, {"Micro Type", 10, HEX4}, {"Micro Rev", 11, HEX4},
    {"EPLD Type", 12, HEX4}, {"EPLD Rev", 13, HEX4}, {"BL Micro Type", 14, HEX4}, {"BL Micro Rev", 15, HEX4},
    {"BL EPLD Type", 16, HEX4}, {"BL EPLD Rev", 17, HEX4}, {"Cal Type", 18, HEX4}, {"Srnk4 Addr", 19, HEX4},
    {"Lifetime Cntr", 20, HEX8}, {"Max Lifetime Logic Card Temp", 24, HEX4},
    {"Min Lifetime Logic Card Temp", 25, HEX4}, {"Lifetime Over Warning Temp", 26, HEX8},
    {"Lifetime Over Blank Temp", 28, HEX8}};

// Has no row of its own in kSections, since it is the second half of the Vantix static view. It
// covers words 38 to 71 in sequence, and the node count of output n is word 56 + n, so output A is
// word 66.
FIELDS(kVantixStaticTail) = {
    {"Size Btwn Rows", 38, HEX4}, {"Size Btwn Columns", 39, HEX4}, {"Pixel Row", 40, HEX4},
    {"Pixel Column", 41, HEX4}, {"CC RR", 42, HEX4}, {"CC RG", 43, HEX4}, {"CC RB", 44, HEX4}, {"CC GR", 45, HEX4},
    {"CC GG", 46, HEX4}, {"CC GB", 47, HEX4}, {"CC BR", 48, HEX4}, {"CC BG", 49, HEX4}, {"CC BB", 50, HEX4},
    {"Dot Cal Red", 51, HEX4}, {"Dot Cal Green", 52, HEX4}, {"Dot Cal Blue", 53, HEX4}, {"Space Holder", 54, HEX4},
    {"Flags", 55, HEX4}, {"Output0 Node Cnt", 56, HEX4}, {"Output1 Node Cnt", 57, HEX4},
    {"Output2 Node Cnt", 58, HEX4}, {"Output3 Node Cnt", 59, HEX4}, {"Output4 Node Cnt", 60, HEX4},
    {"Output5 Node Cnt", 61, HEX4}, {"Output6 Node Cnt", 62, HEX4}, {"Output7 Node Cnt", 63, HEX4},
    {"Output8 Node Cnt", 64, HEX4}, {"Output9 Node Cnt", 65, HEX4}, {"OutputA Node Cnt", 66, HEX4},
    {"OutputB Node Cnt", 67, HEX4}, {"OutputC Node Cnt", 68, HEX4}, {"OutputD Node Cnt", 69, HEX4},
    {"OutputE Node Cnt", 70, HEX4}, {"OutputF Node Cnt", 71, HEX4}};

// The values of the two links are not laid out alike: the primary violation counter and its time
// stamp are neighbours at 32 and 34, but the second link has its counter at 36 and its time stamp
// at 20.
FIELDS(kVantixDynamic) = {
    {"Stop Index", 8, HEX4}, {"Health Flags", 9, HEX4}, {"Time Accum Health Flags", 10, HEX4},
    {"Error Flags", 11, HEX4}, {"Logic Card Temp", 13, HEX4}, {"Missed Display Frame Cntr", 14, HEX4},
    {"Link Select", 15, HEX4}, {"Time Since Reset", 16, HEX8}, {"Lifetime Reset Cntr", 18, HEX8},
    {"Voltage VCC", 22, HEX4}, {"Voltage 5.0", 23, HEX4}, {"Voltage 3.3", 24, HEX4}, {"Voltage 2.5", 25, HEX4},
    {"Voltage 1.5", 26, HEX4}, {"Voltage VCC_Aux", 27, HEX4}, {"Display Violation Prim Cntr", 32, HEX8},
    {"Last Display Violation Timestamp Prim", 34, HEX8}, {"Prim Link Health Flags", 38, HEX4},
    {"Loss Sync Prim Cntr", 40, HEX4}, {"Display Violation 2nd Cntr", 36, HEX8},
    {"Last Display Violation Timestamp 2nd", 20, HEX8}, {"2nd Link Health Flags", 39, HEX4},
    {"Loss Sync 2nd Cntr", 41, HEX4}};

// Word 13 is listed twice because it packs two values: 0x1203 prints as type 0x12 and revision
// 0x03.
FIELDS(kModuleStatic) = {
    {"Stop Index", 8, HEX4}, {"Serial Family", 9, HEX4}, {"Serial ID 0", 10, HEX4}, {"Serial ID 1", 11, HEX4},
    {"Serial ID 2", 12, HEX4}, {"Prog0 Type", 13, HIGH_BYTE}, {"Prog0 Rev", 13, LOW_BYTE}, {"Cal Type", 14, HEX4},
    {"Lifetime Cntr", 15, HEX8}, {"Max Lifetime Temp", 17, HEX4}, {"Min Lifetime Temp", 18, HEX4},
    {"Over 70C Cntr", 19, HEX8}, {"65-70C Cntr", 21, HEX8}, {"60-65C Cntr", 23, HEX8}, {"EPLD Rev", 25, HEX4},
    {"Hardware ID", 26, HEX4}};

FIELDS(kModuleDynamic) = {
    {"Stop Index", 8, HEX4}, {"Error Flags", 9, HEX4}, {"PCB Temp", 10, HEX4}, {"Temp", 11, HEX4},
    {"Current0", 12, HEX4}, {"Current1", 13, HEX4}, {"Time Since Reset", 14, HEX8},
    {"Lifetime Reset Cntr", 16, HEX8}, {"Bus Voltage", 18, DEC}, {"Red Voltage", 19, DEC},
    {"Green Voltage", 20, DEC}, {"Blue Voltage", 21, DEC}, {"Voltage 4", 22, DEC},
    {"Writable Flags Register0", 23, HEX4}, {"Checksum Violations", 24, HEX8}, {"Check Byte Red0", 26, HEX4},
    {"Check Byte Green0", 27, HEX4}, {"Check Byte Blue0", 28, HEX4}, {"Check Byte Red1", 29, HEX4},
    {"Check Byte Green1", 30, HEX4}, {"Check Byte Blue1", 31, HEX4}, {"Open Led Count", 32, HEX4}};

// Also shows words 5 to 7, which lie between the header printed by PrintHeader and the stop index;
// the other tables start at word 8 or later.
FIELDS(kModuleCreated) = {
    {"CMD0", 5, HEX4}, {"CMD1", 6, HEX4}, {"CMD2", 7, HEX4}, {"Stop Index", 8, HEX4}, {"Hardware ID", 9, HEX4},
    {"Health Flags", 12, HEX8}, {"Time Accum Health Flags", 10, HEX8}, {"Diag Timeout Cntr", 14, HEX8},
    {"Diag Timeout Timestamp", 16, HEX8}, {"Diag Good Reads Cntr", 18, HEX8}, {"Diag Good Reads Timestamp", 20, HEX8},
    {"Display Data Violation Timestamp", 22, HEX8}, {"Serial Protocol Chksum Cntr", 26, HEX4},
    {"Data Serial Chksum Cntr", 27, HEX4}, {"Serial Protocol Chksum Cntr", 28, HEX4},
    {"CC Cal Chksum Cntr", 29, HEX4}, {"Dot Cal Chksum Cntr", 30, HEX4}, {"Cal Tube Chksum Cntr", 31, HEX4},
    {"CC Driver Width", 32, HEX8}, {"Micro Good Reads Cntr", 34, HEX8}, {"Micro Good Reads Timestamp", 36, HEX8},
    {"Micro Timeout Cntr", 38, HEX8}, {"Micro Last Timeout Timestamp", 40, HEX8}};

const FIELD kNoFields[] = {{"", 0, HEX4}};

// Display_Diagnostic_Data takes the first row that matches type and query, so each pair may appear
// once; a second row with the same pair would never be reached. A pair without a row falls through
// to the switch in that method, which handles the various query of the MLC and Vantix types and
// the repeater type.
const SECTION kSections[] = {
    SECTION_OF(SK4_TYPE_LOGIC_CARD, 1, "\n\rLogic Card Static\n\r", "CMD Size", kLogicStatic),
    SECTION_OF(SK4_TYPE_LOGIC_CARD, 2, "\n\rLogic Card Dynamic\n\r", "CMD Size", kLogicDynamic),
    SECTION_OF(SK4_TYPE_LOGIC_CARD, 3, "\n\rrLogic Card Various\n\r", "Data Size", kLogicVarious),
    SECTION_OF(SK4_TYPE_MLC, 1, "\n\rMLC Static\n\r", "CMD Size", kMLCStatic),
    SECTION_OF(SK4_TYPE_MLC, 2, "\n\rMLC Dynamic\n\r", "Data Size", kMLCDynamic),
    SECTION_OF(SK4_TYPE_ISAC, 1, "\n\rISAC Static\n\r", "Data Size", kIsacStatic),
    SECTION_OF(SK4_TYPE_ISAC, 2, "\n\rISAC Dynamic\n\r", "Data Size", kIsacDynamic),
    SECTION_OF(SK4_TYPE_ISAC, 4, "\n\rISAC Master Created\n\r", "Data Size", kIsacCreated),
    SECTION_OF(SK4_TYPE_VANTIX, 1, "\n\rVantix Static\n\r", "Data Size", kVantixStatic),
    SECTION_OF(SK4_TYPE_VANTIX, 2, "\n\rVantix Dynamic\n\r", "Data Size", kVantixDynamic),
    SECTION_OF(SK4_TYPE_MODULE, 1, "\n\rMLC Module Static\n\r", "Data Size", kModuleStatic),
    SECTION_OF(SK4_TYPE_MODULE, 2, "\n\rMLC Module Dynamic\n\r", "Data Size", kModuleDynamic),
    SECTION_OF(SK4_TYPE_MODULE, 4, "\n\rController Created\n\r", "Data Size", kModuleCreated),
};

// Prints a table in its own order. w must point to the first word of the answer, also when a view
// is printed in two parts, because byWord is an absolute position.
void PrintFields(const uint16_t* w, const FIELD* pFields, size_t nFields)
{
    for (size_t i = 0; i < nFields; i++)
    {
        const FIELD& f = pFields[i];
        // Held as unsigned so that the shift by 16 below is well defined: a uint16_t would be
        // promoted to a signed int, which a word of 0x8000 or more would overflow.
        const unsigned v = w[f.byWord];
        switch (f.eFormat)
        {
        case HEX4:
            mon_printf("%s: 0x%04x\n\r", f.szLabel, v);
            break;
        case HEX8:
            // Words 0x0001 and 0x86A0 print as 0x000186a0, which is 100000.
            mon_printf("%s: 0x%08x\n\r", f.szLabel, (v << 16) | w[f.byWord + 1]);
            break;
        // The word is widened without a sign, so the decimal value runs from 0 to 65535: 0xFFF6
        // shows as 65526, not as -10.
        case HEX4_DEC:
            // The percent sign hangs on the word number, not on the table. That works because
            // kIsacDynamic is the one table with HEX4_DEC entries, and its word 14 is a
            // percentage: 0x0032 prints as "0x0032 (50)%". A HEX4_DEC entry for word 14 in another
            // table would get the sign too.
            if (f.byWord == 14)
                mon_printf("%s: 0x%04x (%d)%%\n\r", f.szLabel, v, static_cast<int>(v));
            else
                mon_printf("%s: 0x%04x (%d)\n\r", f.szLabel, v, static_cast<int>(v));
            break;
        case DEC:
            mon_printf("%s: %d\n", f.szLabel, static_cast<int>(v));
            break;
        case HIGH_BYTE:
            mon_printf("%s: 0x%02x\n\r", f.szLabel, v >> 8);
            break;
        case LOW_BYTE:
            mon_printf("%s: 0x%02x\n\r", f.szLabel, v & 0xFF);
            break;
        }
    }
}

// Prints words 1 to 4, which are read at the same place for each kind of answer. The label of word
// 4 comes from the caller, as some views call it the command size and others the data size.
void PrintHeader(const uint16_t* w, const char* szHeading, const char* szSizeLabel)
{
    mon_printf("%s", szHeading);
    mon_printf("ID: 0x%04x\n\r", w[1]);
    mon_printf("Addr: 0x%04x\n\r", w[2]);
    mon_printf("Flags: 0x%04x\n\r", w[3]);
    mon_printf("%s: 0x%04x\n\r", szSizeLabel, w[4]);
}

} // namespace

// The position of a name is the state's value, so a new state must be added at the matching place.
// Values from 6 up give "Unknown", the same text as state 0.
const char* CSarnik4DiagnosticsAPP::PollingStateName(uint8_t byState)
{
    static const char* const kNames[] = {"Unknown", "MLC Config State", "Bootload State", "Normal State",
                                         "Override State", "ISAC State"};
    return byState < sizeof kNames / sizeof kNames[0] ? kNames[byState] : "Unknown";
}

// Indexed by the status value, with 0 as success. Values from 4 up give "Unknown" instead of
// reading past the table.
const char* CSarnik4DiagnosticsAPP::ConfigStatusName(uint8_t byStatus)
{
    static const char* const kNames[] = {"Success", "MLC Config Error", "MLC Config Pending",
                                         "MLC Config Pending After Error"};
    return byStatus < sizeof kNames / sizeof kNames[0] ? kNames[byStatus] : "Unknown";
}

// Can be called before the driver or the database is attached, since both pointers are tested at
// each use and replaced by a default. The values are read one after another without a lock here,
// so on a running link the lines may belong to slightly different moments.
void CSarnik4DiagnosticsAPP::Display_Status()
{
    // Without a driver the translation table is shown as pending, and the diagnostics speed
    // further down as 0 Hz.
    const uint8_t byTable = m_pDriver != nullptr ? m_pDriver->m_SarnikTranslation.m_byStatus : TT_PENDING;
    mon_printf("\rTT Status: %s\n\r", CSarnikTranslation::StatusName(byTable));
    mon_printf("\rMLC Config Status: %s\n\r", ConfigStatusName(m_byMLCConfigStatus));
    // The labels count the ports from 1 and the database from 0: Port1 is mask 0. The counter
    // table at the end prints its ports from 0, so its row 0 is the same port as Port1 here.
    mon_printf("Cfg Stat Details; Port1:0x%08x - Port2:0x%08x\n\r",
               m_pDatabase != nullptr ? m_pDatabase->GetConfigStatusMask(0) : 0u,
               m_pDatabase != nullptr ? m_pDatabase->GetConfigStatusMask(1) : 0u);
    mon_printf("\rDiagnostic State: %s\n\r", PollingStateName(m_byPollingState));
    // This is the frame rate the driver has in force. The next line shows this object's own count
    // of answers per second, so the two can be compared.
    mon_printf("\rDiagnostics Speed: %d Hz\n\r", m_pDriver != nullptr ? m_pDriver->m_byLinkFrameRateInForce : 0);
    mon_printf("\rActual Diagnostics Speed: %d Hz\n\r", m_byAnswersPerSecond);
    mon_printf("\rSeconds to Complete Last Full Cycle: %d\n\r", static_cast<int>(m_dwLastCycleSeconds));
    // The queue lengths are in hex without a prefix: 10 means sixteen entries.
    mon_printf("\rQueue Status - Tx %x  Rx %x\n\r", static_cast<unsigned>(m_MAC.m_TxQueue.m_nElemCount),
               static_cast<unsigned>(m_MAC.m_RxQueue.m_nElemCount));
    mon_printf("\rLast Queued ID: %d Port: %d Address: %d\n\r", static_cast<int>(m_LastPollRequest.m_dwDeviceType),
               static_cast<int>(m_LastPollRequest.m_dwPort), static_cast<int>(m_LastPollRequest.m_dwAddress));
    // Shown in ThreadX timer ticks and in hex, not in seconds.
    mon_printf("\rTime Since Reset: %08x\n\r", static_cast<unsigned>(tx_time_get()));
    mon_printf("\r     |    Good Reads     |     Timeouts      |     Hard Errors   |    Soft Errors\n\r");
    mon_printf("\rPort | Counter  TIMESTMP | Counter  TIMESTMP | Counter  TIMESTMP | Counter  TIMESTMP    \n\r");
    for (int p = 0; p < SK4_LINK_PORTS; p++)
    {
        const DIAG_STATUS_CNTRS& c = m_MAC.m_Counters[p];
        mon_printf("%x    | ", p);
        mon_printf("%08x %08x | ", static_cast<unsigned>(c.dwGood), static_cast<unsigned>(c.dwLastGoodTick));
        mon_printf("%08x %08x | ", static_cast<unsigned>(c.dwTimeouts), static_cast<unsigned>(c.dwLastTimeoutTick));
        mon_printf("%08x %08x | ", static_cast<unsigned>(c.dwHardErrors), static_cast<unsigned>(c.dwLastHardTick));
        mon_printf("%08x %08x\n\r", static_cast<unsigned>(c.dwSoftErrors), static_cast<unsigned>(c.dwLastSoftTick));
    }
}

// Prints m_CurrentAnswer in one of three ways: a timeout line when no answer came, a table view
// when kSections has a row for its type and query, or else the switch. Each way out calls
// SarnikCommandFinished once, after the last output, and a new return path must do the same. The
// answer is read in place, not copied, so it must not be replaced while this runs.
void CSarnik4DiagnosticsAPP::Display_Diagnostic_Data(uint8_t /*byDebug*/)
{
    const Diagnostic_Packet_Rx& a = m_CurrentAnswer;
    const uint16_t* w = a.m_awWords;
    // Read before the test for a missing answer because the timeout line names the type and query
    // as well.
    const uint16_t wType = w[SK4_RX_TYPE];
    const uint16_t wQuery = w[SK4_RX_QUERY];
    // Comes before the table search, so a query that got no answer is not printed as if its words
    // held data.
    if (a.m_wStatus == SK4_RX_NO_ANSWER)
    {
        mon_printf("Port %d Addr %d ID %02x CMD %02x Timeout..\n\r", a.m_wPort, w[SK4_RX_ADDRESS], wType, wQuery);
        SarnikCommandFinished();
        return;
    }
    for (const SECTION& s : kSections)
        if (s.wType == wType && s.wQuery == wQuery)
        {
            if (wType == SK4_TYPE_MLC && wQuery == SK4_QUERY_STATIC)
                ip_printf("MLC\n\r");
            PrintHeader(w, s.szHeading, s.szSizeLabel);
            PrintFields(w, s.pFields, s.nFields);
            // These four words are packed by bytes. The ID is six bytes: the low byte of word 30,
            // words 31 and 32, and the high byte of word 33; the low byte of word 33 is the FC
            // value. Words 0x0012, 0x3456, 0x789A and 0xBCDE print as ID 123456789abc and FC de.
            if (wType == SK4_TYPE_VANTIX && wQuery == SK4_QUERY_STATIC)
            {
                mon_printf("Logic Card ID: %02x%04x%04x%02x\n\r", w[30] & 0xFF, w[31], w[32], w[33] >> 8);
                mon_printf("Logic Card FC: %02x\n\r", w[33] & 0xFF);
                PrintFields(w, kVantixStaticTail, sizeof kVantixStaticTail / sizeof kVantixStaticTail[0]);
            }
            SarnikCommandFinished();
            return;
        }
    // Used for the repeater case alone, where it guards the index into the headings.
    const bool bKnownQuery = wQuery >= SK4_QUERY_STATIC && wQuery <= SK4_QUERY_VARIOUS;
    switch (wType)
    {
    // Repeaters have no rows in kSections, so a known query prints its heading and no values.
    case SK4_TYPE_REPEATER:
        if (bKnownQuery)
        {
            static const char* const kHeadings[] = {"\n\rRepeater Card Static\n\r", "\n\rRepeater Card Dynamic\n\r",
                                                    "\n\rRepeater Card Various\n\r"};
            // The queries are numbered from 1, as in the rows of kSections, and the headings from
            // 0. A further heading needs the range of bKnownQuery widened with it.
            mon_printf("%s", kHeadings[wQuery - 1]);
        }
        else
            mon_printf("unknown Repeater type %04x \n\r", wQuery);
        break;
    case SK4_TYPE_MLC:
        // Handled here and not by a table because the number of data words varies: the answer
        // gives it in word 4.
        if (wQuery == SK4_QUERY_VARIOUS)
        {
            PrintHeader(w, "\n\rMLC Various \n\r", "Data Size");
            // Stops at the smaller of the count the answer claims and the end of the word buffer,
            // so a count that is too large does not read past it. With a count of 3 it prints
            // words 5, 6 and 7 as Cntr 0000 to 0002; with 0 it prints nothing after the header.
            for (uint32_t i = 0; i < w[4] && 5 + i < SK4_RX_WORDS; i++)
                mon_printf("Data: %04x Cntr: %04x\n\r", w[5 + i], static_cast<unsigned>(i));
        }
        else
            mon_printf("unknown MLC type %04x \n\r", wQuery);
        break;
    case SK4_TYPE_VANTIX:
        if (wQuery == SK4_QUERY_VARIOUS)
        {
            PrintHeader(w, "\n\rVantix Various\n\r", "Data Size");
            mon_printf("No Various Information\n\r");
        }
        else
            mon_printf("unknown Vantix type %04x \n\r", wQuery);
        break;
    // Queries 1 to 3 of a logic card have rows in kSections and have returned by now, so what
    // arrives here is some other query.
    case SK4_TYPE_LOGIC_CARD:
        mon_printf("unknown Logic Card type %04x \n\r", wQuery);
        break;
    // For the ISAC and module types the table knows queries 1, 2 and 4, so query 3 ends in these
    // two cases as unknown.
    case SK4_TYPE_ISAC:
        mon_printf("unknown sarnik ISAC type %04x \n\r", wQuery);
        break;
    case SK4_TYPE_MODULE:
        mon_printf("\n\runknown MLC Module Cmnd %04x \n\r", wQuery);
        break;
    default:
        mon_printf("\n\runknown ID type %04x \n\r", wType);
        break;
    }
    SarnikCommandFinished();
}

// ---------------------------------------------------------------------------------------------
// The diagnostics thread

namespace
{
const ULONG kDiagStartDelay = 2000; // ticks after start-up before the first step
// In bytes, and used both for the allocation and for tx_thread_create, so the kernel is told
// exactly the size that was allocated. Deeper calls or larger locals in the diagnostics steps have
// to fit in it.
const ULONG kDiagStackSize = 1024;
} // namespace

// Thread entry. ThreadX passes a single integer, so Init hands over the task object as a cast
// pointer. The loop never ends, which means the task object must live as long as the thread.
void SarnikDiagThreadProc(ULONG_PTR dwInput)
{
    CSarnik4DiagTask* pTask = reinterpret_cast<CSarnik4DiagTask*>(dwInput);
    tx_thread_sleep(kDiagStartDelay);
    for (;;)
    {
        pTask->RunTask();
        // Gives up the processor for a tick after each step. The thread is created without a time
        // slice, so without this sleep threads of lower priority would run only when a step itself
        // blocks.
        tx_thread_sleep(1);
    }
}

// May be called again: a later call changes the driver the running thread works on and does not
// create a second thread.
void CSarnik4DiagTask::Init(CDisplayDriver* pDriver)
{
    // Set before the thread is created, because TX_AUTO_START makes it ready to run at once. A
    // null driver is accepted; RunTask then does nothing until a later call supplies one.
    m_pDriver = pDriver;
    if (m_bCreated != 0)
        return;
    // On success the stack belongs to the thread, which never ends, so it is not freed.
    void* pStack = malloc(kDiagStackSize);
    // When the allocation fails the create call is skipped, and the free below does nothing with a
    // null pointer. Priority and preemption threshold are both 16, which leaves ordinary
    // preemption by higher-priority threads in place.
    if (pStack == nullptr ||
        tx_thread_create(&m_Thread, const_cast<CHAR*>("Sarnik4 Diagnostics Thread"), SarnikDiagThreadProc,
                         reinterpret_cast<ULONG_PTR>(this), pStack, kDiagStackSize, 16, 16, TX_NO_TIME_SLICE,
                         TX_AUTO_START) != TX_SUCCESS)
    {
        free(pStack);
        mon_printf("failed to create sarnik task\n");
        return;
    }
    // Set only after the create succeeded. After a failure it stays 0, so the next call of Init
    // tries again.
    m_bCreated = 1;
}

// One step of the thread: the module link's diagnostics first, then those of
// m_Diagnostic_Zentrion. Both run on the same thread and stack, so a step that takes long or
// blocks holds up the other.
void CSarnik4DiagTask::RunTask()
{
    if (m_pDriver == nullptr)
        return;
    m_pDriver->m_Sarnik4DiagnosticsAPP.DiagnosticTaskAPP();
    m_pDriver->m_Diagnostic_Zentrion.DiagnosticTaskAPP();
}
