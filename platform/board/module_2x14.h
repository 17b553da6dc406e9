// The 2x14 module interface's service registers of the display logic: module identify, the
// module self-tests and their read-back words, the LED open-detect planes and the intensity
// offset. Tests set what the modules answer (identify result, open-detect words, wrong test
// read-backs) and read what the firmware wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace board
{

// Hooks of the display logic: true when the register belongs to the 2x14 service registers
// (a read then gives value).
bool module_2x14_read(uint32_t offset, uint16_t& value);
void module_2x14_write(uint32_t offset, uint16_t value);
void module_2x14_reset();

// Tests.
void module_2x14_set_identify(uint8_t result); // the identify result every module gives
// The read-back of test `test` (0-14) on module row `row`: a value replaces the right word, none
// restores it.
void module_2x14_set_test_word(int row, int test, std::optional<uint16_t> word);
// The open-detect data words of a module row and plane (0-5); indexes beyond read 0.
void module_2x14_set_open_detect(int row, int plane, const std::vector<uint16_t>& words);
// The sign size the pixel test reads (0: the display logic's own registers).
void module_2x14_set_sign_size(uint16_t width, uint16_t height);
// Writes of the intensity-offset register, oldest first.
std::vector<uint16_t> module_2x14_intensity_writes();
// Commands started (identify, test, open detect), as (command register, operand register, start).
struct Module2x14Command
{
    uint16_t command;
    uint16_t operand;
    uint16_t start;
};
std::vector<Module2x14Command> module_2x14_commands();
// The data indexes the firmware selected, in order (the test result select 0x11FF included).
std::vector<uint16_t> module_2x14_selects();

} // namespace board
