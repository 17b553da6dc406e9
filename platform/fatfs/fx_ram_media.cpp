/*
 * Serves one driver request at a time from a byte vector that plays the disk. The request code,
 * sector range, buffer and resulting status all travel in the media block, and data moves in whole
 * 512-byte sectors.
 */
#include "fx_ram_media.h"

#include <cstring>

namespace
{
constexpr size_t kSector = 512;
}

void fx_ram_media_request(FX_MEDIA* media, std::vector<uint8_t>& image)
{
    // Failure is the starting value, so every early return and any unlisted request reports an
    // error.
    media->fx_media_driver_status = FX_IO_ERROR;
    switch (media->fx_media_driver_request)
    {
    case FX_DRIVER_INIT:
    case FX_DRIVER_UNINIT:
    case FX_DRIVER_FLUSH:
    case FX_DRIVER_ABORT:
    case FX_DRIVER_RELEASE_SECTORS:
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_BOOT_READ:
        if (image.size() < kSector)
            return;
        std::memcpy(media->fx_media_driver_buffer, image.data(), kSector);
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    case FX_DRIVER_READ:
    case FX_DRIVER_WRITE:
    case FX_DRIVER_BOOT_WRITE:
    {
        const size_t first = media->fx_media_driver_logical_sector;
        const size_t count = media->fx_media_driver_sectors;
        // Subtracting first avoids a sum that could wrap: with 8 sectors, first 6 and count 3 fail
        // because 3 exceeds 2.
        if (first > image.size() / kSector || count > image.size() / kSector - first)
            return;
        uint8_t* at = image.data() + first * kSector;
        if (media->fx_media_driver_request == FX_DRIVER_READ)
            std::memcpy(media->fx_media_driver_buffer, at, count * kSector);
        else
            std::memcpy(at, media->fx_media_driver_buffer, count * kSector);
        media->fx_media_driver_status = FX_SUCCESS;
        return;
    }
    default:
        return;
    }
}
