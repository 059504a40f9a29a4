#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "engine/metadata/MetadataExtract.h"

namespace korvat {

// The metadata thread of an input node: once per metadata period of input it
// re-estimates the decode scale from the tap's channel 0 ring, decodes the
// model id and the array temperature from one frame, and hands the temperature
// (25 degrees Celsius when the words are missing) to the encoder. A period whose
// reads of the frame the producer keeps overtaking hands nothing over.
//
// Threading: arm, start and end run on the thread that starts and stops the
// node; count runs on the thread that delivers the node's input and never
// waits (it publishes the period through an atomic flag and wakes the metadata
// thread); the period itself runs on the metadata thread at normal priority.
class MetadataChannel
{
public:
    using TemperatureSink = std::function<void(double celsius)>;

    // period: seconds of input per metadata period.
    MetadataChannel(MetadataExtract& extract, float period, TemperatureSink setTemperature);
    ~MetadataChannel();

    MetadataChannel(const MetadataChannel&) = delete;
    MetadataChannel& operator=(const MetadataChannel&) = delete;

    // Resets the countdown for a stream of blocks of n frames at fs: the first
    // period ends with the second block, then every period's worth of blocks.
    void arm(double fs, int n);
    // Starts the metadata thread unless it runs already.
    void start();
    // One input block arrived.
    void count();
    // Ends the metadata thread and joins it; the thread can be started again.
    void end();

    bool running() const { return metadataThread.joinable(); }

private:
    void loop();
    void runPeriod();

    static constexpr int ready = 1;
    static constexpr int stopRequested = 2;

    MetadataExtract& extract;
    TemperatureSink setTemperature;
    float metadataPeriod;
    int countdownReload = 1;
    int blockCountdown = 2;         // producer thread only
    std::atomic<int> signal{0};     // ready | stopRequested, consumed by the metadata thread
    std::thread metadataThread;
    std::array<float, MetadataExtract::ringSize> samples{};  // metadata thread only
};

} // namespace korvat
