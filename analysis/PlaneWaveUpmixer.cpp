/*
 * Runs the engine's analysis on a frame and then applies its smoothed per-bin re-encoding matrices
 * to that frame to produce ambisonic output of the engine's order. After the engine's process,
 * each bin's 4 groups first-order values are copied into split real and imaginary planes. One
 * product with the bin's 4 groups x H block of M gives channels 4 to S - 1. Channels 0 to 3 are
 * the sum of the groups.
 */
#include "analysis/PlaneWaveUpmixer.h"

#include <stdexcept>

#include "engine/dsp/Blas.h"

namespace korvat
{

PlaneWaveUpmixer::PlaneWaveUpmixer(int hop, int padLength, int inputs, int groups, int order,
                                   float fs, float smoothingSeconds, float binSmoothing,
                                   float separationAngle, int shEntries, float lifterHz,
                                   float ringSeconds)
    : PlaneWaveEngine(hop, padLength, inputs, groups, order, fs, smoothingSeconds, binSmoothing,
                      separationAngle, shEntries, lifterHz, ringSeconds),
      firstOrder(4 * groups), higherOrder(higherChannels())
{
}

void PlaneWaveUpmixer::process(const ArrayView<2, std::complex<float>>& in,
                               const ArrayView<2, std::complex<float>>& out,
                               const SplitView<3>& encoder)
{
    // This check runs before the engine's own checks, so a wrong output shape throws before the
    // ring or M change.
    if (out.rows() != bins() || out.cols() < channels)
        throw std::invalid_argument(
            "PlaneWaveUpmixer: the output needs one row per bin of at least S values");
    // Reading `in` only after this call matters: with an encoder, the engine has already replaced
    // each row's first 4 groups values by the encoded groups.
    PlaneWaveEngine::process(in, encoder);

    const int encoded = 4 * groups;
    const int h = higherChannels();
    for (int i = 0; i < bins(); ++i)
    {
        for (int c = 0; c < encoded; ++c)
        {
            firstOrder.view.re[c] = in(i, c).real();
            firstOrder.view.im[c] = in(i, c).imag();
        }
        if (h > 0)
        {
            // The real and imaginary planes lie one after the other, so both products are the
            // two rows of one: (2 x 4 groups) times the bin's (4 groups x H) matrix.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 2, h, encoded, 1.0f,
                        firstOrder.view.re, encoded, &M.view(i, 0, 0, 0), h, 0.0f,
                        higherOrder.view.re, h);
            for (int n = 0; n < h; ++n)
                out(i, 4 + n) = {higherOrder.view.re[n], higherOrder.view.im[n]};
        }
        // Channel c of every group is summed; with groups = 2, W is in(i, 0) + in(i, 4) and X is
        // in(i, 3) + in(i, 7).
        for (int c = 0; c < 4; ++c)
        {
            std::complex<float> sum = 0.0f;
            for (int k = 0; k < groups; ++k)
                sum += in(i, 4 * k + c);
            out(i, c) = sum;
        }
    }
}

} // namespace korvat
