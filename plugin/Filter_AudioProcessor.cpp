#include "plugin/Filter_AudioProcessor.h"

#include <algorithm>
#include <cmath>

#include "engine/graph/Graph.h"

namespace korvat {

namespace {

// A host sample as the graph takes it: within the largest magnitude, NaN and
// infinities as 0 (a plug-in before this one may have failed).
float saneInput(float sample)
{
    constexpr float limit = Filter_AudioProcessor::maxInputMagnitude;
    if (std::abs(sample) <= limit)
        return sample;
    return std::isfinite(sample) ? std::copysign(limit, sample) : 0.0f;
}

} // namespace

Filter_AudioProcessor::Filter_AudioProcessor(const BusesProperties& buses)
    : juce::AudioProcessor(buses)
{
}

Filter_AudioProcessor::~Filter_AudioProcessor() = default;

void Filter_AudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        prepareGraph(sampleRate, maximumExpectedSamplesPerBlock);
    }
    reportLatency();
}

void Filter_AudioProcessor::prepareGraph(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const auto held = holdExternalInput();
    if (sink.active)
        sink.stop(nullptr);

    source.setFs(sampleRate, nullptr);
    source.setN(maximumExpectedSamplesPerBlock, nullptr);
    source.setNch(getTotalNumInputChannels(), nullptr);
    sink.setFs(sampleRate, nullptr);
    sink.setN(maximumExpectedSamplesPerBlock, nullptr);
    sink.setNch(getTotalNumOutputChannels(), nullptr);

    sink.start(nullptr);
    refreshLatencyPath(sampleRate);
}

void Filter_AudioProcessor::releaseResources()
{
    // Locked even to test the flag: the subclass starts and stops the sink
    // under the mutex on other threads.
    std::lock_guard<std::mutex> lock(mutex);
    const auto held = holdExternalInput();
    if (sink.active)
        sink.stop(nullptr);
}

void Filter_AudioProcessor::graphChanged()
{
    refreshLatencyPath(getSampleRate());
}

void Filter_AudioProcessor::refreshLatencyPath(double rate)
{
    latencyPathGeneration = linkGeneration();
    latencyPath = pathFinder.find(&source, &sink, nullptr);
    const Latency fresh = sumLatency(latencyPath);
    if (fresh.valid)
    {
        latency = fresh;
        noteLatency(rate);
    }
}

int latencyInSamples(double rate, double seconds)
{
    // A path's latency is a sum of whole-sample delays, each divided by its
    // stage's rate: in floating point 712 samples may come out as
    // 711.99999999999989, which truncation would report one frame early.
    // Products that close to a whole number are that number.
    constexpr double wholeSampleTolerance = 1e-6;
    const double samples = rate * seconds;
    const double nearest = std::round(samples);
    if (std::abs(samples - nearest) < wholeSampleTolerance)
        return static_cast<int>(nearest);
    return static_cast<int>(samples);
}

void Filter_AudioProcessor::noteLatency(double rate)
{
    unreportedLatency.store(latencyInSamples(rate, latency.seconds), std::memory_order_release);
}

void Filter_AudioProcessor::reportLatency()
{
    if (unreportedLatency.load(std::memory_order_acquire) < 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(reportMutex);
    for (int samples; (samples = unreportedLatency.exchange(-1, std::memory_order_acq_rel)) >= 0;)
        setLatencySamples(samples);
}

void Filter_AudioProcessor::updateLatency()
{
    // The path is searched again only when some link changed since it was
    // found, into storage that a search on another thread sized before.
    if (latencyPathGeneration != linkGeneration())
    {
        latencyPathGeneration = linkGeneration();
        latencyPath = pathFinder.find(&source, &sink, nullptr);
    }
    const Latency fresh = sumLatency(latencyPath);
    if (!fresh.valid)
        return;
    if (!latency.valid || std::abs(fresh.seconds - latency.seconds) > 0.001)
    {
        latency = fresh;
        noteLatency(getSampleRate());
    }
}

void Filter_AudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    {
        std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
        if (!lock.owns_lock() || !sink.active)
        {
            buffer.clear();
            return;
        }

        beforeBlock();

        // A host buffer longer than the prepared block length goes through the
        // graph in pieces of at most n frames, so no port buffer is overrun.
        const int total = buffer.getNumSamples();
        const int pieceLength = source.n > 0 ? source.n : total;
        int offset = 0;
        do
        {
            const int frames = std::min(total - offset, pieceLength);
            processPiece(buffer, offset, frames);
            offset += frames;
        } while (offset < total);

        updateLatency();
    }
    // Told only when no other thread is telling the host: otherwise at a later callback.
    if (unreportedLatency.load(std::memory_order_acquire) < 0)
        return;
    std::unique_lock<std::recursive_mutex> report(reportMutex, std::try_to_lock);
    if (!report.owns_lock())
        return;
    const int samples = unreportedLatency.exchange(-1, std::memory_order_acq_rel);
    if (samples >= 0)
        setLatencySamples(samples);
}

void Filter_AudioProcessor::processPiece(juce::AudioBuffer<float>& buffer, int offset, int frames)
{
    const int ins = getTotalNumInputChannels();
    const int outs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());

    sink.lastBlock = {};

    const int64_t nch = source.nch;
    const bool sourceReady = source.buffer.size() >= static_cast<size_t>(source.n) * static_cast<size_t>(nch);
    if (!source.links.empty() && sourceReady)
    {
        float* interleaved = source.buffer.data();
        const int copied = static_cast<int>(std::min<int64_t>({nch, ins, buffer.getNumChannels()}));
        for (int i = 0; i < copied; ++i)
        {
            const float* input = buffer.getReadPointer(i, offset);
            for (int j = 0; j < frames; ++j)
                interleaved[j * nch + i] = saneInput(input[j]);
        }
        for (int64_t i = copied; i < nch; ++i)
            for (int j = 0; j < source.n; ++j)
                interleaved[j * nch + i] = 0.0f;
        source.process(Block{frames, nch, interleaved}, source.owner);
    }

    const double rate = getSampleRate();
    if (sink.lastBlock.frames == 0 || sink.lastBlock.nch == 0)
        sink.tick(rate > 0.0 ? frames / rate : 0.0, nullptr);

    if (sink.links.empty())
    {
        for (int k = 0; k < outs; ++k)
            juce::FloatVectorOperations::clear(buffer.getWritePointer(k, offset), frames);
        return;
    }

    // Samples the sink's block does not cover are cleared, so an output never
    // carries what the host passed in on the same channel.
    const Block result = sink.lastBlock;
    const int copiedChannels = static_cast<int>(std::min<int64_t>(outs, result.nch));
    const int copiedFrames = static_cast<int>(std::min<int64_t>(frames, result.frames));
    for (int k = 0; k < copiedChannels; ++k)
    {
        float* output = buffer.getWritePointer(k, offset);
        for (int j = 0; j < copiedFrames; ++j)
            output[j] = result.data[j * result.nch + k];
        juce::FloatVectorOperations::clear(output + copiedFrames, frames - copiedFrames);
    }
    for (int k = copiedChannels; k < outs; ++k)
        juce::FloatVectorOperations::clear(buffer.getWritePointer(k, offset), frames);
}

} // namespace korvat
