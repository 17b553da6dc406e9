// The files that writers keep open across waits.
#include "file_writers.h"

#include "interrupts_off.h"

#include <algorithm>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

// Keeps one list of names for two kinds of entry, files open for writing and uploads' final names,
// and tells whether a name is on it. Names are first put into their store's form, then matched by
// store, kind and name. Nothing here opens or locks a file: an entry holds others back only when
// they ask before they act.
struct HeldFile
{
    FileStore eStore;
    std::string name; // a card name as CardName gives it
    bool bTarget;     // an upload's final name, not a file open for writing
};

std::vector<HeldFile>& HeldFiles()
{
    static std::vector<HeldFile> files;
    return files;
}

// A card name from the root, with "\" between its parts.
std::string CardName(const char* szName)
{
    // "/logs/a.txt" becomes "logs\a.txt"; the letters keep their case, which Find sets aside.
    while (*szName == '\\' || *szName == '/')
        ++szName;
    std::string name(szName);
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

std::string Key(FileStore eStore, const char* szName)
{
    return eStore == FILE_STORE_CARD ? CardName(szName) : std::string(szName);
}

// The iterator is good only while the caller holds interrupts off: another thread's add or erase
// may move the entries.
std::vector<HeldFile>::iterator Find(FileStore eStore, const std::string& name, bool bTarget = false)
{
    std::vector<HeldFile>& files = HeldFiles();
    return std::find_if(files.begin(), files.end(),
                        [&](const HeldFile& held)
                        {
                            if (held.eStore != eStore || held.bTarget != bTarget)
                                return false;
                            return eStore == FILE_STORE_CARD
                                       ? strcasecmp(held.name.c_str(), name.c_str()) == 0
                                       : held.name == name;
                        });
}

// One entry of the kind less for the name.
void Forget(FileStore eStore, const char* szName, bool bTarget)
{
    if (szName == nullptr)
        return;
    const InterruptsOff off;
    const auto held = Find(eStore, Key(eStore, szName), bTarget);
    // Erases the first match alone; a name not listed changes nothing, since end() must not reach
    // erase.
    if (held != HeldFiles().end())
        HeldFiles().erase(held);
}

int Kept(FileStore eStore, const char* szName, bool bTarget)
{
    if (szName == nullptr)
        return 0;
    const InterruptsOff off;
    return Find(eStore, Key(eStore, szName), bTarget) != HeldFiles().end() ? 1 : 0;
}

} // namespace

void file_writer_begin(FileStore eStore, const char* szName)
{
    if (szName == nullptr)
        return;
    const InterruptsOff off;
    const std::string name = Key(eStore, szName);
    // Begins are not counted: after two for one name, a single end frees it.
    if (Find(eStore, name) == HeldFiles().end())
        HeldFiles().push_back({eStore, name, false});
}

void file_writer_end(FileStore eStore, const char* szName)
{
    Forget(eStore, szName, false);
}

int file_writer_holds(FileStore eStore, const char* szName)
{
    // A name listed only as an upload's final name gives 0 here.
    return Kept(eStore, szName, false);
}

void file_writer_target_begin(FileStore eStore, const char* szName)
{
    if (szName == nullptr)
        return;
    const InterruptsOff off;
    // Added even when already listed: after two begins and one end, file_writer_targets still
    // gives 1.
    HeldFiles().push_back({eStore, Key(eStore, szName), true});
}

void file_writer_target_end(FileStore eStore, const char* szName)
{
    Forget(eStore, szName, true);
}

int file_writer_targets(FileStore eStore, const char* szName)
{
    return Kept(eStore, szName, true);
}
