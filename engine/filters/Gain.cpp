/*
 * Scales time-domain blocks in place by a gain that any thread sets atomically and the processing
 * thread ramps toward. Multiplication uses AVX or SSE, chosen at run time.
 */
#include "engine/filters/Gain.h"

#include <cmath>
#include <immintrin.h>

#include "engine/dsp/CpuFeatures.h"

namespace korvat {

namespace {

__attribute__((target("avx"))) void scaleInPlaceAvx(float* samples, int64_t count, float factor)
{
    int64_t i = 0;
    const __m256 f8 = _mm256_set1_ps(factor);
    // Unaligned loads and stores, so samples need no particular alignment; leftovers fall to the
    // four-wide and then scalar loops.
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(samples + i, _mm256_mul_ps(_mm256_loadu_ps(samples + i), f8));
    const __m128 f4 = _mm_set1_ps(factor);
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(samples + i, _mm_mul_ps(_mm_loadu_ps(samples + i), f4));
    for (; i < count; ++i)
        samples[i] *= factor;
}

void scaleInPlaceSse(float* samples, int64_t count, float factor)
{
    int64_t i = 0;
    const __m128 f4 = _mm_set1_ps(factor);
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(samples + i, _mm_mul_ps(_mm_loadu_ps(samples + i), f4));
    for (; i < count; ++i)
        samples[i] *= factor;
}

} // namespace

void scaleInPlace(float* samples, int64_t count, float factor)
{
    // One multiplication per sample either way, so both paths give identical results.
    if (haveAvx())
        scaleInPlaceAvx(samples, count, factor);
    else
        scaleInPlaceSse(samples, count, factor);
}

void Gain::setGain(float gain)
{
    if (std::isnan(gain))
        return;
    target.store(gain, std::memory_order_relaxed);
}

float Gain::getGain() const
{
    return target.load(std::memory_order_relaxed);
}

void Gain::process(Block block, AudioNodeBase*)
{
    // A block of no frames carries no ramp; the pending change waits for the
    // next block that has samples to carry it.
    if (block.frames == 0)
    {
        out.process(block, this);
        return;
    }

    const float goal = target.load(std::memory_order_relaxed);
    if (started)
    {
        current = goal;
        started = false;
    }
    if (current != goal)
    {
        const float step = 1.0f / static_cast<float>(block.frames);
        for (int64_t i = 0; i < block.frames; ++i)
        {
            // Frame i gets current + (goal - current) * i / frames: from 1 to 2 over 4 frames that
            // is 1, 1.25, 1.5, 1.75; the goal itself starts with the next block, applied flat.
            const float g = (goal - current) * step * static_cast<float>(i) + current;
            // Frames are interleaved, nch samples each, so every frame is scaled with its own
            // factor.
            scaleInPlace(block.data + i * block.nch, block.nch, g);
        }
    }
    else if (current != 1.0f)
    {
        scaleInPlace(block.data, block.frames * block.nch, current);
    }
    current = goal;
    out.process(block, this);
}

void Gain::start(AudioNodeBase* from)
{
    started = true;
    Filter::start(from);
}

} // namespace korvat
