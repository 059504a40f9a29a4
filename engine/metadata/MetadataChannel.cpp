#include "engine/metadata/MetadataChannel.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "engine/platform/ThreadPlatform.h"

namespace korvat {

MetadataChannel::MetadataChannel(MetadataExtract& extract, float period,
                                 TemperatureSink setTemperature)
    : extract(extract), setTemperature(std::move(setTemperature)), metadataPeriod(period)
{
}

MetadataChannel::~MetadataChannel()
{
    end();
}

void MetadataChannel::arm(double fs, int n)
{
    const double blocks = n > 0 ? static_cast<double>(metadataPeriod) * fs / n : 0.0;
    // A period shorter than one block still signals at every block.
    countdownReload = std::isfinite(blocks) ? std::max(1, static_cast<int>(blocks)) : 1;
    blockCountdown = 2;
    signal.store(0, std::memory_order_relaxed);
}

void MetadataChannel::start()
{
    if (!metadataThread.joinable())
        metadataThread = startEngineThread([this] { loop(); });
}

void MetadataChannel::count()
{
    if (--blockCountdown > 0)
        return;
    blockCountdown = countdownReload;
    signal.fetch_or(ready, std::memory_order_release);
    signal.notify_one();
}

void MetadataChannel::end()
{
    if (!metadataThread.joinable())
        return;
    signal.fetch_or(stopRequested, std::memory_order_release);
    signal.notify_one();
    metadataThread.join();
    signal.store(0, std::memory_order_relaxed);
}

void MetadataChannel::loop()
{
    for (;;)
    {
        signal.wait(0, std::memory_order_acquire);
        const int flags = signal.exchange(0, std::memory_order_acq_rel);
        if (flags & stopRequested)
            return;
        if (flags & ready)
            runPeriod();
    }
}

void MetadataChannel::runPeriod()
{
    if (extract.copyRing(samples))
    {
        const double step = estimateQuantisationStep(
            extract.estimator, std::span<const float>(samples), {}, nullptr);
        const bool usable = std::isfinite(step) && step > 0.0;
        extract.scale.store(usable ? 2.0 / step : extract.defaultScale, std::memory_order_relaxed);
    }

    // Model id and temperature from one frame. When the producer kept overtaking the read (this
    // thread held up for blocks at a time), the encoder keeps the temperature it has.
    if (const std::optional<double> celsius = extract.decodeTemperature())
        setTemperature(*celsius);
}

} // namespace korvat
