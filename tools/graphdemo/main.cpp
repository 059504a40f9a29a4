// Pushes a test signal through a small graph with a gain stage, the way the
// host adapter drives a chain, and reports the formats that flooded the graph,
// the path latency and what the gain stage did to the signal.
#include <cmath>
#include <cstdio>
#include <numbers>

#include "engine/filters/Gain.h"
#include "engine/graph/Graph.h"

using namespace korvat;

namespace {

void printFormat(const char* name, const AudioNode& node)
{
    std::printf("  %-10s fs %8.1f Hz  n %4d  nch %3d  fftSize %4d  %s\n", name, node.fs, node.n,
                node.nch, node.fftSize, node.active ? "active" : "idle");
}

double rms(const Block& block, int64_t channel)
{
    double sum = 0.0;
    for (int64_t f = 0; f < block.frames; ++f)
    {
        const double x = block.data[f * block.nch + channel];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(block.frames));
}

} // namespace

int main()
{
    constexpr double rate = 48000.0;
    constexpr int blockLength = 256;
    constexpr int channels = 84;
    constexpr int blocks = 8;

    AudioSource source;
    AudioSink sink;
    Gain gain;
    connectChain({&source, &gain, &sink});

    source.setFs(rate, nullptr);
    source.setN(blockLength, nullptr);
    source.setNch(channels, nullptr);
    sink.start(nullptr);

    std::printf("Graph: source -> Gain -> sink\nFormats after the flood:\n");
    printFormat("source", source);
    printFormat("gain.in", gain.in);
    printFormat("gain.out", gain.out);
    printFormat("sink", sink);

    const Latency latency = pathLatency(&source, &sink);
    std::printf("Path latency: %s %.6f s\n", latency.valid ? "valid" : "invalid", latency.seconds);

    // A 1 kHz sine on every channel at 0.5 amplitude; the gain falls to -6 dB
    // after the second block.
    std::printf("Block  gain    rms(ch 0)\n");
    int64_t time = 0;
    for (int b = 0; b < blocks; ++b)
    {
        if (b == 2)
            gain.setGain(0.5f);
        for (int f = 0; f < blockLength; ++f, ++time)
        {
            const float x = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * time / rate));
            for (int c = 0; c < channels; ++c)
                source.buffer[f * channels + c] = x;
        }
        source.process(Block{blockLength, channels, source.buffer.data()}, nullptr);
        std::printf("%5d  %5.3f   %.5f\n", b, gain.getGain(), rms(sink.lastBlock, 0));
    }
    sink.stop(nullptr);
    return 0;
}
