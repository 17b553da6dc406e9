// Helpers of the report files' system tests: a card made by mkfs.fat and filled by mcopy with
// files of known times, booted and mounted as the boot sequence does, the reports read from
// the flash, and the Python references (ElementTree, hashlib, mtools) beside the unit tests.
#pragma once

#include "firmware_fixture.h"

#include <string>
#include <vector>

namespace reports_system
{

// One element of a report as ElementTree reads it.
struct Element
{
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string Get(const std::string& name) const;
    std::vector<std::string> Names() const;
};

// A card file as mtools sees it: the name as DIRECTORY.XML gives it, size, base64 MD5.
struct CardFile
{
    std::string name;
    std::string size;
    std::string md5;
};

// What DIRECTORY.XML must show of a card image: its files in the listing's order, the free
// bytes mdir reports and the volume's size.
struct CardReference
{
    std::vector<CardFile> files;
    std::string free;
    std::string total;
};

std::vector<std::string> RunReference(const std::vector<std::string>& args);
std::vector<Element> Elements(const std::string& text);
CardReference ReadCard(const std::string& image);
std::string FlashFile(const char* szName);

class ReportsSystemTest : public FirmwareTest
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // A FAT16 card image with its partition at sector 233.
    std::string MakeCard();
    // Copies a file of the given size and UTC time (YYYY-MM-DDTHH:MM:SS) onto the card with
    // mcopy -m; returns its time as seconds.
    long PutFile(const std::string& image, const std::string& path, const std::string& data,
                 const std::string& utc);
    // Boots with the card and mounts it as the boot sequence does.
    void BootWithCard(const std::string& image);

    std::string dir_;
};

} // namespace reports_system
