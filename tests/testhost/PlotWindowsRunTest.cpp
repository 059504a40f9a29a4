// The diagnostic menu driven as a user drives it, through the VST3 module in the test host: a
// real-time run on a simulated array at order 5, during which the host opens the editor and,
// with alt + right-click on the logo and clicks on the menu's items (X test events on the X
// server the tests run on), the six plot windows, and saves the graph. The pictures of the windows
// stay in the build tree (plot-windows/) for people to look at.
#include <gtest/gtest.h>

#if defined(KORVAT_VST3_LIBRARY_DIR) && defined(KORVAT_TESTHOST)

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/engine/ScratchDirectory.h"

namespace KORVAT_TEST_UNIT
{
namespace
{

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(PlotWindowsRun, OpensEveryPlotWindowThroughTheRealMenu)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";
    korvat::test::ScratchDirectory scratch;
    std::string openblas;
    {
        std::ifstream machine("/etc/korvat/velkaron.reg");
        for (std::string line; std::getline(machine, line);)
            if (line.rfind("\"openblas\"=", 0) == 0)
                openblas = line;
    }
    const auto settings = scratch.write(
        "velkaron.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\r\n" +
                            openblas + "\r\n\"devicetype\"=\"simulated\"\r\n\"simppm\"=\"150\"\r\n");
    const auto pictures = std::filesystem::current_path() / "plot-windows";
    std::filesystem::create_directories(pictures);
    const auto output = scratch.root / "output.txt";
    const std::string bundle =
        (std::filesystem::path(KORVAT_VST3_LIBRARY_DIR) / ".." / "..").lexically_normal().string();
    const std::string command =
        "KORVAT_SETTINGS='" + settings.string() + "' TMPDIR='" + scratch.root.string() + "' '" +
        KORVAT_TESTHOST + "' --plugin '" + bundle +
        "' --plugin-input 'velkaron 0A1B2C' --order 5 --seconds 20 --plot-windows '" +
        (pictures / "order5").string() + "' >'" + output.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string said = readAll(output);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said.find("plot windows: "), std::string::npos) << said;
    for (const char* name : {"sync", "buffer", "dist", "matrix", "irmag", "cpu", "editor", "screen"})
    {
        const auto picture = pictures / (std::string("order5-") + name + ".png");
        EXPECT_TRUE(std::filesystem::exists(picture)) << picture;
    }

    // "Save graph" wrote the chain's graph, which Graphviz reads without complaint.
    const auto graph = scratch.root / "graph";
    ASSERT_TRUE(std::filesystem::exists(graph)) << said;
    EXPECT_NE(readAll(graph).find("korvat::HardwareInputQuorPre2"), std::string::npos);
    const auto errors = scratch.root / "dot-errors";
    EXPECT_EQ(std::system(("dot -Tsvg -o /dev/null '" + graph.string() + "' 2>'" +
                           errors.string() + "'")
                              .c_str()),
              0);
    EXPECT_EQ(readAll(errors), "");
}

} // namespace

#endif
} // namespace KORVAT_TEST_UNIT
