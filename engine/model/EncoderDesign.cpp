/*
 * Computes, per wavenumber, the Wiener encoder from capsule spectra to SN3D/ACN channels and its
 * closed-form errors. The capsules' diffuse covariance comes from ArrayModel::diffuseCovariance.
 * The channel-capsule cross-covariance comes from the rigid-sphere modes times the real harmonics
 * at each capsule. For each order, the covariance plus that order's noise term is
 * Cholesky-factored once and then solved for each of the order's 2n + 1 channels. The orders 0 and
 * 1 channels are then rescaled to their ideal diffuse power. Only after that are the waveform and
 * level errors evaluated, so they describe the gains as returned.
 */
#include "engine/model/EncoderDesign.h"

#include <algorithm>
#include <cmath>

#include "engine/encoder/ShTable.h"

namespace korvat
{

namespace
{

// SN3D real harmonics of orders 0 .. order at a direction, in double precision.
std::vector<double> sn3dHarmonics(const UnitVector& d, int order)
{
    // Channels are in ACN order, (order + 1)^2 of them: order 5 gives 36.
    const int channels = (order + 1) * (order + 1);
    std::vector<double> y(channels);
    const double phi = std::atan2(d.y, d.x);
    // A unit vector's z may round past plus or minus 1; the clamp keeps the Legendre argument in
    // range.
    const double z = std::clamp(d.z, -1.0, 1.0);
    for (int c = 0; c < channels; ++c)
    {
        int n = 0;
        int m = 0;
        // Degree m >= 0 takes cos(m phi) and m < 0 takes sin(|m| phi), both with the Legendre part
        // at |m|.
        acnToOrderDegree(c, n, m);
        const double legendrePart = sn3dFactor(n, std::abs(m)) * legendre(n, std::abs(m), z);
        y[c] = legendrePart * (m >= 0 ? std::cos(m * phi) : std::sin(-m * phi));
    }
    return y;
}

int orderOf(int acn)
{
    int n = 0;
    int m = 0;
    acnToOrderDegree(acn, n, m);
    return n;
}

// Lower-triangular Cholesky factor of a symmetric positive definite matrix, in place.
void choleskyFactor(std::vector<double>& a, int size)
{
    // Works row by row, overwriting only the lower triangle; the upper triangle keeps its original
    // entries, and choleskySolve never reads them. Every pivot must come out positive, which the
    // noise term added to the diagonal of the covariance is there to secure.
    for (int i = 0; i < size; ++i)
    {
        for (int j = 0; j <= i; ++j)
        {
            double sum = a[i * size + j];
            for (int t = 0; t < j; ++t)
                sum -= a[i * size + t] * a[j * size + t];
            a[i * size + j] = i == j ? std::sqrt(sum) : sum / a[j * size + j];
        }
    }
}

// Solves (L L^T) x = b in place for a complex right-hand side.
void choleskySolve(const std::vector<double>& l, int size, std::complex<double>* b)
{
    // Forward substitution with L, then back substitution with L^T, read from the lower triangle
    // as l[t][i]; the real factor scales the complex entries, so real and imaginary parts are
    // solved together.
    for (int i = 0; i < size; ++i)
    {
        std::complex<double> sum = b[i];
        for (int t = 0; t < i; ++t)
            sum -= l[i * size + t] * b[t];
        b[i] = sum / l[i * size + i];
    }
    for (int i = size - 1; i >= 0; --i)
    {
        std::complex<double> sum = b[i];
        for (int t = i + 1; t < size; ++t)
            sum -= l[t * size + i] * b[t];
        b[i] = sum / l[i * size + i];
    }
}

// Cross-spectra E[a_c p_q^*] between the ideal channels and the capsules under the diffuse prior:
// (-i)^n conj(b_n) Y_c(u_q).
std::vector<std::complex<double>> channelCapsuleCovariance(const ArrayModel& model, double k,
                                                           int order)
{
    const int channels = (order + 1) * (order + 1);
    const int capsules = model.capsuleCount();
    // The mode count is kept at least 1; only modes 0 to order are read.
    const std::vector<std::complex<double>> modes =
        rigidSphereModes(k * model.radius(), std::max(order + 1, 1));
    std::vector<std::complex<double>> modeFactor(order + 1);
    // (-i)^n is built by repeated multiplication: 1, -i, -1, i for n = 0 to 3.
    std::complex<double> minusIPower = 1.0;
    for (int n = 0; n <= order; ++n)
    {
        modeFactor[n] = minusIPower * std::conj(modes[n]);
        minusIPower *= std::complex<double>(0.0, -1.0);
    }
    std::vector<std::complex<double>> covariance(channels * capsules);
    for (int q = 0; q < capsules; ++q)
    {
        const std::vector<double> y = sn3dHarmonics(model.capsules()[q], order);
        for (int c = 0; c < channels; ++c)
            covariance[c * capsules + q] = modeFactor[orderOf(c)] * y[c];
    }
    return covariance;
}

double errorDb(double ratio, double floorDb)
{
    // A zero, negative or NaN ratio reports the floor, where log10 would give minus infinity or
    // NaN.
    if (!(ratio > 0.0))
        return floorDb;
    // A ratio of 1e-3 gives -30 dB; with a floor of -120, a ratio of 1e-15 gives -120.
    return std::max(10.0 * std::log10(ratio), floorDb);
}

// Mean-square error of one encoder row against channel c in the diffuse field (equal to the
// direction average for single plane waves): e C e^H - 2 Re(e . conj(C_ap[c])) + 1 / (2n + 1).
double diffuseError(const std::vector<double>& capsuleCovariance,
                    const std::complex<double>* channelCovariance,
                    const std::complex<double>* gains, int capsules, double idealPower)
{
    // e C e^H is accumulated as the sum over q of e_q (C conj(e))_q, whose real part is the power
    // because C is real symmetric.
    double encodedPower = 0.0;
    std::complex<double> cross = 0.0;
    for (int q = 0; q < capsules; ++q)
    {
        std::complex<double> row = 0.0;
        for (int p = 0; p < capsules; ++p)
            row += capsuleCovariance[q * capsules + p] * std::conj(gains[p]);
        encodedPower += (gains[q] * row).real();
        cross += gains[q] * std::conj(channelCovariance[q]);
    }
    // Rounding can leave the difference of nearly equal terms slightly negative, so it is clamped
    // at 0.
    return std::max(encodedPower - 2.0 * cross.real() + idealPower, 0.0);
}

// Computes the same quadratic form e C e^H as diffuseError, without the cross and ideal terms.
double diffusePower(const std::vector<double>& capsuleCovariance, const std::complex<double>* gains,
                    int capsules)
{
    double power = 0.0;
    for (int q = 0; q < capsules; ++q)
    {
        std::complex<double> row = 0.0;
        for (int p = 0; p < capsules; ++p)
            row += capsuleCovariance[q * capsules + p] * std::conj(gains[p]);
        power += (gains[q] * row).real();
    }
    return power;
}

} // namespace

double encoderWaveformErrorDb(const ArrayModel& model, double k, int acn,
                              const std::vector<std::complex<double>>& gains)
{
    const int capsules = model.capsuleCount();
    const int n = orderOf(acn);
    std::vector<double> covariance(capsules * capsules);
    model.diffuseCovariance(k, covariance);
    // Cross-covariance only up to the channel's own order suffices, since acn < (n + 1)^2.
    const std::vector<std::complex<double>> cross = channelCapsuleCovariance(model, k, n);
    // Ideal SN3D power for order n is 1 / (2n + 1); order 1 gives 1/3.
    const double idealPower = 1.0 / (2 * n + 1);
    const double error =
        diffuseError(covariance, &cross[acn * capsules], gains.data(), capsules, idealPower);
    // A -1000 dB floor leaves the error practically unclamped, unlike the design's errorFloorDb.
    return errorDb(error / idealPower, -1000.0);
}

EncoderRowDesign designEncoderRow(const ArrayModel& model, double k, const EncoderDesign& design)
{
    // A negative order is treated as order 0, a single channel.
    const int order = std::max(design.order, 0);
    const int channels = (order + 1) * (order + 1);
    const int capsules = model.capsuleCount();
    EncoderRowDesign row;
    row.gains.assign(channels * capsules, 0.0);
    row.waveformErrorDb.assign(channels, 0.0);
    row.levelErrorDb.assign(channels, 0.0);
    row.diffuseGain.assign(channels, 1.0);

    std::vector<double> capsuleCovariance(capsules * capsules);
    model.diffuseCovariance(k, capsuleCovariance);
    const std::vector<std::complex<double>> cross = channelCapsuleCovariance(model, k, order);

    // One regularised system per order.
    std::vector<std::complex<double>> column(capsules);
    for (int n = 0; n <= order; ++n)
    {
        // Orders beyond sensorNoise's length get no noise, so their system is the bare covariance.
        const double noise =
            n < static_cast<int>(design.sensorNoise.size()) ? design.sensorNoise[n] : 0.0;
        // Copied afresh for each order, because the factorisation overwrites it and each order
        // adds its own noise.
        std::vector<double> factor = capsuleCovariance;
        for (int q = 0; q < capsules; ++q)
            factor[q * capsules + q] += noise;
        choleskyFactor(factor, capsules);
        // Row c of E solves (C_pp + noise I) e^H = C_ap[c]^H; C_pp is real symmetric.
        for (int c = n * n; c < (n + 1) * (n + 1); ++c)
        {
            // Order n occupies ACN channels n^2 to (n + 1)^2 - 1, for example 4 to 8 for n = 2.
            // The system is solved for C_ap[c]^H and yields e^H, hence the conjugates going in and
            // coming out.
            for (int q = 0; q < capsules; ++q)
                column[q] = std::conj(cross[c * capsules + q]);
            choleskySolve(factor, capsules, column.data());
            for (int q = 0; q < capsules; ++q)
                row.gains[c * capsules + q] = std::conj(column[q]);
        }
    }

    // Only channels 0 to 3 (orders 0 and 1) are equalised; the min covers order 0, which has one
    // channel.
    for (int c = 0; c < std::min(channels, 4); ++c)
    {
        const double idealPower = 1.0 / (2 * orderOf(c) + 1);
        const double power = diffusePower(capsuleCovariance, &row.gains[c * capsules], capsules);
        // A channel the array does not see at all (orders 1 at k = 0) stays zero.
        if (power > 1e-12 * idealPower)
        {
            // Scaling by sqrt(ideal / power) makes the encoded diffuse power equal the ideal: an
            // order-1 row with power 1/12 (ideal 1/3) gets gain 2.
            const double gain = std::sqrt(idealPower / power);
            row.diffuseGain[c] = gain;
            for (int q = 0; q < capsules; ++q)
                row.gains[c * capsules + q] *= gain;
        }
    }

    // Errors are evaluated only now, after equalisation, so they describe the scaled gains.
    row.tableDb.assign(channels, 0.0);
    for (int c = 0; c < channels; ++c)
    {
        const double idealPower = 1.0 / (2 * orderOf(c) + 1);
        const std::complex<double>* gains = &row.gains[c * capsules];
        const double error =
            diffuseError(capsuleCovariance, &cross[c * capsules], gains, capsules, idealPower);
        row.waveformErrorDb[c] = errorDb(error / idealPower, design.errorFloorDb);
        // levelRatio is the amplitude error, and squaring it then taking 10 log10 gives 20 log10
        // of its magnitude: power at 0.75 of ideal gives sqrt(0.75) - 1 = -0.134, about -17.5 dB.
        const double levelRatio =
            std::sqrt(diffusePower(capsuleCovariance, gains, capsules) / idealPower) - 1.0;
        row.levelErrorDb[c] = errorDb(levelRatio * levelRatio, design.errorFloorDb);
        // Only orders 0 and 1 can switch to the level error; every higher order reports its
        // waveform error.
        if (c < 4 && row.waveformErrorDb[c] > design.resolvedLimitDb)
            row.tableDb[c] = row.levelErrorDb[c];
        else
            row.tableDb[c] = row.waveformErrorDb[c];
    }
    return row;
}

} // namespace korvat
