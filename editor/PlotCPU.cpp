#include "editor/PlotCPU.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "editor/PlotDrawing.h"

namespace korvat
{

namespace
{

constexpr int headerHeight = 20;
constexpr int gutterWidth = 16;
constexpr int barWidth = 2;

int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool usableBlock(double seconds)
{
    return seconds > 0.0 && std::isfinite(seconds);
}

// floor(v) as an int64, held far inside the type's range (v is finite).
int64_t floorToBlock(double v)
{
    constexpr double limit = 1.0e15;
    return static_cast<int64_t>(std::floor(std::clamp(v, -limit, limit)));
}

} // namespace

PlotCPU::PlotCPU(ParPool& workerPool, double hostBlockSeconds, int processors)
    : processorCount(std::max(processors, 1)), pool(workerPool), blockSeconds(hostBlockSeconds),
      startTime(steadyNow())
{
    startTimerHz(30);

    addAndMakeVisible(pauseButton);
    pauseButton.setButtonText("Pause");
    pauseButton.setBounds(0, 0, 100, headerHeight);
    pauseButton.onClick = [this]
    {
        if (pauseButton.getToggleState())
            stopTimer();
        else
            startTimerHz(30);
    };

    addAndMakeVisible(offsetSlider);
    // Before the host has set a block length there is no grid to shift; JUCE needs a range that
    // is not empty.
    if (usableBlock(blockSeconds))
        offsetSlider.setRange(0.0, blockSeconds, 0.0);
    else
    {
        offsetSlider.setRange(0.0, 1.0, 0.0);
        offsetSlider.setEnabled(false);
    }
    offsetSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    offsetSlider.setNumDecimalPlacesToDisplay(4);
    offsetSlider.setTextValueSuffix(" s");
    offsetSlider.onValueChange = [this] { repaint(); };
    resized();
}

PlotCPU::~PlotCPU() = default;

int PlotCPU::machineProcessors()
{
    return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

juce::Colour PlotCPU::threadColour(int thread)
{
    switch (thread)
    {
    case 0:
        return juce::Colour(0xffff0000);
    case 1:
        return juce::Colour(0xff000000);
    case 2:
        return juce::Colour(0xffa52a2a);
    case 3:
        return juce::Colour(0xff0000ff);
    case 4:
        return juce::Colour(0xff008000);
    default:
        return juce::Colour(0xffffc0cb);
    }
}

void PlotCPU::resized()
{
    // As wide as the plot, from x = 100: the slider's far end lies beyond the right edge.
    offsetSlider.setBounds(100, 0, getWidth(), headerHeight);
    repaint();
}

void PlotCPU::refresh()
{
    snapshotCount = pool.events.copyTo(snapshot);
    repaint();
}

void PlotCPU::timerCallback()
{
    refresh();
}

double PlotCPU::xOf(int64_t block, int processor) const
{
    return stripeOffset(processor) + getWidth() -
           static_cast<double>(newestBlock - block) * columnWidth(processorCount);
}

PlotCPU::Position PlotCPU::positionOf(int64_t time, int processor) const
{
    const double c = offsetSlider.getValue() + static_cast<double>(time - startTime) * 1e-9;
    const double blocks = c / blockSeconds;
    Position p;
    p.block = floorToBlock(blocks);
    // The phase within the event's own block, also for events older than the plot (c < 0).
    const double phase = std::clamp(blocks - std::floor(blocks), 0.0, 1.0);
    p.x = xOf(p.block, processor);
    p.y = phase * (getHeight() - headerHeight) + headerHeight;
    return p;
}

int PlotCPU::threadLimit() const
{
    // The pool's threads are 0 ... threadCount() - 1 and a device thread is threadCount(); room
    // for more keeps any plausible number, while a wild one cannot size the table of open periods.
    return std::max(pool.threadCount() + 1, 64);
}

bool PlotCPU::drawable(const PoolEvent& e) const
{
    // Never-written entries, processors without a stripe, threads beyond the limit.
    return e.kind != 0 && e.processor >= 0 && e.processor < processorCount && e.thread >= 0 &&
           e.thread < threadLimit();
}

void PlotCPU::paint(juce::Graphics& g)
{
    const int width = getWidth();
    const int height = getHeight();
    const int column = columnWidth(processorCount);
    g.fillAll(juce::Colours::white);
    g.setColour(juce::Colours::black);
    g.fillRect(0, 0, width, headerHeight);
    g.setColour(juce::Colour(0xffd3d3d3));
    for (int i = 0; i <= width / column; ++i)
        g.fillRect(width - i * column - gutterWidth, headerHeight, gutterWidth,
                   height - headerHeight);

    if (!usableBlock(blockSeconds))
    {
        drawPlotMessage(g, getLocalBounds().withTrimmedTop(headerHeight),
                        "No host block length yet");
        return;
    }
    const auto capacity = static_cast<int64_t>(snapshot.size());
    if (capacity == 0 || snapshotCount <= 0)
        return;

    // The newest event's block; taken as the latest time of the copy, which is the newest
    // event's unless that entry was caught half-written.
    bool any = false;
    int64_t newestTime = 0;
    for (const PoolEvent& e : snapshot)
        if (e.kind != 0 && (!any || e.time > newestTime))
        {
            newestTime = e.time;
            any = true;
        }
    if (!any)
        return;
    newestBlock = floorToBlock(static_cast<double>(newestTime - startTime) * 1e-9 / blockSeconds);
    // Columns left of this block lie outside the plot.
    const int64_t firstVisible = newestBlock - width / column - 2;

    auto fillCorners = [&](double x1, double y1, double x2, double y2)
    { g.fillRect(juce::Rectangle<double>::leftTopRightBottom(x1, y1, x2, y2).toFloat()); };

    const int64_t oldest = snapshotCount % capacity;
    auto entry = [&](int64_t k) -> const PoolEvent&
    { return snapshot[static_cast<size_t>((oldest + k) % capacity)]; };

    std::vector<PoolEvent> open(static_cast<size_t>(threadLimit()));
    for (int64_t k = 0; k < capacity; ++k)
    {
        const PoolEvent& e = entry(k);
        if (!drawable(e))
            continue;
        PoolEvent& begin = open[static_cast<size_t>(e.thread)];
        if (e.kind == EventLog::kindBusyBegin)
        {
            begin = e;
            continue;
        }
        if (e.kind != EventLog::kindBusyEnd || begin.kind == 0 || begin.time > e.time)
            continue;

        // From the begin down its column, through whole columns, to the end; both ends in the
        // begin's stripe.
        const Position from = positionOf(begin.time, begin.processor);
        const Position to = positionOf(e.time, begin.processor);
        const PoolEvent drawn = begin;
        // The period is over: a second end of the same thread has no begin.
        begin = PoolEvent();
        if (to.block < firstVisible)
            continue;
        g.setColour(threadColour(drawn.thread));
        double top = from.y;
        int64_t block = from.block;
        if (block < firstVisible && block < to.block)
        {
            block = std::min(firstVisible, to.block);
            top = headerHeight;
        }
        for (; block < to.block; ++block)
        {
            const double x = xOf(block, drawn.processor);
            fillCorners(x, top, x + barWidth, height);
            top = headerHeight;
        }
        fillCorners(to.x, top, to.x + barWidth, to.y);
    }

    g.setColour(juce::Colours::white);
    for (int64_t k = 0; k < capacity; ++k)
    {
        const PoolEvent& e = entry(k);
        if (e.kind != EventLog::kindMark || !drawable(e))
            continue;
        const Position p = positionOf(e.time, e.processor);
        if (p.x > -barWidth && p.x < width)
            fillCorners(p.x, p.y - 0.5, p.x + barWidth, p.y + 0.5);
    }
}

} // namespace korvat
