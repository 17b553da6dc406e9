// PLAYLIST.XML: the reader of its "ENT" elements and the writer of the whole file (root "PL",
// one self-closed "ENT" per entry, the rotating message last).
#include "FynXMLParser.h"

#include "KestApplicationLayer.h"
#include "Managers.h"
#include "PlaylistEntry.h"
#include "ReportText.h"
#include "card_files.h"
#include "mon_services.h"
#include "own_file_sizes.h"
#include "shared_buffers.h"
#include "xml_numbers.h"
#include "xml_text.h"

#include <cstring>

namespace
{

// The playlist record of the reader, kept across elements and parses: an attribute an element
// leaves out keeps the value of the previous one.
CPlaylistEntry& PlaylistRecord()
{
    static CPlaylistEntry s_record;
    return s_record;
}

bool Match(const char* szName, const char* szKeyword)
{
    return szName != nullptr && strncmp(szName, szKeyword, strlen(szKeyword)) == 0;
}

// The file's root and one line per entry, and the longest such line: the entry's numbers at
// their longest and its name escaped at its longest.
constexpr char kRootOpenFormat[] = "<%s>\r\n";
constexpr char kRootCloseFormat[] = "</%s>";
constexpr char kRoot[] = "PL";
constexpr char kEntryFormat[] =
    "<%s %s=\"%s\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%u\" %s=\"%i\" %s=\"%u\"/>\r\n";
constexpr uint32_t kEntryLargest = report_longest(
    kEntryFormat,
    {report_text("ENT"), report_text("name"), PLAYLIST_NAME_LENGTH* XML_TEXT_ESCAPE_FACTOR, report_text("pr"),
     report_digits<uint8_t>(), report_text("nrt"), report_digits<uint8_t>(), report_text("own"),
     report_digits<uint8_t>(), report_text("ctr"), report_digits<uint16_t>(), report_text("opt"),
     report_digits<uint8_t>(), report_text("id"), report_digits<uint32_t>(), report_text("rot"),
     report_digits<uint8_t>(), report_text("exp"), report_digits<uint32_t>()});

void AppendEntry(CReportText& text, const CPlaylistEntry& e)
{
    // Names are escaped, so that a name with "&", "<" or a quote keeps the file well formed.
    char szName[PLAYLIST_NAME_SIZE];
    memcpy(szName, e.m_szName, sizeof szName);
    szName[PLAYLIST_NAME_LENGTH] = '\0';
    char szEscaped[PLAYLIST_NAME_LENGTH * XML_TEXT_ESCAPE_FACTOR + 1];
    CFynXMLParser::EscapeAttribute(szName, szEscaped, sizeof szEscaped);
    text.Append(kEntryFormat, "ENT", "name", szEscaped, "pr", e.m_byPr, "nrt", e.m_byNrt, "own", e.m_byOwn,
                "ctr", e.m_wCtr, "opt", e.m_byOpt, "id", e.m_dwId, "rot", e.m_byRot, "exp", e.m_dwExp);
}

} // namespace

uint32_t playlist_entry_largest()
{
    return kEntryLargest;
}

uint32_t playlist_xml_largest()
{
    // The full list and the rotating message.
    return report_longest(kRootOpenFormat, {report_text(kRoot)}) + (PLAYLIST_CAPACITY + 1) * kEntryLargest +
           report_longest(kRootCloseFormat, {report_text(kRoot)});
}

void CFynXMLParser::ReadPlaylistEntry(const XML_Char** atts)
{
    CPlaylistEntry& rec = PlaylistRecord();
    rec.m_byRot = 0;
    bool bUsable = true;
    for (int i = 0; atts != nullptr && atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
    {
        const char* szAttr = atts[i];
        const char* v = atts[i + 1];
        if (Match(szAttr, "name"))
        {
            // A name the entry cannot hold whole would name another file: the entry is skipped.
            if (strnlen(v, PLAYLIST_NAME_SIZE) > PLAYLIST_NAME_LENGTH)
            {
                rec.SetName(nullptr);
                bUsable = false;
            }
            else
                rec.SetName(v);
        }
        else if (Match(szAttr, "pr"))
            rec.m_byPr = xml_read_u8(v) > PLAYLIST_PR_FILLER ? PLAYLIST_PR_FILLER : xml_read_u8(v);
        else if (Match(szAttr, "nrt"))
            rec.m_byNrt = xml_read_u8(v);
        else if (Match(szAttr, "own"))
            rec.m_byOwn = xml_read_u8(v) > 1 ? 1 : xml_read_u8(v);
        else if (Match(szAttr, "ctr"))
            rec.m_wCtr = xml_read_u16(v);
        else if (Match(szAttr, "opt"))
            rec.m_byOpt = xml_read_u8(v);
        else if (Match(szAttr, "id"))
            rec.m_dwId = xml_read_u32(v);
        else if (Match(szAttr, "rot"))
            rec.m_byRot = xml_read_u8(v);
        else if (Match(szAttr, "exp"))
            rec.m_dwExp = xml_read_u32(v);
    }
    // Entries the schedule engine added are not restored: it adds them again when it runs.
    if (rec.m_byOwn != 1 && bUsable)
        AddEntry(reinterpret_cast<unsigned char*>(&rec));
}

int CFynXMLParser::WritePlaylist(const char* szName)
{
    if (szName == nullptr || szName[0] == '\0')
        return 0;
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;
    CReportText text(pBuffer, BUFFER1_SIZE);
    // The list is read whole under its own lock; the file is stored with that lock given back.
    LockEntries();
    text.Append(kRootOpenFormat, kRoot);
    for (int i = 0;; i++)
    {
        const CPlaylistEntry* pEntry = reinterpret_cast<const CPlaylistEntry*>(GetEntry(i));
        if (pEntry == nullptr)
            break;
        // With the files on the card, the listing ends at the first control-code message.
        if (strstr(pEntry->m_szName, ".OMS") != nullptr && CKestApplicationLayer::m_bUseFlashFileSystem == 0)
            break;
        AppendEntry(text, *pEntry);
    }
    const CPlaylistEntry* pRotating =
        reinterpret_cast<const CPlaylistEntry*>(GetEntry(PLAYLIST_ROTATING_INDEX));
    if (pRotating != nullptr)
        AppendEntry(text, *pRotating);
    text.Append(kRootCloseFormat, kRoot);
    UnlockEntries();

    int nResult = 0;
    if (!text.IsOverflowed())
    {
        if (g_SystemManager.IsCardReady())
            nResult = card_rewrite_file_logged(szName, pBuffer, text.GetLength());
        else
            nResult = text.StoreInFlashLogged(OwnFlash::PlaylistXml, szName, "");
    }
    PutBuffer1();
    return nResult;
}
