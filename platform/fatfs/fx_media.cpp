// Media calls: open over the firmware's driver, flush, close and free space, and the
// partition-table reader the driver uses to find the volume.
#include "FatBytes.h"
#include "FatMedia.h"
#include "fx_api.h"

#include <cstring>
#include <memory>

using namespace fatfs;

namespace
{

constexpr ULONG kMinimumMemory = 512;

// Issues a request that carries no sectors.
UINT plain_request(FX_MEDIA* media, UINT request)
{
    media->fx_media_driver_request = request;
    media->fx_media_driver_status = FX_IO_ERROR;
    media->fx_media_driver_entry(media);
    return media->fx_media_driver_status == FX_SUCCESS ? FX_SUCCESS : FX_IO_ERROR;
}

// Brings the entries of written files up to date, then passes everything to the card.
UINT flush_media(FxMediaImpl& impl)
{
    const UINT status = impl.update_open_entries();
    const UINT flushed = impl.volume.flush();
    return status != FX_SUCCESS ? status : flushed;
}

// Closes the open files, flushes and uninitialises the driver; the media leaves the registry.
UINT close_media(FxMediaImpl& impl)
{
    UINT result = impl.update_open_entries();
    while (!impl.open_files.empty())
        impl.close_file(*impl.open_files.back());
    UINT status = impl.volume.flush();
    if (result == FX_SUCCESS)
        result = status;
    status = plain_request(&impl.media, FX_DRIVER_UNINIT);
    if (result == FX_SUCCESS)
        result = status;
    impl.closed = true;
    return result;
}

// The media block as after a failed open or a close.
void forget(FX_MEDIA* media)
{
    media->fx_media_impl = nullptr;
    media->fx_media_id = 0;
    media->fx_media_data_sector_start = 0;
}

} // namespace

UINT fx_media_open(FX_MEDIA* media_ptr, const CHAR* media_name, VOID (*media_driver)(FX_MEDIA*),
                   VOID* driver_info_ptr, VOID* memory_ptr, ULONG memory_size)
{
    if (media_ptr == nullptr || media_driver == nullptr || memory_ptr == nullptr)
        return FX_PTR_ERROR;
    if (registry_has_media(media_ptr))
        return FX_PTR_ERROR;
    if (memory_size < kMinimumMemory)
        return FX_BUFFER_ERROR;

    std::memset(static_cast<void*>(media_ptr), 0, sizeof(FX_MEDIA));
    media_ptr->fx_media_name = media_name;
    media_ptr->fx_media_driver_entry = media_driver;
    media_ptr->fx_media_driver_info = driver_info_ptr;
    media_ptr->fx_media_memory_buffer = static_cast<UCHAR*>(memory_ptr);
    media_ptr->fx_media_memory_size = memory_size;
    media_ptr->fx_media_driver_buffer = media_ptr->fx_media_memory_buffer;
    auto impl = std::make_unique<FxMediaImpl>(*media_ptr);
    media_ptr->fx_media_impl = impl.get();

    UINT status = plain_request(media_ptr, FX_DRIVER_INIT);
    if (status != FX_SUCCESS)
    {
        forget(media_ptr);
        return status;
    }
    status = impl->volume.mount();
    if (status == FX_SUCCESS && !media_lock_create(media_ptr->fx_media_protect))
        status = FX_PTR_ERROR;
    if (status != FX_SUCCESS)
    {
        plain_request(media_ptr, FX_DRIVER_UNINIT);
        forget(media_ptr);
        return status;
    }
    media_ptr->fx_media_id = FX_MEDIA_ID;
    registry_add_media(media_ptr, std::move(impl));
    return FX_SUCCESS;
}

UINT fx_media_flush(FX_MEDIA* media_ptr)
{
    return with_media(media_ptr, [](FxMediaImpl& impl) { return flush_media(impl); });
}

UINT fx_media_close(FX_MEDIA* media_ptr)
{
    const UINT status = with_media(media_ptr, [](FxMediaImpl& impl) { return close_media(impl); });
    if (status == FX_MEDIA_NOT_OPEN || status == FX_PTR_ERROR)
        return status;
    // Nobody can reach the media any more: its lock and state go.
    const std::unique_ptr<FxMediaImpl> gone = registry_remove_media(media_ptr);
    media_lock_delete(media_ptr->fx_media_protect);
    forget(media_ptr);
    return status;
}

UINT fx_media_space_available(FX_MEDIA* media_ptr, ULONG* available_bytes_ptr)
{
    if (available_bytes_ptr == nullptr)
        return FX_PTR_ERROR;
    return with_media(media_ptr,
                      [&](FxMediaImpl& impl)
                      {
                          const uint64_t bytes = impl.volume.free_clusters() * impl.volume.cluster_bytes();
                          *available_bytes_ptr =
                              bytes > 0xFFFFFFFFull ? 0xFFFFFFFFul : static_cast<ULONG>(bytes);
                          return FX_SUCCESS;
                      });
}

UINT _fx_partition_offset_calculate(VOID* partition_sector, UINT partition, ULONG* partition_start,
                                    ULONG* partition_size)
{
    if (partition_sector == nullptr || partition_start == nullptr || partition_size == nullptr)
        return FX_PTR_ERROR;
    const uint8_t* s = static_cast<const uint8_t*>(partition_sector);
    if (s[510] != 0x55 || s[511] != 0xAA)
        return FX_NOT_FOUND;

    // A sector 0 that is itself a FAT boot sector: a jump, then a plausible geometry.
    const uint32_t bps = get_le16(s + 11);
    const uint32_t spc = s[13];
    const uint32_t total = get_le16(s + 19) != 0 ? get_le16(s + 19) : get_le32(s + 32);
    const bool jump = s[0] == 0xE9 || (s[0] == 0xEB && s[2] == 0x90);
    if (jump && (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) && spc != 0 &&
        (spc & (spc - 1)) == 0 && get_le16(s + 14) != 0 && s[16] != 0 && total != 0 && s[21] >= 0xF0)
    {
        *partition_start = 0;
        *partition_size = total;
        return FX_SUCCESS;
    }

    if (partition > 3)
        return FX_NOT_FOUND;
    const uint8_t* p = s + 446 + 16 * partition;
    const uint32_t start = get_le32(p + 8);
    const uint32_t size = get_le32(p + 12);
    if (p[4] == 0 || start == 0 || size == 0)
        return FX_NOT_FOUND;
    *partition_start = start;
    *partition_size = size;
    return FX_SUCCESS;
}
