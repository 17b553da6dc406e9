// Parses the options of the signfw program; every mistake gets a message naming it.
#include "options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace host
{

// Turns the argument list into an Options value or one error message. parse_options walks the
// arguments from left to right, finds each option in kValueOptions and gives the following
// argument to that row's setter, which checks it with the small parsers and stores it. A setter
// answers only true or false; the message is put together from the row's own wording. Values are
// judged by their form alone: whether a folder, file or address is usable is left to the caller.
// The ranges in the help text, in the rows' wording and in the setters are separate copies and
// have to be changed together.
std::string usage_text()
{
    return "usage: signfw [options] [command]\n"
           "Runs the LED sign controller's firmware on this host.\n"
           "\n"
           "options:\n"
           "  --state DIR           state folder: the controller's card, flash, environment and clock\n"
           "                        (default ./var; created when missing; one controller at a time)\n"
           "  --time real|virtual   real: a 10 ms tick every 10 ms (default); virtual: time moves only\n"
           "                        as fast as the firmware's work allows\n"
           "  --for SECONDS         run this much controller time (0-1000000000), then exit 0\n"
           "  --peer-grace SECONDS  virtual time: after traffic with a peer on a serial line or the\n"
           "                        network, the clock keeps the host's pace for this long, so a peer\n"
           "                        that answers within it is never late (0-60, default 1; 0: never)\n"
           "  --frames DIR          keep every new display frame in DIR as a PNG (the newest is always\n"
           "                        frame.png in the state folder)\n"
           "  --address N           the board's address switch, 0-255 (default 1); some positions act\n"
           "                        at every start: 0 shows a test pattern (the sign turns green) and\n"
           "                        makes serial port 1 the console, 249 deletes the identity and the\n"
           "                        key pair (GUID.DAT, KEY.XML; new ones are made), 255 switches the\n"
           "                        log-in off; 254 RESETS TO FACTORY: it deletes every flash file but\n"
           "                        the firmware and formats the card, and the user's configuration,\n"
           "                        messages and logs are gone\n"
           "  --temperature C       board temperature in degrees Celsius, -60 to 150 (default 25)\n"
           "  --card-mb N           size in MB of the SD card made new in the state folder, 1-2048\n"
           "                        (default 512; the controller formats cards below 1000 MB or of\n"
           "                        2000-2999 MB; a card already there keeps its size)\n"
           "  --monitor-version TEXT  the boot monitor's version text, beginning with its build date\n"
           "                        \"Mmm dd yyyy\" (default: this program's build date)\n"
           "  --bind ADDR           host address the controller's ports are bound on (default 127.0.0.1):\n"
           "                        an address of this host, or 0.0.0.0 for all of them\n"
           "  --net-allow CIDR      let outgoing traffic reach this network (a.b.c.d/n; repeatable);\n"
           "                        without it only loopback is reached\n"
           "  --module-link on|off  whether the board carries the fourth-generation module-link logic\n"
           "                        (default on)\n"
           "  --link-nodes FILE     script the module-link nodes (JSON): every node the loaded\n"
           "                        translation table declares answers as a healthy one; the file's\n"
           "                        {\"nodes\": [{\"port\": P, \"type\": \"mlc\", \"address\": A, ...}]}\n"
           "                        gives single nodes \"answers\" {\"QUERY\": [words from 9]},\n"
           "                        \"words\" {\"QUERY\": {\"WORD\": V}}, \"dead\", \"slow\" TICKS,\n"
           "                        \"wrong_address\" A, \"crc\", \"locked\" read|write|both,\n"
           "                        \"keeps_config\" (types logic panel mlc plc repeater module isac)\n"
           "  --help                this text\n"
           "\n"
           "commands (read the state folder's flash image without booting):\n"
           "  flash ls              list the flash files\n"
           "  flash info            the flash's drives and free space\n"
           "  flash cat NAME        a flash file's data on standard output, byte for byte (no line\n"
           "                        end added); the three also read a folder a controller runs on\n"
           "\n"
           "exit status: 0 at the end of --for and after a flash command; 1 when a flash command\n"
           "cannot read the flash image or finds no such file; 2 for bad options, an unknown command\n"
           "or a state folder that cannot be used (also one in use by another controller); 130 on\n"
           "SIGINT (Ctrl-C) and 143 on SIGTERM, which switch the controller off like a power cut (it\n"
           "has no orderly stop).\n";
}

namespace
{

// A whole decimal integer within [min, max]: digits with an optional leading minus, nothing else.
bool parse_int(const std::string& text, long min, long max, int& out)
{
    // For "-60" the digits start at index 1, for "60" at index 0. A lone "-" or an empty text is
    // then exactly as long as its prefix and is refused below.
    const size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
    // Checked before strtol, which would accept leading blanks, a plus sign and trailing text. The
    // length limit counts the minus and leading zeros too.
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos ||
        text.size() > 12)
        return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    // Compared as long, before the narrowing to int. On failure out keeps its value, so a default
    // survives.
    if (v < min || v > max)
        return false;
    out = static_cast<int>(v);
    return true;
}

// A plain decimal number of seconds ("90", "0.25", ".5"), at most kMaxSeconds.
constexpr double kMaxSeconds = 1e9;
bool parse_seconds(const std::string& text, std::optional<double>& out)
{
    const size_t dot = text.find('.');
    // Without a dot, find gives npos and substr takes the whole text.
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    // One side of the dot may be empty, so "5." and ".5" pass but "." does not. In "1.2.3" the
    // fraction is "2.3", whose dot fails the digit test. Signs, exponents, "inf" and "nan" fail it
    // as well, though strtod would read them.
    if ((whole.empty() && fraction.empty()) || whole.size() > 10 ||
        whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const double v = std::strtod(text.c_str(), nullptr);
    // Ten digits still allow values above the limit: "9999999999" gets this far and is refused
    // here, as is "1000000000.5", while "1000000000" passes.
    if (!(v >= 0 && v <= kMaxSeconds))
        return false;
    out = v;
    return true;
}

// "Mmm dd yyyy" at the start of a text: a month's short English name, the day (blank- or
// zero-padded, 1-31) and a four-digit year.
bool begins_with_build_date(const std::string& text)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length test comes first because the fixed positions up to text[10] are read from here
    // on: month 0-2, day 4-5, year 7-10.
    if (text.size() < 11 || text[3] != ' ' || text[6] != ' ')
        return false;
    // The comparison is case-sensitive: "Jan" matches, "JAN" does not.
    if (std::find_if(std::begin(kMonths), std::end(kMonths),
                     [&](const char* m) { return text.compare(0, 3, m) == 0; }) == std::end(kMonths))
        return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!(text[4] == ' ' || digit(text[4])) || !digit(text[5]))
        return false;
    // A blank counts as a zero tens digit: " 7" gives 0 * 10 + 7 = 7, and "31" gives 3 * 10 + 1.
    // "00" passes the digit tests and is stopped by the lower bound.
    const int day = (text[4] == ' ' ? 0 : text[4] - '0') * 10 + (text[5] - '0');
    if (day < 1 || day > 31)
        return false;
    for (size_t i = 7; i < 11; ++i)
        if (!digit(text[i]))
            return false;
    // Covers the whole text, not just the date, so no line break or other control character gets
    // into the version. The cast matters where char is signed: bytes from 0x80 up would be
    // negative and count as control characters.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Refuses only the empty text, as --state "" would give; the folder need not exist yet.
bool set_folder(const std::string& v, std::string& out)
{
    if (v.empty())
        return false;
    out = v;
    return true;
}

// inet_pton wants all four decimal parts, so a short form such as "127.1" fails. The binary
// address is dropped, because the options keep the text.
bool parse_ipv4(const std::string& text)
{
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// a.b.c.d or a.b.c.d/n with n 0-32.
bool parse_network(const std::string& text)
{
    // With no slash the whole text is taken as the address, and the missing prefix length is
    // accepted below.
    size_t slash = text.find('/');
    if (!parse_ipv4(text.substr(0, slash)))
        return false;
    int bits = 0;
    return slash == std::string::npos || parse_int(text.substr(slash + 1), 0, 32, bits);
}

// The options that take a value: the name, what the value must be (said in messages), and how
// it is taken into the options (false: the value is bad).
struct ValueOption
{
    // Compared with the whole argument, so the value must be a separate argument: "--time=real" is
    // an unknown option.
    const char* name;
    // Has to read well after both "needs" (value missing) and "takes" (value bad).
    const char* takes;
    // A plain function pointer, so the lambdas in the table cannot capture anything. After false
    // the field may already have been written; parse_options then stops with an error.
    bool (*set)(const std::string& value, Options& options);
};

const ValueOption kValueOptions[] = {
    {"--state", "a folder", [](const std::string& v, Options& o) { return set_folder(v, o.state_dir); }},
    {"--time", "real or virtual",
     [](const std::string& v, Options& o)
     {
         if (v != "real" && v != "virtual")
             return false;
         o.virtual_time = v == "virtual";
         return true;
     }},
    {"--for", "a number of seconds (0-1000000000)",
     [](const std::string& v, Options& o) { return parse_seconds(v, o.run_for_seconds); }},
    {"--peer-grace", "a number of seconds (0-60)",
     [](const std::string& v, Options& o)
     {
         // Parsed into a local because parse_seconds allows far more than 60: "61" parses, is
         // refused here and leaves the option unchanged. seconds is dereferenced only after a
         // successful parse, which has set it.
         std::optional<double> seconds;
         if (!parse_seconds(v, seconds) || *seconds > 60)
             return false;
         o.peer_grace_seconds = *seconds;
         return true;
     }},
    {"--frames", "a folder", [](const std::string& v, Options& o) { return set_folder(v, o.frames_dir); }},
    {"--address", "a number 0-255",
     [](const std::string& v, Options& o) { return parse_int(v, 0, 255, o.address); }},
    {"--temperature", "degrees Celsius (-60 to 150)",
     [](const std::string& v, Options& o) { return parse_int(v, -60, 150, o.temperature); }},
    {"--card-mb", "a size in MB, 1-2048",
     [](const std::string& v, Options& o) { return o.card_mb_given = parse_int(v, 1, 2048, o.card_mb); }},
    {"--monitor-version", "a version text beginning \"Mmm dd yyyy\"",
     [](const std::string& v, Options& o)
     {
         if (!begins_with_build_date(v))
             return false;
         o.monitor_version = v;
         return true;
     }},
    {"--bind", "an IPv4 address a.b.c.d",
     [](const std::string& v, Options& o)
     {
         if (!parse_ipv4(v))
             return false;
         o.bind_address = v;
         return true;
     }},
    {"--module-link", "on or off",
     [](const std::string& v, Options& o)
     {
         if (v != "on" && v != "off")
             return false;
         o.module_link = v == "on";
         return true;
     }},
    {"--link-nodes", "a file",
     [](const std::string& v, Options& o)
     {
         // An empty name has to be refused, because main reads an empty link_nodes as the option
         // not being given.
         o.link_nodes = v;
         return !v.empty();
     }},
    {"--net-allow", "a network a.b.c.d/n",
     [](const std::string& v, Options& o)
     {
         if (!parse_network(v))
             return false;
         // Repeats add up here; the other options overwrite, so the last one given counts.
         o.net_allow.push_back(v);
         return true;
     }},
};

} // namespace

ParseResult parse_options(const std::vector<std::string>& args)
{
    ParseResult r;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h")
        {
            // Scanning goes on, so a mistake after --help is still reported; main looks at the
            // error before the help flag.
            r.show_help = true;
            continue;
        }
        const auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                         [&](const ValueOption& o) { return a == o.name; });
        if (option != std::end(kValueOptions))
        {
            if (i + 1 >= args.size())
            {
                r.error = "option " + a + " needs " + option->takes;
                return r;
            }
            // Taken as it stands, even with a leading dash, which is what lets "--temperature -5"
            // work. The increment keeps the loop from reading the value as an option.
            const std::string& v = args[++i];
            if (!option->set(v, r.options))
            {
                r.error = "option " + a + " takes " + option->takes + ", not '" + v + "'";
                return r;
            }
        }
        else if (a.rfind("-", 0) == 0)
        {
            // Reached only after the table lookup has failed; a lone "-" ends up here too.
            r.error = "unknown option " + a;
            return r;
        }
        else
        {
            // The first plain word ends the options, and everything from it on belongs to the
            // command: "--state d flash cat X" gives the command flash, cat, X. An option placed
            // after the command is therefore not parsed here, not even --help.
            r.options.command.assign(args.begin() + static_cast<long>(i), args.end());
            break;
        }
    }
    return r;
}

} // namespace host
