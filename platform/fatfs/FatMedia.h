// Working state behind an open FX_MEDIA: the volume, default and per-thread paths, open files,
// and the checks and locking that every call goes through.
#pragma once

#include "FatDirectory.h"
#include "FatKernel.h"
#include "FatVolume.h"
#include "fx_api.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct FxMediaImpl;

namespace fatfs
{

constexpr ULONG kPathId = 0x50415448; // "PATH": a local-path record the layer has filled

// A resolved directory with the names leading to it from the root.
struct DirPath
{
    std::vector<DirRef> refs;       // refs[0] is the root
    std::vector<std::string> names; // one per level below the root, as stored
    DirRef dir() const { return refs.back(); }
    std::string text() const; // "\A\B", "\" for the root
};

// Where an entry walk stands.
struct WalkCursor
{
    bool walking = false;
    DirRef dir;
    uint32_t index = 0;
};

// A thread's local path (kept as text of its own, so that a record the caller has dropped is
// never read) and its entry walks: one per local-path record, so that a walk goes on after a
// nested walk under another record, and one for the walk without a local path.
struct ThreadState
{
    bool has_local = false;
    std::array<char, FX_MAXIMUM_PATH> local{};
    FX_LOCAL_PATH* record = nullptr;
    std::map<const FX_LOCAL_PATH*, WalkCursor> walks;
    WalkCursor& walk() { return walks[has_local ? record : nullptr]; }
};

// Registry of open media and files, so that a stale or never-opened block is recognised
// without touching what it points to. It owns the working state of every open media.
void registry_add_media(FX_MEDIA* media, std::unique_ptr<FxMediaImpl> impl);
std::unique_ptr<FxMediaImpl> registry_remove_media(FX_MEDIA* media);
bool registry_has_media(const FX_MEDIA* media);
void registry_add_file(FX_FILE* file, FX_MEDIA* media);
void registry_remove_file(FX_FILE* file);
FX_MEDIA* registry_file_media(const FX_FILE* file);

} // namespace fatfs

struct FxMediaImpl
{
    explicit FxMediaImpl(FX_MEDIA& m) : media(m), volume(m) {}

    FX_MEDIA& media;
    fatfs::Volume volume;
    std::array<char, FX_MAXIMUM_PATH> default_path{}; // "" or "\": the root
    std::map<const void*, fatfs::ThreadState> threads;
    std::vector<FX_FILE*> open_files;
    bool closed = false; // closed, about to leave the registry
    // Versions given out, by where the file's short entry lies (sector << 32 | offset). A file
    // missing here takes a fresh number when asked; a change drops its number.
    std::unordered_map<uint64_t, ULONG64> versions;

    fatfs::ThreadState& thread_state() { return threads[fatfs::calling_thread()]; }
    bool write_protected() const { return media.fx_media_driver_write_protect != 0; }

    // Path resolution: relative paths start at the thread's local path or the default path.
    void root_path(fatfs::DirPath& out);
    UINT base_path(fatfs::DirPath& out, bool use_local = true);
    UINT start_path(const CHAR* text, fatfs::DirPath& out, bool use_local);
    UINT walk(fatfs::DirPath& path, std::string_view text, bool stop_before_last, std::string* last);
    // A path from its text: the folder it names, or with last its parent folder and last part.
    UINT resolve(const CHAR* text, fatfs::DirPath& out, bool use_local, std::string* last);
    UINT resolve_dir(const CHAR* text, fatfs::DirPath& out, bool use_local = true);
    // The parent folder of a name and its last part ("" when the name is the root).
    UINT resolve_parent(const CHAR* text, fatfs::DirPath& parent, std::string& leaf);
    // The parent folder of a name to be created and its last part, trimmed and checked as a new
    // name (FX_INVALID_NAME when it may not be stored).
    UINT resolve_new_name(const CHAR* text, fatfs::DirPath& parent, std::string& leaf);
    // The entry a name stands for; FX_NOT_FOUND when missing.
    UINT lookup(const CHAR* text, fatfs::DirPath& parent, fatfs::Entry& e);

    // Files.
    // An open block of the file whose entry lies there, if any.
    FX_FILE* open_file_at(uint32_t sector, uint32_t offset);
    UINT update_entry(FX_FILE& file);
    UINT update_open_entries();
    void close_file(FX_FILE& file);
    // The version of the file whose entry lies there, and the mark of a change to it.
    ULONG64 file_version(uint32_t sector, uint32_t offset);
    void file_changed(uint32_t sector, uint32_t offset);
    // After a write the card refused: the volume forgets what did not reach the card, the files
    // open for writing (and the readers of their entries) are closed, their state being what the
    // card never took, and every file takes a new version.
    void forget_unwritten();
};

namespace fatfs
{

// Runs fn(impl) on an open media under its lock.
template <typename Fn> UINT with_media(FX_MEDIA* media, Fn&& fn)
{
    if (media == nullptr)
        return FX_PTR_ERROR;
    if (!registry_has_media(media))
        return FX_MEDIA_NOT_OPEN;
    MediaLockGuard guard(media->fx_media_protect);
    if (!guard.held() || !registry_has_media(media) || media->fx_media_impl->closed)
        return FX_MEDIA_NOT_OPEN;
    FxMediaImpl& impl = *media->fx_media_impl;
    const UINT status = fn(impl);
    // A call that met a refused write leaves the media as the card holds it.
    if (!impl.closed && impl.volume.write_failed())
        impl.forget_unwritten();
    return status;
}

// Runs fn(impl, file) on an open file under its media's lock.
template <typename Fn> UINT with_file(FX_FILE* file, Fn&& fn)
{
    if (file == nullptr)
        return FX_PTR_ERROR;
    FX_MEDIA* media = registry_file_media(file);
    if (media == nullptr)
        return FX_NOT_OPEN;
    return with_media(media,
                      [&](FxMediaImpl& impl) -> UINT
                      {
                          if (registry_file_media(file) != media)
                              return FX_NOT_OPEN;
                          return fn(impl, *file);
                      });
}

// The short-entry fields of a new file or directory, stamped now.
void new_entry_fields(uint8_t* raw, uint8_t attributes, uint32_t cluster, FatType type);

// Copies a name into a caller's buffer of FX_MAX_LONG_NAME_LEN bytes.
void copy_name(CHAR* dst, const std::string& name);

} // namespace fatfs
