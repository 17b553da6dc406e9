// Boot-loader and logic-image update at start-up, and the flash file system's stream hooks.
#include "bootloader.h"

#include "board_bus.h"
#include "builtin_images.h"
#include "mon_services.h"
#include "own_flash_files.h"
#include "shared_buffers.h"
#include "video_input.h"

#include <cstring>
#include <zlib.h>

uint32_t gdwCmprSize = 0;

namespace
{

// A monitor built before 11 Nov 2013 (by the day number below) carries the old boot loader.
const uint32_t kNewMonitorDay = 735097;
const int kMaxHeaders = 1001;
const uint32_t kLogicImageLimit = 0x100000; // output room for a logic image: 1 MB
const uint32_t kLogicRevisionRegister = 0xF040000E;
const uint32_t kLogicFullRevisionByte = 0xF040000F;
const uint32_t kUart0Scratch = 0xEF600307;

const char* const kFirmwareImage = "RW7305916.EXE";
const char* const kNetworkFirmwareImage = "RW8140273.EXE";
const char* const kConfigFile = "CONFIG.XML";
const char* const kVgaLogic = "QF20103.RBF";
const char* const kDefaultLogic = "KM4069185.RBF";

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The day number of the monitor's build date: the version text begins "Mmm dd yyyy" (the day
// blank-padded). 0 when the text does not begin with such a date.
uint32_t MonitorBuildDay(const char* szVersion)
{
    if (szVersion == nullptr || strnlen(szVersion, 11) < 11)
        return 0;
    uint32_t dwMonth = 0;
    for (uint32_t i = 0; i < 12; ++i)
        if (strncmp(szVersion, kMonths[i], 3) == 0)
            dwMonth = i + 1;
    if (dwMonth == 0 || !IsDigit(szVersion[5]) || (szVersion[4] != ' ' && !IsDigit(szVersion[4])))
        return 0;
    uint32_t dwDay = static_cast<uint32_t>(szVersion[5] - '0');
    if (szVersion[4] != ' ')
        dwDay += 10 * static_cast<uint32_t>(szVersion[4] - '0');
    uint32_t dwYear = 0;
    for (int i = 7; i <= 10; ++i)
    {
        if (!IsDigit(szVersion[i]))
            return 0;
        dwYear = dwYear * 10 + static_cast<uint32_t>(szVersion[i] - '0');
    }
    return dwYear * 365 + dwMonth * 31 + dwDay;
}

// Inflates a built-in image into the output area. Its size, or -1 unless the whole stream
// inflated to exactly the image's size.
int InflateImage(const BUILTIN_IMAGE& image, uint8_t* pbyOut, uint32_t dwRoom)
{
    if (pbyOut == nullptr || image.dwInflatedSize > dwRoom)
        return -1;
    uLongf dwLength = dwRoom;
    if (uncompress(pbyOut, &dwLength, image.pbyData, image.dwSize) != Z_OK ||
        dwLength != image.dwInflatedSize)
        return -1;
    return static_cast<int>(dwLength);
}

// Copies a flash file's stored bytes into buffer 1's memory. Its size, or -1 when it does not
// fit or cannot be read.
int CopyToBuffer1(const char* szName, tfshdr* pHdr)
{
    const int32_t nSize = tfshdr_size(pHdr);
    if (nSize < 0 || static_cast<uint32_t>(nSize) > BUFFER1_SIZE)
        return -1;
    const int nRead = mon_tfsopen_within(szName, TFS_OPEN_RAW, Buffer1Memory(), static_cast<uint32_t>(nSize));
    return nRead == nSize ? nSize : -1;
}

// A header's name, copied, since a header dies when its file is replaced or deleted.
void CopyName(tfshdr* pHdr, char* szName, size_t nSize)
{
    strncpy(szName, tfshdr_name(pHdr), nSize - 1);
    szName[nSize - 1] = '\0';
}

bool IsProtected(tfshdr* pHdr)
{
    return (tfshdr_flags(pHdr) & TFS_FLAG_PROTECTED) != 0;
}

// The kind a file the start-up moves between the drives is added as: CONFIG.XML, or an image.
OwnFlash MovedKind(const char* szName)
{
    return strcmp(szName, kConfigFile) == 0 ? OwnFlash::ConfigXml : OwnFlash::Image;
}

// Moves a file into the protected drive with the given flag letters, unless it is there. The add
// replaces the copy in the standard drive once the new one lasts: a flash without room for it
// keeps the file where it was.
void MoveToProtectedDrive(const char* szName, const char* szFlags)
{
    tfshdr* pHdr = mon_tfsstat(szName);
    if (pHdr == nullptr || IsProtected(pHdr))
        return;
    mon_printf("Moving %s to protected drive...\n\r", szName);
    const int nSize = CopyToBuffer1(szName, pHdr);
    if (nSize < 0)
        return; // a file that cannot be copied stays where it is
    int nStatus = TFS_OKAY;
    if (flash_add_own(MovedKind(szName), szName, szFlags, Buffer1Memory(), static_cast<uint32_t>(nSize),
                      &nStatus) != FlashWrite::Stored)
        mon_printf("Failed to move file!! status=%d\n\r", nStatus);
}

void MoveFilesToProtectedDrive()
{
    if (mon_tfsstat(kFirmwareImage) != nullptr)
        MoveToProtectedDrive(kFirmwareImage, "bEp");
    else
        MoveToProtectedDrive(kNetworkFirmwareImage, "bEp");
    MoveToProtectedDrive(kConfigFile, "p");
}

// Stores a built-in image in flash under the given name: whether it was stored (an image that
// does not inflate is not).
bool StoreBuiltinImage(const char* szName, const BUILTIN_IMAGE& image)
{
    const int nSize = InflateImage(image, Buffer1Memory(), kLogicImageLimit);
    if (nSize < 0)
        return false;
    int nStatus = TFS_OKAY;
    if (flash_add_own(OwnFlash::Image, szName, nullptr, Buffer1Memory(), static_cast<uint32_t>(nSize),
                      &nStatus) == FlashWrite::Stored)
        return true;
    mon_printf("%s: the flash did not take the built-in image (status=%d)\n\r", szName, nStatus);
    return false;
}

bool IsKeptByErase(const char* szName)
{
    return strcmp(szName, kFirmwareImage) == 0 || strcmp(szName, kNetworkFirmwareImage) == 0 ||
           strcmp(szName, kConfigFile) == 0 || strcmp(szName, kVgaLogic) == 0;
}

} // namespace

int program_bootloader(void)
{
    const uint32_t dwDay = MonitorBuildDay(mon_version());
    // A version text without a build date is taken as a new monitor: a boot loader is never
    // written on a guess.
    if (dwDay == 0 || dwDay >= kNewMonitorDay)
    {
        mon_printf("Running new bootloader\n\r");
        MoveFilesToProtectedDrive();
        return 0;
    }
    mon_printf("Running Old bootloader!!\n");
    mon_tfsctrl(TFS_CTRL_STREAMHOOKS, reinterpret_cast<long>(Decompress), reinterpret_cast<long>(Compress));
    if (move_files_to_nonprotectedflash() == 0)
    {
        mon_printf("Failed to move one or more files from the protected drive! Making room...\n\r");
        erase_standard_drive();
        MoveFilesToProtectedDrive();
        return 0;
    }
    verify_file_locations();
    mon_printf("Uncompressing new bootloader...\n\r");
    const int nSize = InflateImage(g_BootLoaderImage, Buffer1Memory(), BUFFER1_SIZE);
    int nStatus = Z_DATA_ERROR;
    if (nSize >= 0 && flash_add_own(OwnFlash::Image, g_BootLoaderImage.szName, nullptr, Buffer1Memory(),
                                    static_cast<uint32_t>(nSize), &nStatus) == FlashWrite::Stored)
    {
        mon_printf("Rebooting to finish update...\n\r");
        return 1;
    }
    mon_printf("Failed to update bootloader! status=%d\n\r", nStatus);
    return 0;
}

int move_files_to_nonprotectedflash(void)
{
    mon_printf("PR Check...\n\r");
    int nResult = 1;
    tfshdr* pHdr = mon_tfsnext(nullptr);
    for (int i = 0; i < kMaxHeaders && pHdr != nullptr; ++i)
    {
        if (IsProtected(pHdr))
        {
            char szName[TFSHDR_NAME_SIZE];
            CopyName(pHdr, szName, sizeof szName);
            mon_printf("%s is in protected memory. Moving...\n\r", szName);
            char szFlags[4];
            int nFlag = 0;
            const uint32_t dwFlags = tfshdr_flags(pHdr);
            if ((dwFlags & TFS_FLAG_BRUN) != 0)
                szFlags[nFlag++] = 'b';
            if ((dwFlags & TFS_FLAG_EXE) != 0)
                szFlags[nFlag++] = 'E';
            szFlags[nFlag] = '\0';
            const int nSize = CopyToBuffer1(szName, pHdr);
            // The add replaces the protected copy.
            int nStatus = -1;
            if (nSize >= 0 && flash_add_own(MovedKind(szName), szName, szFlags, Buffer1Memory(),
                                            static_cast<uint32_t>(nSize), &nStatus) == FlashWrite::Stored)
                mon_printf("Successfully moved the file\n\r");
            else
            {
                mon_printf("Failed to move file!! status=%d\n\r", nStatus);
                nResult = 0;
            }
        }
        pHdr = mon_tfsnext(pHdr);
    }
    mon_printf("PR Check Complete\n\r");
    return nResult;
}

void verify_file_locations(void)
{
    tfshdr* pHdr = mon_tfsnext(nullptr);
    for (int i = 0; i < kMaxHeaders && pHdr != nullptr; ++i)
    {
        const uint64_t qwAddress = tfshdr_address(pHdr);
        const int32_t nSize = tfshdr_size(pHdr);
        const uint64_t qwEnd = qwAddress + static_cast<uint64_t>(nSize < 0 ? 0 : nSize);
        if (!IsProtected(pHdr) && (qwAddress >= TFS_PROTECTED_BASE || qwEnd >= TFS_PROTECTED_BASE))
        {
            mon_printf("Unprotected files in protected drive space! Removing...\n\r");
            erase_standard_drive();
            return;
        }
        pHdr = mon_tfsnext(pHdr);
    }
}

void erase_standard_drive(void)
{
    mon_printf("Erasing standard drive...\n\r");
    int nDeleted = 0;
    tfshdr* pHdr = mon_tfsnext(nullptr);
    for (int i = 0; i < kMaxHeaders && pHdr != nullptr; ++i)
    {
        char szName[TFSHDR_NAME_SIZE];
        CopyName(pHdr, szName, sizeof szName);
        if (!IsProtected(pHdr) && !IsKeptByErase(szName))
        {
            const int nStatus = mon_tfsunlink(szName);
            if (nStatus == 0)
            {
                mon_printf("Deleted %s\n\r", szName);
                nDeleted++;
            }
            else
                mon_printf("Unable to delete %s status=%d\n\r", szName, nStatus);
        }
        pHdr = mon_tfsnext(pHdr);
    }
    if (nDeleted == 0)
        return;
    mon_printf("Rebooting to defrag...\n\r");
    // Bit 0 of UART0's scratch register asks the monitor to defragment its flash at the restart.
    bus_write8(kUart0Scratch, static_cast<uint8_t>(bus_read8(kUart0Scratch) | 1));
    mon_restart(0);
}

int get_logic(const char* szName)
{
    if (szName == nullptr)
        return 0;
    int nResult = 1;
    bool bLoaded = false;
    uint32_t dwRevision = 0;
    if (mon_tfsstat(szName) != nullptr)
    {
        if (mon_progepld(szName) != 0)
        {
            bLoaded = true;
            dwRevision = bus_read16(kLogicRevisionRegister) & 0x0F;
        }
        else
            nResult = 0;
    }

    const BUILTIN_IMAGE* pReplacement = nullptr;
    if (strcmp(szName, "QF20101.RBF") == 0)
        pReplacement = dwRevision < 10 ? &g_LogicImageQF20101 : nullptr;
    else if (strcmp(szName, kDefaultLogic) == 0)
    {
        dwRevision = bus_read8(kLogicFullRevisionByte);
        pReplacement = dwRevision < 34 ? &g_LogicImageKM4069185 : nullptr;
    }
    else if (strcmp(szName, "QP2010801.RBF") == 0)
        pReplacement = dwRevision < 8 ? &g_LogicImageQP2010801 : nullptr;
    else if (strcmp(szName, "QF20102.RBF") == 0)
        pReplacement = dwRevision < 7 ? &g_LogicImageQF20102 : nullptr;
    else if (strcmp(szName, "QP2010401.RBF") == 0)
        pReplacement = dwRevision < 6 ? &g_LogicImageQP2010401 : nullptr;
    else if (strcmp(szName, kVgaLogic) == 0)
        Set_ICS_VGA(0); // the VGA emulator's pixel clock; no replacement by revision
    // Every other name: no replacement by revision.

    if (pReplacement == nullptr)
    {
        if (bLoaded)
            return dwRevision != 0 ? nResult : 0;
        // Missing or unloadable: the default image is stored under the requested name.
        pReplacement = &g_LogicImageKM4069185;
    }
    if (!StoreBuiltinImage(szName, *pReplacement))
        return nResult;
    return mon_progepld(szName) != 0 ? nResult : 0;
}

// --- Stream hooks -----------------------------------------------------------------------------

namespace
{

// One stream each. The in-progress flag, not the output total, says whether a stream runs: a
// call may produce nothing yet (a header alone, or input the compressor holds back).
z_stream s_InflateStream;
bool s_bInflating = false;
z_stream s_DeflateStream;
bool s_bDeflating = false;

// The output area's room is the monitor's concern.
const uInt kUnboundedOutput = 0x7FFFFFFFu;

int Produced(const z_stream& s, uLong dwBefore)
{
    return static_cast<int>(s.total_out - dwBefore);
}

} // namespace

int Decompress(unsigned char* pbyInput, int nLength, unsigned char* pbyOutput)
{
    if (nLength <= 0 || pbyInput == nullptr || pbyOutput == nullptr)
        return 0;
    z_stream& s = s_InflateStream;
    if (!s_bInflating)
    {
        memset(&s, 0, sizeof s);
        const int nStatus = inflateInit(&s);
        if (nStatus != Z_OK)
        {
            mon_printf("DI error = %d\n\r", nStatus);
            return 0;
        }
        s_bInflating = true;
    }
    const uLong dwBefore = s.total_out;
    s.next_in = pbyInput;
    s.avail_in = static_cast<uInt>(nLength);
    s.next_out = pbyOutput;
    s.avail_out = kUnboundedOutput;
    const int nStatus = inflate(&s, Z_NO_FLUSH);
    const int nProduced = Produced(s, dwBefore);
    if (nStatus != Z_OK && nStatus != Z_STREAM_END)
        mon_printf("D error = %d\n\r", nStatus);
    if (nStatus == Z_STREAM_END || (nStatus != Z_OK && nStatus != Z_BUF_ERROR))
    {
        // The stream ended, or failed and cannot go on: the next call starts a new one.
        const int nEnd = inflateEnd(&s);
        if (nEnd != Z_OK)
            mon_printf("CDE error = %d\n\r", nEnd);
        gdwCmprSize = static_cast<uint32_t>(s.total_out);
        s_bInflating = false;
    }
    return nProduced;
}

int Compress(unsigned char* pbyInput, int nLength, unsigned char* pbyOutput, int bFinal)
{
    if (nLength < 0 || pbyOutput == nullptr || (nLength > 0 && pbyInput == nullptr))
        return 0;
    z_stream& s = s_DeflateStream;
    if (!s_bDeflating)
    {
        memset(&s, 0, sizeof s);
        const int nStatus = deflateInit(&s, 1);
        if (nStatus != Z_OK)
        {
            mon_printf("C error = %d\n\r", nStatus);
            return 0;
        }
        s_bDeflating = true;
    }
    const uLong dwBefore = s.total_out;
    s.next_in = pbyInput;
    s.avail_in = static_cast<uInt>(nLength);
    s.next_out = pbyOutput;
    s.avail_out = kUnboundedOutput;
    const int nStatus = deflate(&s, bFinal != 0 ? Z_FINISH : Z_NO_FLUSH);
    const int nProduced = Produced(s, dwBefore);
    if (nStatus != Z_OK && nStatus != Z_STREAM_END)
        mon_printf("CD error = %d\n\r", nStatus);
    if (nStatus == Z_STREAM_END || (nStatus != Z_OK && nStatus != Z_BUF_ERROR))
    {
        const int nEnd = deflateEnd(&s);
        if (nEnd != Z_OK)
            mon_printf("CDE error = %d\n\r", nEnd);
        gdwCmprSize = static_cast<uint32_t>(s.total_out);
        s_bDeflating = false;
    }
    return nProduced;
}
