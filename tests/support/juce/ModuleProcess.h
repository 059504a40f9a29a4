// The plug-in module keeps some process-wide state from its first load on (the OpenBLAS library
// and the array device type, both made from the settings file when first asked for). Tests that
// give the module settings of their own therefore need a process of their own: ctest runs each
// test in one, and a test that finds the module already loaded skips with a note.
#pragma once

#include <fstream>
#include <string>

namespace korvat::test
{

// Whether this process has mapped a library from `folder` already.
inline bool libraryLoadedFrom(const std::string& folder)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(folder) != std::string::npos)
            return true;
    return false;
}

} // namespace korvat::test
