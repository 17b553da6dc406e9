// Test media driver over an image file.
#include "ImageDriver.h"

#include "tx_host.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fattest
{

namespace
{

// Answers the FAT layer's media requests from an image file. Each request enters through
// image_driver, which guards against re-entry, and is logged and dispatched by serve. The
// initialise request must come first: it finds the partition that sector numbers are relative to,
// and the window of table and root sectors. Writes into that window can wait in memory until a
// flush, so reads look there before the image.
uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Opens on first use and keeps the descriptor until the disk is destroyed. A failed open leaves it
// negative, so the next access tries again.
bool open_image(ImageDisk& disk)
{
    if (disk.fd < 0)
        disk.fd = ::open(disk.path.c_str(), O_RDWR);
    return disk.fd >= 0;
}

// A short read, as past the end of the image, counts as a failure.
bool read_image(ImageDisk& disk, uint32_t sector, uint8_t* dst)
{
    return open_image(disk) && ::pread(disk.fd, dst, kSector, static_cast<off_t>(sector) * kSector) ==
                                   static_cast<ssize_t>(kSector);
}

// One write command: count sectors from sector.
bool write_image(ImageDisk& disk, uint32_t sector, const uint8_t* src, uint32_t count = 1)
{
    const size_t bytes = static_cast<size_t>(count) * kSector;
    if (!open_image(disk) ||
        ::pwrite(disk.fd, src, bytes, static_cast<off_t>(sector) * kSector) != static_cast<ssize_t>(bytes))
        return false;
    // Recorded only after the full write succeeded, so the list holds just what reached the image.
    if (disk.record_writes)
        disk.commands.push_back(Command{sector, std::vector<uint8_t>(src, src + bytes)});
    return true;
}

// The table and fixed root of the volume, where the card driver holds writes.
void find_window(ImageDisk& disk)
{
    uint8_t boot[kSector];
    // If the boot sector can't be read the window stays empty, and no write is held.
    disk.window_first = disk.window_end = 0;
    if (!read_image(disk, disk.partition_start, boot))
        return;
    const uint32_t reserved = le16(boot + 14);
    // A zero 16-bit table size means FAT32, whose size field lies at offset 36.
    const uint32_t spf =
        le16(boot + 22) != 0 ? le16(boot + 22) : (boot[36] | (boot[37] << 8) | (boot[38] << 16));
    // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors. FAT32 has 0 entries
    // here, so the root part of the window is empty.
    const uint32_t root = (le16(boot + 17) * 32 + kSector - 1) / kSector;
    disk.window_first = disk.partition_start + reserved;
    // With the partition at 0, 4 reserved sectors and 2 tables of 32 sectors, the root begins at
    // 68; 32 root sectors end the window at 100.
    disk.window_root = disk.window_first + boot[16] * spf;
    disk.window_end = disk.window_root + root;
}

bool read_sector(ImageDisk& disk, uint32_t absolute, uint8_t* dst)
{
    // Checked before the held copy, so a bad sector fails even while newer data for it waits in
    // memory, and it isn't counted as a read.
    if (disk.bad_read_sectors.count(absolute) != 0)
        return false;
    ++disk.reads;
    const auto held = disk.held.find(absolute);
    if (held != disk.held.end())
    {
        std::memcpy(dst, held->second.data(), kSector);
        return true;
    }
    return read_image(disk, absolute, dst);
}

// A write request of count sectors: those in the held window wait for the flush, the others go
// to the image in one command. A failing sector ends it, the sectors before it written.
bool write_sectors(ImageDisk& disk, uint32_t absolute, const uint8_t* src, uint32_t count)
{
    std::vector<uint8_t> command;
    uint32_t command_start = absolute;
    bool good = true;
    for (uint32_t i = 0; i < count && good; ++i)
    {
        const uint32_t sector = absolute + i;
        const uint8_t* data = src + static_cast<size_t>(i) * kSector;
        // The countdown goes by sectors, not requests: at 2, two more sectors pass and the third
        // fails. It then stays at 0, so later writes fail too; a negative value never fails.
        if (disk.fail_writes_after == 0)
        {
            good = false;
            break;
        }
        if (disk.fail_writes_after > 0)
            --disk.fail_writes_after;
        ++disk.writes;
        if (disk.hold_system_writes && sector >= disk.window_first && sector < disk.window_end)
            std::memcpy(disk.held[sector].data(), data, kSector);
        else
        {
            // The command starts at the first sector that isn't held: with the window ending at
            // 100, a request for 98 to 101 holds 98 and 99 and writes two sectors from 100.
            if (command.empty())
                command_start = sector;
            command.insert(command.end(), data, data + kSector);
        }
    }
    // Also runs after an injected failure, so the sectors before it still reach the image.
    if (!command.empty() &&
        !write_image(disk, command_start, command.data(), static_cast<uint32_t>(command.size() / kSector)))
        return false;
    return good;
}

// The held sectors to the image: each run of adjacent ones within the tables or within the root
// in one command, as the card driver's flush writes them.
bool write_held(ImageDisk& disk)
{
    // The map is ordered by sector, so neighbours in it are the candidates for one run.
    for (auto at = disk.held.begin(); at != disk.held.end();)
    {
        const bool root = at->first >= disk.window_root;
        std::vector<uint8_t> run(at->second.begin(), at->second.end());
        const uint32_t first = at->first;
        auto next = std::next(at);
        // With the root at 68, held sectors 66, 67, 68 and 69 go out as two commands, 66-67 and
        // 68-69, though all four are adjacent.
        for (; next != disk.held.end() && next->first == first + run.size() / kSector &&
               (next->first >= disk.window_root) == root;
             ++next)
            run.insert(run.end(), next->second.begin(), next->second.end());
        if (!write_image(disk, first, run.data(), static_cast<uint32_t>(run.size() / kSector)))
            return false;
        // Erased only once written: after a failure this run and the later ones stay held for
        // another flush.
        at = disk.held.erase(at, next);
    }
    return true;
}

} // namespace

// Sectors still held are dropped, not written.
ImageDisk::~ImageDisk()
{
    if (fd >= 0)
        ::close(fd);
}

size_t ImageDisk::count(UINT code) const
{
    size_t n = 0;
    for (const Request& r : log)
        n += r.code == code;
    return n;
}

void serve(ImageDisk& disk, FX_MEDIA* media);

void image_driver(FX_MEDIA* media)
{
    ImageDisk& disk = *static_cast<ImageDisk*>(media->fx_media_driver_info);
    // Entering while busy means another request is still in progress. The flag stays set for the
    // test to check afterwards.
    if (disk.busy)
        disk.reentered = true;
    disk.busy = true;
    // Only a thread may sleep in ThreadX, so requests made from other contexts skip this.
    if (disk.sleep_in_requests && txhost::current_context() == txhost::Context::Thread)
        tx_thread_sleep(1);
    serve(disk, media);
    disk.busy = false;
}

// Success is written to the status field only when a request is done; on failure the function
// returns with the field as the layer left it.
void serve(ImageDisk& disk, FX_MEDIA* media)
{
    // Logged before anything is handled, so refused and failing requests appear too, with their
    // status on entry.
    disk.log.push_back(Request{media->fx_media_driver_request, media->fx_media_driver_logical_sector,
                               media->fx_media_driver_sectors, media->fx_media_driver_sector_type,
                               media->fx_media_driver_system_write, media->fx_media_driver_status,
                               media->fx_media_data_sector_start, media->fx_media_driver_buffer});
    UCHAR* buffer = media->fx_media_driver_buffer;
    switch (media->fx_media_driver_request)
    {
    case FX_DRIVER_INIT:
    {
        // Find the partition in sector 0, as the card driver does.
        uint8_t sector0[kSector];
        ULONG start = 0, size = 0;
        if (disk.refuse_init || !read_image(disk, 0, sector0) ||
            _fx_partition_offset_calculate(sector0, 0, &start, &size) != FX_SUCCESS)
            return;
        disk.partition_start = start;
        disk.initialised = true;
        // Needs the partition start set just above, as the boot sector is read from there.
        find_window(disk);
        // Makes FileX send FX_DRIVER_RELEASE_SECTORS when clusters are freed.
        if (disk.wants_release)
            media->fx_media_driver_free_sector_update = 1;
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    }
    case FX_DRIVER_UNINIT:
        disk.initialised = false;
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_BOOT_READ:
        if (disk.initialised && read_sector(disk, disk.partition_start, buffer))
            media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_BOOT_WRITE:
        if (disk.initialised && write_sectors(disk, disk.partition_start, buffer, 1))
            media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_READ:
        if (!disk.initialised)
            return;
        // Sector by sector, since held and image sectors can mix within one request.
        for (ULONG i = 0; i < media->fx_media_driver_sectors; ++i)
            if (!read_sector(disk, disk.partition_start + media->fx_media_driver_logical_sector + i,
                             buffer + i * kSector))
                return;
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_WRITE:
        if (disk.initialised &&
            write_sectors(disk, disk.partition_start + media->fx_media_driver_logical_sector, buffer,
                          media->fx_media_driver_sectors))
            media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_FLUSH:
        if (!write_held(disk))
            return;
        // Taken after the held sectors went out, so the count includes this flush's own commands.
        if (disk.record_writes)
            disk.flushes.push_back(disk.commands.size());
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_ABORT:
        // Held writes are discarded, and the image keeps its older contents for those sectors.
        disk.held.clear();
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_RELEASE_SECTORS:
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    default:
        return;
    }
}

} // namespace fattest
