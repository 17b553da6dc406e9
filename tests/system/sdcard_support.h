// The SD-card helpers of the system tests under their earlier names: work in a kernel thread of
// the booted firmware, card images made by mkfs.fat, and the outside tools that check them
// (fsck.fat, mtools). They live in tests/support; new tests use them from there.
#pragma once

#include "card_firmware_test.h"

#include <string>

namespace sdtest
{

using testsupport::Fsck;
using testsupport::FsckClean;
using testsupport::InThread;
using testsupport::MakeImage;
using testsupport::Mtools;
using testsupport::Mtype;
using testsupport::PartitionStart;
using testsupport::Pattern;
using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::RemoveTree;
using testsupport::SameBytes;
using testsupport::Shell;
using testsupport::WriteFile;

// A new folder under /tmp, removed by the caller's fixture.
inline std::string TempDir()
{
    return testsupport::MakeTempDir("signfw-sdcard");
}

} // namespace sdtest
