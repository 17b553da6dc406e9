// The whole firmware booted with an SD card, for the system tests: a scratch folder for card
// images, the card put in the slot after the boot and mounted as the boot thread does, and work
// run in kernel threads of the booted firmware.
#pragma once

#include "card_images.h"
#include "file_tools.h"
#include "firmware_fixture.h"
#include "process_tools.h"

#include "fx_api.h"

#include <cstdint>
#include <functional>
#include <string>

namespace testsupport
{

// Runs fn in a kernel thread of its own in the booted firmware and advances virtual time until
// it has returned; false when it did not end within max_ticks.
bool InThread(const std::function<void()>& fn, uint64_t max_ticks = 2000000, unsigned priority = 10);

class CardFirmwareTest : public FirmwareTest
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Boots, then puts a card made from the image in the slot (a missing image is a new, blank
    // card of card_mb MB).
    void BootWithCard(const std::string& image, uint32_t card_mb = 512);
    // Boots with the card in its slot (a missing image is a new, blank card of card_mb MB): the
    // boot sequence mounts it, and it must come out ready.
    void BootCardInSlot(const std::string& image, uint32_t card_mb = 512);
    // Mounts the card as the boot thread does; the file system's result (99 when it did not end).
    UINT Mount();
    // Both, the mount succeeding; with ready, the card is then the system manager's ready card
    // (as the boot thread marks it after the mount).
    void BootMounted(const std::string& image, uint32_t card_mb = 512, bool ready = true);

    std::string dir_;
};

} // namespace testsupport
