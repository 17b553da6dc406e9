"""The timing helper the answer bounds rest on (signfw_runner.OwnTime), timed on a process whose
threads a busy sibling holds off a processor. The child (four threads) and the sibling run on one
processor of the test's, the child's threads in the lowest class there is (SCHED_IDLE), so each
of them waits for the processor most of the time, in waits of up to seconds that overlap one
another and began long before the stretch is timed. Then, timed: the child is told to stop, each
of its threads stops spinning when the processor next comes to it, and once all sleep the child
sleeps 0.5 s and says so. Whatever else the machine does, the helper's figure is the sleep and
the little work around it, within [0.45, 0.6] s (0.51 to 0.55 s idle and beside busy loops): the
waits' parts before the stretch are none of it, and threads waiting at once are held off once. A
helper that added up each thread's waits came out at -3.3 to -6.2 s, one that took the waits'
parts from before the stretch in at -0.5 s, and one that took no waits off at the whole
stretch, 0.9 to 13 s."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from signfw_runner import OwnTime, wait_until  # noqa: E402

SLEEP = 0.5
WITHIN = (0.45, 0.6)
SPINNERS = 3  # besides the child's main thread
# Nanoseconds every thread of the child has waited for the processor before the stretch.
WAITED_BEFORE = 200 * 10 ** 6

# The child: its main thread and SPINNERS threads spin until a byte comes on standard input. Each
# spinner then sleeps for good; once the main thread has seen every one asleep, it sleeps SLEEP
# and writes "slept".
CHILD = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_int told;
static atomic_int spinner_ids[64];

static void* spin(void* slot)
{
    atomic_store((atomic_int*)slot, gettid());
    while (!atomic_load_explicit(&told, memory_order_relaxed))
    {
    }
    for (;;)
        pause();
}

/* Whether the thread sleeps (its state in /proc is S). */
static int asleep(int id)
{
    char path[64], stat[512];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", id);
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0)
        return 0;
    stat[n] = '\0';
    const char* end = strrchr(stat, ')');
    return end != NULL && end[1] == ' ' && end[2] == 'S';
}

int main(int argc, char** argv)
{
    const int spinners = atoi(argv[1]);
    const long sleep_ns = atol(argv[2]);
    if (spinners > 64)
        return 1;
    for (int i = 0; i < spinners; i++)
    {
        pthread_t thread;
        if (pthread_create(&thread, NULL, spin, &spinner_ids[i]) != 0)
            return 1;
    }
    for (int i = 0; i < spinners; i++)
        while (atomic_load(&spinner_ids[i]) == 0)
        {
        }
    (void)!write(1, "spinning\n", 9);
    fcntl(0, F_SETFL, O_NONBLOCK);
    char c;
    while (read(0, &c, 1) != 1)
    {
    }
    atomic_store(&told, 1);
    for (int i = 0; i < spinners; i++)
        while (!asleep(atomic_load(&spinner_ids[i])))
        {
        }
    const struct timespec sleep = {sleep_ns / 1000000000, sleep_ns % 1000000000};
    nanosleep(&sleep, NULL);
    (void)!write(1, "slept\n", 6);
    for (;;)
        pause();
}
"""


def run_delays(pid):
    """Nanoseconds each thread of the process has waited for a processor, from their schedstat."""
    delays = []
    for thread in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, thread)) as f:
            delays.append(int(f.read().split()[1]))
    return delays


@unittest.skipUnless(shutil.which("cc"), "needs a C compiler (cc)")
class OwnTimeOfAHeldOffProcess(unittest.TestCase):
    def start(self, command, **kw):
        process = subprocess.Popen(command, **kw)

        def end():
            process.kill()
            process.wait()
            for pipe in (process.stdin, process.stdout):
                if pipe is not None:
                    pipe.close()
        self.addCleanup(end)
        return process

    def test_a_sleep_timed_while_overlapping_waits_end_is_the_sleep(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        source, child_program = os.path.join(folder.name, "child.c"), os.path.join(folder.name, "child")
        with open(source, "w") as f:
            f.write(CHILD)
        built = subprocess.run(["cc", "-O1", "-pthread", "-o", child_program, source], capture_output=True,
                               text=True)
        self.assertEqual(built.returncode, 0, built.stderr)

        processor = max(os.sched_getaffinity(0))

        def on_the_processor():
            os.sched_setaffinity(0, {processor})

        def held_off():
            on_the_processor()
            os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))

        self.start([sys.executable, "-c", "while True: pass"], preexec_fn=on_the_processor)
        child = self.start([child_program, str(SPINNERS), str(int(SLEEP * 1e9))], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, preexec_fn=held_off)
        self.assertEqual(child.stdout.readline(), b"spinning\n")
        wait_until(lambda: min(run_delays(child.pid)) >= WAITED_BEFORE, 300,
                   "the child's threads never waited for the processor (or the kernel keeps no run delays)")
        self.assertEqual(len(run_delays(child.pid)), 1 + SPINNERS)

        start = time.monotonic()
        with OwnTime(child.pid) as took:
            child.stdin.write(b"x")
            child.stdin.flush()
            self.assertEqual(child.stdout.readline(), b"slept\n")
        figures = "%.3f s of a %.3f s stretch" % (took.seconds, time.monotonic() - start)
        self.assertGreaterEqual(took.seconds, WITHIN[0], figures)
        self.assertLessEqual(took.seconds, WITHIN[1], figures)


if __name__ == "__main__":
    unittest.main()
