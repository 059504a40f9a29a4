#include "engine/dsp/Fft.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <pffft.h>

namespace korvat {

namespace {

// pffft's real transform with SSE works on n / 4 complex vectors and factors n / 4 into 4, 2, 3
// and 5; its plan holds at most 13 factors. pffft itself only asserts on sizes that are not
// multiples of 32 and writes past its factor table for too many factors, so both are refused here
// before it sees them.
bool planAccepts(int n)
{
    if (n <= 0 || n % 32 != 0)
        return false;
    int rest = n / 4;
    int factors = 0;
    for (int radix : {4, 2, 3, 5})
    {
        while (rest % radix == 0)
        {
            rest /= radix;
            ++factors;
        }
    }
    return rest == 1 && factors <= 13;
}

bool aligned16(const void* address)
{
    return (reinterpret_cast<std::uintptr_t>(address) & 15u) == 0;
}

// Scratch row length: n rounded up to a multiple of 8 floats (32 bytes).
int64_t paddedRowLength(int n)
{
    return ((4 * static_cast<int64_t>(n) + 31) & ~int64_t{31}) / 4;
}

} // namespace

void deleteFFTsetup(PFFFT_Setup* setup)
{
    if (setup != nullptr)
        pffft_destroy_setup(setup);
}

Fft::Fft(int size, int rows) : n(size), count(rows)
{
    if (n != 0)
    {
        PFFFT_Setup* plan = planAccepts(n) ? pffft_new_setup(n, PFFFT_REAL) : nullptr;
        if (plan == nullptr)
            throw std::runtime_error("pffft::Fft creation failed");
        setup = std::shared_ptr<PFFFT_Setup>(plan, deleteFFTsetup);
    }
    const int64_t m = paddedRowLength(n);
    work.assign(static_cast<size_t>(int64_t{count} * 2 * m), 0.0f);
    workView = {{count, 2, m}, work.empty() ? nullptr : work.data()};
}

Fft::Fft(Fft&& other) noexcept
    : n(other.n), count(other.count), setup(std::move(other.setup)), work(std::move(other.work)),
      workView(other.workView)
{
    other.n = 0;
    other.count = 0;
    other.work.clear();
    other.workView = {};
}

Fft& Fft::operator=(Fft&& other) noexcept
{
    if (this != &other)
    {
        n = other.n;
        count = other.count;
        setup = std::move(other.setup);
        std::vector<float, AlignedAllocator<float>>().swap(work);
        work = std::move(other.work);
        workView = other.workView;
        other.n = 0;
        other.count = 0;
        other.work.clear();
        other.workView = {};
    }
    return *this;
}

void Fft::forward(const ArrayView<2>& in, const SplitView<2>& out)
{
    for (int64_t r = 0; r < in.rows(); ++r)
        forwardRow(static_cast<int>(r), in.data + r * in.cols(), out.re + r * out.strides[0],
                   out.im + r * out.strides[0]);
}

void Fft::inverse(const SplitView<2>& in, const ArrayView<2>& out)
{
    for (int64_t r = 0; r < out.rows(); ++r)
        inverseRow(static_cast<int>(r), in.re + r * in.strides[0], in.im + r * in.strides[0],
                   out.data + r * out.cols());
}

void Fft::forwardRow(int row, const float* samples, float* re, float* im)
{
    float* scratch = &workView(row, 0, 0);
    float* packed = &workView(row, 1, 0);
    // pffft needs 16-byte-aligned input; a misaligned row goes through the aligned scratch and is
    // transformed in place there.
    const float* input = samples;
    if (!aligned16(samples))
    {
        std::memcpy(packed, samples, sizeof(float) * static_cast<size_t>(n));
        input = packed;
    }
    pffft_transform_ordered(setup.get(), input, packed, scratch, PFFFT_FORWARD);

    // Ordered packing: packed[0] = Re X[0], packed[1] = Re X[n/2], then Re and Im of bins
    // 1 ... n/2 - 1 interleaved.
    const int half = n / 2;
    for (int k = 0; k < half; ++k)
    {
        re[k] = packed[2 * k];
        im[k] = packed[2 * k + 1];
    }
    re[half] = packed[1];
    im[half] = 0.0f;
    im[0] = 0.0f;
}

void Fft::inverseRow(int row, const float* re, const float* im, float* samples)
{
    float* scratch = &workView(row, 0, 0);
    float* packed = &workView(row, 1, 0);
    const int half = n / 2;
    for (int k = 0; k < half; ++k)
    {
        packed[2 * k] = re[k];
        packed[2 * k + 1] = im[k];
    }
    packed[1] = re[half];
    if (aligned16(samples))
    {
        pffft_transform_ordered(setup.get(), packed, samples, scratch, PFFFT_BACKWARD);
    }
    else
    {
        pffft_transform_ordered(setup.get(), packed, packed, scratch, PFFFT_BACKWARD);
        std::memcpy(samples, packed, sizeof(float) * static_cast<size_t>(n));
    }
}

} // namespace korvat
