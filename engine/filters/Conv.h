#pragma once

#include <mutex>

#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/Fft.h"
#include "engine/dsp/Matrix.h"
#include "engine/dsp/SplitBuffer.h"
#include "engine/graph/Filter.h"

namespace korvat {

// Transform size at the out port's rate for blocks of outBlock frames and a response of taps
// taps: the power of two from nextPowerOfTwo(taps) up to nextPowerOfTwo(outBlock + taps - 1)
// with the least transform cost per output frame, N log2 N / (N - taps + 1) (the first on ties).
int chooseFftSize(int outBlock, int taps);

// The spectra (a x b x (n/2 + 1)) of the impulses (taps x a x b), each zero-padded or cut to n
// samples, scaled by factor / n: 1/n undoes the unnormalised inverse transform and factor
// restores the level that zero-stuffing by that factor takes away. Empty when n is 0 or the
// impulses are empty.
SplitBuffer<3> responseFromImpulses(int n, const ArrayView<3>& impulses, int factor);

// Time-domain FIR filter by fast convolution with overlap-add, given its response as spectra.
// The out port may run `decimation` times faster than the in port: each input sample is followed
// by decimation - 1 zeros and the response acts as the interpolation filter, so the output is
// y = D (h * u), u being the zero-stuffed input at the out port's rate.
//
// Response shapes (`mode`): 1 one response for every channel (nchOut = nchIn), 2 one response per
// channel, 3 a full matrix from every input to every output channel; 0 no response (silence).
//
// Blocks: a block is cut into segments of at most (N - L + 1) / D input frames, each transformed
// on its own, so the circular convolution equals the linear one; the last L - 1 output frames of
// a segment carry over to the next through `tail`. Each block yields output of D times its frame
// count within the same call, as one block, or as several blocks of at most the in port's n
// frames each (times D) when the block is longer than that.
//
// Threading: formats, start and stop on the thread that builds and starts the graph; process on
// the thread that delivers the blocks. The response setters may be called from any thread: they
// and process take responseMutex, so a response replaced while running applies to whole blocks.
class ConvH : public Filter
{
public:
    // decimation below 1 throws std::invalid_argument.
    ConvH(int length, int decimation);

    bool nChanged(AudioNodeBase* from) override;
    bool nchChanged(AudioNodeBase* from) override;
    bool fsChanged(AudioNodeBase* from) override;
    void process(Block block, AudioNodeBase* from) override;
    // Sizes the buffers and transforms for the current formats. Throws std::runtime_error when a
    // segment could not hold one input frame (N - L + 1 < D), and when the transform sizes are
    // not accepted (Fft).
    void start(AudioNodeBase* from) override;

    // Replaces the response (outputs x inputs x bins, dense), keeping the mode; length is the
    // tap count it was made from (it sets the segmentation from the next start on; the running
    // one is kept). Mode 2 and 3 also set the ports' channel counts.
    void setResponse(const SplitView<3>& r, int newLength);
    // The same, setting the mode: one response (bins), one per channel (channels x bins), a full
    // matrix (outputs x inputs x bins, copied or moved in).
    void setResponse(const SplitView<1>& r, int newLength);
    void setResponse(const SplitView<2>& r, int newLength);
    void setResponseMatrix(const SplitView<3>& r, int newLength);
    void setResponse(SplitBuffer<3>&& r, int newLength);

    // Transform size at the out port's rate; 0 before the first start or when a format is
    // missing.
    int fftSize() const { return transformSize; }

    SplitBuffer<3> response;
    Matrix input;                 // nchIn x N, used as nchIn rows of N / D samples
    Matrix outputTime;            // nchOut x N
    Matrix interleaved;           // N x nchOut
    SplitBuffer<2> upsampled;     // nchIn x bins, spectrum of the zero-stuffed segment (D > 1)
    SplitBuffer<2> outputSpectrum;
    SplitBuffer<2> inputSpectrum; // nchIn x (N/D/2 + 1)
    Matrix tail;                  // (L - 1) x nchOut, frames x channels
    Fft fftIn;
    Fft fftOut;
    int decimation = 1;
    int length = 0;
    int mode = 0;
    std::recursive_mutex responseMutex;

protected:
    // Replaces the response by r, keeping the mode.
    void takeResponse(SplitBuffer<3>&& r, int newLength);
    // Sets the ports to the channel counts that mode 2 (channels) or 3 (inputs, outputs) needs.
    void announceChannels(int64_t inputs, int64_t outputs);
    // Shared rule of the channel-count handlers: in mode 1 the other port follows; in modes 2
    // and 3 a port whose count differs from the shape is set back and the change refused.
    bool applyChannelRule(AudioNodeBase* from, int64_t inputs, int64_t outputs);

    // Fixed at start: the transform size, the input frames per segment and the frames carried
    // between segments. A response set while running with a new tap count keeps them.
    int transformSize = 0;
    int segmentFrames = 0;
    int tailFrames = 0;

private:
    // One segment of m input frames from x (nchX samples per frame, of which the first
    // min(nchX, nchIn) are used) into D * m frames at outData.
    void processSegment(const float* x, int64_t nchX, int64_t m, float* outData);

    int inChannels = 0;
    int outChannels = 0;
    bool blasTranspose = false;
};

// A ConvH that computes its spectra from impulse responses at every start, for the transform
// size then chosen.
class Conv : public ConvH
{
public:
    // One response (taps) for every channel.
    Conv(const ArrayView<1>& ir, int decimation);
    // One response per channel: taps x channels.
    Conv(const ArrayView<2>& ir, int decimation);
    // Full matrix: taps x outputs x inputs.
    Conv(const ArrayView<3>& ir, int decimation);

    // Energy-weighted mean tap position over the response, in seconds at the out port's rate
    // (taps are out-port samples): sum t h^2 / (sum h^2 * D * in.fs). Invalid while the rate is
    // unknown.
    Latency latency() override;
    bool nchChanged(AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;

    // Replaces the impulse responses (shapes as for the constructors). While running the new
    // spectra are made for the running transform size and tap count (taps beyond it are
    // dropped); otherwise the tap count follows and the spectra are made at the next start.
    void setImpulseResponse(const ArrayView<1>& ir);
    void setImpulseResponse(const ArrayView<2>& ir);
    void setImpulseResponse(const ArrayView<3>& ir);

    ArrayBuffer<3> impulses; // taps x outputs x inputs

private:
    void replaceImpulses(ArrayBuffer<3>&& next, int newMode);
};

// The resampler's interpolating upsampler: a Conv under its own name.
class Interp : public Conv
{
public:
    using Conv::Conv;
};

} // namespace korvat
