// System calls of the FAT layer: initialisation and the date and time stamped on files.
#include "FatClock.h"
#include "fx_api.h"

CHAR _fx_media_format_oem_name[9] = "        ";
UCHAR _fx_media_format_media_type = 0xF8;
ULONG _fx_media_format_volume_id = 1;
CHAR _fx_media_format_file_sys_type[9] = "        ";

VOID fx_system_initialize(VOID)
{
    fatfs::clock_reset();
}

UINT fx_system_date_set(UINT year, UINT month, UINT day)
{
    return fatfs::clock_set_date(year, month, day);
}

UINT fx_system_time_set(UINT hour, UINT minute, UINT second)
{
    return fatfs::clock_set_time(hour, minute, second);
}
