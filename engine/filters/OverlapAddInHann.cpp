#include "engine/filters/OverlapAddInHann.h"

#include <algorithm>
#include <cmath>

namespace korvat {

int nextPowerOfTwo(int value)
{
    if (value <= 0)
        return 0;
    int power = 2;
    while (power < value)
        power *= 2;
    return power;
}

OverlapAddInHann::OverlapAddInHann(float padding, ParPool* pool)
    : ParFilter(pool), padSeconds(padding)
{
}

AudioNode& OverlapAddInHann::reportingPort(AudioNodeBase* from)
{
    return from == &out ? static_cast<AudioNode&>(out) : in;
}

Latency OverlapAddInHann::latency()
{
    if (!(in.fs > 0.0))
        return {0.0, false};
    const int samples = (out.fftSize - 2 * out.n) / 2 + in.n;
    return {samples / in.fs, true};
}

bool OverlapAddInHann::nChanged(AudioNodeBase* from)
{
    bool accepted = true;
    if (from == &out)
        accepted = in.setN(out.n, this);
    return updateFftSize(reportingPort(from)) && accepted;
}

bool OverlapAddInHann::fsChanged(AudioNodeBase* from)
{
    AudioNode& port = reportingPort(from);
    bool result = otherPort(from).setFs(port.fs, this);
    // A rate change that arrives while running keeps the transform size; it follows the next
    // change made while stopped.
    if (!in.active)
        result = updateFftSize(port);
    return result;
}

bool OverlapAddInHann::fftSizeChanged(AudioNodeBase*)
{
    return in.setN(out.n, this);
}

bool OverlapAddInHann::updateFftSize(AudioNode& node)
{
    const int hop = node.n;
    const double rate = node.fs;
    if (hop == 0 || rate == 0.0)
        return true;
    const int paddingSamples = static_cast<int>(std::ceil(static_cast<double>(padSeconds) * rate));
    return out.setFftSize(nextPowerOfTwo(2 * hop + paddingSamples), hop, this);
}

void OverlapAddInHann::start(AudioNodeBase* from)
{
    startTransform(from, true);
}

void OverlapAddInHann::startTransform(AudioNodeBase* from, bool windowed)
{
    size = out.fftSize;
    padding = std::max(0, (size - 2 * out.n) / 2);
    channels = std::min(in.nch, out.nch);
    outChannels = out.nch;
    blockCapacity = std::max(in.n, 0);
    fft = Fft(size, channels);
    window.resize(windowed ? blockCapacity : 0);
    frame = Matrix(channels, size);
    // The block before the first one is silence (the frame's columns are zero).
    previousFrames = std::clamp(out.n, 0, std::max(0, size - 2 * padding) / 2);
    currentFrames = 0;
    Filter::start(from);
}

void OverlapAddInHann::preProcess()
{
    nextChannel.store(0, std::memory_order_relaxed);
    const Block& block = in.lastBlock;
    const int frames = static_cast<int>(block.frames);
    // A block that does not fit the window, or whose falling half would run past the frame, is
    // refused like an empty block: the frame goes out with advance 0 and nothing changes.
    const bool fits =
        frames > 0 && frames <= blockCapacity && padding + previousFrames + frames <= size;
    currentFrames = fits ? frames : 0;
    if (currentFrames == 0)
        return;

    // Rising half of a Hann window of 2F + 2 points, w[k] = 0.5 - 0.5 cos(pi (k + 1) / (F + 1)),
    // by rotation: one sine and one square root per block. (d, c) is half the cosine and sine of
    // the current angle.
    const float a = std::sin(3.1415927f / static_cast<float>(frames + 1));
    const float b = std::sqrt(1.0f - a * a);
    float c = 0.5f * a;
    float d = 0.5f * b;
    float* w = window.view.data;
    for (int k = 0; k < frames; ++k)
    {
        w[k] = 0.5f - d;
        const float nextD = b * d - a * c;
        c = b * c + a * d;
        d = nextD;
    }

    // Falling half: the current block times 1 - w after the previous block's rising half.
    // Columns after it are zeroed, so a block shorter than the one before leaves no stale
    // samples from earlier frames in the transform.
    const int first = padding + previousFrames;
    const int64_t stride = block.nch;
    for (int ch = 0; ch < channels; ++ch)
    {
        float* row = frame.row(ch);
        if (ch < stride)
            for (int i = 0; i < frames; ++i)
                row[first + i] = (1.0f - w[i]) * block.data[i * stride + ch];
        else
            std::fill(row + first, row + first + frames, 0.0f);
        std::fill(row + first + frames, row + size, 0.0f);
    }
}

void OverlapAddInHann::run()
{
    if (currentFrames == 0)
        return;
    const int bins = size / 2 + 1;
    float* re = out.buffer.data();
    float* im = re + static_cast<int64_t>(outChannels) * bins;
    for (;;)
    {
        const int ch = nextChannel.fetch_add(1, std::memory_order_relaxed);
        if (ch >= channels)
            return;
        fft.forwardRow(ch, frame.row(ch), re + static_cast<int64_t>(ch) * bins,
                       im + static_cast<int64_t>(ch) * bins);
    }
}

void OverlapAddInHann::postProcess()
{
    if (currentFrames == 0)
    {
        out.emitFrame(0);
        return;
    }
    // Rising half of the current block, replacing the previous block: the start of the next
    // frame.
    const Block& block = in.lastBlock;
    const float* w = window.view.data;
    const int64_t stride = block.nch;
    for (int ch = 0; ch < channels; ++ch)
    {
        float* row = frame.row(ch);
        if (ch < stride)
            for (int i = 0; i < currentFrames; ++i)
                row[padding + i] = w[i] * block.data[i * stride + ch];
        else
            std::fill(row + padding, row + padding + currentFrames, 0.0f);
    }
    out.emitFrame(static_cast<unsigned>(previousFrames));
    previousFrames = currentFrames;
}

} // namespace korvat
