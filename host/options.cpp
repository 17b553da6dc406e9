// Parses the options of the signfw program; every mistake gets a message naming it.
#include "options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace host
{

std::string usage_text()
{
    return "usage: signfw [options] [command]\n"
           "Runs the LED sign controller's firmware on this host.\n"
           "\n"
           "options:\n"
           "  --state DIR           state folder: the controller's card, flash, environment and clock\n"
           "                        (default ./var; created when missing)\n"
           "  --time real|virtual   real: a 10 ms tick every 10 ms (default); virtual: time moves only\n"
           "                        as fast as the firmware's work allows\n"
           "  --for SECONDS         run this much controller time, then exit 0\n"
           "  --frames DIR          keep every new display frame in DIR as a PNG (the newest is always\n"
           "                        frame.png in the state folder)\n"
           "  --address N           the board's address switch, 0-255 (default 1)\n"
           "  --temperature C       board temperature in degrees Celsius (default 25)\n"
           "  --card-mb N           size in MB of the SD card made new in the state folder, 1-2048\n"
           "                        (default 512; the controller formats cards below 1000 MB or of\n"
           "                        2000-2999 MB)\n"
           "  --monitor-version TEXT  the boot monitor's version text, beginning with its build date\n"
           "                        \"Mmm dd yyyy\" (default: this program's build date)\n"
           "  --bind ADDR           host address the controller's ports are bound on (default 127.0.0.1)\n"
           "  --net-allow CIDR      let outgoing traffic reach this network (a.b.c.d/n; repeatable);\n"
           "                        without it only loopback is reached\n"
           "  --help                this text\n"
           "\n"
           "commands (read the state folder's flash image without booting):\n"
           "  flash ls              list the flash files\n"
           "  flash info            the flash's drives and free space\n"
           "  flash cat NAME        a flash file's data on standard output\n";
}

namespace
{

bool parse_int(const std::string& text, long min, long max, int& out)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v < min || v > max)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_seconds(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(out) && out >= 0;
}

bool parse_ipv4(const std::string& text)
{
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// a.b.c.d or a.b.c.d/n with n 0-32.
bool parse_network(const std::string& text)
{
    size_t slash = text.find('/');
    if (!parse_ipv4(text.substr(0, slash)))
        return false;
    int bits = 0;
    return slash == std::string::npos || parse_int(text.substr(slash + 1), 0, 32, bits);
}

} // namespace

ParseResult parse_options(const std::vector<std::string>& args)
{
    ParseResult r;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const std::string& a = args[i];
        auto value = [&](const char* what) -> const std::string* {
            if (i + 1 >= args.size())
            {
                r.error = "option " + a + " needs " + what;
                return nullptr;
            }
            return &args[++i];
        };
        if (a == "--help" || a == "-h")
        {
            r.show_help = true;
        }
        else if (a == "--state")
        {
            const std::string* v = value("a folder");
            if (v == nullptr)
                return r;
            if (v->empty())
            {
                r.error = "option --state needs a folder";
                return r;
            }
            r.options.state_dir = *v;
        }
        else if (a == "--time")
        {
            const std::string* v = value("real or virtual");
            if (v == nullptr)
                return r;
            if (*v == "real")
                r.options.virtual_time = false;
            else if (*v == "virtual")
                r.options.virtual_time = true;
            else
            {
                r.error = "option --time takes real or virtual, not '" + *v + "'";
                return r;
            }
        }
        else if (a == "--for")
        {
            const std::string* v = value("a number of seconds");
            if (v == nullptr)
                return r;
            double seconds = 0;
            if (!parse_seconds(*v, seconds))
            {
                r.error = "option --for takes a number of seconds, not '" + *v + "'";
                return r;
            }
            r.options.run_for_seconds = seconds;
        }
        else if (a == "--card-mb")
        {
            const std::string* v = value("a size in MB");
            if (v == nullptr)
                return r;
            if (!parse_int(*v, 1, 2048, r.options.card_mb))
            {
                r.error = "option --card-mb takes a size in MB, 1-2048, not '" + *v + "'";
                return r;
            }
        }
        else if (a == "--address")
        {
            const std::string* v = value("a number 0-255");
            if (v == nullptr)
                return r;
            if (!parse_int(*v, 0, 255, r.options.address))
            {
                r.error = "option --address takes a number 0-255, not '" + *v + "'";
                return r;
            }
        }
        else if (a == "--temperature")
        {
            const std::string* v = value("degrees Celsius");
            if (v == nullptr)
                return r;
            if (!parse_int(*v, -60, 150, r.options.temperature))
            {
                r.error = "option --temperature takes degrees Celsius (-60 to 150), not '" + *v + "'";
                return r;
            }
        }
        else if (a == "--monitor-version")
        {
            const std::string* v = value("a version text");
            if (v == nullptr)
                return r;
            r.options.monitor_version = *v;
        }
        else if (a == "--frames")
        {
            const std::string* v = value("a folder");
            if (v == nullptr)
                return r;
            if (v->empty())
            {
                r.error = "option --frames needs a folder";
                return r;
            }
            r.options.frames_dir = *v;
        }
        else if (a == "--bind")
        {
            const std::string* v = value("an IPv4 address");
            if (v == nullptr)
                return r;
            if (!parse_ipv4(*v))
            {
                r.error = "option --bind takes an IPv4 address a.b.c.d, not '" + *v + "'";
                return r;
            }
            r.options.bind_address = *v;
        }
        else if (a == "--net-allow")
        {
            const std::string* v = value("a network a.b.c.d/n");
            if (v == nullptr)
                return r;
            if (!parse_network(*v))
            {
                r.error = "option --net-allow takes a network a.b.c.d/n, not '" + *v + "'";
                return r;
            }
            r.options.net_allow.push_back(*v);
        }
        else if (a.rfind("-", 0) == 0)
        {
            r.error = "unknown option " + a;
            return r;
        }
        else
        {
            r.options.command.assign(args.begin() + static_cast<long>(i), args.end());
            break;
        }
    }
    return r;
}

} // namespace host
