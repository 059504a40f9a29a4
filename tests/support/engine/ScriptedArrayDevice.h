#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/graph/AudioNode.h"
#include "engine/tracking/SteadyClock.h"

namespace korvat::test
{

// A steady clock for a simulated timeline: it reads what the timeline set. A
// wait for late data does not block: it lets the producers run up to the
// deadline (whileWaiting, with the waiter's lock released, as a real wait lets
// a producer in) and then moves the clock to the deadline.
class TimelineClock : public SteadyClock
{
public:
    int64_t now() override { return time.load(std::memory_order_relaxed); }

    void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>& lock,
                   int64_t deadline) override
    {
        lock.unlock();
        runUntil(deadline);
        lock.lock();
    }

    void waitUntil(WakeSignal&, int64_t deadline) override { runUntil(deadline); }

    // Never moves backwards.
    void moveTo(int64_t t)
    {
        int64_t seen = time.load(std::memory_order_relaxed);
        while (seen < t && !time.compare_exchange_weak(seen, t, std::memory_order_relaxed))
        {
        }
    }

    std::atomic<int64_t> time{1'000'000'000};
    std::function<void(int64_t deadline)> whileWaiting;

private:
    void runUntil(int64_t deadline)
    {
        if (whileWaiting)
            whileWaiting(deadline);
        moveTo(deadline);
    }
};

// A graph node that stands in for the array's audio interface as the device
// input chains see it: 84 channels whatever a peer asks for, the offered rate
// nearest to the one a peer asks for (the first of equals), blocks of 4 ms of
// that rate unless a peer asked for another length, ticks ending here, and one
// callback per device block that sends the block's arrival time and then the
// block itself from its own buffer.
class ScriptedArrayDevice : public AudioSource
{
public:
    static constexpr int capsules = 84;

    // fill(firstFrame, frames, out): the device's signal from its frame
    // firstFrame (counted from the first callback) on, frames x 84 interleaved.
    using Fill = std::function<void(int64_t firstFrame, int64_t frames, float* out)>;

    ScriptedArrayDevice(std::vector<double> offeredRates, Fill signal)
        : rates(std::move(offeredRates)), fill(std::move(signal))
    {
        nch = capsules;
    }

    bool nchChanged(AudioNodeBase* from) override
    {
        const bool already = nch == capsules;
        nch = capsules;
        const bool accepted = forwardUntilRefused(from, [&](AudioNodeBase* peer)
                                                  { return peer->setNch(capsules, this); });
        return already && accepted;
    }

    bool fsChanged(AudioNodeBase* from) override
    {
        const double wanted = fs;
        double best = 0.0;
        for (double r : rates)
            if (best == 0.0 || std::abs(r - wanted) < std::abs(best - wanted))
                best = r;
        fs = best;
        if (n == 0)
            setN(static_cast<int>(fs * 0.004), nullptr);
        // A rate other than the one asked for goes back to the asker too.
        const bool exact = best == wanted;
        const double value = fs;
        const bool accepted = forwardUntilRefused(exact ? from : nullptr, [&](AudioNodeBase* peer)
                                                  { return peer->setFs(value, this); });
        return exact && accepted;
    }

    void tick(double, AudioNodeBase*) override {}

    // One device callback at steady-clock time `time` delivering `frames`
    // frames (n when negative); nothing is sent while the node is stopped.
    void callback(int64_t time, int64_t frames = -1)
    {
        if (!active)
            return;
        if (frames < 0)
            frames = n;
        frames = std::min<int64_t>(frames, n);
        timestamp(time, nullptr);
        fill(delivered, frames, buffer.data());
        delivered += frames;
        process(Block{frames, nch, buffer.data()}, nullptr);
        ++callbacks;
    }

    std::vector<double> rates;
    Fill fill;
    int64_t delivered = 0;
    int64_t callbacks = 0;
};

// Runs a device and a host on one simulated timeline: the device's callbacks
// come every n frames of its own clock, which runs `ppm` parts per million fast
// against the host's; each host callback ticks the host's sink as the host
// adapter does when no input reaches it. Everything runs on the calling thread
// except what a chain moves to threads of its own; afterDeviceCallback lets a
// test wait for those to finish with a block, and the two hooks together let it
// tell the device's side from the host's.
class DeviceHostTimeline
{
public:
    DeviceHostTimeline(ScriptedArrayDevice& device, TimelineClock& clock, double ppm)
        : device(device), clock(clock), skew(1.0 + ppm * 1e-6), origin(clock.now()),
          deviceOrigin(origin)
    {
        clock.whileWaiting = [this](int64_t deadline) { runDeviceUntil(deadline); };
    }

    ~DeviceHostTimeline() { clock.whileWaiting = nullptr; }

    // Steady-clock time of the next device callback.
    int64_t nextDeviceTime() const
    {
        const double seconds = static_cast<double>(deviceCallbacks) * device.n / (device.fs * skew);
        return deviceOrigin + std::llround(seconds * 1e9);
    }

    void runDeviceUntil(int64_t t)
    {
        while (device.fs > 0.0 && device.n > 0)
        {
            const int64_t due = std::max(nextDeviceTime(), heldUntil);
            if (due > t)
                break;
            clock.moveTo(due);
            if (beforeDeviceCallback)
                beforeDeviceCallback();
            device.callback(clock.now());
            ++deviceCallbacks;
            if (afterDeviceCallback)
                afterDeviceCallback();
        }
    }

    // One host callback of hostFrames at hostRate on the sink: the device
    // delivers what its clock has produced by then, then the sink is ticked.
    // Returns the block the sink received (0 frames when none).
    Block hostCallback(AudioSink& sink, int hostFrames, double hostRate)
    {
        const int64_t due =
            origin + std::llround(static_cast<double>(hostFrames) * hostCallbacks / hostRate * 1e9);
        runDeviceUntil(due);
        clock.moveTo(due);
        ++hostCallbacks;
        sink.lastBlock = {};
        sink.tick(hostFrames / hostRate, nullptr);
        return sink.lastBlock;
    }

    ScriptedArrayDevice& device;
    TimelineClock& clock;
    const double skew;
    const int64_t origin;
    // When the device's first callback comes: the host's origin unless a test opens the device
    // later, while the host plays (the device is silent until it is linked and has a rate).
    int64_t deviceOrigin;
    int64_t deviceCallbacks = 0;
    int64_t hostCallbacks = 0;
    // The device's thread held up until this time: callbacks due before it come late, at it,
    // one after the other (the interface kept recording meanwhile).
    int64_t heldUntil = 0;
    std::function<void()> beforeDeviceCallback;
    std::function<void()> afterDeviceCallback;
};

} // namespace korvat::test
