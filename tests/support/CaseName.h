#pragma once

#include <sstream>
#include <string>

namespace korvat::test
{

// The name of one case of a parametrised test, for its name generator: the parts as they print,
// joined by '_'. GoogleTest allows only letters, digits and '_' in a name, so a '-' becomes 'm'
// (minus), a '.' becomes 'p' (point), a '+' goes and any other character becomes '_'.
// caseName("rate", 44100, "gain", -0.5) is "rate44100_gainm0p5": a word followed by a number
// joins it directly.
template <typename... Parts> std::string caseName(const Parts&... parts)
{
    std::string name;
    const auto append = [&name](const auto& part)
    {
        std::ostringstream text;
        text << part;
        const std::string printed = text.str();
        const bool number = !printed.empty() && (printed[0] == '-' || printed[0] == '.' ||
                                                 (printed[0] >= '0' && printed[0] <= '9'));
        if (!name.empty() &&
            !(number && name.back() != '_' && !(name.back() >= '0' && name.back() <= '9')))
            name += '_';
        for (char c : printed)
        {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                name += c;
            else if (c == '-')
                name += 'm';
            else if (c == '.')
                name += 'p';
            else if (c != '+')
                name += '_';
        }
    };
    (append(parts), ...);
    return name.empty() ? std::string("empty") : name;
}

} // namespace korvat::test
