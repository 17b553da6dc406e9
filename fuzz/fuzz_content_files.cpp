// Fuzz target of the PLAYLIST.XML reader and the schedule-file reader (storage/), linked with
// the whole firmware: the input is read as PLAYLIST.XML by a playlist manager and as a schedule
// file by a schedule list, from their roots and from inside them. Afterwards the
// playlist and the schedule must hold only what their readers may add (bounded, terminated
// names; ids non-zero and unique; the regular count right; no system entries but counter
// actions), and the playlist must still hand out its messages.
#include "Managers.h"
#include "PlaylistManager.h"
#include "Schedule.h"
#include "fuzz_common.h"

#include <cstring>
#include <set>

namespace
{

bool Terminated(const char* p, size_t size)
{
    return strnlen(p, size) < size;
}

// The playlist holds what the reader may give it.
void CheckPlaylist(CPlaylistManager& pl)
{
    FUZZ_CHECK(pl.m_List.GetSize() <= PLAYLIST_CAPACITY);
    std::set<uint32_t> ids;
    int regular = 0;
    auto check = [&](const CPlaylistEntry* e)
    {
        FUZZ_CHECK(Terminated(e->m_szName, sizeof e->m_szName));
        FUZZ_CHECK(e->m_szName[0] != '\0');
        FUZZ_CHECK(e->m_dwId != 0);
        FUZZ_CHECK(ids.insert(e->m_dwId).second);
        FUZZ_CHECK(e->m_byOwn == 0);
        FUZZ_CHECK(e->m_byPr <= PLAYLIST_PR_FILLER);
        if (e->m_byPr == PLAYLIST_PR_REGULAR)
            regular++;
    };
    int slots = 0;
    for (int i = 0; i < pl.m_List.GetSize(); i++)
    {
        const CPlaylistEntry* e = pl.m_List.GetEntry(i);
        FUZZ_CHECK(e != nullptr && e->m_bInUse == 1);
        FUZZ_CHECK(e->m_byRot == 0);
        check(e);
    }
    for (int i = 0; i < pl.m_List.GetCapacity(); i++)
        slots += pl.m_List.m_pPool[i].m_bInUse;
    FUZZ_CHECK(slots == pl.m_List.GetSize());
    if (pl.m_RotatingEntry.m_bInUse != 0)
    {
        FUZZ_CHECK(pl.m_RotatingEntry.m_byRot != 0);
        check(&pl.m_RotatingEntry);
    }
    FUZZ_CHECK(pl.m_byRegularCount == regular);
}

void CheckSchedule(CSchedule& list)
{
    FUZZ_CHECK(list.GetSize() <= list.GetCapacity());
    for (int i = 0; i < list.GetSize(); i++)
    {
        const CScheduleEntry* e = list.GetScheduleEntry(i);
        FUZZ_CHECK(e != nullptr && e->m_bInUse == 1);
        FUZZ_CHECK(Terminated(e->m_Action.Message.szName, sizeof e->m_Action.Message.szName));
        FUZZ_CHECK(e->m_byOwner <= SCHEDULE_OWNER_SYSTEM);
        FUZZ_CHECK(e->m_byCondition >= SCHEDULE_COND_TIME && e->m_byCondition <= SCHEDULE_COND_CTO);
        if (e->m_byOwner == SCHEDULE_OWNER_SYSTEM)
            FUZZ_CHECK(e->m_byAction >= SCHEDULE_ACT_CINC);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > XML_MAX_FILE_SIZE)
        return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    // Built once: the playlist manager's constructor creates a kernel timer.
    static CPlaylistManager s_playlist;
    static CSchedule s_schedule(SCHEDULE_CAPACITY);

    s_playlist.RemoveAllEntries();
    s_playlist.m_byParseState = XML_STATE_PLAYLIST_ROOT;
    const int parsed = s_playlist.ParseBuffer(data, length);
    FUZZ_CHECK(parsed == 0 || parsed == 1);
    FUZZ_CHECK(s_playlist.m_byParseState == XML_STATE_PLAYLIST_ROOT ||
               s_playlist.m_byParseState == XML_STATE_IN_PLAYLIST ||
               s_playlist.m_byParseState == XML_STATE_ROOT_CLOSED);
    CheckPlaylist(s_playlist);
    // Every message it holds is handed out in turn, and nothing else.
    for (int i = 0; i < s_playlist.m_List.GetSize() + 2; i++)
    {
        char name[PLAYLIST_NAME_SIZE];
        uint32_t id = 0;
        const int got = s_playlist.GetNext(name, &id);
        FUZZ_CHECK(Terminated(name, sizeof name));
        FUZZ_CHECK(got == 0 ? (id == 0 && name[0] == '\0') : id != 0);
    }
    CheckPlaylist(s_playlist);

    s_schedule.RemoveAllEntries();
    s_schedule.m_byParseState = XML_STATE_SCHEDULE_ROOT;
    s_schedule.ParseBuffer(data, length);
    FUZZ_CHECK(s_schedule.m_byParseState == XML_STATE_SCHEDULE_ROOT ||
               s_schedule.m_byParseState == XML_STATE_IN_SCHEDULE ||
               s_schedule.m_byParseState == XML_STATE_IN_SCHEDULE_ENTRY ||
               s_schedule.m_byParseState == XML_STATE_ROOT_CLOSED);
    CheckSchedule(s_schedule);

    // The states inside each root, as if the root had been read already.
    s_playlist.RemoveAllEntries();
    s_playlist.m_byParseState = XML_STATE_IN_PLAYLIST;
    s_playlist.ParseBuffer(data, length);
    CheckPlaylist(s_playlist);
    for (int start : {XML_STATE_IN_SCHEDULE, XML_STATE_IN_SCHEDULE_ENTRY})
    {
        s_schedule.RemoveAllEntries();
        s_schedule.m_byParseState = static_cast<uint8_t>(start);
        s_schedule.ParseBuffer(data, length);
        CheckSchedule(s_schedule);
    }
    return 0;
}
