// The monitor's own console commands (help, tfs, set, env, date, reset, version, flash, idev)
// and the flash listings that the offline commands share.
#include "monitor_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace monhost
{

// Formats into a fixed buffer and passes the text to the sink in one call. At most 511 characters
// arrive: a 600-character result makes n 600, and the minimum of 600 and 511 goes out.
void out_printf(const Out& out, const char* format, ...)
{
    char buf[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // A negative count means the formatting failed; cast to size_t it would turn into a huge
    // length.
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text would have had, not what it stored, so without
    // the minimum the sink would read past the buffer.
    out(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Prints one row per file whose name begins with the prefix; an empty prefix matches every name.
void tfs_list(const Tfs& tfs, const Out& out, const std::string& prefix)
{
    out_printf(out, " %-28s %9s %9s  %-6s %-10s  %s\n", "Name", "Size", "Data", "Flags", "Address",
               "Modified (UTC)");
    int n = 0;
    for (const TfsFileInfo& f : tfs.files())
    {
        // compare() clamps to the name's own length, so a name shorter than the prefix simply
        // counts as different.
        if (f.name.compare(0, prefix.size(), prefix) != 0)
            continue;
        out_printf(out, " %-28s %9d %9d  %-6s 0x%08X  %s\n", f.name.c_str(), f.size, f.data_length,
                   Tfs::flag_letters(f.flags).c_str(), f.address, format_time(f.mtime).c_str());
        n++;
    }
    // The file count covers the rows printed, while the byte figures take no account of the
    // prefix.
    out_printf(out, " %d file%s, %u bytes free, %u bytes dead\n", n, n == 1 ? "" : "s", tfs.free_bytes(),
               tfs.dead_bytes());
}

// Serves the console with the live protection setting and the offline commands with a value below
// -1, for which no protection line is printed. The ranges show their last byte, hence the -1: the
// standard drive ends at 0xFF83FFFF because the protected one begins at 0xFF840000.
void tfs_info(const Tfs& tfs, int protect, const Out& out)
{
    out_printf(out, "Flash:           0x%08X-0x%08X %9u bytes\n", kFlashBase, kFlashEnd - 1, kFlashSize);
    out_printf(out, "Standard drive:  0x%08X-0x%08X %9u bytes used, %u free\n", kFlashBase,
               TFS_PROTECTED_BASE - 1, tfs.used_bytes(TfsDrive::Standard),
               tfs.free_bytes(TfsDrive::Standard));
    out_printf(out, "Protected drive: 0x%08X-0x%08X %9u bytes used, %u free\n", TFS_PROTECTED_BASE,
               kFlashEnd - 1, tfs.used_bytes(TfsDrive::Protected), tfs.free_bytes(TfsDrive::Protected));
    out_printf(out, "Files: %d, dead bytes: %u\n", tfs.count(nullptr), tfs.dead_bytes());
    // -1: not protected; below that: not known (offline).
    if (protect >= 0)
        out_printf(out, "Protection: %d\n", protect);
    else if (protect == -1)
        out_printf(out, "Protection: none\n");
}

// Writes the file's data to the sink unchanged, with no line end added. A missing file prints
// nothing and returns false, so the caller words the message.
bool tfs_cat(Tfs& tfs, const char* name, const Out& out)
{
    const uint8_t* h = tfs.stat(name);
    if (h == nullptr)
        return false;
    // The length is the data length, which the listing shows in a column apart from the stored
    // size.
    out(reinterpret_cast<const char*>(tfs.data_of(h)), static_cast<size_t>(Tfs::data_length(h)));
    return true;
}

namespace
{

// Looks the console up on each call, so a listing follows the device and the redirection in force
// when it prints.
const Out kConsoleOut = [](const char* data, size_t length) { console().write(data, length); };

// Prints the usage line from the command's own table row and returns -1 in every case, so a
// handler can end with "return usage(...)". Without a monitor state or a matching row it prints
// nothing.
int usage(const char* name)
{
    State* s = state();
    const monCommand* c = s != nullptr ? s->interp.find(name) : nullptr;
    // The help list ends at its first null entry, so entry 1 may be read only once entry 0 is
    // known to exist. With an empty usage text the shorter format leaves the second argument
    // unused, which printf permits.
    if (c != nullptr && c->helptxt != nullptr && c->helptxt[0] != nullptr && c->helptxt[1] != nullptr)
        console().printf(c->helptxt[1][0] != '\0' ? "Usage: %s %s\n" : "Usage: %s\n", name, c->helptxt[1]);
    return -1;
}

// Marks a failed sensor command. cmd_sensor and the script reader recognise failure by this text
// alone, so a backend's error result has to begin with it too.
const char kSensorError[] = "error: ";

// Accepts a number only if it fills the whole text. Base 0 lets the prefix choose: "31" and "0x1F"
// both give 31, "010" gives 8, and "12x" fails. A number too large for long comes back clamped
// with success, so true says nothing about the range.
bool parse_int(const char* text, long& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    value = std::strtol(text, &end, 0);
    return end != nullptr && *end == '\0';
}

// Without arguments lists each command with its description; with names prints the full help of
// each. An unknown name is reported and the others are still shown, but the result is then -1.
int cmd_help(int argc, char** argv)
{
    State* s = state();
    if (s == nullptr)
        return -1;
    if (argc < 2)
    {
        for (const monCommand* c : s->interp.all())
            console().printf("%-12s %s\n", c->name,
                             c->helptxt != nullptr && c->helptxt[0] != nullptr ? c->helptxt[0] : "");
        return 0;
    }
    int rc = 0;
    for (int i = 1; i < argc; i++)
    {
        const monCommand* c = s->interp.find(argv[i]);
        if (c == nullptr)
        {
            console().printf("Command not found: %s\n", argv[i]);
            rc = -1;
            continue;
        }
        // A command without help text is skipped silently and does not count as an error.
        if (c->helptxt == nullptr || c->helptxt[0] == nullptr)
            continue;
        console().printf("%s\n", c->helptxt[0]);
        if (c->helptxt[1] == nullptr)
            continue;
        if (c->helptxt[1][0] != '\0')
            console().printf("Usage: %s %s\n", c->name, c->helptxt[1]);
        else
            console().printf("Usage: %s\n", c->name);
        // Entry 1 was not null, so entry 2 exists, if only as the terminator.
        for (const char* const* line = c->helptxt + 2; *line != nullptr; ++line)
            console().printf("%s\n", *line);
    }
    return rc;
}

// Each form is matched on both its word and its argument count; whatever fits none of them falls
// through to the usage text.
int cmd_tfs(int argc, char** argv)
{
    State* s = state();
    if (s == nullptr || argc < 2)
        return usage("tfs");
    const std::string op = argv[1];
    if (op == "ls" && argc <= 3)
    {
        tfs_list(s->tfs, kConsoleOut, argc == 3 ? argv[2] : "");
        return 0;
    }
    if (op == "info" && argc == 2)
    {
        tfs_info(s->tfs, s->flash_protect, kConsoleOut);
        return 0;
    }
    // Both forms take several names, and one that fails does not keep the rest from being handled.
    if ((op == "cat" || op == "rm") && argc >= 3)
    {
        int rc = 0;
        for (int i = 2; i < argc; i++)
        {
            // Both arms are true on failure: tfs_cat reports success as true, unlink as status 0.
            if (op == "cat" ? !tfs_cat(s->tfs, argv[i], kConsoleOut) : s->tfs.unlink(argv[i]) != TFS_OKAY)
            {
                console().printf("tfs: %s: no such file\n", argv[i]);
                rc = -1;
            }
        }
        return rc;
    }
    return usage("tfs");
}

// Lists, deletes or stores, depending on the argument count. The environment takes a single
// string, so the words after the name are joined with one space each: the arguments A, b and c
// store "b c" under A.
int cmd_set(int argc, char** argv)
{
    State* s = state();
    if (s == nullptr)
        return -1;
    if (argc < 2)
    {
        for (const auto& [name, value] : s->env.all())
            console().printf("%s=%s\n", name.c_str(), value.c_str());
        return 0;
    }
    if (!Environment::valid_name(argv[1]))
    {
        console().printf("set: bad variable name: %s\n", argv[1]);
        return -1;
    }
    std::string value;
    // With a name only, the loop does not run and the value stays empty, which is the form the
    // help text gives for deleting.
    for (int i = 2; i < argc; i++)
    {
        if (i > 2)
            value += ' ';
        value += argv[i];
    }
    if (!s->env.set(argv[1], value.c_str()))
    {
        console().printf("set: cannot store the environment\n");
        return -1;
    }
    return 0;
}

int cmd_env(int argc, char** argv)
{
    if (argc != 1)
        return usage("env");
    // An argument count of 1 selects the listing branch of cmd_set, which then reads nothing from
    // argv.
    return cmd_set(1, argv);
}

// Shows the clock without arguments; otherwise expects the date and the time as two separate
// arguments.
int cmd_date(int argc, char** argv)
{
    State* s = state();
    if (s == nullptr)
        return -1;
    if (argc == 1)
    {
        console().printf("%s\n", format_time(s->rtc.local_seconds()).c_str());
        return 0;
    }
    int y, mo, d, h, mi, se;
    char tail;
    // The %c catches trailing text: "2024-05-06" converts 3 fields, "2024-05-06x" converts 4 and
    // is refused. The argument count is tested first because argv[2] exists only with 3, and the
    // ranges last because the fields are set only after both scans succeed.
    if (argc != 3 || std::sscanf(argv[1], "%d-%d-%d%c", &y, &mo, &d, &tail) != 3 ||
        std::sscanf(argv[2], "%d:%d:%d%c", &h, &mi, &se, &tail) != 3 || y < 1970 || y > 2105 || mo < 1 ||
        mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59)
        return usage("date");
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so 2024-05-06 becomes 124, 4 and 6.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = se;
    if (!s->rtc.set_local_seconds(tm_to_seconds(&t)))
        console().printf("date: cannot store the clock offset\n");
    return 0;
}

int cmd_reset(int argc, char** argv)
{
    // Stray arguments bring up the usage text instead of a restart.
    if (argc != 1)
        return usage("reset");
    request_restart(MonitorRestartKind::Command, 0);
    return 0;
}

int cmd_version(int argc, char** argv)
{
    State* s = state();
    if (s == nullptr)
        return -1;
    // Both buffers are printed with %s and so must be zero-terminated.
    console().printf("%s\n%s\n", s->version_text.data(), s->mrv_text.data());
    return 0;
}

// Its info, ls and cat use the same helpers as the tfs command, so the two print alike; only
// "prot" changes state.
int cmd_flash(int argc, char** argv)
{
    State* s = state();
    if (s == nullptr || argc < 2)
        return usage("flash");
    const std::string op = argv[1];
    long value;
    // The value is unset until parse_int succeeds, so the range tests must follow it. Refusing
    // negative numbers keeps a setting apart from the negative values that tfs_info reads as none
    // or not known.
    if (op == "prot" && argc == 3 && parse_int(argv[2], value) && value >= 0 && value <= 0xFFFF)
    {
        s->flash_protect = static_cast<int>(value);
        return 0;
    }
    if (op == "info" && argc == 2)
    {
        tfs_info(s->tfs, s->flash_protect, kConsoleOut);
        return 0;
    }
    if (op == "ls" && argc == 2)
    {
        tfs_list(s->tfs, kConsoleOut);
        return 0;
    }
    if (op == "cat" && argc == 3)
    {
        if (tfs_cat(s->tfs, argv[2], kConsoleOut))
            return 0;
        console().printf("flash: %s: no such file\n", argv[2]);
        return -1;
    }
    return usage("flash");
}

// Shows the current device, moves the console to a UART or sets a UART's rate. Selecting a console
// and setting a rate are separate operations; neither implies the other.
int cmd_idev(int argc, char** argv)
{
    if (argc == 1)
    {
        const int dev = console().device();
        if (dev == kConsoleStdio)
            console().printf("console: standard I/O\n");
        else
            console().printf("console: UART%d\n", dev);
        return 0;
    }
    // "-dN" or "-d N", then "console" or "baud RATE".
    int i = 1;
    std::string dev_text;
    // Both spellings leave i at the operation word: "-d1 baud 9600" gives i = 2 of argc 4, "-d 1
    // baud 9600" gives i = 3 of argc 5, and i + 2 == argc holds for both.
    if (std::strncmp(argv[i], "-d", 2) == 0 && argv[i][2] != '\0')
        dev_text = argv[i++] + 2;
    else if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc)
    {
        dev_text = argv[i + 1];
        i += 2;
    }
    long dev;
    // The last test protects the read of argv[i] below when nothing follows the device number.
    if (dev_text.empty() || !parse_int(dev_text.c_str(), dev) || dev < 0 || dev > 1 || i >= argc)
        return usage("idev");
    const std::string op = argv[i];
    if (op == "console" && i + 1 == argc)
    {
        console().set_device(static_cast<int>(dev));
        return 0;
    }
    long baud;
    if (op == "baud" && i + 2 == argc && parse_int(argv[i + 1], baud) && baud > 0)
    {
        // The hook is optional; on a board without it a valid rate is accepted and has no effect.
        if (backend().uart_baud)
            backend().uart_baud(static_cast<int>(dev), baud);
        return 0;
    }
    return usage("idev");
}

// Passes its arguments as words to monitor_sensor_command, so the console and the script file obey
// the same rules.
int cmd_sensor(int argc, char** argv)
{
    std::vector<std::string> words;
    for (int i = 1; i < argc; i++)
        words.push_back(argv[i]);
    const std::string result = monitor_sensor_command(words);
    // Results may or may not end in a line end; one is added only where it is missing.
    if (!result.empty())
        console().printf("%s%s", result.c_str(), result.back() == '\n' ? "" : "\n");
    // rfind with position 0 can match only at the start, which makes it a begins-with test.
    return result.rfind(kSensorError, 0) == 0 ? -1 : 0;
}

const char* const kHelpHelp[] = {"Display command set", "[command ...]", nullptr};
const char* const kTfsHelp[] = {"Flash file system",
                                "{ls [prefix] | cat name ... | rm name ... | info}",
                                " ls    list the files",
                                " cat   show files",
                                " rm    delete files",
                                " info  drives, free and dead space",
                                nullptr};
const char* const kSetHelp[] = {"Shell variable operations", "[name [value ...]]",
                                " no name:   list the variables", " name only: delete the variable", nullptr};
// The empty second entry means that the command takes no arguments. A null there would end the
// list and suppress the usage line altogether.
const char* const kEnvHelp[] = {"Show the environment", "", nullptr};
const char* const kDateHelp[] = {"Show or set the real-time clock (local standard time)",
                                 "[YYYY-MM-DD HH:MM:SS]", nullptr};
const char* const kResetHelp[] = {"Restart the controller", "", nullptr};
const char* const kVersionHelp[] = {"Show the monitor's version", "", nullptr};
const char* const kFlashHelp[] = {"Flash operations", "{prot sectors | info | ls | cat name}", nullptr};
const char* const kIdevHelp[] = {"Console devices", "[-dN {console | baud rate}]",
                                 " -dN console    move the console to UART N (0 or 1)",
                                 " -dN baud rate  set the rate of UART N", nullptr};

// The two literals after the description join into one usage entry. A comma between them would
// turn the second half into an extra help line.
const char* const kSensorHelp[] = {"Feed the CAN devices",
                                   "{light N | temp C | boardtemp C | humidity P.T | gps YYYY-MM-DD HH:MM:SS | onboard N | dcio N | "
                                   "diag ID | send ID B0 .. B7 | off DEVICE | status}",
                                   " light N     the CAN light sensor reads N (0-65534)",
                                   " temp C      the temperature sensor reads C degrees Celsius",
                                   " boardtemp C the board's own temperature (-60 to 150)",
                                   " humidity P  the humidity sensor reads P percent (one decimal)",
                                   " gps T       the GPS receiver's UTC time, running on from T",
                                   " onboard N   the board's own light sensor reads N",
                                   " dcio N      the DCIO board's input byte",
                                   " diag ID     a display-diagnostics board answers on ID (hex)",
                                   " send ID B.. one frame to the controller (hex id and bytes)",
                                   " off DEVICE  the device falls silent",
                                   " status      the devices' values and the outputs the I/O nodes hold",
                                   nullptr};

// The names must equal the strings the handlers give to usage(), which looks the row up by name
// and prints nothing if it finds none. The row of nulls ends the table.
const monCommand kBuiltins[] = {
    {"help", cmd_help, kHelpHelp, 0},
    {"tfs", cmd_tfs, kTfsHelp, 0},
    {"set", cmd_set, kSetHelp, 0},
    {"env", cmd_env, kEnvHelp, 0},
    {"date", cmd_date, kDateHelp, 0},
    {"reset", cmd_reset, kResetHelp, 0},
    {"version", cmd_version, kVersionHelp, 0},
    {"flash", cmd_flash, kFlashHelp, 0},
    {"idev", cmd_idev, kIdevHelp, 0},
    {"sensor", cmd_sensor, kSensorHelp, 0},
    {nullptr, nullptr, nullptr, 0},
};

} // namespace

// The table is static, so the pointer stays valid and the caller must not free it.
const monCommand* builtin_commands()
{
    return kBuiltins;
}

} // namespace monhost

// Returns a text for the user, beginning with kSensorError on failure. Everything but "boardtemp",
// an empty word list included, goes to the backend.
std::string monitor_sensor_command(const std::vector<std::string>& words)
{
    using namespace monhost;
    // The board's own temperature sensor belongs to the monitor, not to the CAN bus.
    if (!words.empty() && words[0] == "boardtemp")
    {
        long celsius = 0;
        // The word count is tested first, since words[1] exists only when it is 2.
        if (words.size() != 2 || !parse_int(words[1].c_str(), celsius) || celsius < -60 || celsius > 150)
            return std::string(kSensorError) + "boardtemp takes degrees Celsius, -60 to 150";
        monitor_set_temperature(static_cast<int>(celsius));
        return "board temperature " + std::to_string(celsius) + " C";
    }
    if (!backend().sensor_command)
        return std::string(kSensorError) + "no CAN devices on this board";
    return backend().sensor_command(words);
}

// Runs each line of the file as a sensor command. A file that cannot be opened is passed over
// silently, and a failing line is reported without stopping the ones after it.
void monitor_run_sensor_script(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return;
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        // Blank and comment lines are counted too, so the number reported matches the file.
        ++number;
        // Words are split at white space: "light 5 # noon" gives "light" and "5", while a '#'
        // inside a word stays part of it.
        std::istringstream split(line);
        std::vector<std::string> words;
        // A word that begins with '#' starts a comment to the end of the line.
        for (std::string w; split >> w && w[0] != '#';)
            words.push_back(w);
        if (words.empty())
            continue;
        // A line may carry the command's name or leave it out.
        if (words[0] == "sensor")
            words.erase(words.begin());
        const std::string result = monitor_sensor_command(words);
        // Only failures are reported, with the marker cut off because the message has its own
        // lead-in; successful results are dropped.
        if (result.rfind(monhost::kSensorError, 0) == 0)
            std::fprintf(stderr, "sensors.rc line %d: %s\n", number,
                         result.c_str() + std::strlen(monhost::kSensorError));
    }
}
