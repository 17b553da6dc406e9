// Directory calls: create, delete, name test, entry information, the entry walk, and the
// default and per-thread local paths.
#include "FatBytes.h"
#include "FatClock.h"
#include "FatMedia.h"
#include "fx_api.h"

#include <cstring>
#include <vector>

using namespace fatfs;

namespace
{

// Fills in only what the caller asked for: a null pointer skips its value, which is how the
// name-only walk calls get by with eight nulls. The entry's name is not handled here, so a caller
// that wants it copies it separately.
void report_entry(const Entry& e, UINT* attributes, ULONG* size, UINT* year, UINT* month, UINT* day,
                  UINT* hour, UINT* minute, UINT* second)
{
    const DateTime t = decode_stamp(get_le16(e.raw + entry::kWriteDate), get_le16(e.raw + entry::kWriteTime));
    if (attributes != nullptr)
        *attributes = e.marked_attributes();
    if (size != nullptr)
        *size = e.size();
    if (year != nullptr)
        *year = t.year;
    if (month != nullptr)
        *month = t.month;
    if (day != nullptr)
        *day = t.day;
    if (hour != nullptr)
        *hour = t.hour;
    if (minute != nullptr)
        *minute = t.minute;
    if (second != nullptr)
        *second = t.second;
}

// Does one step of a walk for both the first and the next calls. A first step resolves the
// thread's current folder and notes it in the cursor. Later steps use the noted folder without
// resolving a path again, so a walk under way stays in the folder it began in even when the
// default path changes.
UINT walk_step(FxMediaImpl& impl, bool first, CHAR* name, UINT* attributes, ULONG* size, UINT* year,
               UINT* month, UINT* day, UINT* hour, UINT* minute, UINT* second)
{
    WalkCursor& cursor = impl.thread_state().walk();
    if (first)
    {
        DirPath here;
        const UINT status = impl.base_path(here);
        // Any earlier walk ends before the status is looked at. If the folder cannot be resolved,
        // a following next call then gives FX_NO_MORE_ENTRIES instead of going on in the old
        // folder.
        cursor.walking = false;
        if (status != FX_SUCCESS)
            return status;
        cursor.dir = here.dir();
        cursor.index = 0;
        cursor.walking = true;
    }
    if (!cursor.walking)
        return FX_NO_MORE_ENTRIES;
    Directory dir(impl.volume, cursor.dir);
    Entry e;
    bool found = false;
    // The position moves on inside next, through cursor.index. Nothing here changes it between
    // steps.
    const UINT status = dir.next(cursor.index, e, found);
    if (status != FX_SUCCESS || !found)
    {
        // The end of the folder and a read error both close the walk, and an error is told only
        // once: the call after it gives FX_NO_MORE_ENTRIES until a first call starts again.
        cursor.walking = false;
        return status != FX_SUCCESS ? status : FX_NO_MORE_ENTRIES;
    }
    copy_name(name, e.name);
    report_entry(e, attributes, size, year, month, day, hour, minute, second);
    return FX_SUCCESS;
}

// Stores a resolved path as text, refusing one that does not fit.
UINT store_path(const DirPath& path, char* dst)
{
    const std::string text = path.text();
    // The terminating zero needs a byte too: a text of 255 characters takes 256 bytes and fits,
    // one of 256 is refused. The check comes before the copy, so a refused path leaves dst as it
    // was.
    if (text.size() >= FX_MAXIMUM_PATH)
        return FX_INVALID_PATH;
    std::memcpy(dst, text.c_str(), text.size() + 1);
    return FX_SUCCESS;
}

// Works in the order cluster, contents, entry. Everything that can refuse the name is checked
// before a cluster is taken, and a failure after that gives the cluster back, so no entry is left
// naming a folder without contents.
UINT create_directory(FxMediaImpl& impl, const CHAR* directory_name)
{
    if (impl.write_protected())
        return FX_WRITE_PROTECT;
    DirPath parent;
    std::string leaf;
    UINT status = impl.resolve_new_name(directory_name, parent, leaf);
    if (status != FX_SUCCESS)
        return status;
    Volume& v = impl.volume;
    Directory dir(v, parent.dir());
    Entry e;
    bool found = false;
    status = dir.find(leaf, e, found);
    if (status != FX_SUCCESS)
        return status;
    if (found)
        return FX_ALREADY_CREATED;

    // The new cluster holds "." and "..", and reaches the card before anything points to it.
    uint32_t cluster = 0;
    // Clusters are numbered from 2, so 0 as the near cluster names no neighbour to prefer.
    status = v.allocate(0, cluster);
    if (status != FX_SUCCESS)
        return status;
    // The zeros matter beyond the two entries: in a FAT directory a first name byte of 0 marks the
    // end, so the rest of the cluster reads as empty whatever it held before.
    std::vector<uint8_t> content(v.cluster_bytes(), 0);
    // FAT wants 0 in ".." when the parent is the root, also on FAT32, where the root has a cluster
    // number of its own. For \A the parent path holds the root alone and ".." gets 0; for \A\B it
    // gets the cluster of A.
    const uint32_t parent_cluster = parent.refs.size() == 1 ? 0 : parent.dir().cluster;
    new_entry_fields(content.data(), FX_DIRECTORY, cluster, v.type());
    // A short name is 11 bytes, 8 and 3, padded with spaces. Copying exactly 11 keeps the
    // literal's terminating zero out of the attribute byte that follows the name.
    std::memcpy(content.data(), ".          ", 11);
    new_entry_fields(content.data() + entry::kSize, FX_DIRECTORY, parent_cluster, v.type());
    std::memcpy(content.data() + entry::kSize, "..         ", 11);
    status = v.write_sectors(v.first_sector(cluster), v.sectors_per_cluster(), content.data(),
                             FX_DIRECTORY_SECTOR);
    uint8_t fields[entry::kSize];
    new_entry_fields(fields, FX_DIRECTORY, cluster, v.type());
    if (status == FX_SUCCESS)
        status = dir.add(leaf, fields, e);
    // Covers a failed write of the contents as well as a failed add, for instance when the parent
    // has no room for another entry. The cluster was never linked to anything, so cancel is
    // enough.
    if (status != FX_SUCCESS)
        v.cancel(cluster);
    return status;
}

// Drops the entry first and the clusters second. The other way round, an interruption could leave
// an entry that names clusters already free for other use; in this order the worst left behind is
// clusters nobody uses.
UINT delete_directory(FxMediaImpl& impl, const CHAR* directory_name)
{
    if (impl.write_protected())
        return FX_WRITE_PROTECT;
    DirPath parent;
    Entry e;
    UINT status = impl.lookup(directory_name, parent, e);
    if (status != FX_SUCCESS)
        return status;
    if (!e.is_directory())
        return FX_NOT_DIRECTORY;
    Volume& v = impl.volume;
    const uint32_t cluster = e.first_cluster(v.type());
    // Must come before the folder is read: first_sector subtracts 2 from the cluster without a
    // check, so 0 or 1 from a damaged entry would wrap round to a sector far off.
    if (!v.valid_cluster(cluster))
        return FX_FILE_CORRUPT;
    Directory sub(v, DirRef{false, cluster});
    bool empty = false;
    status = sub.is_empty(empty);
    if (status != FX_SUCCESS)
        return status;
    if (!empty)
        return FX_DIR_NOT_EMPTY;
    Directory dir(v, parent.dir());
    status = dir.remove(e);
    if (status != FX_SUCCESS)
        return status;
    return v.release_chain(cluster);
}

// Succeeds only for a folder. A missing name and a name that belongs to a file give different
// codes, FX_NOT_FOUND and FX_NOT_DIRECTORY.
UINT test_directory(FxMediaImpl& impl, const CHAR* directory_name)
{
    DirPath parent;
    std::string leaf;
    UINT status = impl.resolve_parent(directory_name, parent, leaf);
    if (status != FX_SUCCESS)
        return status;
    // These forms have no entry to look for: a path such as "\" leaves no last name, and the root
    // of a FAT volume holds no "." or "..". That the parent resolved is the whole test.
    if (leaf.empty() || leaf == "." || leaf == "..")
        return FX_SUCCESS;
    Directory dir(impl.volume, parent.dir());
    Entry e;
    bool found = false;
    status = dir.find(trim_new_name(leaf), e, found);
    if (status != FX_SUCCESS)
        return status;
    if (!found)
        return FX_NOT_FOUND;
    return e.is_directory() ? FX_SUCCESS : FX_NOT_DIRECTORY;
}

// Takes files as well as folders, as nothing here checks the kind of entry.
UINT entry_information(FxMediaImpl& impl, const CHAR* name, UINT* attributes, ULONG* size, UINT* year,
                       UINT* month, UINT* day, UINT* hour, UINT* minute, UINT* second)
{
    DirPath parent;
    Entry e;
    const UINT status = impl.lookup(name, parent, e);
    if (status != FX_SUCCESS)
        return status;
    // An open file's entry may be behind its writer.
    if (const FX_FILE* open = impl.open_file_at(e.sector, e.offset);
        open != nullptr && open->fx_file_modified)
    {
        // The writer's size and stamps go into e in the entry's own little-endian layout, so
        // report_entry decodes them like values from the card. The attributes still come from the
        // entry. A file that is open but not modified skips this.
        put_le32(e.raw + entry::kFileSize, open->fx_file_current_file_size);
        put_le16(e.raw + entry::kWriteDate, static_cast<uint16_t>(open->fx_file_write_date));
        put_le16(e.raw + entry::kWriteTime, static_cast<uint16_t>(open->fx_file_write_time));
    }
    report_entry(e, attributes, size, year, month, day, hour, minute, second);
    return FX_SUCCESS;
}

UINT set_default_path(FxMediaImpl& impl, const CHAR* new_path_name)
{
    DirPath path;
    const UINT status = impl.resolve_dir(new_path_name == nullptr ? "\\" : new_path_name, path, false);
    // A folder that is not there counts as a bad path in this call; other errors, such as an I/O
    // error, pass through unchanged. The old default stays in force after any failure.
    if (status != FX_SUCCESS)
        return status == FX_NOT_FOUND ? FX_INVALID_PATH : status;
    return store_path(path, impl.default_path.data());
}

// Sets the thread's state and the caller's record together, and only after the path has resolved
// and fitted, so a failure leaves both as they were. The thread keeps a pointer to the record, not
// a copy: the record must outlive its use as the current local path.
UINT set_local_path(FxMediaImpl& impl, FX_LOCAL_PATH& record, const CHAR* new_path_name)
{
    DirPath path;
    UINT status = impl.resolve_dir(new_path_name == nullptr ? "\\" : new_path_name, path);
    if (status != FX_SUCCESS)
        return status == FX_NOT_FOUND ? FX_INVALID_PATH : status;
    ThreadState& ts = impl.thread_state();
    status = store_path(path, ts.local.data());
    if (status != FX_SUCCESS)
        return status;
    ts.has_local = true;
    ts.record = &record;
    // The walk kept under this record belongs to the folder it named before. Restoring a record
    // does not do this, which lets its walk go on.
    ts.walks.erase(&record);
    record.fx_path_id = kPathId;
    record.fx_path_media = &impl.media;
    std::memcpy(record.fx_path_string, ts.local.data(), FX_MAXIMUM_PATH);
    return FX_SUCCESS;
}

// Takes up a record that set_local_path filled earlier for this same media. The folder is not
// looked up again, so success says only that the record is well formed, not that the folder still
// exists.
UINT restore_local_path(FxMediaImpl& impl, FX_LOCAL_PATH& record)
{
    if (record.fx_path_id != kPathId || record.fx_path_media != &impl.media)
        return FX_INVALID_PATH;
    const size_t length = strnlen(record.fx_path_string, FX_MAXIMUM_PATH);
    // No terminating zero within the record's 256 bytes. Past this check length is at most 255, so
    // the copy of length + 1 bytes takes the zero along and stays inside the record.
    if (length == FX_MAXIMUM_PATH)
        return FX_INVALID_PATH;
    ThreadState& ts = impl.thread_state();
    std::memcpy(ts.local.data(), record.fx_path_string, length + 1);
    ts.has_local = true;
    ts.record = &record;
    return FX_SUCCESS;
}

} // namespace

// --- Calls: argument checks, then the work under the media lock ---------------------------------

UINT fx_directory_create(FX_MEDIA* media_ptr, const CHAR* directory_name)
{
    return with_media(media_ptr, [&](FxMediaImpl& impl) { return create_directory(impl, directory_name); });
}

UINT fx_directory_delete(FX_MEDIA* media_ptr, const CHAR* directory_name)
{
    return with_media(media_ptr, [&](FxMediaImpl& impl) { return delete_directory(impl, directory_name); });
}

UINT fx_directory_name_test(FX_MEDIA* media_ptr, const CHAR* directory_name)
{
    return with_media(media_ptr, [&](FxMediaImpl& impl) { return test_directory(impl, directory_name); });
}

UINT fx_directory_information_get(FX_MEDIA* media_ptr, const CHAR* directory_name, UINT* attributes,
                                  ULONG* size, UINT* year, UINT* month, UINT* day, UINT* hour, UINT* minute,
                                  UINT* second)
{
    return with_media(media_ptr,
                      [&](FxMediaImpl& impl)
                      {
                          return entry_information(impl, directory_name, attributes, size, year, month, day,
                                                   hour, minute, second);
                      });
}

UINT fx_directory_first_entry_find(FX_MEDIA* media_ptr, CHAR* return_entry_name)
{
    return fx_directory_first_full_entry_find(media_ptr, return_entry_name, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
}

UINT fx_directory_next_entry_find(FX_MEDIA* media_ptr, CHAR* return_entry_name)
{
    return fx_directory_next_full_entry_find(media_ptr, return_entry_name, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr);
}

UINT fx_directory_first_full_entry_find(FX_MEDIA* media_ptr, CHAR* directory_name, UINT* attributes,
                                        ULONG* size, UINT* year, UINT* month, UINT* day, UINT* hour,
                                        UINT* minute, UINT* second)
{
    if (directory_name == nullptr)
        return FX_PTR_ERROR;
    return with_media(media_ptr,
                      [&](FxMediaImpl& impl) {
                          return walk_step(impl, true, directory_name, attributes, size, year, month, day,
                                           hour, minute, second);
                      });
}

UINT fx_directory_next_full_entry_find(FX_MEDIA* media_ptr, CHAR* directory_name, UINT* attributes,
                                       ULONG* size, UINT* year, UINT* month, UINT* day, UINT* hour,
                                       UINT* minute, UINT* second)
{
    if (directory_name == nullptr)
        return FX_PTR_ERROR;
    return with_media(media_ptr,
                      [&](FxMediaImpl& impl) {
                          return walk_step(impl, false, directory_name, attributes, size, year, month, day,
                                           hour, minute, second);
                      });
}

UINT fx_directory_default_set(FX_MEDIA* media_ptr, const CHAR* new_path_name)
{
    return with_media(media_ptr, [&](FxMediaImpl& impl) { return set_default_path(impl, new_path_name); });
}

UINT fx_directory_local_path_set(FX_MEDIA* media_ptr, FX_LOCAL_PATH* local_path_ptr,
                                 const CHAR* new_path_name)
{
    if (local_path_ptr == nullptr)
        return FX_PTR_ERROR;
    return with_media(media_ptr, [&](FxMediaImpl& impl)
                      { return set_local_path(impl, *local_path_ptr, new_path_name); });
}

// Hands out a pointer into the caller's own record, so the text is valid only as long as that
// record is, and changes when the same record is set to another path.
UINT fx_directory_local_path_get(FX_MEDIA* media_ptr, CHAR** return_path_name)
{
    if (return_path_name == nullptr)
        return FX_PTR_ERROR;
    // The record's own text, which stays with the record when another path is set.
    return with_media(media_ptr,
                      [&](FxMediaImpl& impl)
                      {
                          // The record pointer counts only while has_local is true: clearing the
                          // path resets the flag and leaves the pointer behind.
                          ThreadState& ts = impl.thread_state();
                          *return_path_name = ts.has_local ? ts.record->fx_path_string : nullptr;
                          return FX_SUCCESS;
                      });
}

UINT fx_directory_local_path_restore(FX_MEDIA* media_ptr, FX_LOCAL_PATH* local_path_ptr)
{
    if (local_path_ptr == nullptr)
        return FX_PTR_ERROR;
    return with_media(media_ptr,
                      [&](FxMediaImpl& impl) { return restore_local_path(impl, *local_path_ptr); });
}

// Only the thread's flag changes. The record keeps its id and text, so it can be restored later.
UINT fx_directory_local_path_clear(FX_MEDIA* media_ptr)
{
    return with_media(media_ptr,
                      [](FxMediaImpl& impl)
                      {
                          impl.thread_state().has_local = false;
                          return FX_SUCCESS;
                      });
}
