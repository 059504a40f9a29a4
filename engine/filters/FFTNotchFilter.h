#pragma once

#include <complex>
#include <memory>

#include "engine/dsp/ArrayView.h"
#include "engine/dsp/ComplexBuffer.h"
#include "engine/dsp/SplitView.h"
#include "engine/graph/Filter.h"

namespace korvat {

// Learns one stationary sinusoid per channel from the bin nearest to it and subtracts it from
// the bins around it.
//
// A tone e^{i omega t} framed by the short-time transform shows up at bin j as the transform of
// the analysis window times the tone; `kernel` holds that response at the covered bins,
// normalised to 1 at the centre bin, so that once the tone's complex amplitude at the centre bin
// is known its contribution to every covered bin follows. Time t counts samples from a frame's
// first column; `phasor` carries the tone's phase from frame to frame (a frame starts `advance`
// samples after the previous one).
//
// Only the positive-frequency half of a real tone is modelled: its mirror image lies far from
// the covered bins for every tone well inside the band.
class ToneEstimator
{
public:
    // window: the analysis window exactly as the transform applies it, one weight per frame
    // column from windowOffset on (so covering columns windowOffset ... windowOffset +
    // window.n - 1). omega in radians per sample. The covered bins are clamped to
    // 0 ... fftSize/2; when the centre bin lies outside that range, or the kernel cannot be
    // normalised, the estimator is inert and passes every frame unchanged.
    ToneEstimator(const ArrayView<1>& window, int fftSize, int windowOffset, int nch, float omega,
                  int countCap, int width);

    // One frame in place: channels x bins, with its strides. Channels beyond the estimator's and
    // bins beyond the frame's are left alone.
    void process(const SplitView<2>& frame, int advance);

    // The same step on interleaved complex values, bins x channels. Allocates nothing.
    void processInterleaved(const ArrayView<2, std::complex<float>>& frame, int advance);

    // False when the tone's bins lie outside the spectrum; then process() leaves frames alone
    // (the phasor still advances).
    bool active() const { return usable; }

    float omega = 0.0f;
    int fftSize = 0;
    int count = 0;
    int countCap = 0;
    // First covered bin and the centre bin.
    int firstBin = 0;
    int centreBin = 0;
    ComplexBuffer kernel;
    ComplexBuffer estimate;
    std::complex<float> phasor{1.0f, 0.0f};

private:
    // Which covered bins lie inside the spectrum (kernel indices lowIndex ... highIndex).
    int lowIndex = 0;
    int highIndex = -1;
    bool usable = false;

    // The three steps shared by both layouts; centre(c) is the value of channel c at the centre
    // bin, subtract(k, c, value) takes value from bin firstBin + k of channel c.
    template <typename Centre, typename Subtract>
    void step(int channels, int bins, int advance, Centre centre, Subtract subtract);
};

// Removes one stationary tone from every channel of a spectral stream, in place, without
// latency. The input chains place one for 8000 Hz and one for 16000 Hz on the capsule spectra,
// each averaging over 0.1 s and subtracting over 4 bins.
//
// The kernel models the window that the short-time transform in front applies: the rising and
// falling halves of a Hann window of twice the block length B, w[k] = 0.5 - 0.5 cos(pi (k + 1) /
// (B + 1)), over frame columns N/2 - B ... N/2 + B - 1. A tone at or above the Nyquist frequency
// (or at a negative frequency) is left alone.
//
// Threading: runs on the thread that pushes the frames and takes no lock; start, which replaces
// the estimator, must not run while a frame is being processed.
class FFTNotchFilter : public Filter
{
public:
    FFTNotchFilter(double toneHz, float averagingSeconds, int width);

    void processFrame(Frame frame, unsigned advance, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;

    // Null until the first start, and after a start whose format leaves nothing to estimate
    // (no spectrum, no channels, or a tone outside the band).
    std::unique_ptr<ToneEstimator> estimator;
    double toneHz;
    float averagingSeconds;
    int width;
};

} // namespace korvat
