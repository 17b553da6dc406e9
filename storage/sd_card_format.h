// The SD-card formatter: a fresh FAT16 file system in the 512 MB or 2 GB layout or in the card's
// present geometry, the default boot sectors, and the first format of a blank card.
#pragma once

#include "sd_card_driver.h"

#include <cstdint>

#define SD_FORMAT_AUTOMATIC 0
#define SD_FORMAT_512MB 1
#define SD_FORMAT_2GB 2
#define SD_FORMAT_RESTORE_BOOT_SECTORS 255

// Results of sd_new_card_format (besides the file system's status of a failed close or open).
#define SD_FORMAT_OK 0
#define SD_FORMAT_IMAGE_FAILED 1
#define SD_FORMAT_WRONG_SIZE 10
#define SD_FORMAT_FAILED 11
#define SD_FORMAT_UNKNOWN_MODE 12
#define SD_FORMAT_NOT_BLANK 13

// The stored default master boot record and partition boot sector (zlib streams).
extern const uint8_t fx_sd_card_master_boot_record_512[];
extern const uint32_t fx_sd_card_master_boot_record_512_size;
extern const uint8_t fx_sd_card_partition_boot_sector_512[];
extern const uint32_t fx_sd_card_partition_boot_sector_512_size;

// The automatic format; nonzero when it failed.
int sd_card_format(SD_CARD_INFO* pInfo);
uint32_t sd_new_card_format(SD_CARD_INFO* pInfo, uint32_t dwMode);
UINT sd_mrv_version_fx_media_format(FX_MEDIA* media_ptr, VOID (*driver)(FX_MEDIA*), VOID* driver_info_ptr,
                                    UCHAR* memory_ptr, UINT memory_size, const CHAR* volume_name,
                                    UINT number_of_fats, UINT directory_entries, UINT hidden_sectors,
                                    ULONG total_sectors, UINT bytes_per_sector, UINT sectors_per_cluster,
                                    UINT heads, UINT sectors_per_track);

// A card whose first sector is all zero (as it comes new) gets a partition of the layout that
// fits its size and is then formatted; the media is left open under szName on success.
uint32_t sd_card_format_blank(SD_CARD_INFO* pInfo, FX_MEDIA* pMedia, const CHAR* szName, VOID* pMemory,
                              ULONG dwMemorySize);

// The boot records as the formatter lays them out (one 512-byte sector each).
void sd_card_build_master_boot_record(uint8_t* pSector, uint32_t dwStart, uint32_t dwCount, uint32_t dwHeads,
                                      uint32_t dwSectorsPerTrack);
void sd_card_build_partition_boot_sector(uint8_t* pSector, uint32_t dwSectorsPerCluster,
                                         uint32_t dwSectorsPerFat, uint32_t dwHeads,
                                         uint32_t dwSectorsPerTrack, uint32_t dwHidden, uint32_t dwTotal);
// Sectors per FAT and the cluster count (as FAT readers count them) of a 16-bit table.
void sd_card_fat16_geometry(uint32_t dwTotal, uint32_t dwRootEntries, uint32_t dwFats,
                            uint32_t dwSectorsPerCluster, uint32_t* pdwSectorsPerFat, uint32_t* pdwClusters);
