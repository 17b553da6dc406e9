// File calls: create, open, read, write, seek, close, delete, rename, replace, stamp and version.
#include "FatBytes.h"
#include "FatClock.h"
#include "FatMedia.h"
#include "fx_api.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace fatfs;

namespace
{

// Checks that a file's chain ends properly (no loop, no free, bad or out-of-range link) and
// is long enough for its size.
UINT check_chain(Volume& volume, uint32_t first, uint32_t size)
{
    if (first == 0)
        return size == 0 ? FX_SUCCESS : FX_FILE_CORRUPT;
    uint64_t count = 0;
    const UINT status = volume.count_chain(first, volume.chain_limit(), count);
    if (status != FX_SUCCESS)
        return status == FX_IO_ERROR ? status : FX_FILE_CORRUPT;
    const uint64_t needed =
        (static_cast<uint64_t>(size) + volume.cluster_bytes() - 1) / volume.cluster_bytes();
    return count < needed ? FX_FILE_CORRUPT : FX_SUCCESS;
}

// The cluster at chain position index, or 0 when the chain is shorter. Remembers the
// position so that sequential access walks each link once.
UINT cluster_at(Volume& volume, FX_FILE& f, uint32_t index, uint32_t& cluster)
{
    uint32_t at = 0;
    uint32_t c = f.fx_file_first_cluster;
    if (f.fx_file_cluster != 0 && index >= f.fx_file_cluster_index)
    {
        at = f.fx_file_cluster_index;
        c = f.fx_file_cluster;
    }
    if (c == 0)
    {
        cluster = 0;
        return FX_SUCCESS;
    }
    while (at < index)
    {
        uint32_t next = 0;
        const UINT status = volume.next_cluster(c, next);
        if (status != FX_SUCCESS)
            return status;
        if (next == 0)
            break;
        c = next;
        ++at;
    }
    f.fx_file_cluster = c;
    f.fx_file_cluster_index = at;
    cluster = at == index ? c : 0;
    return FX_SUCCESS;
}

// For a write of whole clusters past the end of a file's chain, which ends at c (chain position
// index): up to count free clusters right behind c, taken in order, so that the write reaches
// the card as one run. They join the chain once their contents are written.
UINT take_following(Volume& volume, FX_FILE& f, uint32_t index, uint32_t c, uint32_t count,
                    std::vector<uint32_t>& taken)
{
    uint32_t next = 0;
    UINT status = cluster_at(volume, f, index + 1, next);
    if (status != FX_SUCCESS || next != 0)
        return status;
    for (uint32_t last = c; taken.size() < count; last = taken.back())
    {
        uint32_t added = 0;
        if (volume.allocate_next(last, added) != FX_SUCCESS)
            break;
        taken.push_back(added);
    }
    return FX_SUCCESS;
}

// Other open blocks of the same file see its new size and first cluster.
void share_size(FxMediaImpl& impl, const FX_FILE& f)
{
    for (FX_FILE* other : impl.open_files)
        if (other != &f && other->fx_file_dir_sector == f.fx_file_dir_sector &&
            other->fx_file_dir_offset == f.fx_file_dir_offset)
        {
            other->fx_file_current_file_size = f.fx_file_current_file_size;
            other->fx_file_first_cluster = f.fx_file_first_cluster;
        }
}

// --- Working functions: the media is open and locked ---------------------------------------------

UINT create_file(FxMediaImpl& impl, const CHAR* file_name, UINT attributes)
{
    if (impl.write_protected())
        return FX_WRITE_PROTECT;
    DirPath parent;
    std::string leaf;
    UINT status = impl.resolve_new_name(file_name, parent, leaf);
    if (status != FX_SUCCESS)
        return status;
    Directory dir(impl.volume, parent.dir());
    Entry e;
    bool found = false;
    status = dir.find(leaf, e, found);
    if (status != FX_SUCCESS)
        return status;
    if (found)
        return FX_ALREADY_CREATED;
    uint8_t fields[entry::kSize];
    new_entry_fields(fields, static_cast<uint8_t>(attributes), 0, impl.volume.type());
    if ((attributes & FX_WORKING_MARK) != 0)
        fields[entry::kCaseFlags] = entry::kWorkingMark;
    status = dir.add(leaf, fields, e);
    if (status == FX_SUCCESS)
        impl.file_changed(e.sector, e.offset);
    return status;
}

// The entry of a file (not a folder) by its name.
UINT file_entry(FxMediaImpl& impl, const CHAR* file_name, DirPath& parent, Entry& e)
{
    const UINT status = impl.lookup(file_name, parent, e);
    if (status != FX_SUCCESS)
        return status;
    return e.is_directory() ? FX_NOT_A_FILE : FX_SUCCESS;
}

UINT open_file(FxMediaImpl& impl, FX_FILE& f, const CHAR* file_name, UINT open_type)
{
    if (open_type == FX_OPEN_FOR_WRITE && impl.write_protected())
        return FX_WRITE_PROTECT;
    DirPath parent;
    Entry e;
    UINT status = file_entry(impl, file_name, parent, e);
    if (status != FX_SUCCESS)
        return status;
    if (open_type == FX_OPEN_FOR_WRITE)
    {
        if ((e.attributes() & FX_READ_ONLY) != 0)
            return FX_ACCESS_ERROR;
        // One writer at a time; readers may stay beside it.
        for (const FX_FILE* other : impl.open_files)
            if (other->fx_file_open_mode == FX_OPEN_FOR_WRITE && other->fx_file_dir_sector == e.sector &&
                other->fx_file_dir_offset == e.offset)
                return FX_ACCESS_ERROR;
    }
    // Another open block may hold a newer size than the entry.
    const FX_FILE* other = impl.open_file_at(e.sector, e.offset);
    const uint32_t first = other ? other->fx_file_first_cluster : e.first_cluster(impl.volume.type());
    const uint32_t size = other ? other->fx_file_current_file_size : e.size();
    status = check_chain(impl.volume, first, size);
    if (status != FX_SUCCESS)
        return status;

    std::memset(static_cast<void*>(&f), 0, sizeof f);
    f.fx_file_media_ptr = &impl.media;
    f.fx_file_open_mode = open_type;
    f.fx_file_current_file_size = size;
    // Writes append: a file opened for writing starts at its end.
    f.fx_file_current_file_offset = open_type == FX_OPEN_FOR_WRITE ? size : 0;
    f.fx_file_first_cluster = first;
    f.fx_file_dir_sector = e.sector;
    f.fx_file_dir_offset = e.offset;
    f.fx_file_write_date = get_le16(e.raw + entry::kWriteDate);
    f.fx_file_write_time = get_le16(e.raw + entry::kWriteTime);
    f.fx_file_version = impl.file_version(e.sector, e.offset);
    f.fx_file_id = FX_FILE_ID;
    impl.open_files.push_back(&f);
    registry_add_file(&f, &impl.media);
    return FX_SUCCESS;
}

UINT read_file(FxMediaImpl& impl, FX_FILE& f, uint8_t* out, ULONG request_size, ULONG* actual_size)
{
    Volume& v = impl.volume;
    const uint32_t size = f.fx_file_current_file_size;
    if (f.fx_file_current_file_offset >= size)
        return FX_END_OF_FILE;
    const uint32_t total = std::min<uint32_t>(request_size, size - f.fx_file_current_file_offset);
    const uint32_t bps = v.bytes_per_sector();
    const uint32_t cb = v.cluster_bytes();
    uint32_t done = 0;
    while (done < total)
    {
        const uint32_t pos = f.fx_file_current_file_offset;
        const uint32_t in_cluster = pos % cb;
        uint32_t c = 0;
        UINT status = cluster_at(v, f, pos / cb, c);
        if (status != FX_SUCCESS)
            return status;
        if (c == 0)
            return FX_FILE_CORRUPT;
        const uint32_t sector = v.first_sector(c) + in_cluster / bps;
        const uint32_t in_sector = pos % bps;
        const uint32_t left = total - done;
        uint32_t piece;
        if (in_sector == 0 && left >= bps)
        {
            // Whole sectors go straight to the caller, across contiguous clusters.
            uint32_t sectors = std::min(left / bps, v.sectors_per_cluster() - in_cluster / bps);
            uint32_t last = c;
            uint32_t last_index = pos / cb;
            while (sectors < left / bps)
            {
                uint32_t next = 0;
                status = cluster_at(v, f, last_index + 1, next);
                if (status != FX_SUCCESS)
                    return status;
                if (next != last + 1)
                    break;
                last = next;
                ++last_index;
                sectors += std::min(v.sectors_per_cluster(), left / bps - sectors);
            }
            status = v.read_sectors(sector, sectors, out + done);
            piece = sectors * bps;
        }
        else
        {
            piece = std::min(bps - in_sector, left);
            status = v.read(sector, in_sector, out + done, piece, FX_DATA_SECTOR);
        }
        if (status != FX_SUCCESS)
            return status;
        done += piece;
        f.fx_file_current_file_offset += piece;
        *actual_size = done;
    }
    return FX_SUCCESS;
}

UINT write_file(FxMediaImpl& impl, FX_FILE& f, const uint8_t* in, ULONG size)
{
    if (f.fx_file_open_mode != FX_OPEN_FOR_WRITE)
        return FX_ACCESS_ERROR;
    if (impl.write_protected())
        return FX_WRITE_PROTECT;
    if (size == 0)
        return FX_SUCCESS;
    Volume& v = impl.volume;
    const uint32_t bps = v.bytes_per_sector();
    const uint32_t cb = v.cluster_bytes();
    const uint64_t end = static_cast<uint64_t>(f.fx_file_current_file_offset) + size;
    if (end > 0xFFFFFFFFull)
        return FX_NO_MORE_SPACE;
    // Refuse up front rather than leave half a write behind.
    const uint64_t have = (static_cast<uint64_t>(f.fx_file_current_file_size) + cb - 1) / cb;
    const uint64_t need = (end + cb - 1) / cb;
    if (need > have && need - have > v.free_clusters())
        return FX_NO_MORE_SPACE;
    impl.file_changed(f.fx_file_dir_sector, f.fx_file_dir_offset);

    uint32_t done = 0;
    UINT status = FX_SUCCESS;
    while (done < size)
    {
        const uint32_t pos = f.fx_file_current_file_offset;
        const uint32_t index = pos / cb;
        const uint32_t in_cluster = pos % cb;
        uint32_t c = 0;
        status = cluster_at(v, f, index, c);
        if (status != FX_SUCCESS)
            break;
        // Past the chain: a new cluster, linked behind the last one once its data is in.
        const bool added = c == 0;
        uint32_t previous = 0;
        if (added)
        {
            if (index > 0)
            {
                status = cluster_at(v, f, index - 1, previous);
                if (status == FX_SUCCESS && previous == 0)
                    status = FX_FILE_CORRUPT;
                if (status != FX_SUCCESS)
                    break;
            }
            status = v.allocate(previous, c);
            if (status != FX_SUCCESS)
                break;
        }
        const uint32_t sector = v.first_sector(c) + in_cluster / bps;
        const uint32_t in_sector = pos % bps;
        const uint32_t left = size - done;
        uint32_t piece;
        std::vector<uint32_t> following; // new clusters right behind c, written with it
        if (in_sector == 0 && left >= bps)
        {
            const uint32_t spc = v.sectors_per_cluster();
            const uint32_t whole = left / bps;
            // A last piece short of a sector joins them when its sector holds nothing of the file
            // yet (it lies past the end): one request, the rest of that sector zeros.
            const bool tail =
                left % bps != 0 && uint64_t{pos} + uint64_t{whole} * bps >= f.fx_file_current_file_size;
            const uint32_t wanted = whole + (tail ? 1 : 0);
            uint32_t sectors = std::min(wanted, spc - in_cluster / bps);
            if (sectors < wanted)
                status = take_following(v, f, index, c, (wanted - sectors + spc - 1) / spc, following);
            sectors =
                static_cast<uint32_t>(std::min<uint64_t>(wanted, sectors + uint64_t{spc} * following.size()));
            piece = tail && sectors == wanted ? left : std::min(sectors, whole) * bps;
            if (status == FX_SUCCESS)
                status = v.write_run(sector, piece, in + done, FX_DATA_SECTOR);
        }
        else
        {
            piece = std::min(bps - in_sector, left);
            // A sector wholly past the end holds nothing of the file: no need to read it.
            const bool fresh = pos - in_sector >= f.fx_file_current_file_size;
            status = v.write(sector, in_sector, in + done, piece, FX_DATA_SECTOR, fresh);
        }
        bool joined = !added;
        if (status == FX_SUCCESS && added)
        {
            if (index == 0)
                f.fx_file_first_cluster = c;
            else
                status = v.link(previous, c);
            if (status == FX_SUCCESS)
            {
                joined = true;
                f.fx_file_cluster = c;
                f.fx_file_cluster_index = index;
            }
        }
        size_t linked = 0;
        while (status == FX_SUCCESS && linked < following.size())
        {
            status = v.link(linked == 0 ? c : following[linked - 1], following[linked]);
            if (status == FX_SUCCESS)
            {
                f.fx_file_cluster = following[linked];
                f.fx_file_cluster_index = static_cast<ULONG>(index + 1 + linked);
                ++linked;
            }
        }
        if (status != FX_SUCCESS)
        {
            if (!joined)
                v.cancel(c);
            for (size_t k = linked; k < following.size(); ++k)
                v.cancel(following[k]);
            break;
        }
        done += piece;
        f.fx_file_current_file_offset += piece;
        if (f.fx_file_current_file_offset > f.fx_file_current_file_size)
            f.fx_file_current_file_size = f.fx_file_current_file_offset;
    }
    if (done > 0)
    {
        const Stamp now = stamp_now();
        f.fx_file_write_date = now.date;
        f.fx_file_write_time = now.time;
        f.fx_file_modified = 1;
        share_size(impl, f);
    }
    return status;
}

UINT close_file(FxMediaImpl& impl, FX_FILE& f)
{
    UINT status = FX_SUCCESS;
    if (f.fx_file_open_mode == FX_OPEN_FOR_WRITE)
    {
        // A written file is left consistent on the card: data, table and entry.
        if (f.fx_file_modified != 0)
            status = impl.update_entry(f);
        const UINT flushed = impl.volume.flush();
        if (status == FX_SUCCESS)
            status = flushed;
    }
    impl.close_file(f);
    return status;
}

UINT delete_file(FxMediaImpl& impl, const CHAR* file_name)
{
    if (impl.write_protected())
        return FX_WRITE_PROTECT;
    DirPath parent;
    Entry e;
    UINT status = file_entry(impl, file_name, parent, e);
    if (status != FX_SUCCESS)
        return status;
    if ((e.attributes() & FX_READ_ONLY) != 0)
        return FX_WRITE_PROTECT;
    if (impl.open_file_at(e.sector, e.offset) != nullptr)
        return FX_ACCESS_ERROR;
    impl.file_changed(e.sector, e.offset);
    Directory dir(impl.volume, parent.dir());
    status = dir.remove(e);
    if (status != FX_SUCCESS)
        return status;
    // The clusters become free once the entry's removal has reached the card.
    return impl.volume.release_chain(e.first_cluster(impl.volume.type()));
}

// The entry of a file that is not open, on a media that may be written.
UINT closed_file_entry(FxMediaImpl& impl, const CHAR* file_name, DirPath& parent, Entry& e)
{
    if (impl.write_protected())
        return FX_WRITE_PROTECT;
    const UINT status = file_entry(impl, file_name, parent, e);
    if (status != FX_SUCCESS)
        return status;
    if (impl.open_file_at(e.sector, e.offset) != nullptr)
        return FX_ACCESS_ERROR;
    return FX_SUCCESS;
}

// attributes: the renamed entry's, or -1 for the ones it has.
UINT rename_file(FxMediaImpl& impl, const CHAR* old_file_name, const CHAR* new_file_name, int attributes)
{
    DirPath old_parent;
    Entry old_entry;
    UINT status = closed_file_entry(impl, old_file_name, old_parent, old_entry);
    if (status != FX_SUCCESS)
        return status;
    DirPath new_parent;
    std::string leaf;
    status = impl.resolve_new_name(new_file_name, new_parent, leaf);
    if (status != FX_SUCCESS)
        return status;
    Directory target(impl.volume, new_parent.dir());
    Entry existing;
    bool found = false;
    status = target.find(leaf, existing, found);
    if (status != FX_SUCCESS)
        return status;
    // The same entry under another case of its name may be renamed.
    if (found && (existing.sector != old_entry.sector || existing.offset != old_entry.offset))
        return FX_ALREADY_CREATED;

    uint8_t renamed[entry::kSize];
    std::memcpy(renamed, old_entry.raw, entry::kSize);
    if (attributes >= 0)
    {
        renamed[entry::kAttributes] = static_cast<uint8_t>(attributes);
        renamed[entry::kCaseFlags] = (attributes & FX_WORKING_MARK) != 0 ? entry::kWorkingMark : 0;
    }
    impl.file_changed(old_entry.sector, old_entry.offset);
    Directory source(impl.volume, old_parent.dir());
    Entry added;
    // Within its folder the entry takes the new name where it lies, in one sector's change where
    // it can: a cut then leaves the file under the old name or the new one.
    if (new_parent.dir() == old_parent.dir())
    {
        bool in_place = false;
        status = source.rename_in_place(old_entry, leaf, renamed, added, in_place);
        if (status != FX_SUCCESS)
            return status;
        if (in_place)
        {
            impl.file_changed(added.sector, added.offset);
            return status;
        }
    }
    // Otherwise (another folder, or a new set that does not fit in the old one's sector) the old
    // entry leaves the card before the new one appears: an interruption can lose the file's
    // clusters but never leave two entries sharing them.
    status = source.remove(old_entry);
    if (status == FX_SUCCESS)
        status = impl.update_open_entries();
    if (status == FX_SUCCESS)
        status = impl.volume.flush();
    if (status != FX_SUCCESS)
        return status;
    status = target.add(leaf, renamed, added);
    if (status != FX_SUCCESS)
        source.add(old_entry.name, old_entry.raw, added);
    impl.file_changed(added.sector, added.offset);
    return status;
}

// The file's entry names the chain from first (0: none) of size bytes, with the write stamp and
// the access date that the entry stamped holds, marked for backup: one change of a directory
// sector, which the next flush writes.
UINT point_entry(Volume& v, const Entry& e, uint32_t first, uint32_t size, const uint8_t* stamped)
{
    uint8_t switched[entry::kSize];
    std::memcpy(switched, e.raw, entry::kSize);
    set_first_cluster(switched, first, v.type());
    put_le32(switched + entry::kFileSize, size);
    std::memcpy(switched + entry::kWriteTime, stamped + entry::kWriteTime, 4);
    std::memcpy(switched + entry::kAccessDate, stamped + entry::kAccessDate, 2);
    switched[entry::kAttributes] |= FX_ARCHIVE;
    return v.write(e.sector, e.offset, switched, entry::kSize, FX_DIRECTORY_SECTOR);
}

// The target's entry takes the source's contents in one directory-sector write, so that a
// cut at any moment leaves the target whole, old or new. When the source's entries lie in the
// target's sector, that same write removes them; otherwise they leave the card first (a cut
// then loses the source's clusters, never shares them with the target). The target's old
// clusters are freed last.
UINT replace_file(FxMediaImpl& impl, const CHAR* source_name, const CHAR* target_name)
{
    if (impl.write_protected())
        return FX_WRITE_PROTECT;
    DirPath source_parent, target_parent;
    Entry source, target;
    UINT status = impl.lookup(source_name, source_parent, source);
    if (status != FX_SUCCESS)
        return status;
    status = impl.lookup(target_name, target_parent, target);
    if (status != FX_SUCCESS)
        return status;
    if (source.is_directory() || target.is_directory())
        return FX_NOT_A_FILE;
    if (source.sector == target.sector && source.offset == target.offset)
        return FX_ACCESS_ERROR;
    if ((target.attributes() & FX_READ_ONLY) != 0)
        return FX_WRITE_PROTECT;
    if (impl.open_file_at(source.sector, source.offset) != nullptr ||
        impl.open_file_at(target.sector, target.offset) != nullptr)
        return FX_ACCESS_ERROR;
    Volume& v = impl.volume;
    const FatType type = v.type();
    const uint32_t contents = source.first_cluster(type);
    status = check_chain(v, contents, source.size());
    if (status != FX_SUCCESS)
        return status;

    impl.file_changed(source.sector, source.offset);
    impl.file_changed(target.sector, target.offset);
    // Everything the source holds is on the card before any entry changes.
    status = v.flush();
    if (status != FX_SUCCESS)
        return status;
    const uint32_t per_sector = v.bytes_per_sector() / entry::kSize;
    const bool one_sector = source_parent.dir() == target_parent.dir() &&
                            source.first_slot / per_sector == target.slot / per_sector &&
                            source.slot / per_sector == target.slot / per_sector;
    Directory dir(v, source_parent.dir());
    status = dir.remove(source);
    if (status == FX_SUCCESS && !one_sector)
        status = v.flush();
    if (status == FX_SUCCESS)
        status = point_entry(v, target, contents, source.size(), source.raw);
    if (status == FX_SUCCESS)
        status = v.release_chain(target.first_cluster(type));
    if (status == FX_SUCCESS)
        status = v.flush();
    return status;
}

// The file's new contents go to free clusters first, which no entry names yet (a cut then
// leaves them unused, for the mount's repair), each run of adjacent clusters in one request; the
// entry then names them in one directory-sector write, and the old clusters are freed last. No
// second entry is needed.
UINT rewrite_contents(FxMediaImpl& impl, const CHAR* file_name, const uint8_t* data, ULONG size)
{
    DirPath parent;
    Entry e;
    UINT status = closed_file_entry(impl, file_name, parent, e);
    if (status != FX_SUCCESS)
        return status;
    if ((e.attributes() & FX_READ_ONLY) != 0)
        return FX_WRITE_PROTECT;
    Volume& v = impl.volume;
    const uint32_t cb = v.cluster_bytes();
    const uint64_t needed = (static_cast<uint64_t>(size) + cb - 1) / cb;
    // Refused up front rather than left half written.
    if (needed > v.free_clusters())
        return FX_NO_MORE_SPACE;
    impl.file_changed(e.sector, e.offset);

    std::vector<uint32_t> chain;
    for (uint64_t i = 0; i < needed && status == FX_SUCCESS; ++i)
    {
        uint32_t c = 0;
        status = v.allocate(chain.empty() ? 0 : chain.back(), c);
        if (status == FX_SUCCESS && !chain.empty())
        {
            status = v.link(chain.back(), c);
            if (status != FX_SUCCESS)
                v.cancel(c);
        }
        if (status == FX_SUCCESS)
            chain.push_back(c);
    }
    for (size_t at = 0, done = 0; at < chain.size() && status == FX_SUCCESS;)
    {
        size_t run = 1;
        while (at + run < chain.size() && chain[at + run] == chain[at] + run)
            ++run;
        const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(size - done, uint64_t{run} * cb));
        status = v.write_run(v.first_sector(chain[at]), bytes, data + done, FX_DATA_SECTOR);
        done += bytes;
        at += run;
    }
    if (status != FX_SUCCESS)
    {
        // Nothing names them: they are free again at once.
        for (auto c = chain.rbegin(); c != chain.rend(); ++c)
            v.cancel(*c);
        return status;
    }
    const uint32_t first = chain.empty() ? 0 : chain.front();
    // The contents and their chain are on the card before the entry names them.
    status = v.flush_for_entry();
    if (status != FX_SUCCESS)
    {
        if (first != 0)
            v.release_chain(first);
        return status;
    }
    uint8_t stamped[entry::kSize] = {};
    const Stamp now = stamp_now();
    put_le16(stamped + entry::kWriteTime, now.time);
    put_le16(stamped + entry::kWriteDate, now.date);
    put_le16(stamped + entry::kAccessDate, now.date);
    const uint32_t old_first = e.first_cluster(v.type());
    status = point_entry(v, e, first, size, stamped);
    if (status == FX_SUCCESS)
        status = v.release_chain(old_first);
    if (status == FX_SUCCESS)
        status = v.flush();
    return status;
}

// The entry's modification stamp, on the card at once; the file must be closed (an open
// writer would stamp it again when it closes).
UINT stamp_file(FxMediaImpl& impl, const CHAR* file_name, const DateTime& t)
{
    DirPath parent;
    Entry e;
    const UINT status = closed_file_entry(impl, file_name, parent, e);
    if (status != FX_SUCCESS)
        return status;
    const Stamp stamp = encode_stamp(t);
    put_le16(e.raw + entry::kWriteTime, stamp.time);
    put_le16(e.raw + entry::kWriteDate, stamp.date);
    const UINT written = impl.volume.write(e.sector, e.offset, e.raw, entry::kSize, FX_DIRECTORY_SECTOR);
    return written == FX_SUCCESS ? impl.volume.flush() : written;
}

// The entry's attribute byte, on the card at once; the file must be closed (an open writer
// writes its entry again when it closes). The working mark, kept beside it, stays as it is.
UINT set_attributes(FxMediaImpl& impl, const CHAR* file_name, UINT attributes)
{
    DirPath parent;
    Entry e;
    const UINT status = closed_file_entry(impl, file_name, parent, e);
    if (status != FX_SUCCESS)
        return status;
    e.raw[entry::kAttributes] = static_cast<uint8_t>(attributes);
    const UINT written = impl.volume.write(e.sector, e.offset, e.raw, entry::kSize, FX_DIRECTORY_SECTOR);
    return written == FX_SUCCESS ? impl.volume.flush() : written;
}

} // namespace

// --- Calls: argument checks, then the work under the media lock ---------------------------------

UINT fx_file_create(FX_MEDIA* media_ptr, const CHAR* file_name)
{
    return with_media(media_ptr, [&](FxMediaImpl& impl) { return create_file(impl, file_name, FX_ARCHIVE); });
}

namespace
{

// The attributes a caller may give a file: read-only, hidden, system and archive, and the
// working mark.
bool FileAttributes(UINT attributes)
{
    return (attributes & ~(FX_READ_ONLY | FX_HIDDEN | FX_SYSTEM | FX_ARCHIVE | FX_WORKING_MARK)) == 0;
}

} // namespace

UINT fx_file_create_with_attributes(FX_MEDIA* media_ptr, const CHAR* file_name, UINT attributes)
{
    if (!FileAttributes(attributes))
        return FX_INVALID_ATTR;
    return with_media(media_ptr, [&](FxMediaImpl& impl) { return create_file(impl, file_name, attributes); });
}

UINT fx_file_open(FX_MEDIA* media_ptr, FX_FILE* file_ptr, const CHAR* file_name, UINT open_type)
{
    if (file_ptr == nullptr)
        return FX_PTR_ERROR;
    if (open_type != FX_OPEN_FOR_READ && open_type != FX_OPEN_FOR_WRITE)
        return FX_ACCESS_ERROR;
    if (registry_file_media(file_ptr) != nullptr)
        return FX_PTR_ERROR; // already open
    return with_media(media_ptr,
                      [&](FxMediaImpl& impl) { return open_file(impl, *file_ptr, file_name, open_type); });
}

UINT fx_file_read(FX_FILE* file_ptr, VOID* buffer_ptr, ULONG request_size, ULONG* actual_size)
{
    if (buffer_ptr == nullptr || actual_size == nullptr)
        return FX_PTR_ERROR;
    *actual_size = 0;
    return with_file(
        file_ptr, [&](FxMediaImpl& impl, FX_FILE& f)
        { return read_file(impl, f, static_cast<uint8_t*>(buffer_ptr), request_size, actual_size); });
}

UINT fx_file_write(FX_FILE* file_ptr, const VOID* buffer_ptr, ULONG size)
{
    if (buffer_ptr == nullptr && size != 0)
        return FX_PTR_ERROR;
    return with_file(file_ptr, [&](FxMediaImpl& impl, FX_FILE& f)
                     { return write_file(impl, f, static_cast<const uint8_t*>(buffer_ptr), size); });
}

UINT fx_file_seek(FX_FILE* file_ptr, ULONG byte_offset)
{
    // Absolute; a seek past the end stops at the end.
    return with_file(file_ptr,
                     [&](FxMediaImpl&, FX_FILE& f)
                     {
                         f.fx_file_current_file_offset =
                             std::min<ULONG>(byte_offset, f.fx_file_current_file_size);
                         return FX_SUCCESS;
                     });
}

UINT fx_file_close(FX_FILE* file_ptr)
{
    return with_file(file_ptr, [](FxMediaImpl& impl, FX_FILE& f) { return close_file(impl, f); });
}

UINT fx_file_delete(FX_MEDIA* media_ptr, const CHAR* file_name)
{
    return with_media(media_ptr, [&](FxMediaImpl& impl) { return delete_file(impl, file_name); });
}

UINT fx_file_rename(FX_MEDIA* media_ptr, const CHAR* old_file_name, const CHAR* new_file_name)
{
    return with_media(media_ptr,
                      [&](FxMediaImpl& impl) { return rename_file(impl, old_file_name, new_file_name, -1); });
}

UINT fx_file_rename_with_attributes(FX_MEDIA* media_ptr, const CHAR* old_file_name, const CHAR* new_file_name,
                                    UINT attributes)
{
    if (!FileAttributes(attributes))
        return FX_INVALID_ATTR;
    return with_media(
        media_ptr, [&](FxMediaImpl& impl)
        { return rename_file(impl, old_file_name, new_file_name, static_cast<int>(attributes)); });
}

UINT fx_file_replace(FX_MEDIA* media_ptr, const CHAR* source_file_name, const CHAR* target_file_name)
{
    return with_media(media_ptr, [&](FxMediaImpl& impl)
                      { return replace_file(impl, source_file_name, target_file_name); });
}

UINT fx_file_contents_replace(FX_MEDIA* media_ptr, const CHAR* file_name, const VOID* data, ULONG size)
{
    if (data == nullptr && size != 0)
        return FX_PTR_ERROR;
    return with_media(media_ptr, [&](FxMediaImpl& impl)
                      { return rewrite_contents(impl, file_name, static_cast<const uint8_t*>(data), size); });
}

UINT fx_file_date_time_set(FX_MEDIA* media_ptr, const CHAR* file_name, UINT year, UINT month, UINT day,
                           UINT hour, UINT minute, UINT second)
{
    UINT status = check_date(year, month, day);
    if (status == FX_SUCCESS)
        status = check_time(hour, minute, second);
    if (status != FX_SUCCESS)
        return status;
    const DateTime t{year, month, day, hour, minute, second};
    return with_media(media_ptr, [&](FxMediaImpl& impl) { return stamp_file(impl, file_name, t); });
}

UINT fx_file_attributes_set(FX_MEDIA* media_ptr, const CHAR* file_name, UINT attributes)
{
    if ((attributes & ~(FX_READ_ONLY | FX_HIDDEN | FX_SYSTEM | FX_ARCHIVE)) != 0)
        return FX_INVALID_ATTR;
    return with_media(media_ptr,
                      [&](FxMediaImpl& impl) { return set_attributes(impl, file_name, attributes); });
}
