// FAT file-system API as the firmware calls it: media, files and directories on a FAT12/16/32
// volume, every sector reached through a media driver that the firmware supplies.
#pragma once

#include "tx_api.h"

#include <cstddef>
#include <cstdint>

// Status codes.
#define FX_SUCCESS 0x00u
#define FX_MEDIA_INVALID 0x02u
#define FX_NOT_FOUND 0x04u
#define FX_NOT_A_FILE 0x05u
#define FX_ACCESS_ERROR 0x06u
#define FX_NOT_OPEN 0x07u
#define FX_FILE_CORRUPT 0x08u
#define FX_END_OF_FILE 0x09u
#define FX_NO_MORE_SPACE 0x0Au
#define FX_ALREADY_CREATED 0x0Bu
#define FX_INVALID_NAME 0x0Cu
#define FX_INVALID_PATH 0x0Du
#define FX_NOT_DIRECTORY 0x0Eu
#define FX_NO_MORE_ENTRIES 0x0Fu
#define FX_DIR_NOT_EMPTY 0x10u
#define FX_MEDIA_NOT_OPEN 0x11u
#define FX_INVALID_YEAR 0x12u
#define FX_INVALID_MONTH 0x13u
#define FX_INVALID_DAY 0x14u
#define FX_INVALID_HOUR 0x15u
#define FX_INVALID_MINUTE 0x16u
#define FX_INVALID_SECOND 0x17u
#define FX_PTR_ERROR 0x18u
#define FX_INVALID_ATTR 0x19u
#define FX_BUFFER_ERROR 0x21u
#define FX_WRITE_PROTECT 0x23u
#define FX_SECTOR_INVALID 0x89u
#define FX_IO_ERROR 0x90u

// Driver requests (fx_media_driver_request).
#define FX_DRIVER_READ 0u
#define FX_DRIVER_WRITE 1u
#define FX_DRIVER_FLUSH 2u
#define FX_DRIVER_ABORT 3u
#define FX_DRIVER_INIT 4u
#define FX_DRIVER_BOOT_READ 5u
#define FX_DRIVER_RELEASE_SECTORS 6u
#define FX_DRIVER_BOOT_WRITE 7u
#define FX_DRIVER_UNINIT 8u

// Sector types of a request (fx_media_driver_sector_type).
#define FX_UNKNOWN_SECTOR 0u
#define FX_BOOT_SECTOR 1u
#define FX_FAT_SECTOR 2u
#define FX_DIRECTORY_SECTOR 3u
#define FX_DATA_SECTOR 4u

// Open modes.
#define FX_OPEN_FOR_READ 0u
#define FX_OPEN_FOR_WRITE 1u

// Directory-entry attributes.
#define FX_READ_ONLY 0x01u
#define FX_HIDDEN 0x02u
#define FX_SYSTEM 0x04u
#define FX_VOLUME 0x08u
#define FX_DIRECTORY 0x10u
#define FX_ARCHIVE 0x20u
// Host extension: the mark of a writer's working file, which no file a user or a host makes
// carries (kept in the entry beside the attributes, where other systems leave it alone). Given
// by fx_file_create_with_attributes, taken away by fx_file_rename_with_attributes without it,
// and told with the attributes by the entry walks and fx_directory_information_get.
#define FX_WORKING_MARK 0x100u

#define FX_MAX_LONG_NAME_LEN 256u // name buffers of the entry walk hold this many bytes
#define FX_MAXIMUM_PATH 256u      // a local or default path holds at most this many bytes

#define FX_MEDIA_ID 0x4D454449ul // "MEDI": the media is open
#define FX_FILE_ID 0x46494C45ul  // "FILE": the file is open

typedef uint64_t ULONG64;

struct FX_MEDIA_STRUCT;
typedef FX_MEDIA_STRUCT FX_MEDIA;

// A thread's local path: the record is the caller's; the layer fills it when the path is set.
struct FX_PATH_STRUCT
{
    ULONG fx_path_id;
    FX_MEDIA* fx_path_media;
    CHAR fx_path_string[FX_MAXIMUM_PATH]; // "\DIR\SUB", always absolute
};
typedef FX_PATH_STRUCT FX_PATH;
typedef FX_PATH_STRUCT FX_LOCAL_PATH;

// A media: the geometry fields are filled when the boot record is parsed; the driver fields
// carry each request to the driver. The block is the caller's (often a member of an object
// built before the kernel runs); a zeroed block is "not open".
struct FX_MEDIA_STRUCT
{
    ULONG fx_media_id;
    const CHAR* fx_media_name;
    UCHAR* fx_media_memory_buffer; // sector cache of the layer; the driver may use it at init
    ULONG fx_media_memory_size;

    // Geometry from the boot record (sector numbers relative to the boot sector).
    UINT fx_media_bytes_per_sector;
    UINT fx_media_sectors_per_cluster;
    UINT fx_media_reserved_sectors;
    UINT fx_media_number_of_FATs;
    ULONG fx_media_sectors_per_FAT;
    UINT fx_media_root_directory_entries;
    ULONG fx_media_root_sector_start;
    ULONG fx_media_root_sectors;
    ULONG fx_media_root_cluster_32;   // first cluster of the root on FAT32, else 0
    ULONG fx_media_data_sector_start; // first sector of cluster 2; 0 until the boot record is parsed
    ULONG fx_media_total_sectors;
    ULONG fx_media_total_clusters;
    ULONG fx_media_hidden_sectors;
    UINT fx_media_heads;
    UINT fx_media_sectors_per_track;
    UINT fx_media_12_bit_FAT;
    UINT fx_media_32_bit_FAT;
    ULONG fx_media_available_clusters;

    // Driver interface.
    VOID (*fx_media_driver_entry)(FX_MEDIA_STRUCT*);
    VOID* fx_media_driver_info;
    UINT fx_media_driver_request;
    UINT fx_media_driver_status; // set to FX_IO_ERROR before every request
    UCHAR* fx_media_driver_buffer;
    ULONG fx_media_driver_logical_sector;
    ULONG fx_media_driver_sectors;
    UINT fx_media_driver_sector_type;
    UINT fx_media_driver_system_write; // 1 for boot, FAT and directory writes
    UINT fx_media_driver_data_sector_read;
    UINT fx_media_driver_write_protect;      // non-zero: every write-type call fails
    UINT fx_media_driver_free_sector_update; // the driver sets it to be told of freed sectors

    TX_MUTEX fx_media_protect; // serialises every call on this media
    struct FxMediaImpl* fx_media_impl;
};

// An open file. The block is the caller's; a file is open between a successful fx_file_open
// and fx_file_close.
struct FX_FILE_STRUCT
{
    ULONG fx_file_id;
    FX_MEDIA* fx_file_media_ptr;
    UINT fx_file_open_mode;
    ULONG fx_file_current_file_size;
    ULONG fx_file_current_file_offset;
    // A host extension (docs/developing.md): the file's version when it was opened, a number that
    // changes, to one never given out before in this process, whenever the file's contents or
    // identity may change: a write through any of its open blocks, a replace with it as target or
    // source, a rename to or from its name, its deletion, a create in its place, and a close and
    // open of the media (after which every file has a new one). Two files never share a version.
    // It follows the file's directory entry, so neither where its data lies nor its stamp or size
    // matter; reads, opens, closes, stamps and changes to other files leave it. Compare it with the
    // version a later open gives to learn whether the file changed in between.
    ULONG64 fx_file_version;

    // Working state of the layer.
    ULONG fx_file_first_cluster;
    ULONG fx_file_cluster_index; // chain position of fx_file_cluster (0 = first cluster)
    ULONG fx_file_cluster;       // 0 when not yet looked up
    ULONG fx_file_dir_sector;    // where the file's short directory entry lies
    UINT fx_file_dir_offset;
    UINT fx_file_modified;
    UINT fx_file_write_date;
    UINT fx_file_write_time;
};
typedef FX_FILE_STRUCT FX_FILE;

// Format settings kept for a formatter that writes its own boot record.
extern CHAR _fx_media_format_oem_name[9];
extern UCHAR _fx_media_format_media_type;
extern ULONG _fx_media_format_volume_id;
extern CHAR _fx_media_format_file_sys_type[9];

// System.
VOID fx_system_initialize(VOID);
UINT fx_system_date_set(UINT year, UINT month, UINT day);
UINT fx_system_time_set(UINT hour, UINT minute, UINT second);

// Media.
UINT fx_media_open(FX_MEDIA* media_ptr, const CHAR* media_name, VOID (*media_driver)(FX_MEDIA*),
                   VOID* driver_info_ptr, VOID* memory_ptr, ULONG memory_size);
UINT fx_media_close(FX_MEDIA* media_ptr);
UINT fx_media_flush(FX_MEDIA* media_ptr);
UINT fx_media_space_available(FX_MEDIA* media_ptr, ULONG* available_bytes_ptr);
// A host extension (docs/developing.md). Mends what a power cut can leave on the media, so that
// a checker finds nothing: table copies that differ take the first table; a file's chain that
// runs on past its size ends there; and lost clusters (the table gives them out, no file or
// folder holds them) are freed. Every folder is read first: one that cannot be read (damaged,
// or an I/O error), or a chain that is cross-linked, loops or links to no cluster, fails the
// call, and then no chain is changed and no cluster freed. No file may be open
// (FX_ACCESS_ERROR). The clusters freed are counted in clusters_freed_ptr.
UINT fx_media_power_loss_repair(FX_MEDIA* media_ptr, ULONG* clusters_freed_ptr);

// Finds the first partition's start and size in a sector-0 image (an MBR); a sector 0 that is
// itself a FAT boot sector gives start 0.
UINT _fx_partition_offset_calculate(VOID* partition_sector, UINT partition, ULONG* partition_start,
                                    ULONG* partition_size);

// Files. Names may carry "\" or "/" folders; a leading separator means the root, otherwise
// they are relative to the calling thread's local path (or the media's default path).
UINT fx_file_create(FX_MEDIA* media_ptr, const CHAR* file_name);
UINT fx_file_open(FX_MEDIA* media_ptr, FX_FILE* file_ptr, const CHAR* file_name, UINT open_type);
UINT fx_file_read(FX_FILE* file_ptr, VOID* buffer_ptr, ULONG request_size, ULONG* actual_size);
UINT fx_file_write(FX_FILE* file_ptr, const VOID* buffer_ptr, ULONG size);
UINT fx_file_seek(FX_FILE* file_ptr, ULONG byte_offset);
UINT fx_file_close(FX_FILE* file_ptr);
UINT fx_file_delete(FX_MEDIA* media_ptr, const CHAR* file_name);
UINT fx_file_rename(FX_MEDIA* media_ptr, const CHAR* old_file_name, const CHAR* new_file_name);
// Sets a closed file's modification date and time (ranges as fx_system_date_set and
// fx_system_time_set; seconds kept in steps of two).
UINT fx_file_date_time_set(FX_MEDIA* media_ptr, const CHAR* file_name, UINT year, UINT month, UINT day,
                           UINT hour, UINT minute, UINT second);
// Sets a closed file's attributes: read-only, hidden, system and archive (any other bit is
// refused, FX_INVALID_ATTR; a working mark the entry carries stays). FX_NOT_A_FILE for a folder.
UINT fx_file_attributes_set(FX_MEDIA* media_ptr, const CHAR* file_name, UINT attributes);

// Host extensions: calls a board's file system does not have, each standing for a change that
// must reach the card in one directory-entry write (docs/developing.md says why each stays).
//
// The target file takes the source file's contents and the source goes, switched over in one
// write of the target's entry: cut at any moment, the target is whole, old or new (a cut may
// leave clusters unused). Both must exist and be closed.
UINT fx_file_replace(FX_MEDIA* media_ptr, const CHAR* source_file_name, const CHAR* target_file_name);
// The closed file takes the size bytes at data as its contents, switched over in one write of
// its entry: cut at any moment, it is whole, old or new (a cut may leave clusters unused). No
// second entry is made, so a full folder does not stop it; the card needs room for the new
// contents beside the old (FX_NO_MORE_SPACE, the file as it was). FX_ACCESS_ERROR while any
// block has the file open, FX_WRITE_PROTECT for a read-only file.
UINT fx_file_contents_replace(FX_MEDIA* media_ptr, const CHAR* file_name, const VOID* data, ULONG size);
// fx_file_create and fx_file_rename that give the entry these attributes in the same write
// (read-only, hidden, system and archive, and FX_WORKING_MARK; any other bit is refused,
// FX_INVALID_ATTR): a cut at any moment leaves no file without them.
UINT fx_file_create_with_attributes(FX_MEDIA* media_ptr, const CHAR* file_name, UINT attributes);
UINT fx_file_rename_with_attributes(FX_MEDIA* media_ptr, const CHAR* old_file_name, const CHAR* new_file_name,
                                    UINT attributes);

// Directories.
UINT fx_directory_create(FX_MEDIA* media_ptr, const CHAR* directory_name);
UINT fx_directory_delete(FX_MEDIA* media_ptr, const CHAR* directory_name);
UINT fx_directory_name_test(FX_MEDIA* media_ptr, const CHAR* directory_name);
UINT fx_directory_information_get(FX_MEDIA* media_ptr, const CHAR* directory_name, UINT* attributes,
                                  ULONG* size, UINT* year, UINT* month, UINT* day, UINT* hour, UINT* minute,
                                  UINT* second);
// Entry walk of the calling thread's current directory, "." and ".." included. Each local-path
// record keeps its own walk, so a walk goes on after a nested walk under another record. The
// name buffer holds FX_MAX_LONG_NAME_LEN bytes; the other output pointers may be null.
UINT fx_directory_first_entry_find(FX_MEDIA* media_ptr, CHAR* return_entry_name);
UINT fx_directory_next_entry_find(FX_MEDIA* media_ptr, CHAR* return_entry_name);
UINT fx_directory_first_full_entry_find(FX_MEDIA* media_ptr, CHAR* directory_name, UINT* attributes,
                                        ULONG* size, UINT* year, UINT* month, UINT* day, UINT* hour,
                                        UINT* minute, UINT* second);
UINT fx_directory_next_full_entry_find(FX_MEDIA* media_ptr, CHAR* directory_name, UINT* attributes,
                                       ULONG* size, UINT* year, UINT* month, UINT* day, UINT* hour,
                                       UINT* minute, UINT* second);
UINT fx_directory_default_set(FX_MEDIA* media_ptr, const CHAR* new_path_name);
UINT fx_directory_local_path_set(FX_MEDIA* media_ptr, FX_LOCAL_PATH* local_path_ptr,
                                 const CHAR* new_path_name);
// Gives the calling thread's local path (the text in its record), or null when it has none.
UINT fx_directory_local_path_get(FX_MEDIA* media_ptr, CHAR** return_path_name);
UINT fx_directory_local_path_restore(FX_MEDIA* media_ptr, FX_LOCAL_PATH* local_path_ptr);
UINT fx_directory_local_path_clear(FX_MEDIA* media_ptr);
