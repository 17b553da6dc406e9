// Media calls: open over the firmware's driver, flush, close, free space and the repair after a
// power cut, and the partition-table reader the driver uses to find the volume.
#include "FatBytes.h"
#include "FatMedia.h"
#include "fx_api.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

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

// Notes in held the clusters of every file and folder, walking the folders from the root; a
// file's clusters past its size are left out, and the cluster where its chain is to end goes
// to ends.
UINT note_held_clusters(FxMediaImpl& impl, std::vector<bool>& held, std::vector<uint32_t>& ends)
{
    Volume& volume = impl.volume;
    DirPath root;
    impl.root_path(root);
    std::vector<DirRef> folders{root.dir()};
    uint32_t last = 0;
    bool longer = false;
    if (!volume.fixed_root())
    {
        const UINT status = volume.hold_chain(volume.root_cluster(), 0, held, last, longer);
        if (status != FX_SUCCESS)
            return status;
    }
    while (!folders.empty())
    {
        Directory folder(volume, folders.back());
        folders.pop_back();
        uint32_t index = 0;
        for (;;)
        {
            Entry e;
            bool found = false;
            UINT status = folder.next(index, e, found);
            if (status != FX_SUCCESS)
                return status;
            if (!found)
                break;
            const uint32_t first = e.first_cluster(volume.type());
            if (e.is_dot() || !volume.valid_cluster(first))
                continue;
            // A file keeps the clusters its size needs, and at least its first.
            const uint64_t keep =
                e.is_directory()
                    ? 0
                    : std::max<uint64_t>(1, (static_cast<uint64_t>(e.size()) + volume.cluster_bytes() - 1) /
                                                volume.cluster_bytes());
            status = volume.hold_chain(first, keep, held, last, longer);
            if (status != FX_SUCCESS)
                return status;
            if (longer)
                ends.push_back(last);
            if (e.is_directory())
                folders.push_back(DirRef{false, first});
        }
    }
    return FX_SUCCESS;
}

UINT repair_after_power_loss(FxMediaImpl& impl, ULONG& freed_clusters)
{
    if (impl.write_protected())
        return FX_WRITE_PROTECT;
    // An open file may hold clusters that its entry does not show yet.
    if (!impl.open_files.empty())
        return FX_ACCESS_ERROR;
    Volume& volume = impl.volume;
    UINT status = volume.flush();
    if (status == FX_SUCCESS)
        status = volume.mirror_tables();
    std::vector<bool> held(volume.max_cluster() + 1, false);
    std::vector<uint32_t> ends;
    if (status == FX_SUCCESS)
        status = note_held_clusters(impl, held, ends);
    // The chains end before their tails are freed: a cut in between leaves lost clusters only.
    for (size_t i = 0; i < ends.size() && status == FX_SUCCESS; ++i)
        status = volume.end_chain_at(ends[i]);
    if (status == FX_SUCCESS && !ends.empty())
        status = volume.flush();
    uint32_t freed = 0;
    if (status == FX_SUCCESS)
        status = volume.free_unheld(held, freed);
    freed_clusters = freed;
    const UINT flushed = volume.flush();
    return status != FX_SUCCESS ? status : flushed;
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

UINT fx_media_power_loss_repair(FX_MEDIA* media_ptr, ULONG* clusters_freed_ptr)
{
    if (clusters_freed_ptr == nullptr)
        return FX_PTR_ERROR;
    *clusters_freed_ptr = 0;
    return with_media(media_ptr,
                      [&](FxMediaImpl& impl) { return repair_after_power_loss(impl, *clusters_freed_ptr); });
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
