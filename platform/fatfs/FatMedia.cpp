// Working state of an open media: the registry of open media and files, path resolution
// against the per-thread local path, and directory-entry updates of open files.
#include "FatMedia.h"

#include "FatBytes.h"
#include "FatClock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace fatfs
{

namespace
{

constexpr size_t kMaxPathText = 4096; // longest name text looked at
// Counted in DirPath::refs, root included, so walk goes at most 127 levels below the root.
constexpr size_t kMaxDepth = 128;

// One lock guards both maps and is held just for a map access. The block addresses serve as keys
// alone, so looking up a stale block never reads its memory.
struct Registry
{
    std::mutex lock;
    std::unordered_map<const FX_MEDIA*, std::unique_ptr<FxMediaImpl>> media;
    std::unordered_map<const FX_FILE*, FX_MEDIA*> files;
};

Registry& registry()
{
    // Built on first use, which the language makes safe against two threads arriving together.
    static Registry r;
    return r;
}

// The last file version given out, on any media.
std::atomic<ULONG64> g_last_version{0};

uint64_t entry_key(uint32_t sector, uint32_t offset)
{
    // The cast must come before the shift, as shifting a 32-bit value by 32 is undefined. Sector
    // 2, offset 64 gives 0x0000000200000040.
    return static_cast<uint64_t>(sector) << 32 | offset;
}

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

} // namespace

// Takes ownership of impl. A state already registered for the same block is replaced and
// destroyed.
void registry_add_media(FX_MEDIA* media, std::unique_ptr<FxMediaImpl> impl)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.media[media] = std::move(impl);
}

std::unique_ptr<FxMediaImpl> registry_remove_media(FX_MEDIA* media)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = r.media.find(media);
    if (found == r.media.end())
        return nullptr;
    // Ownership moves to the caller before the erase, so the state outlives its registry entry and
    // is destroyed when the caller lets go of it, not under the registry lock.
    std::unique_ptr<FxMediaImpl> impl = std::move(found->second);
    r.media.erase(found);
    return impl;
}

bool registry_has_media(const FX_MEDIA* media)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.media.count(media) != 0;
}

void registry_add_file(FX_FILE* file, FX_MEDIA* media)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.files[file] = media;
}

void registry_remove_file(FX_FILE* file)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.files.erase(file);
}

FX_MEDIA* registry_file_media(const FX_FILE* file)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = r.files.find(file);
    return found == r.files.end() ? nullptr : found->second;
}

std::string DirPath::text() const
{
    if (names.empty())
        return "\\";
    std::string s;
    for (const std::string& n : names)
    {
        s += '\\';
        s += n;
    }
    return s;
}

// The name bytes and the file size stay zero: Directory::add takes the name from its own argument,
// and a new entry starts empty. One stamp serves all the times, so they cannot differ.
void new_entry_fields(uint8_t* raw, uint8_t attributes, uint32_t cluster, FatType type)
{
    std::memset(raw, 0, entry::kSize);
    raw[entry::kAttributes] = attributes;
    const Stamp now = stamp_now();
    put_le16(raw + entry::kCreateTime, now.time);
    put_le16(raw + entry::kCreateDate, now.date);
    put_le16(raw + entry::kAccessDate, now.date);
    put_le16(raw + entry::kWriteTime, now.time);
    put_le16(raw + entry::kWriteDate, now.date);
    set_first_cluster(raw, cluster, type);
}

void copy_name(CHAR* dst, const std::string& name)
{
    // A longer name is cut so that the terminator still fits in the caller's buffer.
    const size_t n = std::min<size_t>(name.size(), FX_MAX_LONG_NAME_LEN - 1);
    std::memcpy(dst, name.data(), n);
    dst[n] = '\0';
}

} // namespace fatfs

using namespace fatfs;

// Follows text folder by folder from path, which must already hold at least the root. refs stays
// one longer than names throughout. With stop_before_last, last must not be null; it receives the
// final part unchecked, and that part is not looked up. On failure path keeps the levels reached
// so far, so callers must not use it.
UINT FxMediaImpl::walk(DirPath& path, std::string_view text, bool stop_before_last, std::string* last)
{
    if (!text.empty() && is_separator(text.front()))
    {
        // Keeps refs[0], the root, and drops every level below it.
        path.refs.resize(1);
        path.names.clear();
    }
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < text.size())
    {
        // Runs of separators count as one and a trailing one adds no part, so "\A\\B\" gives "A"
        // and "B".
        while (i < text.size() && is_separator(text[i]))
            ++i;
        size_t j = i;
        while (j < text.size() && !is_separator(text[j]))
            ++j;
        if (j > i)
            parts.push_back(text.substr(i, j - i));
        i = j;
    }
    size_t count = parts.size();
    if (stop_before_last)
    {
        *last = count == 0 ? std::string() : std::string(parts.back());
        if (count > 0)
            --count;
    }
    for (size_t k = 0; k < count; ++k)
    {
        const std::string_view part = parts[k];
        if (part == ".")
            continue;
        // Handled by dropping a level of path, without reading the card; at the root it has no
        // effect. This must come before trimming, which would turn ".." into an empty name.
        if (part == "..")
        {
            if (path.refs.size() > 1)
            {
                path.refs.pop_back();
                path.names.pop_back();
            }
            continue;
        }
        // Trailing blanks and dots never reach the card, so they do not count in a look-up.
        const std::string name = trim_new_name(part);
        // A part of blanks and dots alone, such as "...", trims to nothing and ends here.
        if (name.empty() || name.size() > kMaxLongName)
            return FX_INVALID_NAME;
        Directory dir(volume, path.dir());
        Entry e;
        bool found = false;
        const UINT status = dir.find(name, e, found);
        if (status != FX_SUCCESS)
            return status;
        if (!found)
            return FX_NOT_FOUND;
        if (!e.is_directory())
            return FX_INVALID_PATH;
        // The cluster comes from the card, so it is checked before a Directory is built on it.
        const uint32_t cluster = e.first_cluster(volume.type());
        if (!volume.valid_cluster(cluster))
            return FX_FILE_CORRUPT;
        if (path.refs.size() >= kMaxDepth)
            return FX_INVALID_PATH;
        path.refs.push_back(DirRef{false, cluster});
        // Keeps the name as stored, not as typed, so text() shows the card's own spelling.
        path.names.push_back(e.name);
    }
    return FX_SUCCESS;
}

void FxMediaImpl::root_path(DirPath& out)
{
    // A fixed root has no cluster chain and is marked as such; a FAT32 root is a chain like any
    // other directory.
    out.refs.assign(1, volume.fixed_root() ? DirRef{true, 0} : DirRef{false, volume.root_cluster()});
    out.names.clear();
}

// The stored text is walked from the root each time, so a current folder removed since then is
// noticed here. An empty text leaves the root. Whatever goes wrong on the way is reported as
// FX_INVALID_PATH, which tells a bad base from a bad name in the caller's text.
UINT FxMediaImpl::base_path(DirPath& out, bool use_local)
{
    root_path(out);
    const ThreadState& ts = thread_state();
    const char* base = use_local && ts.has_local ? ts.local.data() : default_path.data();
    // strnlen bounds the read to the array even when the text fills it without a terminator.
    const UINT status = walk(out, std::string_view(base, strnlen(base, FX_MAXIMUM_PATH)), false, nullptr);
    return status == FX_SUCCESS ? FX_SUCCESS : FX_INVALID_PATH;
}

UINT FxMediaImpl::start_path(const CHAR* text, DirPath& out, bool use_local)
{
    // A name from the root does not depend on the current folder (which may be gone).
    if (is_separator(text[0]))
    {
        root_path(out);
        return FX_SUCCESS;
    }
    return base_path(out, use_local);
}

UINT FxMediaImpl::resolve(const CHAR* text, DirPath& out, bool use_local, std::string* last)
{
    if (text == nullptr)
        return FX_PTR_ERROR;
    const size_t length = strnlen(text, kMaxPathText);
    // Reaching the limit means no terminator was found within 4096 characters, so the longest text
    // accepted has 4095.
    if (length == kMaxPathText)
        return FX_INVALID_PATH;
    // An empty text is relative, so it resolves to the current folder itself.
    const UINT status = start_path(text, out, use_local);
    if (status != FX_SUCCESS)
        return status;
    return walk(out, std::string_view(text, length), last != nullptr, last);
}

UINT FxMediaImpl::resolve_dir(const CHAR* text, DirPath& out, bool use_local)
{
    return resolve(text, out, use_local, nullptr);
}

UINT FxMediaImpl::resolve_parent(const CHAR* text, DirPath& parent, std::string& leaf)
{
    return resolve(text, parent, true, &leaf);
}

// For the root or a last part such as ".." the leaf ends up empty, and valid_long_name then
// refuses it.
UINT FxMediaImpl::resolve_new_name(const CHAR* text, DirPath& parent, std::string& leaf)
{
    const UINT status = resolve_parent(text, parent, leaf);
    if (status != FX_SUCCESS)
        return status;
    leaf = trim_new_name(leaf);
    return valid_long_name(leaf) ? FX_SUCCESS : FX_INVALID_NAME;
}

UINT FxMediaImpl::lookup(const CHAR* text, DirPath& parent, Entry& e)
{
    std::string leaf;
    UINT status = resolve_parent(text, parent, leaf);
    if (status != FX_SUCCESS)
        return status;
    // The root, "." and ".." have no entry set of their own to hand back, so they count as missing
    // here, though walk accepts them as folders.
    if (leaf.empty() || leaf == "." || leaf == "..")
        return FX_NOT_FOUND;
    // Trimmed as in walk, so "a.txt. " finds "a.txt".
    leaf = trim_new_name(leaf);
    if (leaf.empty() || leaf.size() > kMaxLongName)
        return FX_NOT_FOUND;
    Directory dir(volume, parent.dir());
    bool found = false;
    status = dir.find(leaf, e, found);
    if (status != FX_SUCCESS)
        return status;
    return found ? FX_SUCCESS : FX_NOT_FOUND;
}

// A file is known by where its short entry lies, not by name. When several blocks have it open,
// the first in opening order in the list is returned.
FX_FILE* FxMediaImpl::open_file_at(uint32_t sector, uint32_t offset)
{
    for (FX_FILE* f : open_files)
        if (f->fx_file_dir_sector == sector && f->fx_file_dir_offset == offset)
            return f;
    return nullptr;
}

// Reads the entry, changes it and writes it back, so the name, creation stamp and case byte
// survive. The size, first cluster and write stamp come from the open block; the access date
// follows the write date.
UINT FxMediaImpl::update_entry(FX_FILE& file)
{
    uint8_t raw[entry::kSize];
    UINT status =
        volume.read(file.fx_file_dir_sector, file.fx_file_dir_offset, raw, entry::kSize, FX_DIRECTORY_SECTOR);
    if (status != FX_SUCCESS)
        return status;
    set_first_cluster(raw, file.fx_file_first_cluster, volume.type());
    put_le32(raw + entry::kFileSize, file.fx_file_current_file_size);
    put_le16(raw + entry::kWriteTime, static_cast<uint16_t>(file.fx_file_write_time));
    put_le16(raw + entry::kWriteDate, static_cast<uint16_t>(file.fx_file_write_date));
    put_le16(raw + entry::kAccessDate, static_cast<uint16_t>(file.fx_file_write_date));
    raw[entry::kAttributes] |= FX_ARCHIVE;
    status = volume.write(file.fx_file_dir_sector, file.fx_file_dir_offset, raw, entry::kSize,
                          FX_DIRECTORY_SECTOR);
    // Cleared after a successful write alone, so that update_open_entries tries a failed entry
    // again.
    if (status == FX_SUCCESS)
        file.fx_file_modified = 0;
    return status;
}

UINT FxMediaImpl::update_open_entries()
{
    // A failure does not stop the loop: the other files still get their entries written, and the
    // first error is the one returned.
    UINT result = FX_SUCCESS;
    for (FX_FILE* f : open_files)
        if (f->fx_file_modified != 0)
        {
            const UINT status = update_entry(*f);
            if (result == FX_SUCCESS)
                result = status;
        }
    return result;
}

// The block's memory belongs to the caller and is not freed. Since this shortens open_files, it
// must not be called while iterating over that list.
void FxMediaImpl::close_file(FX_FILE& file)
{
    registry_remove_file(&file);
    open_files.erase(std::remove(open_files.begin(), open_files.end(), &file), open_files.end());
    file.fx_file_id = 0;
}

ULONG64 FxMediaImpl::file_version(uint32_t sector, uint32_t offset)
{
    // A number is drawn only when the file has none, so repeated calls without a change return the
    // same one. The counter just grows: a file at 5 that changes gets 6 or more when next asked,
    // never 5 again.
    const auto [at, added] = versions.try_emplace(entry_key(sector, offset), 0);
    if (added)
        at->second = ++g_last_version;
    return at->second;
}

void FxMediaImpl::file_changed(uint32_t sector, uint32_t offset)
{
    // Dropping the number is enough; many changes between two queries then use up one new number.
    versions.erase(entry_key(sector, offset));
}

void FxMediaImpl::forget_unwritten()
{
    volume.forget_unwritten();
    // A file a writer has open (the writer among them).
    const auto written = [this](const FX_FILE* f)
    {
        // Compares entry positions, so a reader matches through the writer that shares its entry.
        // Files open for reading alone stay open.
        return std::any_of(open_files.begin(), open_files.end(),
                           [f](const FX_FILE* w)
                           {
                               return w->fx_file_open_mode == FX_OPEN_FOR_WRITE &&
                                      w->fx_file_dir_sector == f->fx_file_dir_sector &&
                                      w->fx_file_dir_offset == f->fx_file_dir_offset;
                           });
    };
    // All matches are gathered before any is closed. close_file removes from open_files, which
    // would upset the iteration, and closing a writer first would leave its readers without a
    // match.
    std::vector<FX_FILE*> stale;
    std::copy_if(open_files.begin(), open_files.end(), std::back_inserter(stale), written);
    for (FX_FILE* f : stale)
        close_file(*f);
    // Data read earlier may include what was just given up, so no old version may stay valid.
    versions.clear();
}
