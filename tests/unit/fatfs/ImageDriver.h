// A media driver for the FAT layer's tests: sectors of an image file, found behind its MBR as
// the card driver does, with a request log, fault injection, a record of every write command and
// every flush, and optionally the card driver's habit of holding table and root writes until a
// flush.
#pragma once

#include "fx_api.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fattest
{

constexpr uint32_t kSector = 512;

struct Request
{
    UINT code;
    ULONG sector;
    ULONG count;
    UINT type;
    UINT system_write;
    UINT status_on_entry; // what the layer left in the status field
    ULONG data_start;     // the media's data-area start at the time
    const UCHAR* buffer;
};

// One write command as the card takes it: adjacent sectors from the first, whole or not at all.
struct Command
{
    uint32_t sector; // absolute
    std::vector<uint8_t> bytes;
};

struct ImageDisk
{
    explicit ImageDisk(std::string image) : path(std::move(image)) {}
    ~ImageDisk();
    ImageDisk(const ImageDisk&) = delete;
    ImageDisk& operator=(const ImageDisk&) = delete;

    std::string path;
    uint32_t partition_start = 0; // found at initialise
    bool initialised = false;

    // Like the card driver's cache: writes between the first table sector and the data area
    // wait for the flush request, which writes each run of adjacent held table sectors, and
    // each of root sectors, in one command.
    bool hold_system_writes = false;
    std::map<uint32_t, std::array<uint8_t, kSector>> held; // absolute sector → data

    std::vector<Request> log;
    // Every write command that reached the image, in order, and after each flush request the
    // number of commands made before it: a card with a write cache keeps the commands between two
    // flushes in any combination at a power cut, and every one before a flush.
    bool record_writes = false;
    std::vector<Command> commands;
    std::vector<size_t> flushes;

    // Fault injection: the n-th following write (0: the next one) and every one after it fails;
    // reads of these absolute sectors fail; a refused initialise.
    int64_t fail_writes_after = -1;
    std::set<uint32_t> bad_read_sectors;
    bool refuse_init = false;
    // The driver asks to be told of freed sectors.
    bool wants_release = false;
    // Like the card driver, a request may sleep in the middle (other threads run then) and
    // may not be entered again meanwhile.
    bool sleep_in_requests = false;
    bool busy = false;
    bool reentered = false;

    uint64_t reads = 0;
    uint64_t writes = 0;

    int fd = -1;               // the image, open while the driver is initialised
    uint32_t window_first = 0; // absolute sectors of the table and fixed root
    uint32_t window_root = 0;  // where the fixed root begins (window_end without one)
    uint32_t window_end = 0;

    size_t count(UINT code) const;
};

// The driver entry: its info pointer is an ImageDisk.
void image_driver(FX_MEDIA* media);

} // namespace fattest
