// Card images made and checked with the outside tools, and the in-memory media driver.
#include "card_images.h"

#include "file_tools.h"
#include "process_tools.h"

#include "fx_ram_media.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport
{
namespace
{

// The image from byte `offset` on into a new file `volume`, holes kept: only the stretches the
// image holds data in are read (a sparse 2 GB card holds a few MB; reading its holes zeroes
// gigabytes of buffers).
void CopyVolume(const std::string& image, const std::string& volume, uint64_t offset)
{
    const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(volume.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st{};
    if (in < 0 || out < 0 || ::fstat(in, &st) != 0)
        ADD_FAILURE() << "cannot copy " << image << " to " << volume << ": " << std::strerror(errno);
    else
    {
        const off_t size = st.st_size;
        // The volume gets its full length first, so a hole at its end exists without a write: an
        // image of 1000 sectors copied from sector 200 becomes 409600 bytes. An offset past the
        // image's end gives an empty volume.
        if (::ftruncate(out, size > static_cast<off_t>(offset) ? size - static_cast<off_t>(offset) : 0) != 0)
            ADD_FAILURE() << "cannot size " << volume;
        std::vector<char> block(1 << 20);
        off_t at = static_cast<off_t>(offset);
        while (at < size)
        {
            at = ::lseek(in, at, SEEK_DATA);
            if (at < 0)
                break; // no data after it
            const off_t end = ::lseek(in, at, SEEK_HOLE);
            while (at < end)
            {
                // Image byte `at` goes to volume byte `at - offset`. A short read is fine, since
                // `at` advances by what was read; a short write counts as a failure.
                const ssize_t n =
                    ::pread(in, block.data(), static_cast<size_t>(std::min<off_t>(end - at, block.size())), at);
                if (n <= 0 || ::pwrite(out, block.data(), static_cast<size_t>(n), at - offset) != n)
                {
                    ADD_FAILURE() << "cannot copy " << image << " to " << volume;
                    // The break leaves only the inner loop; this ends the outer one too.
                    at = size;
                    break;
                }
                at += n;
            }
        }
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
}

} // namespace

uint32_t PartitionStart(const std::string& image)
{
    std::ifstream in(image, std::ios::binary);
    unsigned char s[512] = {};
    in.read(reinterpret_cast<char*>(s), sizeof s);
    // The first table entry starts at byte 446 and has its type at 446 + 4, where 0 marks it
    // unused. A missing or empty file leaves the buffer zeroed and gives 0 as well.
    if (s[510] != 0x55 || s[511] != 0xAA || s[450] == 0)
        return 0;
    // The start sector is little-endian at 446 + 8: bytes 00 08 00 00 give 2048. The top byte is
    // made unsigned before its shift, since as an int it could reach the sign bit.
    return s[454] | (s[455] << 8) | (s[456] << 16) | (static_cast<uint32_t>(s[457]) << 24);
}

std::string MtoolsImage(const std::string& image, uint32_t start)
{
    // The product is taken in 64 bits, as sector 8388608 already lies at 4 GiB, past what a
    // uint32_t holds.
    return Quote(image + "@@" + std::to_string(static_cast<uint64_t>(start) * 512));
}

std::string Mtools(const std::string& image)
{
    return "-i " + MtoolsImage(image, PartitionStart(image));
}

// Works in the order file, volume, table. The ASSERT macros return from this function only, so a
// caller that must not go on after a failure has to check for it itself.
void MakeImage(const std::string& image, uint32_t sectors, uint32_t start, const std::string& mkfs_options)
{
    // An old image is removed rather than reused, so the resized file reads as zeros throughout
    // and holds no earlier data.
    std::remove(image.c_str());
    {
        std::ofstream create(image, std::ios::binary);
    }
    std::error_code ec;
    std::filesystem::resize_file(image, static_cast<uint64_t>(sectors) * 512, ec);
    ASSERT_FALSE(ec) << image << ": " << ec.message();
    std::string out;
    // mkfs.fat takes the offset in sectors but the size in KiB blocks, hence the halving: 65536
    // sectors with start 2048 give 31744. An odd last sector is left out.
    ASSERT_EQ(Shell("mkfs.fat " + mkfs_options + " --offset=" + std::to_string(start) + " " + Quote(image) +
                        " " + std::to_string((static_cast<uint64_t>(sectors) - start) / 2),
                    &out),
              0)
        << out;
    if (start != 0)
    {
        // One FAT16 partition in the MBR.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        uint8_t entry[16] = {0};
        entry[4] = 0x06;
        for (int i = 0; i < 4; ++i)
        {
            // Start and length go in little-endian: start 2048 gives 00 08 00 00 in bytes 8 to 11,
            // which PartitionStart puts together again.
            entry[8 + i] = static_cast<uint8_t>(start >> (8 * i));
            entry[12 + i] = static_cast<uint8_t>((sectors - start) >> (8 * i));
        }
        f.seekp(446);
        f.write(reinterpret_cast<const char*>(entry), sizeof entry);
        // Without this mark PartitionStart would take the image for one without a table and return
        // 0.
        f.seekp(510);
        f.write("\x55\xAA", 2);
    }
}

// fsck.fat reads a volume from byte 0 of its file, so a partition is first copied out to a file
// beside the image, removed again after the check.
int Fsck(const std::string& image, uint32_t start, std::string* report, bool verbose)
{
    std::string volume = image;
    if (start != 0)
    {
        volume = image + ".part";
        CopyVolume(image, volume, uint64_t{start} * 512);
    }
    const int status = Shell(std::string("fsck.fat -n ") + (verbose ? "-v " : "") + Quote(volume), report);
    if (start != 0)
        std::remove(volume.c_str());
    return status;
}

int Fsck(const std::string& image, std::string* report)
{
    return Fsck(image, PartitionStart(image), report, true);
}

::testing::AssertionResult FsckClean(const std::string& image, bool lost_clusters_ok, std::string* report_out)
{
    std::string report;
    const int status = Fsck(image, &report);
    if (report_out != nullptr)
        *report_out = report;
    // A line must match one pattern in full, so any text the patterns do not foresee fails the
    // check.
    static const std::vector<std::regex> always = {
        std::regex(R"(fsck\.fat \d.*)"),
        std::regex(R"(Checking we can access the last sector of the filesystem)"),
        std::regex(R"(Boot sector contents:)"),
        std::regex(R"(System ID ".*")"),
        std::regex(R"(Media byte 0x[0-9a-f]+ .*)"),
        std::regex(R"(\s*\d+ bytes per logical sector)"),
        std::regex(R"(\s*\d+ bytes per cluster)"),
        std::regex(R"(\s*\d+ reserved sectors?)"),
        std::regex(R"(First FAT starts at byte \d+ \(sector \d+\))"),
        std::regex(R"(\s*\d+ FATs, \d+ bit entries)"),
        std::regex(R"(\s*\d+ bytes per FAT \(= \d+ sectors\))"),
        std::regex(R"(Root directory starts at byte \d+ \(sector \d+\))"),
        std::regex(R"(\s*\d+ root directory entries)"),
        std::regex(R"(Data area starts at byte \d+ \(sector \d+\))"),
        std::regex(R"(\s*\d+ data clusters \(\d+ bytes\))"),
        std::regex(R"(\d+ sectors/track, \d+ heads)"),
        std::regex(R"(\s*\d+ hidden sectors)"),
        std::regex(R"(\s*\d+ sectors total)"),
        std::regex(R"(Reading directory .*)"),
        std::regex(R"(Checking file .*)"),
        std::regex(R"(Checking for unused clusters\.)"),
        std::regex(R"(Checking free cluster summary\.)"),
        std::regex(R"(Checking for bad clusters\.)"),
        std::regex(R"(Label in boot sector is '.*', but there is no volume label in root directory\.)"),
        std::regex(R"(\s*Auto-removing label from boot sector\.)"),
        std::regex(R"(\s*Remove label from boot sector\?)"),
        std::regex(R"(Leaving filesystem unchanged\.)"),
        std::regex(R"(.*: \d+ files, \d+/\d+ clusters)"),
        std::regex(R"(\s*)"),
    };
    static const std::vector<std::regex> after_kill = {
        std::regex(R"(Reclaimed \d+ unused clusters? \(\d+ bytes\)\.)"),
        std::regex(R"(Reclaimed \d+ unused clusters? \(\d+ bytes\) in \d+ chains?\.)"),
        std::regex(R"(FATs differ but appear to be intact\.( Using first FAT\.)?)"),
        std::regex(R"(\s*Using first FAT\.)"),
        // A chain already grown past the size its entry still gives: the clusters past it go.
        std::regex(R"(/.*)"),
        std::regex(R"(\s*File size is \d+ bytes, cluster chain length is > \d+ bytes\.)"),
        std::regex(R"(\s*Truncating file to \d+ bytes\.)"),
    };
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line))
    {
        bool allowed = false;
        for (const std::regex& r : always)
            allowed = allowed || std::regex_match(line, r);
        if (lost_clusters_ok)
            for (const std::regex& r : after_kill)
                allowed = allowed || std::regex_match(line, r);
        if (!allowed)
            return ::testing::AssertionFailure()
                   << "fsck.fat exit " << status << ", line \"" << line << "\":\n"
                   << report;
    }
    // Status 1 is let through because fsck.fat also returns it for findings the patterns allow,
    // such as lost clusters; the lines themselves have been judged above.
    if (status != 0 && status != 1)
        return ::testing::AssertionFailure() << "fsck.fat exit " << status << ":\n" << report;
    return ::testing::AssertionSuccess();
}

std::string Mtype(const std::string& image, const std::string& path)
{
    const std::string out = image + ".mtype";
    std::string text;
    // The content goes to a file of its own, which keeps its bytes apart from what Shell captures
    // in `text` for the failure message.
    if (Shell("mtype " + Mtools(image) + " " + Quote("::" + path) + " > " + Quote(out), &text) != 0)
        return "<mtype failed: " + text + ">";
    std::string data = ReadFile(out);
    std::remove(out.c_str());
    return data;
}

UINT PutMediaFile(FX_MEDIA* media, const char* szName, const std::string& data, size_t piece, bool replace)
{
    // The status is not looked at: a missing file is no error here, and one that could not be
    // deleted makes the create below fail.
    if (replace)
        fx_file_delete(media, szName);
    UINT status = fx_file_create(media, szName);
    if (status != FX_SUCCESS)
        return status;
    FX_FILE file{};
    status = fx_file_open(media, &file, szName, FX_OPEN_FOR_WRITE);
    if (status != FX_SUCCESS)
        return status;
    if (piece == 0)
        piece = data.size();
    // 1000 bytes in pieces of 400 go out as 400, 400 and 200. Empty data skips the loop, so a
    // piece of 0 cannot make it spin.
    for (size_t at = 0; at < data.size() && status == FX_SUCCESS; at += piece)
        status =
            fx_file_write(&file, data.data() + at, static_cast<ULONG>(std::min(piece, data.size() - at)));
    // The file is closed after a failed write too, because `file` lives on this stack and must not
    // stay on the media's list of open files.
    const UINT closed = fx_file_close(&file);
    return status != FX_SUCCESS ? status : closed;
}

uint32_t FileTime(FX_MEDIA* media, const char* szName)
{
    UINT attributes = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    ULONG size = 0;
    if (fx_directory_information_get(media, szName, &attributes, &size, &year, &month, &day, &hour, &minute,
                                     &second) != FX_SUCCESS)
        return 0;
    struct tm t = {};
    t.tm_year = static_cast<int>(year) - 1900;
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = static_cast<int>(hour);
    t.tm_min = static_cast<int>(minute);
    t.tm_sec = static_cast<int>(second);
    // timegm reads the fields as UTC, so the result does not depend on the host's time zone.
    return static_cast<uint32_t>(timegm(&t));
}

// The vector is reached through the pointer at every request, so it must outlive the open media.
void RamDiskDriver(FX_MEDIA* media)
{
    fx_ram_media_request(media, *static_cast<std::vector<uint8_t>*>(media->fx_media_driver_info));
}

} // namespace testsupport
