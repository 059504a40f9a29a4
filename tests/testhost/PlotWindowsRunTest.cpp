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
#include <functional>
#include <sstream>
#include <string>

#include "support/engine/ScratchDirectory.h"
#include "support/juce/Snapshots.h"

namespace KORVAT_TEST_UNIT
{
namespace
{

namespace test = korvat::test;

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct HostRun
{
    int status = 0;
    std::string said; // standard output and error
};

// A 20-second real-time run of the module on the simulated array at order 5 with
// --plot-windows, its temporary folder (where "Save graph" writes) in the scratch folder.
HostRun runWithPlotWindows(const test::ScratchDirectory& scratch,
                           const std::filesystem::path& picturePrefix)
{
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
    const auto output = scratch.root / "output.txt";
    const std::string bundle =
        (std::filesystem::path(KORVAT_VST3_LIBRARY_DIR) / ".." / "..").lexically_normal().string();
    const std::string command =
        "KORVAT_SETTINGS='" + settings.string() + "' TMPDIR='" + scratch.root.string() + "' '" +
        KORVAT_TESTHOST + "' --plugin '" + bundle +
        "' --plugin-input 'velkaron 0A1B2C' --order 5 --seconds 20 --plot-windows '" +
        picturePrefix.string() + "' >'" + output.string() + "' 2>&1";
    HostRun run;
    run.status = std::system(command.c_str());
    run.said = readAll(output);
    return run;
}

// What a picture must show of its window; each is a share of an area's pixels, or a count.
struct PictureCase
{
    const char* name;
    const char* shows;
    juce::Rectangle<int> area;
    std::function<bool(juce::Colour)> wanted;
    // At least this share of the area's pixels (when below 1), or this many pixels.
    double atLeast;
};

bool isLightgrey(juce::Colour c)
{
    return test::sameColour(c, juce::Colour(0xffd3d3d3), 3);
}

bool isSaturated(juce::Colour c)
{
    return c.getSaturation() > 0.5f;
}

// The plots are 500 x 500. The areas leave out the corner labels ("Output" in the top 12 rows,
// "Input" in the bottom 11) and the band selectors of the core plots (the top 20 rows).
const PictureCase pictureCases[] = {
    // The default device chain's margin of 64 ms puts the band over the whole upper half.
    {"sync", "the margin band", {0, 12, 500, 238}, isLightgrey, 0.5},
    {"sync", "the red target series", {0, 12, 500, 477}, test::isReddish, 20},
    {"buffer", "the black fill history above its baseline", {0, 440, 500, 50}, test::isDark, 0.25},
    {"dist", "the blue delay quantiles", {0, 12, 500, 477}, test::isBluish, 20},
    {"matrix", "the band's matrix in the colours of the map", {0, 25, 500, 475}, isSaturated, 0.5},
    {"matrix",
     "the black grid over the cells",
     {0, 25, 500, 475},
     [](juce::Colour c) { return c.getBrightness() < 0.15f; },
     0.02},
    {"irmag",
     "the dark grey envelope",
     {0, 25, 500, 475},
     [](juce::Colour c) { return test::sameColour(c, juce::Colour(0xff555555), 8); },
     1000},
    {"cpu", "the gutters between the blocks", {0, 25, 500, 475}, isLightgrey, 0.1},
    {"cpu", "the pool threads' busy periods in colour", {0, 25, 500, 475}, isSaturated, 100},
    {"editor",
     "the editor's near-black background",
     {0, 0, 450, 190},
     [](juce::Colour c) { return c == juce::Colour(0xff222222); },
     0.4},
};

TEST(PlotWindowsRun, OpensEveryPlotWindowThroughTheRealMenu)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "machine: no X display";
    test::ScratchDirectory scratch;
    const auto pictures = std::filesystem::current_path() / "plot-windows";
    std::filesystem::create_directories(pictures);
    const HostRun run = runWithPlotWindows(scratch, pictures / "order5");
    EXPECT_EQ(run.status, 0) << run.said;
    EXPECT_EQ(run.said.find("plot windows: "), std::string::npos) << run.said;
    for (const char* name : {"sync", "buffer", "dist", "matrix", "irmag", "cpu", "editor", "screen"})
    {
        const auto picture = pictures / (std::string("order5-") + name + ".png");
        EXPECT_TRUE(std::filesystem::exists(picture)) << picture;
    }

    // What each window showed of the live chain.
    for (const PictureCase& c : pictureCases)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.shows);
        const juce::File file((pictures / (std::string("order5-") + c.name + ".png")).string());
        const juce::Image image = juce::ImageFileFormat::loadFrom(file);
        // An empty window (a plot of nothing) is smaller than its plot.
        if (!image.getBounds().contains(c.area))
        {
            ADD_FAILURE() << file.getFullPathName() << ": " << image.getBounds().toString();
            continue;
        }
        const int found = test::countPixels(image, c.area, c.wanted);
        const double needed =
            c.atLeast < 1.0 ? c.atLeast * c.area.getWidth() * c.area.getHeight() : c.atLeast;
        EXPECT_GE(found, needed);
    }

    // "Save graph" wrote the chain's graph, which Graphviz reads without complaint.
    const auto graph = scratch.root / "graph";
    ASSERT_TRUE(std::filesystem::exists(graph)) << run.said;
    EXPECT_NE(readAll(graph).find("korvat::HardwareInputQuorPre2"), std::string::npos);
    const auto errors = scratch.root / "dot-errors";
    EXPECT_EQ(std::system(("dot -Tsvg -o /dev/null '" + graph.string() + "' 2>'" +
                           errors.string() + "'")
                              .c_str()),
              0);
    EXPECT_EQ(readAll(errors), "");
}

// A graph that cannot be saved (here a folder stands where the file would go) is a failed run.
TEST(PlotWindowsRun, AGraphThatIsNotSavedFailsTheRun)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "machine: no X display";
    test::ScratchDirectory scratch;
    std::filesystem::create_directories(scratch.root / "graph" / "inside");
    const HostRun run = runWithPlotWindows(scratch, scratch.root / "unsaved");
    EXPECT_NE(run.status, 0) << run.said;
    EXPECT_NE(run.said.find("plot windows: "), std::string::npos) << run.said;
    const std::string told =
        "\"Save graph\" saved no graph to " + (scratch.root / "graph").string();
    EXPECT_NE(run.said.find(told), std::string::npos) << run.said;
    // The plug-in's own account of why.
    EXPECT_NE(run.said.find("Save graph: cannot replace"), std::string::npos) << run.said;
}

} // namespace

#endif
} // namespace KORVAT_TEST_UNIT
