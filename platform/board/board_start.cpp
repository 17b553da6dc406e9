// Starts the board: builds the device models, maps them on the bus, hooks them to the kernel's
// tick and idle polls, and gives the monitor its board services.
#include "board_control.h"
#include "can_bus.h"
#include "board_internal.h"
#include "display_logic.h"
#include "dma_controller.h"
#include "emac_phy.h"
#include "iic_video.h"
#include "link_logic.h"
#include "sd_logic.h"
#include "uart_model.h"

#include "board_bus.h"
#include "monitor.h"
#include "tx_host.h"

namespace board
{

// Brings the whole board up and down in a fixed order. start() empties the bus maps, builds each
// model, adds the idle polls and hands the monitor a table of functions; from then on the bus, the
// kernel's ticks and polls, and the monitor's calls drive the models. The sensor script runs last
// because its commands need a CAN bus that is already built. stop() empties the maps again and
// then takes the models down.
void processor_start();
void processor_stop();

namespace
{

// Each entry only adapts types and passes the call on. The device-control entries go through the
// bus and so are preemption points; the CS3 entries go straight to the register model and are not.
MonitorBoardBackend monitor_backend()
{
    MonitorBoardBackend b;
    b.get_dcr = [](uint32_t reg) { return dcr_read(reg); };
    b.set_dcr = [](uint32_t reg, uint32_t value) { dcr_write(reg, value); };
    b.read_cs3 = [] { return static_cast<uint32_t>(cs3_read()); };
    b.write_cs3 = [](uint32_t value) { cs3_write(static_cast<uint16_t>(value)); };
    b.cs3_pointer = [] { return cs3_pointer(); };
    // Only the port and the baud rate matter to the model; the last two arguments are ignored and
    // the call reports success.
    b.com_init = [](int uart, long baud, int, int) {
        uart_enable_receive(uart, baud);
        return 0;
    };
    b.uart_put = [](int uart, char c) { uart_console_put(uart, c); };
    b.uart_get = [](int uart) { return uart_console_get(uart); };
    b.uart_take = [](int uart, bool taken, int unread) { uart_console_take(uart, taken, unread); };
    b.uart_line = [](int uart) { return uart_line(uart); };
    b.uart_baud = [](int uart, long baud) { uart_set_baud(uart, baud); };
    b.pio = [](int port, int bit, bool level) { display_logic_pin(port, bit, level); };
    b.can_init = [](int channel, int mode, int rate, void* area) { return can_init(channel, mode, rate, area); };
    b.can_tx = [](uint32_t id, int extended, int length, const uint8_t* data)
    { return can_tx(id, extended, length, data); };
    b.can_rx = [](uint32_t* id, uint8_t* extended, uint8_t* length, uint8_t* data)
    { return can_rx(id, extended, length, data); };
    b.sensor_command = [](const std::vector<std::string>& words) { return can_command(words); };
    b.program_logic = [](const std::string& name, const uint8_t* data, size_t length)
    { display_logic_program(name, data, length); };
    return b;
}

} // namespace

void start(const Settings& settings)
{
    // Must come before any model maps itself: a lookup takes the first window that matches, so a
    // leftover one would hide its successor and point at a deleted device.
    clear_maps();
    processor_start();
    uarts_start(settings.serial);
    board_control_start(settings);
    dma_controller_start();
    display_logic_start(settings);
    link_logic_start(settings);
    sd_logic_start(settings);
    iic_video_start(settings);
    can_bus_start(settings);
    emac_phy_start();
    txhost::poll_hook_add(uarts_poll);
    txhost::poll_hook_add([] { return display_logic_flush(false); });
    monitor_set_board_backend(monitor_backend());
    // The state folder's "sensors.rc": the "sensor" commands the console takes, run at start.
    if (!settings.state_dir.empty())
        monitor_run_sensor_script(settings.state_dir + "/sensors.rc");
}

void flush_files() { display_logic_flush(true); }

void stop()
{
    // Comes first so that no bus access can be routed to a model that the calls below delete.
    clear_maps();
    uarts_stop();
    board_control_stop();
    sd_logic_stop();
    iic_video_stop();
    can_bus_stop();
    emac_phy_stop();
    link_logic_stop();
    display_logic_stop();
    dma_controller_stop();
    processor_stop();
}

} // namespace board
