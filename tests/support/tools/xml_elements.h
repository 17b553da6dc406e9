// An XML text as Python's ElementTree reads it, for tests of the report files.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport
{

// One element: the tag and the attributes in document order.
struct Element
{
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;

    // The attribute's value, or "<none>".
    std::string Get(const std::string& name) const;
    std::vector<std::string> Names() const;
};

// The elements of an XML text in document order (the root first), as report_reference.py
// reads them; a malformed text fails the test and gives none.
std::vector<Element> Elements(const std::string& text);

} // namespace testsupport
