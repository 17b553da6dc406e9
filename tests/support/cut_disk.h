// A disk for the stores (the flash layer, the SD card model) that a power cut can take back: its
// files in memory, every change (a write, a new size, a new name, a rename, an unlink) held as
// not yet lasting until a sync makes it last, as a host's page cache holds it: fdatasync or fsync
// of a file makes that file's data last, fsync of the folder the folder's names. At a cut, any of
// the changes not yet lasting may be lost, in any combination; the test chooses which are kept and
// opens the store again on what the disk then holds.
#pragma once

#include "disk_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>

namespace tfscut
{

// A file's bytes in 4 KB pages that the copies of a disk share until one of them writes a page:
// copying a disk copies no bytes, and a write copies only the pages it changes. A page never
// written (no page) reads as zeros, and so do a page's bytes past the file's end.
class PagedFile
{
  public:
    static constexpr uint64_t kPage = 4096;

    uint64_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    void resize(uint64_t size)
    {
        if (size < m_size && size % kPage != 0 && m_pages[size / kPage])
        {
            Page* last = writable(size / kPage);
            std::memset(last->data() + size % kPage, 0, kPage - size % kPage);
        }
        m_pages.resize((size + kPage - 1) / kPage);
        m_size = size;
    }
    void write(uint64_t at, const uint8_t* bytes, uint64_t length)
    {
        if (at + length > m_size)
            resize(at + length);
        by_page(at, length,
                [&](uint64_t page, uint64_t offset, uint64_t done, uint64_t n)
                { std::memcpy(writable(page)->data() + offset, bytes + done, n); });
    }
    void read(uint64_t at, uint8_t* bytes, uint64_t length) const
    {
        by_page(at, length,
                [&](uint64_t index, uint64_t offset, uint64_t done, uint64_t n)
                {
                    const Page* page = m_pages[index].get();
                    if (page != nullptr)
                        std::memcpy(bytes + done, page->data() + offset, n);
                    else
                        std::memset(bytes + done, 0, n);
                });
    }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> all(m_size);
        read(0, all.data(), m_size);
        return all;
    }
    bool operator==(const PagedFile& other) const
    {
        if (m_size != other.m_size)
            return false;
        static const Page zeros{};
        for (size_t i = 0; i < m_pages.size(); ++i)
        {
            const Page* a = m_pages[i].get();
            const Page* b = other.m_pages[i].get();
            if (a != b && std::memcmp(a ? a->data() : zeros.data(), b ? b->data() : zeros.data(), kPage) != 0)
                return false;
        }
        return true;
    }
    bool operator!=(const PagedFile& other) const { return !(*this == other); }
    // The digests of pages, by the page, each page held so that its memory is no other page's
    // while the digest is kept.
    using PageDigests = std::unordered_map<const void*, std::pair<uint64_t, std::shared_ptr<const void>>>;
    // A digest of the bytes: equal files give equal digests, whatever pages they share. A page's
    // digest is looked up in (or added to) `known`, so that the pages a disk shares with one
    // digested before cost nothing again.
    uint64_t digest(PageDigests& known) const
    {
        static const auto zeros = std::make_shared<const Page>();
        uint64_t d = std::hash<uint64_t>{}(m_size);
        for (const std::shared_ptr<Page>& page : m_pages)
        {
            const std::shared_ptr<const Page> p = page ? std::shared_ptr<const Page>(page) : zeros;
            auto [it, fresh] = known.try_emplace(p.get());
            if (fresh)
                it->second = {std::hash<std::string_view>{}(
                                  std::string_view(reinterpret_cast<const char*>(p->data()), kPage)),
                              p};
            d = (d ^ it->second.first) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
        }
        return d;
    }

  private:
    using Page = std::array<uint8_t, kPage>;

    // Calls piece(page, offset in it, bytes done before, bytes in it) for each page the range
    // [at, at + length) touches, in order.
    template <typename Piece> static void by_page(uint64_t at, uint64_t length, Piece piece)
    {
        for (uint64_t done = 0; done < length;)
        {
            const uint64_t n = std::min(length - done, kPage - (at + done) % kPage);
            piece((at + done) / kPage, (at + done) % kPage, done, n);
            done += n;
        }
    }

    // The page, made this file's own first where it is shared or missing.
    Page* writable(uint64_t index)
    {
        std::shared_ptr<Page>& page = m_pages[index];
        if (!page)
            page = std::make_shared<Page>();
        else if (page.use_count() > 1)
            page = std::make_shared<Page>(*page);
        return page.get();
    }

    std::vector<std::shared_ptr<Page>> m_pages;
    uint64_t m_size = 0;
};

// What the disk holds for good: each name's file (an index into the files' contents).
struct Lasting
{
    std::map<std::string, int> names;
    std::vector<PagedFile> files;

    bool has(const std::string& name) const { return names.count(name) != 0; }
};

// Whether two disks hold the same names with the same bytes (files without a name aside).
inline bool same_names(const Lasting& a, const Lasting& b)
{
    if (a.names.size() != b.names.size())
        return false;
    for (auto i = a.names.begin(), j = b.names.begin(); i != a.names.end(); ++i, ++j)
        if (i->first != j->first || a.files[i->second] != b.files[j->second])
            return false;
    return true;
}

class CutDisk final : public hostdisk::DiskFiles
{
  public:
    // A change not yet lasting. A write is split at 4 KB pages, each one a change of its own.
    struct Change
    {
        enum class Kind
        {
            Write,
            Truncate, // at: the new size
            Link,     // a new file's name
            Rename,
            Unlink,
        } kind;
        int file = -1;
        std::string name; // Link, Unlink: the name; Rename: the old one
        std::string to;   // Rename: the new name
        uint64_t at = 0;
        std::vector<uint8_t> bytes;

        bool of_names() const { return kind == Kind::Link || kind == Kind::Rename || kind == Kind::Unlink; }
    };

    explicit CutDisk(const Lasting& start = {}) : m_now(start), m_kept(start) {}

    // The cut comes instead of the sync numbered n (counted from 0 on this disk); from then on
    // every call fails with EIO.
    void cut_at_sync(long n) { m_cut_at = n; }
    // The cut comes now.
    void cut_now() { m_cut = true; }
    // Called at each sync before it is made, with its number: pending() and after() then tell
    // what a cut instead of that sync leaves, without cutting.
    void before_each_sync(std::function<void(long sync)> look) { m_before_sync = std::move(look); }
    long syncs() const { return m_syncs; }
    bool is_cut() const { return m_cut; }
    const std::vector<Change>& pending() const { return m_pending; }
    // What the disk holds after the cut with the pending changes chosen (keep[i] for pending()[i]),
    // each made in the order it came.
    Lasting after(const std::vector<bool>& keep) const
    {
        Lasting disk = m_kept;
        disk.files.resize(m_now.files.size());
        for (size_t i = 0; i < m_pending.size(); ++i)
            if (keep[i])
                apply(disk, m_pending[i]);
        return disk;
    }
    // What the disk holds with every change made to last (as after a clean stop).
    Lasting now() const { return m_now; }

    // Writes past this many bytes of the disk in use fail with ENOSPC (no limit by default); what
    // is left is the free space the disk reports.
    void set_room(uint64_t bytes) { m_room = bytes; }
    // Fails the calls for which the fault gives an errno (the call's name: "unlink",
    // "fdatasync", "folder fsync", "pwrite", "rename"; and the path or file name).
    void set_fault(std::function<int(const char* call, const std::string& name)> fault)
    {
        m_fault = std::move(fault);
    }
    long writes() const { return m_writes; } // pwrite calls made

    int open(const char* path, int flags) override
    {
        if (m_cut)
            return fail(EIO);
        if (flags & O_DIRECTORY)
            return add_fd(-1, path);
        auto it = m_now.names.find(path);
        int file;
        if (it != m_now.names.end())
            file = it->second;
        else if (flags & O_CREAT)
        {
            file = static_cast<int>(m_now.files.size());
            m_now.files.emplace_back();
            m_now.names[path] = file;
            m_pending.push_back({Change::Kind::Link, file, path, "", 0, {}});
        }
        else
            return fail(ENOENT);
        const int fd = add_fd(file, path);
        if ((flags & O_TRUNC) && !m_now.files[file].empty())
            truncate(fd, 0);
        return fd;
    }
    int close(int fd) override
    {
        if (m_fds.erase(fd) == 0)
            return fail(EBADF);
        return m_cut ? fail(EIO) : 0;
    }
    ssize_t pread(int fd, void* buffer, size_t length, uint64_t offset) override
    {
        const Fd* f = file_of(fd);
        if (f == nullptr)
            return fail(EIO);
        const PagedFile& data = m_now.files[f->file];
        if (offset >= data.size())
            return 0;
        const size_t n = std::min<uint64_t>(length, data.size() - offset);
        data.read(offset, static_cast<uint8_t*>(buffer), n);
        return static_cast<ssize_t>(n);
    }
    ssize_t pwrite(int fd, const void* bytes, size_t length, uint64_t offset) override
    {
        const Fd* f = file_of(fd);
        if (f == nullptr)
            return fail(EIO);
        if (const int error = fault("pwrite", f->name))
            return fail(error);
        PagedFile& data = m_now.files[f->file];
        const uint64_t grows = offset + length > data.size() ? offset + length - data.size() : 0;
        if (grows > 0 && in_use() + grows > m_room)
            return fail(ENOSPC);
        m_writes++;
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        data.write(offset, b, length);
        for (uint64_t at = offset; at < offset + length;)
        {
            const uint64_t end = std::min<uint64_t>(offset + length, (at / kPage + 1) * kPage);
            m_pending.push_back({Change::Kind::Write, f->file, "", "", at,
                                 std::vector<uint8_t>(b + (at - offset), b + (end - offset))});
            at = end;
        }
        return static_cast<ssize_t>(length);
    }
    int truncate(int fd, uint64_t size) override
    {
        const Fd* f = file_of(fd);
        if (f == nullptr)
            return fail(EIO);
        m_now.files[f->file].resize(size);
        m_pending.push_back({Change::Kind::Truncate, f->file, f->name, "", size, {}});
        return 0;
    }
    int fdatasync(int fd) override { return sync(fd, "fdatasync"); }
    int fsync(int fd) override { return sync(fd, "fsync"); }
    int rename(const char* from, const char* to) override
    {
        if (const int error = refused("rename", from))
            return fail(error);
        const int file = m_now.names[from];
        m_now.names.erase(from);
        m_now.names[to] = file;
        m_pending.push_back({Change::Kind::Rename, file, from, to, 0, {}});
        return 0;
    }
    int unlink(const char* path) override
    {
        if (const int error = refused("unlink", path))
            return fail(error);
        m_pending.push_back({Change::Kind::Unlink, m_now.names[path], path, "", 0, {}});
        m_now.names.erase(path);
        return 0;
    }
    int64_t size(int fd) override
    {
        const Fd* f = file_of(fd);
        return f == nullptr ? fail(EIO) : static_cast<int64_t>(m_now.files[f->file].size());
    }
    uint64_t free_bytes(const char*) override
    {
        return m_room == UINT64_MAX ? UINT64_MAX / 2 : m_room - in_use();
    }

  private:
    static constexpr uint64_t kPage = PagedFile::kPage;

    struct Fd
    {
        int file; // -1: the folder
        std::string name;
    };

    static void apply(Lasting& disk, const Change& c)
    {
        switch (c.kind)
        {
        case Change::Kind::Write:
            disk.files[c.file].write(c.at, c.bytes.data(), c.bytes.size());
            break;
        case Change::Kind::Truncate:
            disk.files[c.file].resize(c.at);
            break;
        case Change::Kind::Link:
            disk.names[c.name] = c.file;
            break;
        case Change::Kind::Rename:
            if (auto it = disk.names.find(c.name); it != disk.names.end() && it->second == c.file)
                disk.names.erase(it);
            disk.names[c.to] = c.file;
            break;
        case Change::Kind::Unlink:
            if (auto it = disk.names.find(c.name); it != disk.names.end() && it->second == c.file)
                disk.names.erase(it);
            break;
        }
    }

    int sync(int fd, const char* call)
    {
        if (m_cut)
            return fail(EIO);
        if (m_before_sync)
            m_before_sync(m_syncs);
        if (m_syncs++ == m_cut_at)
        {
            m_cut = true;
            return fail(EIO);
        }
        auto it = m_fds.find(fd);
        if (it == m_fds.end())
            return fail(EBADF);
        const int file = it->second.file;
        if (const int error = fault(file < 0 ? "folder fsync" : call, it->second.name))
            return fail(error);
        m_kept.files.resize(m_now.files.size());
        std::vector<Change> left;
        for (Change& c : m_pending)
        {
            if (file < 0 ? c.of_names() : (!c.of_names() && c.file == file))
                apply(m_kept, c);
            else
                left.push_back(std::move(c));
        }
        m_pending.swap(left);
        return 0;
    }

    int add_fd(int file, const std::string& name)
    {
        m_fds[m_next_fd] = {file, name};
        return m_next_fd++;
    }
    const Fd* file_of(int fd)
    {
        auto it = m_fds.find(fd);
        if (m_cut || it == m_fds.end() || it->second.file < 0)
            return nullptr;
        return &it->second;
    }
    int fault(const char* call, const std::string& name) const { return m_fault ? m_fault(call, name) : 0; }
    // Why a change of the name fails (0: it does not).
    int refused(const char* call, const char* name) const
    {
        if (m_cut)
            return EIO;
        if (const int error = fault(call, name))
            return error;
        return m_now.names.count(name) != 0 ? 0 : ENOENT;
    }
    static int fail(int error)
    {
        errno = error;
        return -1;
    }
    // The bytes of every file with a name or held open.
    uint64_t in_use() const
    {
        std::vector<bool> counted(m_now.files.size());
        uint64_t bytes = 0;
        auto count = [&](int file)
        {
            if (file >= 0 && !counted[file])
            {
                counted[file] = true;
                bytes += m_now.files[file].size();
            }
        };
        for (const auto& [name, file] : m_now.names)
            count(file);
        for (const auto& [fd, f] : m_fds)
            count(f.file);
        return bytes;
    }

    Lasting m_now;  // as the host shows it
    Lasting m_kept; // what lasts
    std::vector<Change> m_pending;
    std::map<int, Fd> m_fds;
    int m_next_fd = 3;
    long m_syncs = 0;
    long m_cut_at = -1;
    bool m_cut = false;
    uint64_t m_room = UINT64_MAX;
    long m_writes = 0;
    std::function<int(const char*, const std::string&)> m_fault;
    std::function<void(long)> m_before_sync;
};

// A choice of the changes not yet lasting at a cut that the disk keeps, and what it is.
struct Choice
{
    std::string what;
    std::vector<bool> keep; // keep[i] for CutDisk::pending()[i]
};

// Which of the changes not yet lasting at a cut a disk keeps, each choice once, as a disk may lose
// them between any two writes: every prefix of them in the order they came (none and all among
// them), every one alone, every one left out, only the folder's names, only the files' data, and
// `samples` random choices. Where there are more than `most` changes, the prefixes, the ones alone
// and the ones left out are taken at every stride-th change (a stride that leaves about `most` of
// them) and at each change that begins or ends a run of changes of one kind to one file (the steps
// of the writer's order: a journal's pages, its name, the image's pages, a mark), so that a long
// run of page writes costs a few choices and no step is skipped.
inline std::vector<Choice> choices(const std::vector<CutDisk::Change>& pending, int samples, unsigned seed,
                                   size_t most = 8)
{
    const size_t n = pending.size();
    std::vector<Choice> out;
    std::set<std::vector<bool>> seen;
    auto take = [&](std::string what, std::vector<bool> keep)
    {
        if (seen.insert(keep).second)
            out.push_back({std::move(what) + " of " + std::to_string(n) + " changes", std::move(keep)});
    };
    take("none", std::vector<bool>(n, false));
    if (n == 0)
        return out;
    const size_t stride = (n + most - 1) / most;
    auto step_of = [&](size_t i) { return std::pair(pending[i].kind, pending[i].file); };
    for (size_t i = 0; i < n; ++i)
    {
        // The first change, every stride-th, the last, and each at a step's edge.
        if (!(i % stride == 0 || i + 1 == n || pending[i].of_names() || step_of(i) != step_of(i - 1) ||
              step_of(i) != step_of(i + 1)))
            continue;
        const std::string nth = std::to_string(i + 1);
        std::vector<bool> prefix(n, false);
        std::fill(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(i), true);
        take("the first " + std::to_string(i), prefix);
        prefix[i] = true;
        take("the first " + nth, prefix);
        std::vector<bool> alone(n, false);
        alone[i] = true;
        take("only change " + nth, alone);
        std::vector<bool> left_out(n, true);
        left_out[i] = false;
        take("all but change " + nth, left_out);
    }
    std::vector<bool> names(n), data(n);
    for (size_t i = 0; i < n; ++i)
    {
        names[i] = pending[i].of_names();
        data[i] = !names[i];
    }
    take("the names only", names);
    take("the data only", data);
    std::mt19937 random(seed);
    for (int s = 0; s < samples; ++s)
    {
        std::vector<bool> keep(n);
        for (size_t i = 0; i < n; ++i)
            keep[i] = (random() & 1) != 0;
        take("random choice " + std::to_string(s + 1), keep);
    }
    return out;
}

// Disks told apart by their named files' bytes (what a store opened on them finds: files without
// a name are gone at a start): add() keeps a disk and says whether it differs from every disk
// added before.
class DistinctDisks
{
  public:
    bool add(const Lasting& disk)
    {
        uint64_t d = 0;
        for (const auto& [name, file] : disk.names)
            d = (d ^ std::hash<std::string>{}(name)) * 31 + disk.files[file].digest(m_pages);
        const auto [from, to] = m_disks.equal_range(d);
        if (std::any_of(from, to, [&](const auto& earlier) { return same_names(earlier.second, disk); }))
            return false;
        m_disks.emplace(d, disk);
        return true;
    }

  private:
    PagedFile::PageDigests m_pages;
    std::multimap<uint64_t, Lasting> m_disks;
};

// What a cut at this moment can leave on the disk: for each choice of choices(), the disk it
// leaves, where that differs from every disk `seen` holds (those of the choices before it, and
// any the caller gathered at other moments). Many choices differ only in files without a name or
// in bytes written again alike.
struct CutLeft
{
    std::string what;
    Lasting disk;
};

inline std::vector<CutLeft> cuts_left(const CutDisk& disk, int samples, unsigned seed, DistinctDisks& seen,
                                      size_t most = 8)
{
    std::vector<CutLeft> out;
    for (Choice& choice : choices(disk.pending(), samples, seed, most))
    {
        Lasting left = disk.after(choice.keep);
        if (seen.add(left))
            out.push_back({std::move(choice.what), std::move(left)});
    }
    return out;
}

inline std::vector<CutLeft> cuts_left(const CutDisk& disk, int samples, unsigned seed, size_t most = 8)
{
    DistinctDisks seen;
    return cuts_left(disk, samples, seed, seen, most);
}

} // namespace tfscut
