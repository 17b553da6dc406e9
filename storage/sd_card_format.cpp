// The SD-card formatter: checks the card's size against the chosen layout, closes the media,
// writes cleared allocation tables and root directory and then the boot sector through the
// block driver, and reopens the media; restores the default boot sectors; partitions a blank card.
#include "sd_card_format.h"

#include "byte_order.h"
#include "mon_services.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

// The default master boot record (one FAT16 partition at sector 233 of 1,002,263 sectors) and
// partition boot sector of the 512 MB layout, as zlib streams.
const uint8_t fx_sd_card_master_boot_record_512[] = {
    0x78, 0x9C, 0x63, 0x60, 0x18, 0x05, 0x43, 0x18, 0x30, 0xEB, 0x32, 0xB0, 0x71, 0xBC, 0x78, 0xF4,
    0x12, 0xC8, 0x14, 0xF7, 0xE6, 0x27, 0x59, 0x7B, 0xE8, 0x2A, 0x00, 0xC9, 0x60, 0x04, 0x62};
const uint32_t fx_sd_card_master_boot_record_512_size = sizeof fx_sd_card_master_boot_record_512;
const uint8_t fx_sd_card_partition_boot_sector_512[] = {
    0x78, 0x9C, 0x7B, 0x6D, 0x33, 0x41, 0x01, 0x0A, 0x18, 0x98, 0x14, 0x18, 0x19, 0x98, 0x80, 0x90, 0xE1,
    0x47, 0x35, 0x83, 0x3D, 0x83, 0x00, 0xC3, 0x4B, 0x06, 0x06, 0x06, 0x71, 0x6F, 0x7E, 0x86, 0x06, 0x06,
    0xCD, 0x95, 0xB6, 0x06, 0x7F, 0xFC, 0xFC, 0x15, 0xFC, 0x1C, 0x7D, 0x5D, 0x41, 0x4A, 0xDD, 0x1C, 0x43,
    0x0C, 0xCD, 0x40, 0x5A, 0x46, 0xC1, 0x90, 0x06, 0xA1, 0xAB, 0x00, 0xDD, 0x85, 0x0D, 0xB5};
const uint32_t fx_sd_card_partition_boot_sector_512_size = sizeof fx_sd_card_partition_boot_sector_512;

namespace
{

constexpr uint32_t kFat12Clusters = 4085;  // fewer: a 12-bit table
constexpr uint32_t kFat16Clusters = 65525; // fewer: a 16-bit table (0xFFF5)
constexpr uint32_t kDefaultPartitionStart = 233;
constexpr uint32_t kEntryBytes = 32;
// The volume label: 11 characters padded with blanks, all blanks for none. Its root-directory
// entry carries the label as its name, the volume attribute and a date of 1 January 1980.
constexpr size_t kLabelSize = 11;
constexpr char kNoLabel[kLabelSize + 1] = "           ";
constexpr uint32_t kEntryAttributes = 11;
constexpr uint32_t kEntryWriteDate = 24;
constexpr uint16_t kFirstFatDate = 0x0021;

void volume_label(const char* szName, char* pLabel)
{
    std::memset(pLabel, ' ', kLabelSize);
    if (szName != nullptr)
        std::memcpy(pLabel, szName, strnlen(szName, kLabelSize));
}

// One layout: the nine values of a parameter set.
struct Layout
{
    const char* szLabel;
    uint32_t dwFats;
    uint32_t dwRootEntries;
    uint32_t dwHidden;
    uint32_t dwTotal;
    uint32_t dwBytesPerSector;
    uint32_t dwSectorsPerCluster;
    uint32_t dwHeads;
    uint32_t dwSectorsPerTrack;
};

const Layout kLayout512 = {"DEF 512M", 2, 512, 233, 1002263, 512, 32, 16, 63};
const Layout kLayout2G = {"DEF 2G  ", 2, 512, 243, 4018957, 512, 64, 64, 63};

bool all_zero(const uint8_t* pSector)
{
    for (uint32_t i = 0; i < SD_SECTOR_SIZE; i++)
        if (pSector[i] != 0)
            return false;
    return true;
}

uint32_t ceil_div(uint32_t a, uint32_t b)
{
    return (a + b - 1) / b;
}

// Issues one request to the media's driver with the media's request fields.
UINT driver_request(FX_MEDIA* media, UINT nRequest, ULONG dwSector, ULONG dwCount, UCHAR* pBuffer, UINT nType)
{
    media->fx_media_driver_request = nRequest;
    media->fx_media_driver_logical_sector = dwSector;
    media->fx_media_driver_sectors = dwCount;
    media->fx_media_driver_buffer = pBuffer;
    media->fx_media_driver_sector_type = nType;
    media->fx_media_driver_system_write = nType != FX_DATA_SECTOR ? 1u : 0u;
    media->fx_media_driver_data_sector_read = 0;
    media->fx_media_driver_status = FX_IO_ERROR;
    media->fx_media_driver_entry(media);
    return media->fx_media_driver_status;
}

// Undoes the driver's initialisation after a failure.
UINT fail(FX_MEDIA* media)
{
    driver_request(media, FX_DRIVER_UNINIT, 0, 0, media->fx_media_memory_buffer, FX_UNKNOWN_SECTOR);
    return FX_IO_ERROR;
}

bool unpack(const uint8_t* pImage, uint32_t dwSize, uint8_t* pSector)
{
    uLongf dwLength = SD_SECTOR_SIZE;
    return uncompress(pSector, &dwLength, pImage, dwSize) == Z_OK && dwLength == SD_SECTOR_SIZE;
}

// A head-sector-cylinder address of a partition table entry.
void put_chs(uint8_t* p, uint32_t dwSector, uint32_t dwHeads, uint32_t dwSectorsPerTrack)
{
    uint32_t dwCylinder = dwSector / (dwHeads * dwSectorsPerTrack);
    uint32_t dwHead = (dwSector / dwSectorsPerTrack) % dwHeads;
    uint32_t dwInTrack = dwSector % dwSectorsPerTrack + 1;
    if (dwCylinder > 1023)
    {
        dwCylinder = 1023;
        dwHead = dwHeads - 1;
        dwInTrack = dwSectorsPerTrack;
    }
    p[0] = static_cast<uint8_t>(dwHead);
    p[1] = static_cast<uint8_t>((dwInTrack & 0x3F) | ((dwCylinder >> 2) & 0xC0));
    p[2] = static_cast<uint8_t>(dwCylinder & 0xFF);
}

// The card's capacity in sectors from its card-specific data (standard capacity).
uint32_t card_sectors(const SD_CARD_INFO* pInfo)
{
    // CSD bits 83..80 block length, 73..62 size, 49..47 size multiplier; word 0 holds bits 127..96.
    const uint32_t dwBlockLength = (pInfo->adwCsd[1] >> 16) & 0xF;
    const uint32_t dwSize = ((pInfo->adwCsd[1] & 0x3FF) << 2) | (pInfo->adwCsd[2] >> 30);
    const uint32_t dwMultiplier = (pInfo->adwCsd[2] >> 15) & 0x7;
    const uint64_t qwBytes = static_cast<uint64_t>(dwSize + 1) << (dwMultiplier + 2 + dwBlockLength);
    return static_cast<uint32_t>(qwBytes / SD_SECTOR_SIZE);
}

} // namespace

void sd_card_fat16_geometry(uint32_t dwTotal, uint32_t dwRootEntries, uint32_t dwFats,
                            uint32_t dwSectorsPerCluster, uint32_t* pdwSectorsPerFat, uint32_t* pdwClusters)
{
    const uint32_t dwRootSectors = ceil_div(dwRootEntries * kEntryBytes, SD_SECTOR_SIZE);
    uint32_t dwFree = dwTotal > 1 + dwRootSectors ? dwTotal - 1 - dwRootSectors : 0;
    // An upper bound of the clusters sizes the table (with its two reserved entries); the
    // clusters are then counted as every FAT reader counts them.
    const uint32_t dwBound = dwFree / dwSectorsPerCluster;
    const uint32_t dwSectorsPerFat = ceil_div(2 * (dwBound + 2), SD_SECTOR_SIZE);
    dwFree = dwFree > dwFats * dwSectorsPerFat ? dwFree - dwFats * dwSectorsPerFat : 0;
    *pdwSectorsPerFat = dwSectorsPerFat;
    *pdwClusters = dwFree / dwSectorsPerCluster;
}

void sd_card_build_master_boot_record(uint8_t* pSector, uint32_t dwStart, uint32_t dwCount, uint32_t dwHeads,
                                      uint32_t dwSectorsPerTrack)
{
    std::memset(pSector, 0, SD_SECTOR_SIZE);
    uint8_t* p = pSector + 446;
    p[0] = 0x00;
    put_chs(p + 1, dwStart, dwHeads, dwSectorsPerTrack);
    p[4] = 0x06; // FAT16, 32 MB and more
    put_chs(p + 5, dwStart + dwCount - 1, dwHeads, dwSectorsPerTrack);
    put_le32(p + 8, dwStart);
    put_le32(p + 12, dwCount);
    pSector[510] = 0x55;
    pSector[511] = 0xAA;
}

void sd_card_build_partition_boot_sector(uint8_t* pSector, uint32_t dwSectorsPerCluster,
                                         uint32_t dwSectorsPerFat, uint32_t dwHeads,
                                         uint32_t dwSectorsPerTrack, uint32_t dwHidden, uint32_t dwTotal)
{
    std::memset(pSector, 0, SD_SECTOR_SIZE);
    pSector[0] = 0xEB;
    pSector[1] = 0x3C;
    pSector[2] = 0x90;
    std::memset(pSector + 3, ' ', 8);
    put_le16(pSector + 11, SD_SECTOR_SIZE);
    pSector[13] = static_cast<uint8_t>(dwSectorsPerCluster);
    put_le16(pSector + 14, 1);
    pSector[16] = 2;
    put_le16(pSector + 17, 512);
    pSector[21] = 0xF8;
    put_le16(pSector + 22, static_cast<uint16_t>(dwSectorsPerFat));
    put_le16(pSector + 24, static_cast<uint16_t>(dwSectorsPerTrack));
    put_le16(pSector + 26, static_cast<uint16_t>(dwHeads));
    put_le32(pSector + 28, dwHidden);
    if (dwTotal < 0xFFFF)
        put_le16(pSector + 19, static_cast<uint16_t>(dwTotal));
    else
        put_le32(pSector + 32, dwTotal);
    pSector[36] = 0x80;
    pSector[38] = 0x29;
    put_le32(pSector + 39, 0xFC303DA9u);
    std::memcpy(pSector + 43, "NO NAME    ", 11);
    std::memcpy(pSector + 54, "FAT16   ", 8);
    pSector[510] = 0x55;
    pSector[511] = 0xAA;
}

UINT sd_mrv_version_fx_media_format(FX_MEDIA* media_ptr, VOID (*driver)(FX_MEDIA*), VOID* driver_info_ptr,
                                    UCHAR* memory_ptr, UINT memory_size, const CHAR* volume_name,
                                    UINT number_of_fats, UINT directory_entries, UINT hidden_sectors,
                                    ULONG total_sectors, UINT bytes_per_sector, UINT sectors_per_cluster,
                                    UINT heads, UINT sectors_per_track)
{
    if (media_ptr == nullptr || driver == nullptr || memory_ptr == nullptr || memory_size < SD_SECTOR_SIZE ||
        bytes_per_sector != SD_SECTOR_SIZE || sectors_per_cluster == 0 || number_of_fats == 0)
        return FX_IO_ERROR;
    media_ptr->fx_media_driver_entry = driver;
    media_ptr->fx_media_memory_buffer = memory_ptr;
    media_ptr->fx_media_memory_size = memory_size;
    media_ptr->fx_media_bytes_per_sector = bytes_per_sector;
    media_ptr->fx_media_sectors_per_track = sectors_per_track;
    media_ptr->fx_media_heads = heads;
    media_ptr->fx_media_hidden_sectors = hidden_sectors;
    media_ptr->fx_media_driver_info = driver_info_ptr;
    media_ptr->fx_media_driver_write_protect = 0;
    media_ptr->fx_media_data_sector_start = 0;
    if (driver_request(media_ptr, FX_DRIVER_INIT, 0, 0, memory_ptr, FX_UNKNOWN_SECTOR) != FX_SUCCESS)
        return FX_IO_ERROR;

    // A 16-bit table; the cluster count decides the type as every FAT reader decides it, and
    // only a 16-bit volume is written (the driver serves no 12-bit table).
    const uint32_t dwRootSectors = ceil_div(directory_entries * kEntryBytes, bytes_per_sector);
    uint32_t dwSectorsPerFat = 0;
    uint32_t dwClusters = 0;
    sd_card_fat16_geometry(total_sectors, directory_entries, number_of_fats, sectors_per_cluster,
                           &dwSectorsPerFat, &dwClusters);
    if (dwClusters >= kFat16Clusters)
    {
        mon_printf("\r!! FAT32 DETECTED - THIS FORMATTING NOT CURRENTLY SUPPORTED !!\r\n");
        mon_printf("\r\tPlease Run a   format -f1 (512M DEFAULT) or\r\n");
        mon_printf("\r\t               format -f2 (2G DEFAULT) \r\n");
        return fail(media_ptr);
    }
    if (dwClusters < kFat12Clusters)
    {
        mon_printf("\r!! FAT12 DETECTED - THIS FORMATTING NOT CURRENTLY SUPPORTED !!\r\n");
        return fail(media_ptr);
    }

    // The format settings this firmware's volumes carry.
    std::memcpy(_fx_media_format_oem_name, "MRV     ", 9);
    _fx_media_format_media_type = 0xF8;
    _fx_media_format_volume_id = 1;
    std::memcpy(_fx_media_format_file_sys_type, "FAT16   ", 9);

    // A format cut short (power lost) must not leave a volume that mounts over half-cleared
    // tables: the old boot sector is cleared first, and the new one is written last, once the
    // tables and the root directory are in place. Until then the card reads as unformatted,
    // and the next boot formats it again.
    uint8_t* b = memory_ptr;
    std::memset(b, 0, bytes_per_sector);
    if (driver_request(media_ptr, FX_DRIVER_WRITE, 0, 1, b, FX_BOOT_SECTOR) != FX_SUCCESS)
        return fail(media_ptr);

    // The tables and the root directory go in one write command: until the boot sector names
    // them, a cut anywhere in it leaves a card that counts as unformatted.
    mon_printf("\n\n *** CLEARING FAT SECTORS *** \r\n");
    const uint32_t dwSystemSectors = number_of_fats * dwSectorsPerFat + dwRootSectors;
    uint8_t* pSystem = static_cast<uint8_t*>(std::calloc(dwSystemSectors, bytes_per_sector));
    if (pSystem == nullptr)
        return fail(media_ptr);
    for (uint32_t f = 0; f < number_of_fats; f++)
    {
        uint8_t* pTable = pSystem + static_cast<size_t>(f) * dwSectorsPerFat * bytes_per_sector;
        pTable[0] = _fx_media_format_media_type;
        pTable[1] = 0xFF;
        pTable[2] = 0xFF;
        pTable[3] = 0xFF;
    }
    mon_printf("\n\n *** CLEARING ROOT DIRECTORY *** \r\n");
    // The volume label is both in the boot sector and, as the first entry of the root
    // directory, where file-system checkers and other readers look for it.
    char szLabel[kLabelSize];
    volume_label(volume_name, szLabel);
    if (std::memcmp(szLabel, kNoLabel, kLabelSize) != 0)
    {
        uint8_t* pRoot = pSystem + static_cast<size_t>(number_of_fats) * dwSectorsPerFat * bytes_per_sector;
        std::memcpy(pRoot, szLabel, kLabelSize);
        pRoot[kEntryAttributes] = FX_VOLUME;
        put_le16(pRoot + kEntryWriteDate, kFirstFatDate);
    }
    mon_watchdog2();
    const UINT nWritten =
        driver_request(media_ptr, FX_DRIVER_WRITE, 1, dwSystemSectors, pSystem, FX_FAT_SECTOR);
    std::free(pSystem);
    if (nWritten != FX_SUCCESS)
        return fail(media_ptr);
    std::memset(b, 0, bytes_per_sector);
    b[0] = 0xEB;
    b[1] = 0x34;
    b[2] = 0x90;
    std::memcpy(b + 3, _fx_media_format_oem_name, 8);
    put_le16(b + 11, static_cast<uint16_t>(bytes_per_sector));
    b[13] = static_cast<uint8_t>(sectors_per_cluster);
    put_le16(b + 14, 1);
    b[16] = static_cast<uint8_t>(number_of_fats);
    put_le16(b + 17, static_cast<uint16_t>(directory_entries));
    if (total_sectors < 0xFFFF)
        put_le16(b + 19, static_cast<uint16_t>(total_sectors));
    else
        put_le32(b + 32, total_sectors);
    b[21] = _fx_media_format_media_type;
    put_le16(b + 22, static_cast<uint16_t>(dwSectorsPerFat));
    put_le16(b + 24, static_cast<uint16_t>(sectors_per_track));
    put_le16(b + 26, static_cast<uint16_t>(heads));
    put_le32(b + 28, hidden_sectors);
    b[38] = 0x29;
    put_le32(b + 39, _fx_media_format_volume_id);
    std::memcpy(b + 43, szLabel, kLabelSize);
    std::memcpy(b + 54, _fx_media_format_file_sys_type, 8);
    b[bytes_per_sector - 2] = 0x55;
    b[bytes_per_sector - 1] = 0xAA;
    if (driver_request(media_ptr, FX_DRIVER_BOOT_WRITE, 0, 1, b, FX_BOOT_SECTOR) != FX_SUCCESS)
        return fail(media_ptr);

    return driver_request(media_ptr, FX_DRIVER_UNINIT, 0, 0, b, FX_UNKNOWN_SECTOR);
}

namespace
{
uint32_t format_and_open(SD_CARD_INFO* pInfo, FX_MEDIA* media, const CHAR* szName, VOID (*driver)(FX_MEDIA*),
                         UCHAR* pMemory, ULONG dwMemorySize, const Layout& layout);
} // namespace

uint32_t sd_new_card_format(SD_CARD_INFO* pInfo, uint32_t dwMode)
{
    FX_MEDIA* media = pInfo != nullptr ? pInfo->pMedia : nullptr;
    if (media == nullptr)
    {
        mon_printf(" NO FORMAT -- fx_media_close failed:0x%02X sd_card_format()\r\n", FX_MEDIA_NOT_OPEN);
        return FX_MEDIA_NOT_OPEN;
    }
    const CHAR* szName = media->fx_media_name;
    VOID (*driver)(FX_MEDIA*) = media->fx_media_driver_entry;
    UCHAR* pMemory = media->fx_media_memory_buffer;
    const ULONG dwMemorySize = media->fx_media_memory_size;
    const bool bOpen = media->fx_media_id == FX_MEDIA_ID;
    Layout own = {szName,
                  media->fx_media_number_of_FATs,
                  media->fx_media_root_directory_entries,
                  media->fx_media_hidden_sectors,
                  media->fx_media_total_sectors,
                  media->fx_media_bytes_per_sector,
                  media->fx_media_sectors_per_cluster,
                  media->fx_media_heads,
                  media->fx_media_sectors_per_track};
    const uint64_t qwSectors = own.dwTotal > own.dwHidden ? own.dwTotal - own.dwHidden : 0;
    const uint32_t dwMegabytes = static_cast<uint32_t>(qwSectors * own.dwBytesPerSector / 1000000u);
    const uint32_t dwSizeClass = dwMegabytes / 1000;

    const Layout* pLayout = nullptr;
    switch (dwMode)
    {
    case SD_FORMAT_AUTOMATIC:
        if (!bOpen || (dwSizeClass != 0 && dwSizeClass != 2))
        {
            mon_printf("\n\n NO FORMAT -- UNSUPPORTED SD Card Size: approx %d MByte card\r\n",
                       static_cast<int>(dwMegabytes));
            return SD_FORMAT_WRONG_SIZE;
        }
        mon_printf("\n\n FORMATTING Estimated Card Size: %d MByte card\r\n", static_cast<int>(dwMegabytes));
        pLayout = &own;
        break;
    case SD_FORMAT_512MB:
    case SD_FORMAT_2GB:
        if (!bOpen || dwSizeClass != (dwMode == SD_FORMAT_512MB ? 0u : 2u))
        {
            mon_printf("\n\n NO FORMAT -- INCOMPATIBLE SD Card Size: approx %d MByte card\r\n",
                       static_cast<int>(dwMegabytes));
            return SD_FORMAT_WRONG_SIZE;
        }
        if (dwMode == SD_FORMAT_512MB)
        {
            mon_printf("\r!! WRITING DEFAULT FAT16 FORMAT -- 512MB CARD !!\r\n");
            pLayout = &kLayout512;
        }
        else
        {
            mon_printf("\r!! WRITING DEFAULT FAT16 FORMAT -- 2GB CARD !!\r\n");
            pLayout = &kLayout2G;
        }
        break;
    case SD_FORMAT_RESTORE_BOOT_SECTORS:
    {
        mon_printf("\r!! WRITING DEFAULT MASTER BOOT RECORD -- 512MB CARD !!\r\n");
        static uint8_t abySector[SD_SECTOR_SIZE];
        if (!unpack(fx_sd_card_master_boot_record_512, fx_sd_card_master_boot_record_512_size, abySector))
        {
            mon_printf("uncompression of Master Boot Record failed: sd_card_format()\r\n");
            return SD_FORMAT_IMAGE_FAILED;
        }
        // The open media's caches would later write the old layout over the restored one: the
        // media is written back and closed first, and stays closed until the card is formatted.
        if (bOpen)
            fx_media_close(media);
        if (pInfo->dwValid != SD_CARD_VALID && sd_card_init(pInfo) != SD_OK)
        {
            mon_printf("write of Master Boot Record failed: sd_card_format()\r\n");
            return SD_FORMAT_IMAGE_FAILED;
        }
        if (sd_card_write_sector(pInfo, 0, 1, abySector) != SD_OK)
        {
            mon_printf("write of Master Boot Record failed: sd_card_format()\r\n");
            return SD_FORMAT_IMAGE_FAILED;
        }
        mon_printf("\r!! WRITING DEFAULT PARTITION BOOT SECTOR -- 512MB CARD !!\r\n");
        if (!unpack(fx_sd_card_partition_boot_sector_512, fx_sd_card_partition_boot_sector_512_size,
                    abySector))
        {
            mon_printf("uncompression of Partition Boot Sector failed: sd_card_format()\r\n");
            return SD_FORMAT_IMAGE_FAILED;
        }
        if (sd_card_write_sector(pInfo, kDefaultPartitionStart, 1, abySector) != SD_OK)
        {
            mon_printf("write of Partition Boot Sector failed: sd_card_format()\r\n");
            return SD_FORMAT_IMAGE_FAILED;
        }
        mon_printf(
            "\r\n!! BOOT SECTORS RESTORED -- PLEASE reset THEN EXECUTE A format -f0 or format -f1 !!\r\n");
        return SD_FORMAT_OK;
    }
    default:
        mon_printf("\r\n!! NO FORMAT -- UNSUPPORTED FORMAT MODE !!\r\n");
        return SD_FORMAT_UNKNOWN_MODE;
    }

    UINT nStatus = fx_media_close(media);
    if (nStatus != FX_SUCCESS)
    {
        mon_printf(" NO FORMAT -- fx_media_close failed:0x%02X sd_card_format()\r\n", nStatus);
        return nStatus;
    }
    return format_and_open(pInfo, media, szName, driver, pMemory, dwMemorySize, *pLayout);
}

namespace
{

// Writes the layout's file system on the closed media and opens it again.
uint32_t format_and_open(SD_CARD_INFO* pInfo, FX_MEDIA* media, const CHAR* szName, VOID (*driver)(FX_MEDIA*),
                         UCHAR* pMemory, ULONG dwMemorySize, const Layout& layout)
{
    const Layout* pLayout = &layout;
    sd_format_state = 2;
    UINT nStatus = sd_mrv_version_fx_media_format(
        media, driver, pInfo, pMemory, dwMemorySize, pLayout->szLabel, pLayout->dwFats,
        pLayout->dwRootEntries, pLayout->dwHidden, pLayout->dwTotal, pLayout->dwBytesPerSector,
        pLayout->dwSectorsPerCluster, pLayout->dwHeads, pLayout->dwSectorsPerTrack);
    sd_format_state = 1;
    uint32_t dwResult = SD_FORMAT_OK;
    if (nStatus != FX_SUCCESS)
    {
        mon_printf("fx_media_format failed:0x%02X sd_card_format()\r\n", nStatus);
        dwResult = SD_FORMAT_FAILED;
    }
    nStatus = fx_media_open(media, const_cast<CHAR*>(szName), driver, pInfo, pMemory, dwMemorySize);
    if (nStatus != FX_SUCCESS)
    {
        mon_printf("fx_media_open failed:0x%02X sd_card_format()\r\n", nStatus);
        return nStatus;
    }
    if (dwResult == SD_FORMAT_OK)
        mon_printf("\n\n SUCCESSFUL RE-FORMAT! \r\n");
    else
        mon_printf("\n\n RE-FORMAT NOT SUCCESSFUL! \r\n");
    return dwResult;
}

} // namespace

int sd_card_format(SD_CARD_INFO* pInfo)
{
    return sd_new_card_format(pInfo, SD_FORMAT_AUTOMATIC) != SD_FORMAT_OK ? 1 : 0;
}

uint32_t sd_card_format_blank(SD_CARD_INFO* pInfo, FX_MEDIA* pMedia, const CHAR* szName, VOID* pMemory,
                              ULONG dwMemorySize)
{
    static uint8_t abySector[SD_SECTOR_SIZE];
    if (pInfo->dwValid != SD_CARD_VALID && sd_card_init(pInfo) != SD_OK)
        return SD_FORMAT_FAILED;
    if (sd_card_read_sector(pInfo, 0, 1, abySector) != SD_OK)
        return SD_FORMAT_FAILED;
    if (!all_zero(abySector))
    {
        // A format cut short leaves the partition with its boot sector still cleared (it is
        // written last): the card is as good as blank and is formatted again.
        const uint32_t dwStart = get_le32(abySector + 454);
        if (abySector[510] != 0x55 || abySector[511] != 0xAA || abySector[450] == 0 || dwStart == 0 ||
            sd_card_read_sector(pInfo, dwStart, 1, abySector) != SD_OK || !all_zero(abySector))
            return SD_FORMAT_NOT_BLANK;
    }

    // The layout that fits the card: the 2 GB or 512 MB layout, or a smaller card's own size.
    const uint32_t dwSectors = card_sectors(pInfo);
    const uint32_t dwMegabytes =
        static_cast<uint32_t>(static_cast<uint64_t>(dwSectors) * SD_SECTOR_SIZE / 1000000u);
    uint32_t dwMode = SD_FORMAT_AUTOMATIC;
    Layout layout = kLayout512;
    if (dwMegabytes / 1000 == 2 && dwSectors >= kLayout2G.dwHidden + kLayout2G.dwTotal)
    {
        dwMode = SD_FORMAT_2GB;
        layout = kLayout2G;
    }
    else if (dwMegabytes / 1000 == 0 && dwSectors >= kLayout512.dwHidden + kLayout512.dwTotal)
        dwMode = SD_FORMAT_512MB;
    else if (dwMegabytes / 1000 == 0 && dwSectors > kDefaultPartitionStart)
        layout.dwTotal = dwSectors - kDefaultPartitionStart;
    else
    {
        mon_printf("\n\n NO FORMAT -- UNSUPPORTED SD Card Size: approx %d MByte card\r\n",
                   static_cast<int>(dwMegabytes));
        return SD_FORMAT_WRONG_SIZE;
    }
    uint32_t dwSectorsPerFat = 0;
    uint32_t dwClusters = 0;
    sd_card_fat16_geometry(layout.dwTotal, layout.dwRootEntries, layout.dwFats, layout.dwSectorsPerCluster,
                           &dwSectorsPerFat, &dwClusters);
    // A small card takes smaller clusters, down to one sector, to keep a 16-bit table.
    while (dwClusters < kFat12Clusters && layout.dwSectorsPerCluster > 1)
    {
        layout.dwSectorsPerCluster /= 2;
        sd_card_fat16_geometry(layout.dwTotal, layout.dwRootEntries, layout.dwFats,
                               layout.dwSectorsPerCluster, &dwSectorsPerFat, &dwClusters);
    }
    if (dwClusters < kFat12Clusters)
    {
        mon_printf("\n\n NO FORMAT -- UNSUPPORTED SD Card Size: approx %d MByte card\r\n",
                   static_cast<int>(dwMegabytes));
        return SD_FORMAT_WRONG_SIZE;
    }

    mon_printf("\r\n!! BLANK SD CARD -- WRITING PARTITION AND BOOT SECTOR !!\r\n");
    // A card that held other data may have anything where the partition's boot sector goes:
    // that sector is cleared before the partition table names it, so that a power cut from here
    // on leaves a card that counts as blank, and the next boot formats it again.
    std::memset(abySector, 0, SD_SECTOR_SIZE);
    if (sd_card_write_sector(pInfo, layout.dwHidden, 1, abySector) != SD_OK)
    {
        mon_printf("write of Partition Boot Sector failed: sd_card_format()\r\n");
        return SD_FORMAT_IMAGE_FAILED;
    }
    sd_card_build_master_boot_record(abySector, layout.dwHidden, layout.dwTotal, layout.dwHeads,
                                     layout.dwSectorsPerTrack);
    if (sd_card_write_sector(pInfo, 0, 1, abySector) != SD_OK)
    {
        mon_printf("write of Master Boot Record failed: sd_card_format()\r\n");
        return SD_FORMAT_IMAGE_FAILED;
    }
    // The partition's boot sector comes last, with the format: until then the card counts as
    // blank, and a boot after a power loss starts over.
    if (dwMode == SD_FORMAT_512MB)
        mon_printf("\r!! WRITING DEFAULT FAT16 FORMAT -- 512MB CARD !!\r\n");
    else if (dwMode == SD_FORMAT_2GB)
        mon_printf("\r!! WRITING DEFAULT FAT16 FORMAT -- 2GB CARD !!\r\n");
    else
    {
        const uint64_t qwSectors = layout.dwTotal > layout.dwHidden ? layout.dwTotal - layout.dwHidden : 0;
        mon_printf("\n\n FORMATTING Estimated Card Size: %d MByte card\r\n",
                   static_cast<int>(qwSectors * layout.dwBytesPerSector / 1000000u));
        layout.szLabel = szName;
    }
    (void)dwSectorsPerFat;
    return format_and_open(pInfo, pMedia, szName, _fx_sd_card_driver, static_cast<UCHAR*>(pMemory),
                           dwMemorySize, layout);
}
