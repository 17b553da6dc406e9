// An SD card made by mkfs.fat (and filled by mcopy) and served from memory as the controller's
// ready card, for unit tests of firmware that writes to the card: the board's SD logic reports a
// card present while the FAT layer's media is opened on the image in memory.
#pragma once

#include "fx_api.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport
{

class RamCard
{
  public:
    // hold_cpu: the FAT layer is called while holding the idle CPU (txhost::with_cpu), for tests
    // whose kernel scheduler runs.
    explicit RamCard(bool hold_cpu) : m_bHoldCpu(hold_cpu) {}

    // The card: an image made by mkfs.fat (kib KiB, with the options given) in the folder, with
    // the files given as (name, data) put there by mcopy, then edited by the caller's hook; the
    // board started with a card present and the media opened, the card marked mounted for the
    // system manager.
    void Mount(const std::string& dir, int kib,
               const std::vector<std::pair<std::string, std::string>>& files = {},
               const std::function<void(std::vector<uint8_t>&)>& edit = nullptr,
               const std::string& mkfs_options = "");
    // Closes the media (when opened) and stops the board (when started).
    void Unmount();
    // The image as a file (flushed first), for fsck.fat and mtools.
    std::string Save();
    // A whole file of the card ("<missing>" when it does not open).
    std::string File(const char* szName);
    // The media served from memory.
    static FX_MEDIA* Media();
    bool Mounted() const { return m_bMounted; }

    std::vector<uint8_t> image;

  private:
    void OnCpu(const std::function<void()>& fn) const;

    std::string m_dir;
    bool m_bHoldCpu;
    std::vector<uint8_t> m_memory = std::vector<uint8_t>(51200);
    bool m_bMounted = false;
    bool m_bBoard = false;
};

} // namespace testsupport
