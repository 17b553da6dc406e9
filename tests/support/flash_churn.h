// Compactions of the flash's standard drive when a test asks for them, for the readers that hold
// a file through them: FILLER takes all but 64 KB of the erased room behind CHURN, so that storing
// CHURN again after its deletion is one compaction, which leaves no deleted file's space. Through
// the firmware's binding to the monitor.
#pragma once

#include "firmware_state.h"
#include "host_memory.h"
#include "mon_services.h"

#include <gtest/gtest.h>

#include <string>

namespace testsupport
{

constexpr long kFlashChurnBytes = 800000;

// CHURN, then FILLER up to 64 KB of erased room.
inline void FlashFillForCompaction()
{
    ASSERT_EQ(PutFlashFile("CHURN", std::string(kFlashChurnBytes, 'C')), 0);
    const long header = 256;
    const long erased = mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0) + header;
    ASSERT_EQ(PutFlashFile("FILLER", std::string(static_cast<size_t>(erased - 64 * 1024 - header), 'F')), 0);
    ASSERT_LT(mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0), kFlashChurnBytes);
}

// One compaction: CHURN deleted and stored again (with other bytes each time).
inline void FlashCompact()
{
    static char s_byFill = 'a';
    s_byFill = s_byFill == 'z' ? 'a' : static_cast<char>(s_byFill + 1);
    ASSERT_EQ(mon_tfsunlink("CHURN"), 0);
    ASSERT_EQ(PutFlashFile("CHURN", std::string(kFlashChurnBytes, s_byFill)), 0);
    ASSERT_EQ(mon_tfsctrl(TFS_CTRL_DEADBYTES, 0, 0), 0) << "no compaction";
}

// What another host can do to a file a reader holds: deletes it, the flash is compacted twice
// (the file's memory is freed), and a new file of the same name and size is stored, which the
// host gives the old one's memory, as it does whenever nothing above it was freed meanwhile: its
// header has the held one's address. The file must be of 64 KB or more (memory of its own).
inline void FlashReplaceInItsMemory(const char* name, const std::string& text, const char* flags = "")
{
    const tfshdr* old = mon_tfsstat(name);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(mon_tfsunlink(name), 0);
    FlashCompact();
    FlashCompact();
    {
        const NextMappingAt place(old, 256 + text.size());
        ASSERT_EQ(PutFlashFile(name, text, flags), 0);
    }
    ASSERT_EQ(mon_tfsstat(name), old) << "the new file took the old one's memory";
}

} // namespace testsupport
