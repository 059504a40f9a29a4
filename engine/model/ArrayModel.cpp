/*
 * Models a rigid sphere that carries capsules and synthesises what they record. rigidSphereModes
 * gives each order's modal strength at kr, and planeWaveResponse and diffuseCovariance weight
 * Legendre polynomials of the angles between directions with those strengths.
 * synthesiseCapsuleSignals samples the plane-wave response on a frequency grid and turns it into
 * tapered, delayed impulse responses. It convolves each wave's signal with them by overlap-add
 * through pffft, and can then write status words into the last frame of each block.
 */
#include "engine/model/ArrayModel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

#include <pffft.h>

#include "engine/encoder/Wavenumbers.h"
#include "engine/metadata/MetadataInject.h"

namespace korvat
{

// A zero-length or NaN direction falls back to the x axis instead of dividing by zero.
UnitVector toUnitVector(const Direction& d)
{
    const double x = d.x, y = d.y, z = d.z;
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 0.0))
        return {1.0, 0.0, 0.0};
    return {x / length, y / length, z / length};
}

// Radians; azimuth is measured from x in the x-y plane and elevation up from that plane, so
// azimuth pi/2 at elevation 0 gives about (0, 1, 0).
UnitVector fromAzimuthElevation(double azimuth, double elevation)
{
    return {std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth),
            std::sin(elevation)};
}

double dot(const UnitVector& a, const UnitVector& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Orders kept in the modal sums: ceil(kr) plus 11, with negative kr counting as 0; kr = 2.3 gives
// 14.
int modalOrderCount(double kr)
{
    return static_cast<int>(std::ceil(std::max(kr, 0.0))) + 11;
}

namespace
{

// Derivatives of the spherical Bessel functions by the recurrence f_n' = f_{n-1} - (n + 1) f_n / x
// (and f_0' = -f_1).
double besselJDerivative(int n, double x)
{
    // x must be non-zero for n above 0; rigidSphereModes only calls these with kr above 0.
    return n == 0 ? -std::sph_bessel(1, x)
                  : std::sph_bessel(n - 1, x) - (n + 1) / x * std::sph_bessel(n, x);
}

double besselYDerivative(int n, double x)
{
    return n == 0 ? -std::sph_neumann(1, x)
                  : std::sph_neumann(n - 1, x) - (n + 1) / x * std::sph_neumann(n, x);
}

} // namespace

std::vector<std::complex<double>> rigidSphereModes(double kr, int count)
{
    // Orders that are never set stay 0, and a count of 0 or less gives an empty vector.
    std::vector<std::complex<double>> modes(std::max(count, 0), 0.0);
    if (count <= 0)
        return modes;
    // At kr of 0 or less only order 0 carries, at strength 1, which also keeps the derivatives
    // from dividing by zero.
    if (kr <= 0.0)
    {
        modes[0] = 1.0;
        return modes;
    }
    for (int n = 0; n < count; ++n)
    {
        const double jd = besselJDerivative(n, kr);
        const double yd = besselYDerivative(n, kr);
        // Far above kr the Neumann function overflows; the mode is then zero to double precision.
        if (!std::isfinite(jd) || !std::isfinite(yd))
            break;
        const std::complex<double> hankelDerivative(jd, -yd);
        // b_n = -i / ((kr)^2 h_n'(kr)), where h_n' = j_n' - i y_n'.
        modes[n] = std::complex<double>(0.0, -1.0) / (kr * kr * hankelDerivative);
    }
    return modes;
}

// Bonnet's recurrence n P_n = (2n - 1) x P_{n-1} - (n - 1) P_{n-2} fills out.size() orders; for x
// = 0.5, P_2 = (3 * 0.5 * 0.5 - 1) / 2 = -0.125.
void legendrePolynomials(double x, std::span<double> out)
{
    if (out.empty())
        return;
    out[0] = 1.0;
    if (out.size() > 1)
        out[1] = x;
    for (size_t n = 2; n < out.size(); ++n)
        out[n] = ((2.0 * n - 1.0) * x * out[n - 1] - (n - 1.0) * out[n - 2]) / n;
}

ArrayModel::ArrayModel(double radius, std::vector<UnitVector> capsules)
    : sphereRadius(radius), capsuleDirections(std::move(capsules))
{
}

void ArrayModel::planeWaveResponse(double k, const UnitVector& from,
                                   std::span<std::complex<double>> out) const
{
    const double kr = k * sphereRadius;
    // The pressure at each capsule is the sum over the kept orders of (2n + 1) i^n b_n P_n, taken
    // at the cosine of the angle between the capsule and the arrival direction.
    const int orders = modalOrderCount(kr);
    const std::vector<std::complex<double>> modes = rigidSphereModes(kr, orders);
    // (2n + 1) i^n b_n, the weight of P_n in the surface pressure.
    std::vector<std::complex<double>> weights(orders);
    std::complex<double> iPower = 1.0;
    for (int n = 0; n < orders; ++n)
    {
        weights[n] = (2.0 * n + 1.0) * iPower * modes[n];
        iPower *= std::complex<double>(0.0, 1.0);
    }
    std::vector<double> p(orders);
    // Only as many capsules as both out and the model hold are written; the rest of out is left
    // unchanged.
    const size_t count = std::min(out.size(), capsuleDirections.size());
    for (size_t q = 0; q < count; ++q)
    {
        legendrePolynomials(dot(capsuleDirections[q], from), p);
        std::complex<double> sum = 0.0;
        // Summing from the highest order down adds the smallest terms first.
        for (int n = orders - 1; n >= 0; --n)
            sum += weights[n] * p[n];
        out[q] = sum;
    }
}

// Entry (q, r) of the diffuse-field covariance sums (2n + 1) |b_n|^2 P_n at the angle between
// capsules q and r. out must hold capsuleCount squared values in row-major order; only the upper
// triangle is computed, and each value is mirrored.
void ArrayModel::diffuseCovariance(double k, std::span<double> out) const
{
    const double kr = k * sphereRadius;
    const int orders = modalOrderCount(kr);
    const std::vector<std::complex<double>> modes = rigidSphereModes(kr, orders);
    std::vector<double> weights(orders);
    for (int n = 0; n < orders; ++n)
        weights[n] = (2.0 * n + 1.0) * std::norm(modes[n]);
    const size_t count = capsuleDirections.size();
    std::vector<double> p(orders);
    for (size_t q = 0; q < count; ++q)
        for (size_t r = q; r < count; ++r)
        {
            legendrePolynomials(dot(capsuleDirections[q], capsuleDirections[r]), p);
            double sum = 0.0;
            for (int n = orders - 1; n >= 0; --n)
                sum += weights[n] * p[n];
            out[q * count + r] = sum;
            out[r * count + q] = sum;
        }
}

namespace
{

// A real pffft transform of one size with its aligned buffers: pffft's ordered real layout puts
// bin 0 and bin N/2 (both real) first, then (re, im) of bins 1 .. N/2 - 1. Unnormalised.
class RealTransform
{
public:
    // Throws when pffft cannot set up a transform of this size or allocate its work buffer.
    explicit RealTransform(int size)
        : n(size), setup(pffft_new_setup(size, PFFFT_REAL), pffft_destroy_setup),
          work(static_cast<float*>(pffft_aligned_malloc(sizeof(float) * size)), pffft_aligned_free)
    {
        if (!setup || !work)
            throw std::runtime_error("pffft::Fft creation failed");
    }

    float* newBuffer() const
    {
        return static_cast<float*>(pffft_aligned_malloc(sizeof(float) * n));
    }

    void forward(const float* in, float* out) const
    {
        pffft_transform_ordered(setup.get(), in, out, work.get(), PFFFT_FORWARD);
    }

    void inverse(const float* in, float* out) const
    {
        pffft_transform_ordered(setup.get(), in, out, work.get(), PFFFT_BACKWARD);
    }

    int size() const { return n; }

private:
    int n;
    std::unique_ptr<PFFFT_Setup, void (*)(PFFFT_Setup*)> setup;
    std::unique_ptr<float, void (*)(void*)> work;
};

using AlignedFloats = std::unique_ptr<float, void (*)(void*)>;

// A zeroed, aligned buffer of transform.size() floats that frees itself; throws std::bad_alloc
// when allocation fails.
AlignedFloats alignedBuffer(const RealTransform& transform)
{
    AlignedFloats buffer(transform.newBuffer(), pffft_aligned_free);
    if (!buffer)
        throw std::bad_alloc();
    std::fill(buffer.get(), buffer.get() + transform.size(), 0.0f);
    return buffer;
}

// Spectral products in pffft's ordered layout: out += a * b.
void multiplyAccumulate(const float* a, const float* b, float* out, int size)
{
    // Slots 0 and 1 hold the real DC and Nyquist bins, so they multiply as reals; every later pair
    // is a complex product, e.g. (1 + 2i)(3 + 4i) adds -5 to out[i] and 10 to out[i + 1].
    out[0] += a[0] * b[0];
    out[1] += a[1] * b[1];
    for (int i = 2; i < size; i += 2)
    {
        out[i] += a[i] * b[i] - a[i + 1] * b[i + 1];
        out[i + 1] += a[i] * b[i + 1] + a[i + 1] * b[i];
    }
}

} // namespace

// Raised-cosine gain: 1 up to 0.9 of Nyquist and 0 from Nyquist on; at 48 kHz, 22.8 kHz lies
// halfway and gets 0.5.
double nyquistFade(double hz, double sampleRate)
{
    const double nyquist = 0.5 * sampleRate;
    if (hz <= 0.9 * nyquist)
        return 1.0;
    if (hz >= nyquist)
        return 0.0;
    return 0.5 + 0.5 * std::cos(std::numbers::pi * (hz - 0.9 * nyquist) / (0.1 * nyquist));
}

std::vector<float> synthesiseCapsuleSignals(const ArrayModel& model,
                                            std::span<const PlaneWaveSource> waves,
                                            double sampleRate, float celsius, int statusBlockFrames)
{
    // Output is interleaved, with capsule q at frame t stored at t * capsules + q. Its length
    // follows the longest wave signal, and shorter signals count as silence after they end.
    const int capsules = model.capsuleCount();
    size_t frames = 0;
    for (const PlaneWaveSource& wave : waves)
        frames = std::max(frames, wave.signal.size());
    std::vector<float> output(frames * capsules, 0.0f);
    // The zero-filled buffer is returned without any synthesis when there are no frames or
    // capsules, or when the sample rate is not positive or is NaN.
    if (frames == 0 || capsules == 0 || !(sampleRate > 0.0))
        return output;

    // Responses of `taps` samples centred on time 0 (the sphere's responses last about a
    // millisecond); convolution by overlap-add of blocks of `taps` frames in transforms of twice
    // that size, the responses delayed by taps / 2 to make them causal.
    int taps = 256;
    // taps doubles from 256 until it covers 20 ms: at 48 kHz the 960 samples needed give taps
    // 1024, size 2048 and half 512.
    while (taps < sampleRate * 0.02)
        taps *= 2;
    const int size = 2 * taps;
    const int half = taps / 2;
    const double c = speedOfSound(celsius);
    const RealTransform shortTransform(taps);
    const RealTransform longTransform(size);

    // Spectra of the delayed responses, per wave and capsule, in pffft's layout of `size` points.
    std::vector<std::vector<float>> responseSpectra(waves.size() * capsules,
                                                    std::vector<float>(size));
    {
        AlignedFloats spectrum = alignedBuffer(shortTransform);
        AlignedFloats impulse = alignedBuffer(shortTransform);
        AlignedFloats padded = alignedBuffer(longTransform);
        AlignedFloats paddedSpectrum = alignedBuffer(longTransform);
        std::vector<std::complex<double>> response(capsules);
        std::vector<std::vector<std::complex<double>>> bins(
            capsules, std::vector<std::complex<double>>(taps / 2 + 1));
        for (size_t w = 0; w < waves.size(); ++w)
        {
            const UnitVector from = toUnitVector(waves[w].from);
            for (int j = 0; j <= taps / 2; ++j)
            {
                // taps / 2 + 1 bins from 0 Hz to Nyquist, sampleRate / taps apart; the wavenumber
                // is 2 pi f / c, with c taken from the temperature.
                const double f = j * sampleRate / taps;
                model.planeWaveResponse(2.0 * std::numbers::pi * f / c, from, response);
                const double fade = nyquistFade(f, sampleRate);
                for (int q = 0; q < capsules; ++q)
                    bins[q][j] = fade * response[q];
            }
            for (int q = 0; q < capsules; ++q)
            {
                float* s = spectrum.get();
                s[0] = static_cast<float>(bins[q][0].real());
                s[1] = static_cast<float>(bins[q][taps / 2].real());
                for (int j = 1; j < taps / 2; ++j)
                {
                    s[2 * j] = static_cast<float>(bins[q][j].real());
                    s[2 * j + 1] = static_cast<float>(bins[q][j].imag());
                }
                shortTransform.inverse(s, impulse.get());
                // Circular response: samples 0 .. taps/2 - 1 are times 0 .. taps/2 - 1, the rest
                // negative times. Taper the outer quarter on both sides, delay by taps / 2.
                std::fill(padded.get(), padded.get() + size, 0.0f);
                for (int t = -half; t < half; ++t)
                {
                    // With half = 512, t = 300 gives distance 0.586 and window 0.5 + 0.5 cos(0.172
                    // pi), about 0.93; t = -512 reaches distance 1 and window 0.
                    const double distance = std::abs(t) / static_cast<double>(half);
                    double window = 1.0;
                    if (distance > 0.5)
                        window = 0.5 + 0.5 * std::cos(std::numbers::pi * (distance - 0.5) / 0.5);
                    // Dividing by taps normalises pffft's inverse, and (t + taps) % taps maps
                    // negative t to the upper half of the circular response.
                    const float sample = impulse.get()[(t + taps) % taps] / taps;
                    // The response fills the first taps slots of padded and leaves the rest zero,
                    // so a block of taps frames convolved with it fits in size points without
                    // wrapping.
                    padded.get()[t + half] = static_cast<float>(sample * window);
                }
                longTransform.forward(padded.get(), paddedSpectrum.get());
                std::copy(paddedSpectrum.get(), paddedSpectrum.get() + size,
                          responseSpectra[w * capsules + q].begin());
            }
        }
    }

    AlignedFloats block = alignedBuffer(longTransform);
    AlignedFloats blockSpectrum = alignedBuffer(longTransform);
    AlignedFloats sum = alignedBuffer(longTransform);
    AlignedFloats result = alignedBuffer(longTransform);
    std::vector<std::vector<float>> waveSpectra(waves.size(), std::vector<float>(size));
    // pffft's inverse is unnormalised, so each block's result is scaled by 1 / size.
    const float scale = 1.0f / static_cast<float>(size);
    // Output sample t of the delayed convolution belongs to frame t - half.
    const int64_t total = static_cast<int64_t>(frames) + half;
    for (int64_t start = 0; start < total; start += taps)
    {
        for (size_t w = 0; w < waves.size(); ++w)
        {
            std::fill(block.get(), block.get() + size, 0.0f);
            const std::span<const float> signal = waves[w].signal;
            for (int t = 0; t < taps; ++t)
                if (start + t < static_cast<int64_t>(signal.size()))
                    block.get()[t] = signal[start + t];
            longTransform.forward(block.get(), blockSpectrum.get());
            std::copy(blockSpectrum.get(), blockSpectrum.get() + size, waveSpectra[w].begin());
        }
        for (int q = 0; q < capsules; ++q)
        {
            std::fill(sum.get(), sum.get() + size, 0.0f);
            // Summing every wave's product with this capsule's response mixes all the waves in one
            // inverse transform.
            for (size_t w = 0; w < waves.size(); ++w)
                multiplyAccumulate(waveSpectra[w].data(), responseSpectra[w * capsules + q].data(),
                                   sum.get(), size);
            longTransform.inverse(sum.get(), result.get());
            for (int t = 0; t < size; ++t)
            {
                // This undoes the half-frame delay while overlap-adding; outputs before frame 0 or
                // past the last frame are discarded.
                const int64_t frame = start + t - half;
                if (frame >= 0 && frame < static_cast<int64_t>(frames))
                    output[frame * capsules + q] += result.get()[t] * scale;
            }
        }
    }
    // The status words are written after the convolution, so the filtering cannot alter their
    // carrier bits.
    if (statusBlockFrames > 0)
        embedStatusWords(output, capsules, statusBlockFrames,
                         arrayStatusWords(arrayModelId, celsius));
    return output;
}

// Writes the status words at the 24-bit scale into the last frame of every whole block, the frame
// that MetadataExtract::process keeps from each block. For example, 1000 frames in blocks of 256
// get them at frames 255, 511 and 767, and the partial last block gets none; capsules from channel
// 80 on take bit 0.
void embedStatusWords(std::span<float> signals, int capsules, int blockFrames,
                      const std::array<uint16_t, 5>& words)
{
    if (capsules <= 0 || blockFrames <= 0)
        return;
    const std::array<int, metadataChannels> bits = carrierBits(words);
    const int64_t frames = static_cast<int64_t>(signals.size()) / capsules;
    for (int64_t last = blockFrames - 1; last < frames; last += blockFrames)
    {
        float* frame = signals.data() + last * capsules;
        injectCarrierBits(frame, frame, capsules, bits, fullScale24Bit);
    }
}

} // namespace korvat
