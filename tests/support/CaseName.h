#pragma once

#include <sstream>
#include <string>

namespace korvat::test
{

// The name of one case of a parametrised test, for its name generator: the parts as they print,
// joined by '_', except that a number joins the word before it. GoogleTest allows only letters,
// digits and '_' in a name, so a leading '-' becomes "minus" ("Minus" after a word), '.' becomes
// 'p', '+' goes and anything else becomes '_'. caseName("rate", 44100, "gain", -0.5, "raw") is
// "rate44100_gainMinus0p5_raw".
template <typename... Parts> std::string caseName(const Parts&... parts)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::string name;
    const auto append = [&](const auto& part)
    {
        std::ostringstream stream;
        stream << part;
        std::string text = stream.str();
        const bool number = !text.empty() && (isDigit(text[0]) || text[0] == '-' || text[0] == '.');
        const bool joined = number && !name.empty() && isLetter(name.back());
        if (!name.empty() && !joined)
            name += '_';
        if (number && text[0] == '-')
            text.replace(0, 1, joined ? "Minus" : "minus");
        for (char c : text)
        {
            if (isDigit(c) || isLetter(c))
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
