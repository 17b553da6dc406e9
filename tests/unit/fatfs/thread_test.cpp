// Several kernel threads on one media: calls are serialised (the driver is never entered
// twice), and each thread keeps its own local path and entry walk.
#include "fat_fixture.h"

using namespace fattest;

namespace
{

// Input and results of one thread. The test fills in media and folder before it creates the
// thread, the thread writes the rest, and the test looks at the results once done is set.
struct Worker
{
    FX_MEDIA* media = nullptr;
    std::string folder;
    std::string content;
    std::string path_seen;
    std::vector<std::string> walk_seen;
    UINT status = FX_SUCCESS;
    bool done = false;
    TX_THREAD thread{};
    FX_LOCAL_PATH path{};
};

// Holds on to the first failure: after FX_SUCCESS, FX_NOT_FOUND, FX_SUCCESS the status stays
// FX_NOT_FOUND, so one check at the end covers the calls passed through here.
void keep(Worker& w, UINT status)
{
    if (w.status == FX_SUCCESS)
        w.status = status;
}

void worker_entry(ULONG_PTR input)
{
    Worker& w = *reinterpret_cast<Worker*>(input);
    // From here on the bare name LOG.TXT means a different file for each worker.
    keep(w, fx_directory_local_path_set(w.media, &w.path, w.folder.c_str()));
    keep(w, fx_file_create(w.media, "LOG.TXT"));
    for (int piece = 0; piece < 12; ++piece)
    {
        // The file is opened and closed anew for each piece. An open for writing starts at the end
        // of the file, so the pieces add up in the order content collects them.
        FX_FILE f{};
        keep(w, fx_file_open(w.media, &f, "LOG.TXT", FX_OPEN_FOR_WRITE));
        const std::string text =
            w.folder + " piece " + std::to_string(piece) + " " + pattern(600, piece) + "\n";
        keep(w, fx_file_write(&f, text.data(), static_cast<ULONG>(text.size())));
        keep(w, fx_file_close(&f));
        keep(w, fx_media_flush(w.media));
        w.content += text;
        tx_thread_sleep(1);
    }
    CHAR* path = nullptr;
    keep(w, fx_directory_local_path_get(w.media, &path));
    w.path_seen = path != nullptr ? path : "(none)";
    CHAR name[FX_MAX_LONG_NAME_LEN];
    // An error ends the walk just as the last entry does; it would show as a short walk_seen, not
    // in status.
    for (UINT s = fx_directory_first_entry_find(w.media, name); s == FX_SUCCESS;
         s = fx_directory_next_entry_find(w.media, name))
    {
        w.walk_seen.push_back(name);
        tx_thread_sleep(1); // the other walks go on meanwhile
    }
    // Set last, because the test stops waiting on it and then reads the other fields.
    w.done = true;
}

} // namespace

TEST_F(FatTest, ThreadsShareTheMediaSafely)
{
    make_and_open(fat16_spec());
    const std::vector<std::string> folders = {"ALPHA", "BETA", "GAMMA"};
    for (const std::string& f : folders)
        ASSERT_EQ(fx_directory_create(&media, f.c_str()), FX_SUCCESS);
    disk->sleep_in_requests = true;

    // Sized once, before the threads are created: growing the vector would move the control blocks
    // and paths that the kernel and the media point to.
    std::vector<Worker> workers(folders.size());
    static char stack[4096];
    for (size_t i = 0; i < workers.size(); ++i)
    {
        workers[i].media = &media;
        workers[i].folder = folders[i];
        // Priorities come out as 10, 11, 10, so both equal and unequal ones meet. Without a time
        // slice, equal threads change over only when one blocks or sleeps.
        ASSERT_EQ(tx_thread_create(&workers[i].thread, "fat worker", worker_entry,
                                   reinterpret_cast<ULONG_PTR>(&workers[i]), stack, sizeof stack,
                                   static_cast<UINT>(10 + i % 2), static_cast<UINT>(10 + i % 2),
                                   TX_NO_TIME_SLICE, TX_AUTO_START),
                  TX_SUCCESS);
    }
    txhost::start_scheduler();
    ASSERT_TRUE(txhost::advance_until(
        [&] { return std::all_of(workers.begin(), workers.end(), [](const Worker& w) { return w.done; }); },
        100000));
    disk->sleep_in_requests = false;

    EXPECT_FALSE(disk->reentered);
    for (const Worker& w : workers)
    {
        EXPECT_EQ(w.status, FX_SUCCESS) << w.folder;
        EXPECT_EQ(w.path_seen, "\\" + w.folder);
        EXPECT_EQ(w.walk_seen, (std::vector<std::string>{".", "..", "LOG.TXT"})) << w.folder;
    }
    // The thread that opened the media (here: the test itself) has no local path.
    CHAR* path = reinterpret_cast<CHAR*>(1);
    // The pointer starts as a non-null value, so the null below can only have been written by the
    // call.
    EXPECT_EQ(fx_directory_local_path_get(&media, &path), FX_SUCCESS);
    EXPECT_EQ(path, nullptr);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
    for (const Worker& w : workers)
        EXPECT_TRUE(SameBytes(mtype("/" + w.folder + "/LOG.TXT"), w.content)) << w.folder;
}
