// XML texts read by ElementTree through report_reference.py.
#include "xml_elements.h"

#include "file_tools.h"
#include "process_tools.h"

#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace testsupport
{

// A linear search that returns the first match. The marker lets a test tell a missing attribute
// from an empty one.
std::string Element::Get(const std::string& name) const
{
    for (const auto& [key, value] : attributes)
        if (key == name)
            return value;
    return "<none>";
}

std::vector<std::string> Element::Names() const
{
    std::vector<std::string> names;
    for (const auto& attribute : attributes)
        names.push_back(attribute.first);
    return names;
}

std::vector<Element> Elements(const std::string& text)
{
    // The process id and this counter keep file names distinct between test processes and between
    // calls.
    static int count = 0;
    const std::string path = testsupport::ScratchRoot() + "/signfw-elements-" + std::to_string(getpid()) +
                             "-" + std::to_string(++count) + ".xml";
    WriteFile(path, text);
    // Standard error is joined so that the script's message appears in the test failure. RunPython
    // then gives no lines, and the result is empty.
    const std::vector<std::string> lines =
        RunPython("unit/reports/report_reference.py", {"elements", path}, true);
    std::remove(path.c_str());
    std::vector<Element> elements;
    for (const std::string& line : lines)
    {
        Element e;
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, e.tag, '\t');
        while (std::getline(fields, field, '\t'))
        {
            // Only the first equals sign splits, so a value may contain more: the line
            // "item\tid=3\tx=a=b" gives tag item, id with 3 and x with a=b. A field without one
            // becomes a name with an empty value.
            const size_t eq = field.find('=');
            e.attributes.emplace_back(field.substr(0, eq),
                                      eq == std::string::npos ? "" : field.substr(eq + 1));
        }
        elements.push_back(e);
    }
    return elements;
}

} // namespace testsupport
