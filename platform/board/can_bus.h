// The CAN bus behind the monitor's CAN calls, with the devices a sign may carry on it: light,
// temperature, humidity and GPS sensors, the DCIO board, a display-diagnostics board and the
// digital I/O nodes. Each sensor stays silent until it is given a value; then it answers the
// controller's requests. Frames for the controller arrive one per tick, each raising the CAN
// interrupt bit.
#pragma once

#include "board.h"

#include <cstdint>
#include <string>
#include <vector>

namespace board
{

struct CanFrame
{
    uint32_t id = 0;
    uint8_t data[8] = {};
    uint64_t tick = 0; // when it was sent or queued
};

void can_bus_start(const Settings& settings);
void can_bus_stop();

// The monitor's CAN services.
int can_init(int channel, int mode, int rate, void* area);
int can_tx(uint32_t id, int extended, int length, const uint8_t* data);
int can_rx(uint32_t* id, uint8_t* extended, uint8_t* length, uint8_t* data);

// Feeds the devices, as the "sensor" console command and "sensors.rc" do (words after
// "sensor"): "light N", "temp C", "humidity P.T", "gps YYYY-MM-DD HH:MM:SS", "onboard N",
// "dcio N", "diag ID", "send ID B0 B1 ..." (hexadecimal), "off DEVICE", "status". Returns the
// text to show; an error begins with "error: ".
std::string can_command(const std::vector<std::string>& words);

// What the controller sent, oldest first; forgotten by can_clear_sent.
std::vector<CanFrame> can_sent_frames();
void can_clear_sent();
// The last output mask (5 bytes) an I/O node received; empty when none came.
std::vector<uint8_t> can_io_mask(uint32_t node_id);
// Frames the controller has not taken yet.
size_t can_frames_waiting();

} // namespace board
