#pragma once

#include <cstdint>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/parallel/ParPool.h"

namespace korvat
{

// A live timeline of the worker pool's event log, cut into host blocks: each block is a column,
// the newest complete block at the right edge, and inside a column each logical processor has a
// narrow stripe in which time runs downwards through the block. Every busy period of a pool
// thread (busy-begin to busy-end) is a 2-pixel bar in the stripe of the processor it began on,
// coloured by thread (0 red, 1 black, 2 brown, 3 blue, 4 green, 5 and up pink); marks (one per
// encoded band) are white dashes. A column is processors / 2 + 2 x processors pixels of stripes
// and a 16-pixel light grey gutter. On top, on a black strip: "Pause" freezes the picture, and a
// slider shifts the block grid by up to one block.
//
// The pool outlives the plot (it lives as long as the processor, the editor's windows less).
//
// Threading: message thread only. At 30 Hz the plot copies the log while the pool's threads go
// on writing it (EventLog::copyTo: whole events or none, no lock).
class PlotCPU : public juce::Component, public juce::Timer
{
public:
    // blockSeconds: the host block's duration; processors: the logical processors to give
    // stripes, by default the machine's (at least one).
    PlotCPU(ParPool& pool, double blockSeconds, int processors = machineProcessors());
    ~PlotCPU() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    // The timer's body: copies the log and repaints.
    void refresh();
    void timerCallback() override;

    static int machineProcessors();
    // Width of one block's column, and the offset of a processor's stripe in it, in pixels.
    static int columnWidth(int processors) { return processors / 2 + 2 * processors + 16; }
    static int stripeOffset(int processor) { return processor / 2 + 2 * processor; }
    static juce::Colour threadColour(int thread);

    // Steady-clock nanoseconds at construction: time 0 of the block grid.
    int64_t getStartTime() const { return startTime; }
    int getProcessorCount() const { return processorCount; }
    juce::ToggleButton& getPauseButton() { return pauseButton; }
    juce::Slider& getOffsetSlider() { return offsetSlider; }

private:
    // Where an event is drawn: its block and phase with the slider's offset, then x and y.
    struct Position
    {
        int64_t block = 0;
        double x = 0.0;
        double y = 0.0;
    };
    Position positionOf(int64_t time, int processor) const;
    double xOf(int64_t block, int processor) const;
    int threadLimit() const;
    bool drawable(const PoolEvent& e) const;

    juce::ToggleButton pauseButton;
    juce::Slider offsetSlider;
    std::vector<PoolEvent> snapshot;
    int64_t snapshotCount = 0;
    int processorCount;
    int64_t newestBlock = 0;
    ParPool& pool;
    double blockSeconds;
    int64_t startTime;
};

} // namespace korvat
