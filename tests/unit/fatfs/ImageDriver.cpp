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

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool open_image(ImageDisk& disk)
{
    if (disk.fd < 0)
        disk.fd = ::open(disk.path.c_str(), O_RDWR);
    return disk.fd >= 0;
}

bool read_image(ImageDisk& disk, uint32_t sector, uint8_t* dst)
{
    return open_image(disk) && ::pread(disk.fd, dst, kSector, static_cast<off_t>(sector) * kSector) ==
                                   static_cast<ssize_t>(kSector);
}

bool write_image(ImageDisk& disk, uint32_t sector, const uint8_t* src)
{
    if (!open_image(disk) || ::pwrite(disk.fd, src, kSector, static_cast<off_t>(sector) * kSector) !=
                                 static_cast<ssize_t>(kSector))
        return false;
    if (disk.record_writes)
    {
        std::array<uint8_t, kSector> copy;
        std::memcpy(copy.data(), src, kSector);
        disk.written.emplace_back(sector, copy);
    }
    return true;
}

// The table and fixed root of the volume, where the card driver holds writes.
void find_window(ImageDisk& disk)
{
    uint8_t boot[kSector];
    disk.window_first = disk.window_end = 0;
    if (!read_image(disk, disk.partition_start, boot))
        return;
    const uint32_t reserved = le16(boot + 14);
    const uint32_t spf =
        le16(boot + 22) != 0 ? le16(boot + 22) : (boot[36] | (boot[37] << 8) | (boot[38] << 16));
    const uint32_t root = (le16(boot + 17) * 32 + kSector - 1) / kSector;
    disk.window_first = disk.partition_start + reserved;
    disk.window_end = disk.window_first + boot[16] * spf + root;
}

bool read_sector(ImageDisk& disk, uint32_t absolute, uint8_t* dst)
{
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

bool write_sector(ImageDisk& disk, uint32_t absolute, const uint8_t* src)
{
    if (disk.fail_writes_after == 0)
        return false;
    if (disk.fail_writes_after > 0)
        --disk.fail_writes_after;
    ++disk.writes;
    if (disk.hold_system_writes && absolute >= disk.window_first && absolute < disk.window_end)
    {
        std::memcpy(disk.held[absolute].data(), src, kSector);
        return true;
    }
    return write_image(disk, absolute, src);
}

} // namespace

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
    if (disk.busy)
        disk.reentered = true;
    disk.busy = true;
    if (disk.sleep_in_requests && txhost::current_context() == txhost::Context::Thread)
        tx_thread_sleep(1);
    serve(disk, media);
    disk.busy = false;
}

void serve(ImageDisk& disk, FX_MEDIA* media)
{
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
        find_window(disk);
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
        if (disk.initialised && write_sector(disk, disk.partition_start, buffer))
            media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_READ:
        if (!disk.initialised)
            return;
        for (ULONG i = 0; i < media->fx_media_driver_sectors; ++i)
            if (!read_sector(disk, disk.partition_start + media->fx_media_driver_logical_sector + i,
                             buffer + i * kSector))
                return;
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_WRITE:
        if (!disk.initialised)
            return;
        for (ULONG i = 0; i < media->fx_media_driver_sectors; ++i)
            if (!write_sector(disk, disk.partition_start + media->fx_media_driver_logical_sector + i,
                              buffer + i * kSector))
                return;
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_FLUSH:
        for (auto& [sector, data] : disk.held)
            if (!write_image(disk, sector, data.data()))
                return;
        disk.held.clear();
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_ABORT:
    case FX_DRIVER_RELEASE_SECTORS:
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    default:
        return;
    }
}

} // namespace fattest
