// Runs the test host program (korvat_testhost) on the plug-in module as a user runs it, and keeps
// its exit status and what it printed. Needs KORVAT_VST3_LIBRARY_DIR and KORVAT_TESTHOST_PROGRAM.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <juce_core/juce_core.h>

namespace korvat::test
{

struct TestHostOutcome
{
    int status = -1;
    std::string output; // standard output and error, interleaved

    bool says(const std::string& text) const { return output.find(text) != std::string::npos; }
};

// `arguments` follow --plugin BUNDLE on the command line as the shell reads them; `environment`
// (e.g. "KORVAT_SETTINGS='/tmp/x.reg'") goes before the program.
inline TestHostOutcome runTestHost(const std::string& arguments,
                                   const std::string& environment = "")
{
    const std::string bundle =
        juce::File(KORVAT_VST3_LIBRARY_DIR).getChildFile("../..").getFullPathName().toStdString();
    const std::string command = environment + " '" + KORVAT_TESTHOST_PROGRAM + "' --plugin '" +
                                bundle + "' " + arguments + " 2>&1";
    TestHostOutcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return outcome;
    std::array<char, 4096> chunk{};
    size_t got = 0;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        outcome.output.append(chunk.data(), got);
    const int raw = pclose(pipe);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return outcome;
}

} // namespace korvat::test
