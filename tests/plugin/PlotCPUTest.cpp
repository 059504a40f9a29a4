#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "editor/PlotCPU.h"
#include "support/juce/Snapshots.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::plotSize;

// Eight processors at 500 pixels: 36-pixel columns, blocks of 10 ms over 480 pixels of height
// (48 pixels per millisecond, from y = 20).
constexpr int processors = 8;
constexpr int column = 36;
constexpr double block = 0.01;

struct Rig
{
    Rig() { plot.setSize(plotSize, plotSize); }

    // An event at `seconds` after the plot's start.
    void log(double seconds, int processor, int thread, int32_t kind)
    {
        pool.events.write(
            {plot.getStartTime() + std::llround(seconds * 1e9), processor, thread, kind});
    }
    void busy(double from, double to, int processor, int thread)
    {
        log(from, processor, thread, EventLog::kindBusyBegin);
        log(to, processor, thread, EventLog::kindBusyEnd);
    }
    // A mark in block `b` that makes it the newest block: block b - 1 is the rightmost column.
    void newestBlock(int b) { log(b * block + 0.0001, 0, 0, EventLog::kindMark); }

    juce::Image render()
    {
        plot.refresh();
        return test::renderPlot(plot);
    }

    // x of processor p's stripe in block b's column when `newest` is the newest block.
    static int stripe(int b, int newest, int p)
    {
        return PlotCPU::stripeOffset(p) + plotSize - (newest - b) * column;
    }
    static int yAt(double phase) { return 20 + int(phase * 480.0); }

    ParPool pool{1, 0};
    PlotCPU plot{pool, block, processors};
};

bool isWhite(juce::Colour c)
{
    return c == juce::Colours::white;
}

TEST(PlotCPU, ColumnsOfEightStripesAndFourteenGutters)
{
    EXPECT_EQ(PlotCPU::columnWidth(processors), column);
    const int offsets[processors] = {0, 2, 5, 7, 10, 12, 15, 17};
    for (int p = 0; p < processors; ++p)
        EXPECT_EQ(PlotCPU::stripeOffset(p), offsets[p]);

    // An empty log: the white area, the black strip behind the controls, the gutters.
    Rig rig;
    const juce::Image image = rig.render();
    test::savePlotImage(image, "cpu-empty");
    const juce::Colour lightgrey(0xffd3d3d3);
    int gutters = 0;
    for (int i = 0; i <= plotSize / column; ++i)
    {
        const int left = plotSize - i * column - 16;
        if (left + 8 < 0)
            continue;
        ++gutters;
        EXPECT_EQ(image.getPixelAt(left + 8, 300), lightgrey) << "gutter " << i;
        if (left > 0)
        {
            EXPECT_TRUE(isWhite(image.getPixelAt(left - 1, 300))) << "gutter " << i;
        }
    }
    EXPECT_EQ(gutters, 14);
    EXPECT_EQ(image.getPixelAt(250, 5), juce::Colours::black);
    EXPECT_EQ(test::countPixels(image, {0, 21, plotSize, plotSize - 21},
                                [&](juce::Colour c) { return !isWhite(c) && c != lightgrey; }),
              0);
}

TEST(PlotCPU, BusyPeriodsInTheirThreadsColoursInTheStripeTheyBeganOn)
{
    Rig rig;
    const juce::Colour expected[] = {juce::Colour(0xffff0000), juce::Colour(0xff000000),
                                     juce::Colour(0xffa52a2a), juce::Colour(0xff0000ff),
                                     juce::Colour(0xff008000), juce::Colour(0xffffc0cb),
                                     juce::Colour(0xffffc0cb)};
    // Thread t busy from 2 to 6 ms of block 5 on processor t (ending on processor 7).
    for (int t = 0; t < 7; ++t)
    {
        EXPECT_EQ(PlotCPU::threadColour(t), expected[t]);
        rig.log(5 * block + 0.002, t, t, EventLog::kindBusyBegin);
        rig.log(5 * block + 0.006, 7, t, EventLog::kindBusyEnd);
    }
    rig.newestBlock(7);
    const juce::Image image = rig.render();
    test::savePlotImage(image, "cpu-threads");
    for (int t = 0; t < 7; ++t)
    {
        const int x = Rig::stripe(5, 7, t);
        EXPECT_EQ(image.getPixelAt(x, Rig::yAt(0.4)), expected[t]) << "thread " << t;
        EXPECT_EQ(image.getPixelAt(x + 1, Rig::yAt(0.4)), expected[t]) << "thread " << t;
        EXPECT_TRUE(isWhite(image.getPixelAt(x, Rig::yAt(0.1)))) << "thread " << t;
        EXPECT_TRUE(isWhite(image.getPixelAt(x, Rig::yAt(0.7)))) << "thread " << t;
    }
    // Nothing in the stripe of processor 7, where the periods ended.
    EXPECT_TRUE(isWhite(image.getPixelAt(Rig::stripe(5, 7, 7), Rig::yAt(0.4))));
}

TEST(PlotCPU, MarksAreWhiteDashesInTheirProcessorsStripeOverTheBars)
{
    // A mark is a dash 2 pixels wide and 1 high centred on its time: on a white plot it shows only
    // where it falls on a bar. Each mark here is centred on the middle of a pixel row.
    struct Mark
    {
        int block;
        int processor;
        int thread; // of the bar it falls on
        int row;
    };
    const Mark marks[] = {{5, 3, 0, 260}, {4, 6, 1, 137}, {6, 0, 4, 455}};
    const auto phaseOfRow = [](int row) { return (row + 0.5 - 20.0) / 480.0; };
    Rig rig;
    for (const Mark& m : marks)
    {
        rig.busy((m.block + 0.1) * block, (m.block + 0.97) * block, m.processor, m.thread);
        rig.log((m.block + phaseOfRow(m.row)) * block, m.processor, 2, EventLog::kindMark);
    }
    rig.newestBlock(7);
    const juce::Image image = rig.render();
    test::savePlotImage(image, "cpu-marks");
    for (const Mark& m : marks)
    {
        SCOPED_TRACE(m.row);
        const int x = Rig::stripe(m.block, 7, m.processor);
        const juce::Colour bar = PlotCPU::threadColour(m.thread);
        const juce::Rectangle<int> barArea(x, Rig::yAt(0.12), 2, Rig::yAt(0.95) - Rig::yAt(0.12));
        // White across the stripe at the mark's row, and nowhere else on its bar.
        EXPECT_TRUE(test::sameColour(image.getPixelAt(x, m.row), juce::Colours::white, 2));
        EXPECT_TRUE(test::sameColour(image.getPixelAt(x + 1, m.row), juce::Colours::white, 2));
        EXPECT_EQ(image.getPixelAt(x, m.row - 1), bar);
        EXPECT_EQ(image.getPixelAt(x, m.row + 1), bar);
        EXPECT_EQ(test::countPixels(image, barArea, [&](juce::Colour c) { return c != bar; }), 2);
    }
}

TEST(PlotCPU, APeriodAcrossABlockBoundaryContinuesAtTheTopOfTheNextColumn)
{
    Rig rig;
    // Busy from 75 % of block 4 through block 5 to 25 % of block 6.
    rig.busy(4.75 * block, 6.25 * block, 2, 3);
    rig.newestBlock(8);
    const juce::Image image = rig.render();
    test::savePlotImage(image, "cpu-across-blocks");
    const juce::Colour blue(0xff0000ff);
    const int x4 = Rig::stripe(4, 8, 2);
    const int x5 = Rig::stripe(5, 8, 2);
    const int x6 = Rig::stripe(6, 8, 2);
    EXPECT_TRUE(isWhite(image.getPixelAt(x4, Rig::yAt(0.7))));
    EXPECT_EQ(image.getPixelAt(x4, Rig::yAt(0.8)), blue);
    EXPECT_EQ(image.getPixelAt(x4, plotSize - 1), blue);
    EXPECT_EQ(image.getPixelAt(x5, 21), blue);
    EXPECT_EQ(image.getPixelAt(x5, plotSize - 1), blue);
    EXPECT_EQ(image.getPixelAt(x6, 21), blue);
    EXPECT_EQ(image.getPixelAt(x6, Rig::yAt(0.2)), blue);
    EXPECT_TRUE(isWhite(image.getPixelAt(x6, Rig::yAt(0.3))));
}

TEST(PlotCPU, EndsWithoutTheirBeginDrawNothing)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<double, int32_t>> events; // time within block 5, kind
        bool drawn;
    };
    const Case cases[] = {
        {"end alone", {{0.5, EventLog::kindBusyEnd}}, false},
        {"begin after its end",
         {{0.6, EventLog::kindBusyBegin}, {0.5, EventLog::kindBusyEnd}},
         false},
        {"begin then end", {{0.2, EventLog::kindBusyBegin}, {0.5, EventLog::kindBusyEnd}}, true},
        // The end closes the period: a second end has no begin to draw from.
        {"second end",
         {{0.2, EventLog::kindBusyBegin},
          {0.3, EventLog::kindBusyEnd},
          {0.8, EventLog::kindBusyEnd}},
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (const auto& [phase, kind] : c.events)
            rig.log((5 + phase) * block, 1, 2, kind);
        rig.newestBlock(7);
        const juce::Image image = rig.render();
        const int x = Rig::stripe(5, 7, 1);
        EXPECT_EQ(!isWhite(image.getPixelAt(x, Rig::yAt(0.25))), c.drawn);
        // Never anything beyond the first end.
        EXPECT_TRUE(isWhite(image.getPixelAt(x, Rig::yAt(0.7))));
    }
}

TEST(PlotCPU, EdgeCasesDrawTheBackgroundAndNothingUndefined)
{
    struct Case
    {
        const char* name;
        double blockSeconds;
        std::vector<PoolEvent> events; // times relative to the plot's start
    };
    const int64_t ms = 1'000'000;
    const Case cases[] = {
        {"no events", block, {}},
        {"block length 0", 0.0, {{60 * ms, 0, 0, 1}, {65 * ms, 0, 0, 2}}},
        {"block length NaN",
         std::numeric_limits<double>::quiet_NaN(),
         {{60 * ms, 0, 0, 1}, {65 * ms, 0, 0, 2}}},
        {"negative block length", -0.01, {{60 * ms, 0, 0, 1}, {65 * ms, 0, 0, 2}}},
        {"infinite block length", std::numeric_limits<double>::infinity(), {{60 * ms, 0, 0, 1}}},
        {"thread number far out",
         block,
         {{60 * ms, 0, 2000000000, 1}, {65 * ms, 0, 2000000000, 2}, {99 * ms, 0, 0, 3}}},
        {"negative thread", block, {{60 * ms, 0, -4, 1}, {65 * ms, 0, -4, 2}, {99 * ms, 0, 0, 3}}},
        {"processor beyond the stripes",
         block,
         {{60 * ms, 8, 0, 1}, {65 * ms, 8, 0, 2}, {99 * ms, 0, 0, 3}}},
        {"negative processor",
         block,
         {{60 * ms, -1, 0, 1}, {65 * ms, -1, 0, 2}, {99 * ms, 0, 0, 3}}},
        {"unknown kind", block, {{60 * ms, 0, 0, 9}, {99 * ms, 0, 0, 3}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ParPool pool(1, 0);
        PlotCPU plot(pool, c.blockSeconds, processors);
        plot.setSize(plotSize, plotSize);
        // The slider always has a range JUCE accepts.
        EXPECT_LT(plot.getOffsetSlider().getMinimum(), plot.getOffsetSlider().getMaximum());
        for (PoolEvent e : c.events)
        {
            if (e.time > -1'000'000'000'000'000'000 && e.time < 1'000'000'000'000'000'000)
                e.time += plot.getStartTime();
            pool.events.write(e);
        }
        plot.refresh();
        const juce::Image image = test::renderPlot(plot);
        // No bar anywhere (a note may say why).
        EXPECT_EQ(test::countPixels(image, {0, 21, plotSize, plotSize - 21},
                                    [](juce::Colour c) {
                                        return c.getSaturation() > 0.3f ||
                                               c == juce::Colours::black;
                                    }),
                  0);
    }
}

TEST(PlotCPU, APeriodFarLongerThanThePlotFillsItsStripeInEveryColumn)
{
    Rig rig;
    rig.pool.events.write({-4'000'000'000'000'000'000, 3, 0, EventLog::kindBusyBegin});
    rig.pool.events.write({4'000'000'000'000'000'000, 3, 0, EventLog::kindBusyEnd});
    const juce::Image image = rig.render();
    const juce::Colour red(0xffff0000);
    for (int i = 1; i < 13; ++i)
    {
        const int x = plotSize - i * column + PlotCPU::stripeOffset(3);
        EXPECT_EQ(image.getPixelAt(x, 30), red) << "column " << i;
        EXPECT_EQ(image.getPixelAt(x, plotSize - 2), red) << "column " << i;
        EXPECT_TRUE(isWhite(image.getPixelAt(x - 2, 200))) << "column " << i;
    }
}

TEST(PlotCPU, AtLeastOneProcessor)
{
    EXPECT_GE(PlotCPU::machineProcessors(), 1);
    ParPool pool(1, 0);
    PlotCPU plot(pool, block, 0);
    EXPECT_EQ(plot.getProcessorCount(), 1);
    EXPECT_EQ(PlotCPU::columnWidth(plot.getProcessorCount()), 18);
}

TEST(PlotCPU, PauseFreezesTheCopyAndTheSliderShiftsTheGrid)
{
    Rig rig;
    rig.busy(5.1 * block, 5.3 * block, 0, 1);
    rig.newestBlock(7);
    rig.plot.refresh();
    const juce::Image before = test::renderPlot(rig.plot);
    EXPECT_TRUE(rig.plot.isTimerRunning());
    rig.plot.getPauseButton().setToggleState(true, juce::sendNotificationSync);
    EXPECT_FALSE(rig.plot.isTimerRunning());
    rig.plot.getPauseButton().setToggleState(false, juce::sendNotificationSync);
    EXPECT_TRUE(rig.plot.isTimerRunning());

    // Half a block later every event lies half a column's height further down, or in the next
    // block: the period from 10 % to 30 % of block 5 now runs from 60 % to 80 %.
    rig.plot.getOffsetSlider().setValue(0.5 * block, juce::sendNotificationSync);
    const juce::Image shifted = test::renderPlot(rig.plot);
    const int x = Rig::stripe(5, 7, 0);
    EXPECT_FALSE(isWhite(before.getPixelAt(x, Rig::yAt(0.2))));
    EXPECT_TRUE(isWhite(before.getPixelAt(x, Rig::yAt(0.7))));
    EXPECT_TRUE(isWhite(shifted.getPixelAt(x, Rig::yAt(0.2))));
    EXPECT_FALSE(isWhite(shifted.getPixelAt(x, Rig::yAt(0.7))));
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
