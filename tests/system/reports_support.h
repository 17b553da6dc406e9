// Helpers of the report files' system tests: a card made by mkfs.fat and filled by mcopy with
// files of known times, booted and mounted as the boot sequence does, the reports read from
// the flash, and the Python references (ElementTree, hashlib, mtools) beside the unit tests.
#pragma once

#include "card_firmware_test.h"
#include "card_room.h"
#include "firmware_state.h"
#include "xml_elements.h"

#include <string>
#include <vector>

namespace reports_system
{

// One element of a report as ElementTree reads it.
using testsupport::Element;
using testsupport::Elements;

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

CardReference ReadCard(const std::string& image);
using testsupport::FlashFile;

class ReportsSystemTest : public testsupport::CardFirmwareTest
{
  protected:
    // A FAT16 card image with its partition at sector 233.
    std::string MakeCard();
    // Copies a file of the given size and UTC time (YYYY-MM-DDTHH:MM:SS) onto the card with
    // mcopy -m; returns its time as seconds.
    long PutFile(const std::string& image, const std::string& path, const std::string& data,
                 const std::string& utc);
    // The card's room as the report was made (in the kernel thread that made it), and the
    // report's "fmem" against it: the room an upload finds, the free clusters mdir counts less
    // the room kept for the controller's files and a cluster for a folder's entry.
    void NoteCardRoom();
    void ExpectCardRoom(const std::string& fmem, const CardReference& card);

    CARD_ROOM room_{};
};

} // namespace reports_system
