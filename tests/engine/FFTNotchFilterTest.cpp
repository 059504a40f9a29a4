#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/Fft.h"
#include "engine/dsp/Matrix.h"
#include "engine/dsp/SplitBuffer.h"
#include "engine/filters/FFTNotchFilter.h"
#include "engine/graph/Graph.h"
#include "support/CaseName.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

constexpr double pi = std::numbers::pi;

// A multichannel signal given sample by sample: value(channel, absolute sample index).
using Signal = std::function<double(int, int64_t)>;

// Frames a signal as the short-time transform in front of the notch does: frame f holds block
// f - 1 times the rising half-window at columns P ... P + B - 1 and block f times the falling
// half at P + B ... P + 2B - 1 (P = N/2 - B), zeros elsewhere; the rising half is
// w[k] = 0.5 - 0.5 cos(pi (k + 1) / (B + 1)). Frame 0 holds only the falling half of block 0.
class Framer
{
public:
    Framer(int blockLength, int fftSize, int channels)
        : b(blockLength), n(fftSize), nch(channels), transform(fftSize, channels),
          columns(channels, fftSize)
    {
    }

    // Writes the spectrum of frame f (channels x bins, real plane then imaginary plane) to out.
    void frame(const Signal& signal, int64_t f, float* out)
    {
        columns.clear();
        const int p = n / 2 - b;
        for (int c = 0; c < nch; ++c)
            for (int i = 0; i < b; ++i)
            {
                const double w = 0.5 - 0.5 * std::cos(pi * (i + 1) / (b + 1.0));
                if (f > 0)
                    columns.row(c)[p + i] = static_cast<float>(w * signal(c, (f - 1) * b + i));
                columns.row(c)[p + b + i] =
                    static_cast<float>((1.0 - w) * signal(c, f * b + i));
            }
        const int bins = n / 2 + 1;
        transform.forward(columns.view(), SplitView<2>{out, out + nch * bins, {nch, bins},
                                                       {bins, 1}});
    }

    int b;
    int n;
    int nch;
    Fft transform;
    Matrix columns;
};

struct Format
{
    double fs;
    int blockLength;
    int fftSize;
};

// source -> notch -> sink on a spectral stream of the given format.
struct NotchChain
{
    NotchChain(const Format& format, int channels, double toneHz, float averagingSeconds = 0.1f,
               int width = 4)
        : notch(toneHz, averagingSeconds, width), framer(format.blockLength, format.fftSize,
                                                         channels)
    {
        source.fs = format.fs;
        source.n = format.blockLength;
        source.nch = channels;
        source.fftSize = format.fftSize;
        connectChain({&source, &notch, &sink});
        source.start(nullptr);
    }

    int bins() const { return source.fftSize / 2 + 1; }

    // Frames the signal into the source's buffer and sends it; returns the input spectrum.
    std::vector<float> push(const Signal& signal, int64_t f)
    {
        framer.frame(signal, f, source.buffer.data());
        std::vector<float> input = source.buffer;
        source.emitFrame(f == 0 ? 0u : static_cast<unsigned>(source.n));
        return input;
    }

    std::complex<float> bin(const std::vector<float>& spectrum, int channel, int k) const
    {
        const size_t plane = static_cast<size_t>(source.nch * bins());
        const size_t at = static_cast<size_t>(channel * bins() + k);
        return {spectrum[at], spectrum[plane + at]};
    }

    std::complex<float> outBin(int channel, int k) const { return bin(source.buffer, channel, k); }

    AudioSource source;
    FFTNotchFilter notch;
    AudioSink sink;
    Framer framer;
};

// The tone's bins: b = N omega / (2 pi), centre floor(b + 0.5), first floor(b - width/2 + 0.5).
int firstBinOf(const Format& format, double toneHz, int width)
{
    const double b = format.fftSize * toneHz / format.fs;
    return static_cast<int>(std::floor(b - width * 0.5 + 0.5));
}

struct ToneCase
{
    Format format;
    double toneHz;
};

class NotchTone : public testing::TestWithParam<ToneCase>
{
};

// A steady tone, with a different amplitude and phase in each channel, is removed from all four
// bins from the first processed frame on, and stays removed as the phase moves on from frame to
// frame. Every other bin passes bit for bit.
TEST_P(NotchTone, SteadyToneLeavesAllItsBins)
{
    const ToneCase tone = GetParam();
    const int channels = 3;
    NotchChain chain(tone.format, channels, tone.toneHz);
    const Signal signal = [&](int c, int64_t s)
    {
        return (0.3 + 0.2 * c) *
               std::cos(2.0 * pi * tone.toneHz * static_cast<double>(s) / tone.format.fs +
                        1.3 * c + 0.4);
    };
    const int k0 = firstBinOf(tone.format, tone.toneHz, 4);
    const int frames = static_cast<int>(0.4 * tone.format.fs / tone.format.blockLength);
    double worstDb = -400.0;
    for (int64_t f = 0; f < frames; ++f)
    {
        const std::vector<float> input = chain.push(signal, f);
        for (int c = 0; c < channels; ++c)
        {
            double tonePower = 0.0;
            double residualPower = 0.0;
            for (int k = 0; k < chain.bins(); ++k)
            {
                const std::complex<float> in = chain.bin(input, c, k);
                const std::complex<float> out = chain.outBin(c, k);
                if (f == 0 || k < k0 || k >= k0 + 4)
                {
                    ASSERT_EQ(out, in) << "frame " << f << " channel " << c << " bin " << k;
                    continue;
                }
                tonePower += std::norm(in);
                residualPower += std::norm(out);
            }
            if (f > 0)
            {
                const double db = 10.0 * std::log10(residualPower / tonePower);
                worstDb = std::max(worstDb, db);
                EXPECT_LT(db, -60.0) << "frame " << f << " channel " << c;
            }
        }
    }
    RecordProperty("worstResidualDb", std::to_string(worstDb));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NotchTone,
    testing::Values(ToneCase{{48000.0, 192, 1024}, 8000.0}, ToneCase{{48000.0, 192, 1024}, 16000.0},
                    ToneCase{{44100.0, 128, 512}, 8000.0}, ToneCase{{44100.0, 128, 512}, 16000.0},
                    ToneCase{{96000.0, 384, 2048}, 8000.0}, ToneCase{{48000.0, 192, 1024}, 7777.7},
                    ToneCase{{32000.0, 128, 512}, 8000.0}),
    [](const auto& info)
    {
        return test::caseName("fs", info.param.format.fs, "block", info.param.format.blockLength,
                              "fft", info.param.format.fftSize, "tone", info.param.toneHz);
    });

// A tone under noise and a neighbouring sinusoid: within 0.1 s the tone is gone from its bins
// while the noise in them and everything outside them passes.
TEST(FFTNotchFilter, RemovesTheToneWhileNearbyContentPasses)
{
    const Format formats[] = {{48000.0, 192, 1024}, {44100.0, 128, 512}};
    for (const Format& format : formats)
        for (double toneHz : {8000.0, 16000.0})
        {
            const int channels = 2;
            NotchChain chain(format, channels, toneHz);
            // White noise 30 dB below the tone, fixed per sample so that the tone-free signal
            // can be framed on its own.
            const int64_t totalSamples = static_cast<int64_t>(0.5 * format.fs) + 4096;
            std::vector<double> noise(static_cast<size_t>(totalSamples * channels));
            std::mt19937 rng(static_cast<unsigned>(toneHz + format.fs));
            std::normal_distribution<double> gauss(0.0, 0.5 * std::pow(10.0, -30.0 / 20.0));
            for (double& v : noise)
                v = gauss(rng);
            const double neighbourHz = toneHz - 700.0;
            const Signal rest = [&](int c, int64_t s)
            {
                return noise[static_cast<size_t>(s * channels + c)] +
                       0.2 * std::sin(2.0 * pi * neighbourHz * static_cast<double>(s) / format.fs);
            };
            const Signal full = [&](int c, int64_t s)
            {
                return rest(c, s) +
                       0.5 * std::cos(2.0 * pi * toneHz * static_cast<double>(s) / format.fs + c);
            };
            Framer restFramer(format.blockLength, format.fftSize, channels);
            std::vector<float> restSpectrum(chain.source.buffer.size());

            const int k0 = firstBinOf(format, toneHz, 4);
            const int settled = static_cast<int>(0.1 * format.fs / format.blockLength) + 1;
            const int frames = static_cast<int>(0.5 * format.fs / format.blockLength);
            double tonePower = 0.0;
            double restPower = 0.0;
            double errorPower = 0.0;
            for (int64_t f = 0; f < frames; ++f)
            {
                const std::vector<float> input = chain.push(full, f);
                restFramer.frame(rest, f, restSpectrum.data());
                for (int c = 0; c < channels; ++c)
                    for (int k = 0; k < chain.bins(); ++k)
                    {
                        const std::complex<float> out = chain.outBin(c, k);
                        if (k < k0 || k >= k0 + 4)
                        {
                            ASSERT_EQ(out, chain.bin(input, c, k));
                            continue;
                        }
                        if (f < settled)
                            continue;
                        const std::complex<float> kept = chain.bin(restSpectrum, c, k);
                        tonePower += std::norm(chain.bin(input, c, k) - kept);
                        restPower += std::norm(kept);
                        errorPower += std::norm(out - kept);
                    }
            }
            // The estimate averages the noise at the centre bin over 0.1 s; what it leaves of
            // it is well below the noise itself, and far below the tone.
            EXPECT_LT(10.0 * std::log10(errorPower / tonePower), -35.0)
                << format.fs << " Hz, tone " << toneHz;
            EXPECT_LT(10.0 * std::log10(errorPower / restPower), -8.0)
                << format.fs << " Hz, tone " << toneHz;
        }
}

// At host rates where the tone is at or above the Nyquist frequency it is skipped; near it, the
// covered bins are clamped to the spectrum. The sanitizer build catches any access past bin N/2.
TEST(FFTNotchFilter, TonesAtOrNearNyquistStayInsideTheSpectrum)
{
    struct Case
    {
        Format format;
        double toneHz;
        bool modifies;
    };
    const Case cases[] = {
        {{32000.0, 128, 512}, 16000.0, false},  {{22050.0, 96, 512}, 16000.0, false},
        {{22050.0, 96, 512}, 8000.0, true},     {{32000.0, 128, 512}, 15990.0, true},
        {{16000.0, 64, 256}, 16000.0, false},   {{32000.0, 128, 512}, 0.0, true},
        {{32000.0, 128, 512}, -100.0, false},
    };
    for (const Case& c : cases)
    {
        NotchChain chain(c.format, 2, c.toneHz);
        const Signal signal = [&](int ch, int64_t s)
        {
            return 0.5 * std::cos(2.0 * pi * c.toneHz * static_cast<double>(s) / c.format.fs) +
                   0.1 * std::sin(0.37 * static_cast<double>(s) + ch);
        };
        bool changed = false;
        for (int64_t f = 0; f < 30; ++f)
        {
            const std::vector<float> input = chain.push(signal, f);
            for (size_t i = 0; i < input.size(); ++i)
            {
                ASSERT_TRUE(std::isfinite(chain.source.buffer[i]));
                changed = changed || chain.source.buffer[i] != input[i];
            }
        }
        EXPECT_EQ(changed, c.modifies) << c.format.fs << " Hz, tone " << c.toneHz;
    }
}

// The first processed frame zeroes the centre bin (its estimate is that frame's own value); a
// silent frame passes unchanged without touching the estimate; frames with advance 0 are not
// modified; a restart forgets the learned tone.
TEST(FFTNotchFilter, EstimatorLifecycle)
{
    const Format format{48000.0, 192, 1024};
    NotchChain chain(format, 2, 8000.0);
    const int cb = static_cast<int>(std::floor(1024 * 8000.0 / 48000.0 + 0.5));
    const Signal tone = [&](int c, int64_t s) { return (1.0 + c) * std::cos(0.5 + s * pi / 3.0); };
    const Signal silence = [](int, int64_t) { return 0.0; };

    chain.push(tone, 0);
    ASSERT_TRUE(chain.notch.estimator);
    EXPECT_EQ(chain.notch.estimator->count, 0) << "advance 0 is not processed";
    chain.push(tone, 1);
    EXPECT_EQ(chain.notch.estimator->count, 1);
    for (int c = 0; c < 2; ++c)
        EXPECT_LT(std::abs(chain.outBin(c, cb)), 1e-5f);
    EXPECT_EQ(chain.notch.estimator->kernel.data[2], std::complex<float>(1.0f, 0.0f));

    const std::complex<float> learned = chain.notch.estimator->estimate.data[1];
    const std::complex<float> phasorBefore = chain.notch.estimator->phasor;
    const std::vector<float> input = chain.push(silence, 100);
    EXPECT_EQ(chain.source.buffer, input);
    EXPECT_EQ(chain.notch.estimator->count, 1);
    EXPECT_EQ(chain.notch.estimator->estimate.data[1], learned);
    // The phasor still moves on by one advance: 192 samples of pi/3 is a whole number of turns
    // here, so compare through the float angle the estimator uses.
    const float angle = 192.0f * chain.notch.estimator->omega;
    const std::complex<float> expected =
        phasorBefore * std::complex<float>(std::cos(angle), std::sin(angle));
    EXPECT_NEAR(std::abs(chain.notch.estimator->phasor - expected), 0.0f, 1e-5f);
    EXPECT_NEAR(std::abs(chain.notch.estimator->phasor), 1.0f, 1e-6f);

    chain.source.stop(nullptr);
    chain.source.start(nullptr);
    EXPECT_EQ(chain.notch.estimator->count, 0);
    EXPECT_EQ(chain.notch.estimator->estimate.data[1], std::complex<float>(0.0f, 0.0f));
    EXPECT_EQ(chain.notch.estimator->phasor, std::complex<float>(1.0f, 0.0f));
}

// Averaging times shorter than one block never subtract anything; widths below 2 still cover
// the centre bin; a width of 0 leaves the stream alone.
TEST(FFTNotchFilter, DegenerateSettings)
{
    const Format format{48000.0, 192, 1024};
    // 8000 Hz at N = 1024 is bin 170.67: with width 1 rounding alone would pick bin 170.
    struct Case
    {
        float averagingSeconds;
        int width;
        bool centreCancelled;
    };
    const Case cases[] = {{0.001f, 4, false}, {0.1f, 1, true}, {0.1f, 0, false}, {0.1f, 3, true}};
    const Signal tone = [&](int, int64_t s) { return std::cos(2.0 * pi * 8000.0 * s / 48000.0); };
    for (const Case& c : cases)
    {
        NotchChain chain(format, 1, 8000.0, c.averagingSeconds, c.width);
        for (int64_t f = 0; f < 10; ++f)
        {
            const std::vector<float> input = chain.push(tone, f);
            if (f == 0)
                continue;
            const float in = std::abs(chain.bin(input, 0, 171));
            const float out = std::abs(chain.outBin(0, 171));
            if (c.centreCancelled)
                EXPECT_LT(out, 1e-4f * in) << "width " << c.width << " frame " << f;
            else
                EXPECT_EQ(chain.source.buffer, input) << "width " << c.width << " frame " << f;
        }
    }
}

// The interleaved layout (bins x channels) gives the same result as the split planes.
TEST(ToneEstimator, InterleavedLayoutMatchesSplitPlanes)
{
    const int n = 512;
    const int bins = n / 2 + 1;
    const int channels = 3;
    std::vector<float> window(256);
    for (int k = 0; k < 128; ++k)
        window[static_cast<size_t>(k)] = window[static_cast<size_t>(255 - k)] =
            static_cast<float>(0.5 - 0.5 * std::cos(pi * (k + 1) / 129.0));
    const ArrayView<1> windowView{{256}, window.data()};
    const float omega = static_cast<float>(2.0 * pi * 8000.0 / 44100.0);
    ToneEstimator split(windowView, n, n / 2 - 128, channels, omega, 5, 4);
    ToneEstimator interleaved(windowView, n, n / 2 - 128, channels, omega, 5, 4);

    std::mt19937 rng(3);
    std::normal_distribution<float> gauss;
    for (int frame = 0; frame < 12; ++frame)
    {
        SplitBuffer<2> planes(channels, bins);
        std::vector<std::complex<float>> values(static_cast<size_t>(bins * channels));
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < bins; ++k)
            {
                const std::complex<float> v(gauss(rng), gauss(rng));
                planes.view.re[c * bins + k] = v.real();
                planes.view.im[c * bins + k] = v.imag();
                values[static_cast<size_t>(k * channels + c)] = v;
            }
        split.process(planes.view, 128);
        interleaved.processInterleaved(
            ArrayView<2, std::complex<float>>{{bins, channels}, values.data()}, 128);
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < bins; ++k)
            {
                const std::complex<float> v = values[static_cast<size_t>(k * channels + c)];
                ASSERT_EQ(planes.view.re[c * bins + k], v.real());
                ASSERT_EQ(planes.view.im[c * bins + k], v.imag());
            }
    }
    EXPECT_EQ(split.count, 5);
    EXPECT_EQ(interleaved.phasor, split.phasor);
}

// The kernel's bin positions: 8000 Hz at 48000 Hz with N = 512 is bin 85.3, covering 83 ... 86
// with the centre at kernel index 2.
TEST(ToneEstimator, BinPositions)
{
    struct Case
    {
        double fs;
        int n;
        double toneHz;
        int first;
        int centre;
    };
    const Case cases[] = {{48000.0, 512, 8000.0, 83, 85}, {48000.0, 1024, 8000.0, 169, 171},
                          {44100.0, 512, 16000.0, 184, 186}, {48000.0, 1024, 16000.0, 339, 341}};
    for (const Case& c : cases)
    {
        std::vector<float> window(128, 1.0f);
        const ToneEstimator e(ArrayView<1>{{128}, window.data()}, c.n, c.n / 2 - 64, 1,
                              static_cast<float>(2.0 * pi * c.toneHz / c.fs), 10, 4);
        EXPECT_EQ(e.firstBin, c.first) << c.toneHz << " at " << c.fs;
        EXPECT_EQ(e.centreBin, c.centre) << c.toneHz << " at " << c.fs;
        EXPECT_EQ(e.kernel.data[c.centre - c.first], std::complex<float>(1.0f, 0.0f));
        EXPECT_TRUE(e.active());
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
