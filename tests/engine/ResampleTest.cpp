/*
 * Tests for the resampling stage: its windowed-sinc taps, how many input frames it requests, how
 * formats are settled from the out side, its latency, and its accuracy against double-precision
 * sine references at ratio one and from 44.1 kHz to 48 kHz. Further tests cover the read position,
 * the history kept across blocks, silence for invalid rates, and the row, matrix and ring
 * interpolation helpers. ResampleChain links an AudioSource through the resampler under test to a
 * capturing sink. Each push processes one Block synchronously, so the sink's samples can be
 * checked as soon as push returns.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filters/Resample.h"
#include "engine/graph/Graph.h"
#include "support/engine/CapturingSink.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

constexpr double pi = std::numbers::pi;

// Time-domain source -> resampler -> capturing sink. The sink fixes the output rate and block
// length; the source the input rate.
struct ResampleChain
{
    // Formats are written straight into the port fields before connectChain, so the connection
    // starts from the sink's rate and length and the source's rate; the source's block length is
    // derived from them (394 in FormatsFromTheOutSide). The source is started only after it is
    // connected.
    ResampleChain(Filter& filter, double inRate, double outRate, int outFrames, int nch = 1)
        : resampler(filter)
    {
        source.fs = inRate;
        source.nch = nch;
        sink.fs = outRate;
        sink.n = outFrames;
        connectChain({&source, &resampler, &sink});
        source.start(nullptr);
    }

    // count is in frames; the interleaved copy holds count * nch floats and is what the Block
    // points at, so the caller's const data is never passed to process.
    void push(const float* frames, int64_t count)
    {
        copy.assign(frames, frames + count * source.nch);
        source.process(Block{count, source.nch, copy.data()}, nullptr);
    }

    AudioSource source;
    // Only a reference: the chain does not own the resampler, which must outlive it.
    Filter& resampler;
    test::CapturingSink sink;
    std::vector<float> copy;
};

// Mono sine with sample n = sin(2 pi f n / rate + phase), computed in double and stored as float.
std::vector<float> sine(double frequency, double rate, int64_t frames, double phase = 0.0)
{
    std::vector<float> x(static_cast<size_t>(frames));
    for (int64_t n = 0; n < frames; ++n)
        x[static_cast<size_t>(n)] =
            static_cast<float>(std::sin(2 * pi * frequency * n / rate + phase));
    return x;
}

TEST(WindowedSinc, HalfBandResponseWithUnitSum)
{
    // With factor 2 this is a half-band filter: symmetric, with no zero taps, and its even and odd
    // taps each sum to half of the unit total.
    const ArrayBuffer<1> h = windowedSinc(64, 2);
    ASSERT_EQ(h.view.extents[0], 64);
    double sum = 0.0, even = 0.0, odd = 0.0;
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_EQ(h.view(i), h.view(63 - i)) << i;
        EXPECT_NE(h.view(i), 0.0f) << i;
        sum += h.view(i);
        (i % 2 == 0 ? even : odd) += h.view(i);
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_NEAR(even, 0.5, 1e-6);
    EXPECT_NEAR(odd, 0.5, 1e-6);
}

TEST(WindowedSinc, MatchesTheWindowedSincInDoublePrecision)
{
    for (int taps : {16, 64, 65})
        for (int factor : {1, 2, 3})
        {
            const ArrayBuffer<1> h = windowedSinc(taps, factor);
            std::vector<double> reference(static_cast<size_t>(taps));
            double sum = 0.0;
            for (int i = 0; i < taps; ++i)
            {
                // t centres the tap index, for example -31.5 ... 31.5 for 64 taps, so s is zero
                // only at the middle tap of an odd length, where sinc is 1. The raised-cosine
                // window spans taps + 2, so even the end taps keep a nonzero weight.
                const double t = i - (taps - 1) / 2.0;
                const double s = pi * t / factor;
                const double window = 0.5 + 0.5 * std::cos(2 * pi * t / (taps + 2));
                reference[static_cast<size_t>(i)] = window * (s == 0.0 ? 1.0 : std::sin(s) / s);
                sum += reference[static_cast<size_t>(i)];
            }
            // Both the reference and the float taps are normalised to unit sum; 2e-6 allows for
            // single-precision rounding.
            for (int i = 0; i < taps; ++i)
                ASSERT_NEAR(h.view(i), reference[static_cast<size_t>(i)] / sum, 2e-6)
                    << taps << " taps, factor " << factor << ", tap " << i;
        }
}

TEST(Resample4, AsksForTheNominalFramesWithSlackForTheRateClamp)
{
    struct Case
    {
        int outFrames;
        double outRate, inRate;
        int expected;
    };
    // nominal + 6 + ceil(1 % of nominal)
    const Case cases[] = {{192, 48000.0, 96000.0, 384 + 6 + 4},
                          {192, 48000.0, 48000.0, 192 + 6 + 2},
                          {480, 48000.0, 88200.0, 882 + 6 + 9},
                          {1024, 44100.0, 48000.0, 1115 + 6 + 12},
                          {4096, 48000.0, 96000.0, 8192 + 6 + 82},
                          {0, 48000.0, 48000.0, 0},
                          {192, 0.0, 48000.0, 0},
                          {192, 48000.0, 0.0, 0},
                          {192, std::numeric_limits<double>::quiet_NaN(), 48000.0, 0},
                          {1 << 30, 1.0, 48000.0, 0}};
    // Worked case: 1024 frames at 44.1 kHz from 48 kHz is 1024 * 48000 / 44100 = 1114.6, rounded
    // up to 1115, plus 6, plus ceil(11.15) = 12. A zero, NaN or missing rate and a zero length
    // give 0. So does 1 << 30 frames at 1 Hz, which would need about 5e13 input frames.
    for (const Case& c : cases)
        EXPECT_EQ(resampleInputFrames(c.outFrames, c.outRate, c.inRate), c.expected)
            << c.outFrames << " at " << c.outRate << " from " << c.inRate;

    // The request covers a producer whose rate runs 1 % above nominal, with six frames to spare.
    for (int outFrames = 16; outFrames <= 8192; outFrames += 61)
        for (double inRate : {44100.0, 48000.0, 96000.0})
        {
            // Sweeps lengths and rates to check that the slack always covers a producer running 1
            // % fast.
            const int frames = resampleInputFrames(outFrames, 48000.0, inRate);
            ASSERT_GE(frames - 6, 1.01 * outFrames * inRate / 48000.0) << outFrames;
        }
}

TEST(Resample4, FormatsFromTheOutSide)
{
    Resample_4 resample;
    ResampleChain chain(resample, 96000.0, 48000.0, 192, 3);
    // 192 frames at 48 kHz from 96 kHz gives 384 + 6 + 4 = 394. The history has 400 rows, which is
    // the request plus six frames carried over (the capacity test below uses rows - 6).
    EXPECT_EQ(chain.source.n, 394);
    EXPECT_EQ(resample.history.rows, 400);
    EXPECT_EQ(resample.history.cols, 3);
    EXPECT_EQ(chain.sink.nch, 3);
    EXPECT_DOUBLE_EQ(chain.sink.fs, 48000.0) << "rates are not passed across";
    EXPECT_DOUBLE_EQ(chain.source.fs, 96000.0);

    // A rate change on the in side alone changes no block length.
    chain.source.setFs(97000.0, nullptr);
    EXPECT_EQ(chain.source.n, 394);
    chain.sink.setFs(44100.0, nullptr);
    EXPECT_EQ(chain.source.n, resampleInputFrames(192, 44100.0, 97000.0));
}

TEST(Resample, InnerUpsamplerAsksForHalfTheFrames)
{
    // The composite resampler doubles 48 kHz to 96 kHz before its Resample_4. That stage's request
    // of 394 frames at 96 kHz becomes 197 at 48 kHz for the source, and the interpolator's out
    // side carries 394.
    std::unique_ptr<Resample> resample = makeResample();
    ResampleChain chain(*resample, 48000.0, 48000.0, 192);
    EXPECT_DOUBLE_EQ(resample->resample4.in.fs, 96000.0);
    EXPECT_EQ(resample->resample4.out.n, 192);
    // The Resample_4 asks for 394 frames at 96 kHz; the upsampler for 197 at 48 kHz.
    EXPECT_EQ(chain.source.n, 197);
    EXPECT_EQ(resample->interp.out.n, 394);
    EXPECT_EQ(resample->resample4.history.rows, 400);
}

TEST(Resample4, LatencyIsThreeAndAHalfInputFrames)
{
    Resample_4 resample;
    // Latency depends on the input rate, so it is invalid until in.fs is set; then it is 3.5
    // frames of that rate.
    EXPECT_FALSE(resample.latency().valid);
    resample.in.fs = 48000.0;
    EXPECT_TRUE(resample.latency().valid);
    EXPECT_DOUBLE_EQ(resample.latency().seconds, 3.5 / 48000.0);
}

// At equal rates, with the producer delivering one output block per block, output frame k is
// the input at k - latency * fs.
struct DelayCase
{
    const char* name;
    bool withUpsampler;
    int outFrames;
    double frequency;
    double tolerance;
};

class ResamplerAtRatioOne : public testing::TestWithParam<DelayCase>
{
};

TEST_P(ResamplerAtRatioOne, DelaysASineByExactlyTheReportedLatency)
{
    const DelayCase c = GetParam();
    const double fs = 48000.0;
    std::unique_ptr<Filter> resampler;
    if (c.withUpsampler)
        resampler = makeResample();
    else
        resampler = makeResample4();
    ResampleChain chain(*resampler, fs, fs, c.outFrames);
    // The latency is summed over every stage between source and sink. With the upsampler it is
    // 15.75 input frames plus 3.5 frames at the doubled rate, 1.75 input frames, giving 17.5.
    const Latency latency = pathLatency(&chain.source, &chain.sink);
    ASSERT_TRUE(latency.valid);
    // The upsampler's energy centre is formed from single-precision squares.
    EXPECT_NEAR(latency.seconds * fs, c.withUpsampler ? 17.5 : 3.5, 1e-6);

    const int blocks = 40;
    // Each push delivers exactly one output block of frames, since the rates are equal.
    const std::vector<float> x = sine(c.frequency, fs, int64_t{blocks} * c.outFrames, 0.3);
    for (int b = 0; b < blocks; ++b)
        chain.push(x.data() + int64_t{b} * c.outFrames, c.outFrames);
    ASSERT_EQ(chain.sink.samples.size(), x.size());
    double worst = 0.0;
    // The first 100 frames are skipped because the history still holds its initial zeros there.
    for (size_t k = 100; k < x.size(); ++k)
    {
        // The reference is evaluated in double at the output time minus the reported latency, so
        // any mismatch in the latency shows up as error.
        const double t = k / fs - latency.seconds;
        worst = std::max(worst, std::abs(chain.sink.samples[k] -
                                         std::sin(2 * pi * c.frequency * t + 0.3)));
    }
    EXPECT_LT(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Resamplers, ResamplerAtRatioOne,
    // The interpolator's weights sum to 1 only within 0.0004, which bounds its accuracy at low
    // frequencies; the upsampler's passband ripple bounds that of the whole resampler.
    testing::Values(DelayCase{"Interpolator1k", false, 256, 1000.0, 5e-4},
                    DelayCase{"Interpolator5k", false, 192, 5000.0, 2e-3},
                    DelayCase{"Upsampled1k", true, 256, 1000.0, 2e-3},
                    DelayCase{"Upsampled10k", true, 480, 10000.0, 2e-3}),
    [](const testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

struct ConversionCase
{
    const char* name;
    int outFrames;
    double frequency;
    double inRate; // the producer's clock: 44.1 kHz, or skewed by 200 ppm either way
};

class ResampleFrom44k1To48k : public testing::TestWithParam<ConversionCase>
{
};

TEST_P(ResampleFrom44k1To48k, StaysContinuousAgainstADoublePrecisionReference)
{
    // The producer delivers what the output consumes, its running count rounded down to whole
    // frames, so the read position wanders over two frames at the doubled rate without leaving
    // its range: every output frame K is the input at K / 48000 s minus the latency, with no
    // gap or repeat.
    const ConversionCase c = GetParam();
    const double inRate = c.inRate, outRate = 48000.0;
    std::unique_ptr<Resample> resample = makeResample();
    ResampleChain chain(*resample, inRate, outRate, c.outFrames, 2);
    const Latency latency = pathLatency(&chain.source, &chain.sink);
    ASSERT_TRUE(latency.valid);
    EXPECT_NEAR(latency.seconds * inRate, 15.75 + 3.5 / 2, 1e-6);

    const int blocks = 200;
    // Input frames per output block, for example 480 * 44100 / 48000 = 441 (whole) or 512 * 44100
    // / 48000 = 470.4 (fractional).
    const double perBlock = c.outFrames * inRate / outRate;
    // One extra frame keeps the last floored due count inside the buffer.
    const int64_t total = static_cast<int64_t>(std::ceil(perBlock * blocks)) + 1;
    const std::vector<float> left = sine(c.frequency, inRate, total, 0.1);
    // The right channel uses another frequency and phase, so swapped or mixed channels would fail
    // the comparison.
    const std::vector<float> right = sine(c.frequency * 0.37, inRate, total, 1.1);
    std::vector<float> input(static_cast<size_t>(2 * total));
    for (int64_t n = 0; n < total; ++n)
    {
        input[static_cast<size_t>(2 * n)] = left[static_cast<size_t>(n)];
        input[static_cast<size_t>(2 * n + 1)] = right[static_cast<size_t>(n)];
    }
    int64_t delivered = 0;
    for (int b = 1; b <= blocks; ++b)
    {
        // Floored running count: at 470.4 per block the pushes alternate between 470 and 471
        // frames, and the total never drifts from the exact count by a frame or more.
        const int64_t due = static_cast<int64_t>(std::floor(perBlock * b));
        chain.push(input.data() + 2 * delivered, due - delivered);
        delivered = due;
    }

    // Each push yields exactly one output block, whatever number of input frames it carried.
    ASSERT_EQ(chain.sink.samples.size(), static_cast<size_t>(2 * blocks * c.outFrames));
    double worst = 0.0;
    // The first 200 frames are skipped while the filters fill.
    for (int64_t k = 200; k < int64_t{blocks} * c.outFrames; ++k)
    {
        const double t = k / outRate - latency.seconds;
        worst = std::max(worst, std::abs(chain.sink.samples[static_cast<size_t>(2 * k)] -
                                         std::sin(2 * pi * c.frequency * t + 0.1)));
        worst = std::max(worst, std::abs(chain.sink.samples[static_cast<size_t>(2 * k + 1)] -
                                         std::sin(2 * pi * c.frequency * 0.37 * t + 1.1)));
    }
    EXPECT_LT(worst, 2e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ResampleFrom44k1To48k,
    testing::Values(ConversionCase{"Whole480", 480, 1000.0, 44100.0},
                    ConversionCase{"Fractional512", 512, 3000.0, 44100.0},
                    ConversionCase{"Fractional64", 64, 10000.0, 44100.0},
                    ConversionCase{"Fractional1000", 1000, 15000.0, 44100.0},
                    ConversionCase{"SkewedUp", 480, 5000.0, 44100.0 * (1 + 200e-6)},
                    ConversionCase{"SkewedDown", 256, 7000.0, 44100.0 * (1 - 200e-6)}),
    [](const testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

TEST(Resample4, PositionFollowsTheDeliveredFrames)
{
    // Ratio 1 with blocks of 64 output frames. Too many frames pull the position down, too few
    // push it up; outside [0, 3] it is set back to 0.5 or 2.5.
    struct Step
    {
        int64_t frames;
        double position;
    };
    // Traced: 64 frames keep 0.5; each frame short adds one (0.5 to 1.5 to 2.5); 63 more would
    // give 3.5, which is set back to 2.5. Each frame extra subtracts one; from 0.5, 65 would give
    // -0.5, which is set back to 0.5. 0 frames from 0.5 and 60 from 2.5 both leave the range and
    // reset to 2.5.
    const Step steps[] = {{64, 0.5}, {63, 1.5}, {63, 2.5}, {64, 2.5}, {63, 2.5}, {65, 1.5},
                          {65, 0.5}, {65, 0.5}, {64, 0.5}, {0, 2.5},  {60, 2.5}};
    Resample_4 resample;
    ResampleChain chain(resample, 48000.0, 48000.0, 64);
    // Eighty constant frames, so any count in the table can be taken from one buffer.
    std::vector<float> block(80, 0.25f);
    for (const Step& s : steps)
    {
        chain.push(block.data(), s.frames);
        EXPECT_DOUBLE_EQ(resample.position, s.position) << "after " << s.frames << " frames";
        EXPECT_EQ(chain.sink.blockFrames.back(), 64);
    }
}

TEST(Resample4, ShortBlocksKeepTheLastSixFramesInOrder)
{
    Resample_4 resample;
    ResampleChain chain(resample, 48000.0, 48000.0, 4, 2);
    std::vector<float> frames;
    float value = 1.0f;
    // The counts include zero; fifteen frames in all.
    for (int64_t count : {3, 1, 5, 2, 0, 4})
    {
        frames.clear();
        for (int64_t i = 0; i < 2 * count; ++i)
            frames.push_back(value++);
        chain.push(frames.data(), count);
    }
    // 15 frames of 2 channels went in: values 1 ... 30; the last six frames hold 19 ... 30.
    for (int r = 0; r < 6; ++r)
    {
        // Row 0 is the oldest of the six kept frames, and values run upward from there in push
        // order.
        EXPECT_EQ(resample.history.row(r)[0], 19.0f + 2 * r) << r;
        EXPECT_EQ(resample.history.row(r)[1], 20.0f + 2 * r) << r;
    }
}

TEST(Resample4, MissingOrInvalidOutputRateGivesSilence)
{
    Resample_4 resample;
    ResampleChain chain(resample, 48000.0, 48000.0, 32);
    std::vector<float> ones(32, 1.0f);
    for (int i = 0; i < 3; ++i)
        chain.push(ones.data(), 32);
    // After three blocks of ones the start-up has passed and the output sits at 1.
    ASSERT_NEAR(chain.sink.samples.back(), 1.0f, 1e-3);

    for (double rate : {0.0, std::numeric_limits<double>::quiet_NaN(),
                        -48000.0, std::numeric_limits<double>::infinity()})
    {
        // The rate is written to the resampler's own port, not through the sink. Zero, NaN,
        // negative and infinite rates all still yield a full block of 32 frames, all zero.
        resample.out.fs = rate;
        chain.sink.samples.clear();
        chain.push(ones.data(), 32);
        ASSERT_EQ(chain.sink.samples.size(), 32u) << rate;
        for (float v : chain.sink.samples)
            ASSERT_EQ(v, 0.0f) << rate;
    }
    // A missing input rate likewise.
    resample.out.fs = 48000.0;
    resample.in.fs = 0.0;
    chain.sink.samples.clear();
    chain.push(ones.data(), 32);
    for (float v : chain.sink.samples)
        ASSERT_EQ(v, 0.0f);
}

TEST(Resample4, BlockLongerThanTheHistoryKeepsItsNewestFrames)
{
    Resample_4 resample;
    ResampleChain chain(resample, 48000.0, 48000.0, 32);
    // The history rows beyond the six carried-over frames. A block three times that long still
    // gives one 32-frame output, and the carried frames are its last six.
    const int64_t capacity = resample.history.rows - 6;
    std::vector<float> ramp(static_cast<size_t>(3 * capacity));
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i);
    chain.push(ramp.data(), static_cast<int64_t>(ramp.size()));
    ASSERT_EQ(chain.sink.samples.size(), 32u);
    for (int r = 0; r < 6; ++r)
        EXPECT_EQ(resample.history.row(r)[0], ramp[ramp.size() - 6 + r]);
}

// The weights sum to 1 only within 0.0004, which bounds the accuracy on slow signals.
TEST(InterpolateRows, SlowSineAtTheShiftedRows)
{
    // Output row k is the history at row a_k + 2; rows outside the history contribute nothing.
    const int rows = 200;
    // Three columns while the outputs have two, so the test also covers history wider than the
    // output. A step of 0 reads one position over and over.
    Matrix history(rows, 3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 3; ++c)
            history.row(r)[c] = static_cast<float>(std::sin(0.05 * r + c));
    struct Case
    {
        double start, step;
    };
    for (const Case& c : {Case{0.0, 1.0}, Case{0.5, 0.9}, Case{2.25, 1.7}, Case{1.0, 0.0}})
    {
        Matrix output(100, 2);
        interpolateRows(output.view(), history.view(), c.start, c.step);
        for (int k = 0; k < 100; ++k)
        {
            const double at = c.start + k * c.step + 2;
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_NEAR(output.row(k)[ch], std::sin(0.05 * at + ch), 5e-4)
                    << c.start << " " << c.step << " row " << k;
        }
    }
    Matrix output(4, 3);
    // Start positions far past either end read only rows outside the history, so every output is
    // zero.
    interpolateRows(output.view(), history.view(), 1e9, 1.0);
    for (float v : output.storage)
        EXPECT_EQ(v, 0.0f);
    interpolateRows(output.view(), history.view(), -1e9, 0.0);
    for (float v : output.storage)
        EXPECT_EQ(v, 0.0f);
}

TEST(InterpolateRows, MatrixFormStartsHalfARowInWithDoubleSteps)
{
    Matrix m(60, 1);
    for (int r = 0; r < 60; ++r)
        m.row(r)[0] = static_cast<float>(std::cos(0.07 * r));
    Matrix output(20, 1);
    // The expected reads start at 0.5 and step 1.5, twice the 0.75 argument; for example, row 1
    // reads position 0.5 + 1.5 + 2 = 4.
    interpolateMatrixRows(m, output.view(), 0.75f);
    for (int k = 0; k < 20; ++k)
        ASSERT_NEAR(output.row(k)[0], std::cos(0.07 * (0.5 + 1.5 * k + 2)), 5e-4) << k;
}

TEST(InterpolateRing, ReadsAcrossTheWrap)
{
    // A ring of 50 frames x 2 channels; the cursor stands at frame 40, so reads run over the
    // end of the storage. Output frame k is the signal at frame 40 + a_k - 0.5.
    const int channels = 2, frames = 50;
    std::vector<float> storage(static_cast<size_t>(frames * channels));
    // The storage is filled for frames 30 ... 79 modulo 50, so frames 50 ... 79 land in slots 0
    // ... 29 and each slot holds the frame the cursor expects there.
    const int64_t cursorFrame = 40;
    for (int64_t f = cursorFrame - 10; f < cursorFrame + 40; ++f)
        for (int c = 0; c < channels; ++c)
            storage[static_cast<size_t>((f % frames) * channels + c)] =
                static_cast<float>(std::sin(0.1 * f + 2 * c));
    // Both the ring size and the cursor offset are in floats, that is frames times channels.
    RingCursor<float> cursor(storage.data(), frames * channels, cursorFrame * channels);
    std::vector<float> output(16 * channels);
    // The reads run from about frame 42.5 up to 40 + 3 + 19.5 - 0.5 = 62, past the storage end, so
    // the wrap is exercised.
    interpolateRing(cursor, output, 3.0, 1.3, channels);
    for (int k = 0; k < 16; ++k)
        for (int c = 0; c < channels; ++c)
        {
            const double at = cursorFrame + 3.0 + 1.3 * k - 0.5;
            ASSERT_NEAR(output[static_cast<size_t>(k * channels + c)], std::sin(0.1 * at + 2 * c),
                        5e-4)
                << k;
        }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
