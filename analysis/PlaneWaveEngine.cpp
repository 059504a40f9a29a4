#include "analysis/PlaneWaveEngine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/dsp/Blas.h"
#include "engine/encoder/PlaneWaves.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/platform/OpenBlasLibrary.h"

namespace korvat
{

namespace
{

[[noreturn]] void fail(const std::string& message)
{
    throw std::invalid_argument("PlaneWaveEngine: " + message);
}

// A literal message, so that a check that holds costs no string (process allocates nothing).
void require(bool condition, const char* message)
{
    if (!condition)
        fail(message);
}

// Checks the construction parameters that the members' own constructors do not check, before any
// member is built, so that an error names the engine's parameter; returns fs.
float checkedParameters(int hop, int padLength, int inputs, int groups, int order, float fs)
{
    require(hop >= 1, "hop must be at least 1 sample");
    require(padLength >= 0, "padLength must not be negative");
    require(groups >= 1, "groups must be at least 1");
    require(inputs >= 4 * groups, "inputs must be at least 4 groups");
    require(order >= 1, "order must be at least 1");
    require(std::isfinite(fs) && fs > 0.0f, "fs must be positive");
    if (!openBlas().isLoaded())
        throw std::runtime_error("PlaneWaveEngine: OpenBLAS is not loaded");
    return fs;
}

// T: the lifter's transform length, 0 for no lifter.
int lifterLength(float lifterHz, float fs, int fftSize)
{
    const float bins = 2.0f * lifterHz / fs * static_cast<float>(fftSize);
    if (!(bins >= 1.0f))
        return 0;
    if (bins >= static_cast<float>(fftSize))
        return fftSize;
    return std::min(fftSize, nextPowerOfTwo(static_cast<int>(bins)));
}

int checkedLifterLength(float lifterHz, float fs, int fftSize, int padLength)
{
    const int t = lifterLength(lifterHz, fs, fftSize);
    if (t == 0)
        return 0;
    if (t < 32)
        fail("the lifter spans " + std::to_string(t) +
             " bins, fewer than the 32 it needs: raise lifterHz, or set it to 0 for no lifter");
    const int64_t k = int64_t{t} * padLength / fftSize;
    if (k < 2)
        fail("the lifter keeps " + std::to_string(k) +
             " samples around time zero, fewer than 2: raise padLength, or set lifterHz to 0 for "
             "no lifter");
    return t;
}

int lifterWidth(int t, int padLength, int fftSize)
{
    return t == 0 ? 0 : static_cast<int>(int64_t{t} * padLength / fftSize);
}

int64_t ringFrames(float ringSeconds, float fs, int hop)
{
    const float frames = std::ceil(ringSeconds * fs / static_cast<float>(hop));
    require(!(frames > 1e9f), "ringSeconds is too long");
    return frames >= 1.0f ? static_cast<int64_t>(frames) : 1;
}

// Indices of a first-order group.
constexpr int W = 0;
constexpr int Y = 1;
constexpr int Z = 2;
constexpr int X = 3;

// The active intensity's wave, or kind 0.
void intensityWave(const float re[4], const float im[4], int exponent, WaveRecord& record)
{
    // Re(conj(W) (X, Y, Z)): a single plane wave of amplitude a gives |a|^2 along its direction.
    const float intensity[3] = {re[W] * re[X] + im[W] * im[X], re[W] * re[Y] + im[W] * im[Y],
                                re[W] * re[Z] + im[W] * im[Z]};
    const float size = std::sqrt(intensity[0] * intensity[0] + intensity[1] * intensity[1] +
                                 intensity[2] * intensity[2]);
    if (!(size >= 1e-15f))
        return;
    record.kind = 1;
    record.amplitude[0] = std::ldexp(std::sqrt(size), exponent);
    for (int k = 0; k < 3; ++k)
        record.direction[0][k] = intensity[k] / size;
}

// The two-wave split of a normalised group; true with kind 2 written when it holds.
bool twoWaves(const float re[4], const float im[4], float cosThreshold, int exponent,
              WaveRecord& record)
{
    float energy = 0.0f;
    for (int c = 0; c < 4; ++c)
        energy += re[c] * re[c] + im[c] * im[c];
    const float l = lorentzProduct(re, im);
    const float qR = lorentzProduct(re, re);
    const float qI = lorentzProduct(im, im);
    const float disc = l * l - qI * qR;
    // A single plane wave makes disc 0 up to rounding (about 1e-7 of energy^2 in its square root).
    constexpr float twoWaveFloor = 1e-5f;
    if (!(disc >= (twoWaveFloor * energy) * (twoWaveFloor * energy)))
        return false;
    const float den = (qR - qI) * (qR - qI) + 4.0f * l * l;
    const float root = std::sqrt(disc);
    // |sin| of the angle between the two combinations, which is the waves' phase difference.
    const float quadrature = 2.0f * root / std::sqrt(den);
    if (!(quadrature * quadrature >= twoWaveSeparationInterleaved))
        return false;

    // <cos t R + sin t I, itself> = (qR + qI)/2 + rho cos(2t - phi0), with rho cos phi0 =
    // (qR - qI)/2 and rho sin phi0 = l, is 0 at 2t = phi0 +- psi, where cos psi = -(qR + qI) /
    // (2 rho) and rho sin psi = sqrt(disc). Both angles come from arc tangents, well conditioned
    // whatever the group's common phase (which turns t, l, qR and qI but not disc).
    const float phi0 = std::atan2(l, 0.5f * (qR - qI));
    const float psi = std::atan2(root, -0.5f * (qR + qI));
    const float angles[2] = {0.5f * (phi0 + psi), 0.5f * (phi0 - psi)};
    float directions[2][3];
    float amplitudes[2];
    for (int i = 0; i < 2; ++i)
    {
        float d = std::cos(angles[i]);
        float e = std::sin(angles[i]);
        // The wave's own W, its signed amplitude along the combination, made non-negative.
        if (d * re[W] + e * im[W] < 0.0f)
        {
            d = -d;
            e = -e;
        }
        const float x = d * re[X] + e * im[X];
        const float y = d * re[Y] + e * im[Y];
        const float z = d * re[Z] + e * im[Z];
        const float length = std::sqrt(x * x + y * y + z * z);
        if (!(length >= 1e-15f))
            return false;
        amplitudes[i] = length / quadrature;
        directions[i][0] = x / length;
        directions[i][1] = y / length;
        directions[i][2] = z / length;
    }
    const float cosine = directions[0][0] * directions[1][0] + directions[0][1] * directions[1][1] +
                         directions[0][2] * directions[1][2];
    if (!(cosine <= cosThreshold))
        return false;
    record.kind = 2;
    for (int i = 0; i < 2; ++i)
    {
        record.amplitude[i] = std::ldexp(amplitudes[i], exponent);
        for (int k = 0; k < 3; ++k)
            record.direction[i][k] = directions[i][k];
    }
    return true;
}

} // namespace

void analyseWaveGroup(const float group[8], float cosThreshold, WaveRecord& record)
{
    record = WaveRecord{};
    float peak = 0.0f;
    for (int v = 0; v < 8; ++v)
    {
        if (!std::isfinite(group[v]))
            return;
        peak = std::max(peak, std::fabs(group[v]));
    }
    if (peak == 0.0f)
        return;
    // Scaled by a power of two to a peak in [0.5, 1), so every value is exact (but for values so
    // far below the peak that they become subnormal and lose bits that do not matter beside it),
    // and a gain that is a power of two gives the very same scaled group. The factor 2^-exponent
    // is itself a float unless the peak lies near the ends of the float range.
    int exponent = 0;
    std::frexp(peak, &exponent);
    float re[4];
    float im[4];
    if (exponent > -120 && exponent < 120)
    {
        const float scale = std::ldexp(1.0f, -exponent);
        for (int c = 0; c < 4; ++c)
        {
            re[c] = group[2 * c] * scale;
            im[c] = group[2 * c + 1] * scale;
        }
    }
    else
    {
        for (int c = 0; c < 4; ++c)
        {
            re[c] = std::ldexp(group[2 * c], -exponent);
            im[c] = std::ldexp(group[2 * c + 1], -exponent);
        }
    }
    if (!twoWaves(re, im, cosThreshold, exponent, record))
        intensityWave(re, im, exponent, record);
}

void complexGemm(const SplitView<2>& a, const SplitView<2>& x, const SplitView<2>& y, bool transA,
                 bool transB, float alpha, float beta)
{
    const int m = static_cast<int>(y.extents[0]);
    const int n = static_cast<int>(y.extents[1]);
    const int k = static_cast<int>(transA ? a.extents[0] : a.extents[1]);
    const CblasTranspose opA = transA ? CblasTrans : CblasNoTrans;
    const CblasTranspose opX = transB ? CblasTrans : CblasNoTrans;
    const int lda = static_cast<int>(a.strides[0]);
    const int ldx = static_cast<int>(x.strides[0]);
    const int ldy = static_cast<int>(y.strides[0]);
    cblas_sgemm(CblasRowMajor, opA, opX, m, n, k, alpha, a.im, lda, x.im, ldx, -beta, y.re, ldy);
    cblas_sgemm(CblasRowMajor, opA, opX, m, n, k, alpha, a.re, lda, x.re, ldx, -1.0f, y.re, ldy);
    cblas_sgemm(CblasRowMajor, opA, opX, m, n, k, alpha, a.re, lda, x.im, ldx, beta, y.im, ldy);
    cblas_sgemm(CblasRowMajor, opA, opX, m, n, k, alpha, a.im, lda, x.re, ldx, 1.0f, y.im, ldy);
}

PlaneWaveEngine::PlaneWaveEngine(int hopLength, int padding, int inputCount, int groupCount,
                                 int order, float rate, float smoothingSeconds, float binSmoothing,
                                 float separationAngle, int shEntries, float lifterHz,
                                 float ringSeconds)
    : fs(checkedParameters(hopLength, padding, inputCount, groupCount, order, rate)),
      hop(hopLength), windowLength(2 * hopLength), padLength(padding),
      fftSize(nextPowerOfTwo(2 * hopLength + padding)), channels((order + 1) * (order + 1)),
      groups(groupCount), inputs(inputCount), cosThreshold(std::cos(separationAngle)),
      timeSmoother(fftSize, hop, groups, order, fs, smoothingSeconds),
      binSmoother(fftSize, fs, binSmoothing),
      lifter(checkedLifterLength(lifterHz, fs, fftSize, padLength),
             lifterWidth(lifterLength(lifterHz, fs, fftSize), padLength, fftSize), matrixEntries()),
      reencoder(order, shEntries), ring(int64_t{bins()} * groups, ringFrames(ringSeconds, fs, hop)),
      x(inputs), y(4 * groups), M(bins(), groups, 4, higherChannels()),
      lifterRows(matrixEntries(), lifter.active() ? lifter.fft.n / 2 + 1 : 0)
{
}

void PlaneWaveEngine::process(const ArrayView<2, std::complex<float>>& frame,
                              const SplitView<3>& encoder)
{
    const int count = bins();
    const int half = fftSize / 2;
    const int encoded = 4 * groups;
    require(frame.rows() == count && frame.cols() >= inputs,
            "a frame needs one row per bin of at least `inputs` values");
    const bool encoding = encoder.extents[0] * encoder.strides[0] != 0;
    if (encoding)
        require(encoder.extents == std::array<int64_t, 3>{count, encoded, inputs} &&
                    encoder.strides ==
                        std::array<int64_t, 3>{int64_t{encoded} * inputs, int64_t{inputs}, 1},
                "the encoder must be a dense bins x 4 groups x inputs array");

    // 1. Encoding.
    if (encoding)
    {
        const SplitView<2> xColumn{x.view.re, x.view.im, {inputs, 1}, {1, 1}};
        const SplitView<2> yColumn{y.view.re, y.view.im, {encoded, 1}, {1, 1}};
        for (int i = 0; i < count; ++i)
        {
            for (int v = 0; v < inputs; ++v)
            {
                x.view.re[v] = frame(i, v).real();
                x.view.im[v] = frame(i, v).imag();
            }
            complexGemm(encoder.slice(i), xColumn, yColumn, false, false, 1.0f, 0.0f);
            for (int c = 0; c < encoded; ++c)
                frame(i, c) = {y.view.re[c], y.view.im[c]};
        }
    }

    // 2. Decisions, bins 1 ... N/2 - 1.
    const int64_t base = ring.frameSlot();
    const int64_t h = higherChannels();
    // The 4 x H block of a bin and group (M is empty for order 1).
    auto block = [&](int bin, int group) -> ArrayView<2> {
        return {{4, h}, M.view.data + (int64_t{bin} * groups + group) * 4 * h};
    };
    for (int j = 1; j < half; ++j)
        for (int k = 0; k < groups; ++k)
        {
            WaveRecord record;
            analyseWaveGroup(reinterpret_cast<const float*>(&frame(j, 4 * k)), cosThreshold,
                             record);
            ring.store(base + int64_t{j} * groups + k, record);
            reencoder.matrixFor(record.direction, record.kind, block(j, k));
        }

    // 3. Edge bins take the blocks of their neighbours.
    if (half >= 2)
    {
        const int64_t blockFloats = 4 * h;
        for (int k = 0; k < groups; ++k)
        {
            std::copy_n(block(1, k).data, blockFloats, block(0, k).data);
            std::copy_n(block(half - 1, k).data, blockFloats, block(half, k).data);
        }
    }

    // 4. The frame's records are complete.
    ring.publishFrame();

    // 5. to 7. Smoothing over time, across bins, and the lifter.
    const ArrayView<2> m = matrices();
    timeSmoother.smooth(frame, m);
    binSmoother.smooth(m);
    const int entries = matrixEntries();
    if (lifter.active() && entries > 0)
    {
        const int lifted = lifter.fft.n / 2 + 1;
        cblas_somatcopy(CblasRowMajor, CblasTrans, lifted, entries, 1.0f, m.data, entries,
                        lifterRows.data, lifted);
        lifter.smoothRows(lifterRows.view());
        cblas_somatcopy(CblasRowMajor, CblasTrans, entries, lifted, 1.0f, lifterRows.data, lifted,
                        m.data, entries);
    }
}

} // namespace korvat
