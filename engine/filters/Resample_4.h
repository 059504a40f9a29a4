#pragma once

#include <memory>
#include <span>

#include "engine/dsp/ArrayView.h"
#include "engine/dsp/Matrix.h"
#include "engine/graph/Filter.h"
#include "engine/parallel/RingCursor.h"

namespace korvat {

// Output row k (k = 0 ... rows - 1) of output is history interpolated with sixPointWeights at
// row a_k + 2, a_k = start + k * step: the six rows floor(a_k) ... floor(a_k) + 5 weighted for
// the fraction a_k - floor(a_k). Rows outside the history are skipped; channels beyond the
// smaller of the two column counts are left at 0.
void interpolateRows(const ArrayView<2>& output, const ArrayView<2>& history, double start,
                     double step);

// interpolateRows over the rows of m with start 0.5 and step 2x.
void interpolateMatrixRows(const Matrix& m, const ArrayView<2>& output, float x);

// Interleaved frames of `channels` samples from a ring: output frame k is the ring at frame
// a - 0.5 (a = start + k * step) counted from the cursor's position, from the six frames
// h - 3 ... h + 2, h = floor(a + 0.5). The caller makes sure those frames hold data; the ring's
// fill level is not checked.
void interpolateRing(const RingCursor<float>& source, std::span<float> output, double start,
                     double step, int channels);

// Input frames per block that a Resample_4 asks its producer for, to make blocks of outFrames
// frames at outRate from inRate: the nominal outFrames * inRate / outRate rounded up, plus six
// frames for the producer's rounding and the interpolator's reach, plus 1 % of the nominal
// count for an upstream rate that follows a clock drifting by up to 1 %. 0 when a value is
// missing or the count does not fit an int.
int resampleInputFrames(int outFrames, double outRate, double inRate);

// Variable-ratio resampler: every input block yields one output block of the out port's n
// frames, each output frame interpolated from six consecutive input frames. The ratio
// in.fs / out.fs is read anew at every block, so an upstream rate that changes from block to
// block (the buffer tracker's measured device rate) is followed without further calls. The read
// position advances by that ratio per output frame; when the producer delivers more or fewer
// frames than that on average, the position leaves [0, 3] and is set back to 0.5 or 2.5, which
// skips or repeats input.
//
// At any ratio the output is the input delayed by 3.5 input frames, as long as the position
// stays in range. The interpolator's weights sum to 1 only within 0.0004, which bounds the
// accuracy to about 5e-4 of full scale even on slow signals; Resample doubles the rate first.
//
// Threading: formats, start and stop on the thread that builds and starts the graph; process on
// the thread that delivers the blocks. No lock.
class Resample_4 : public Filter
{
public:
    // 3.5 input frames; invalid while the input rate is unknown.
    Latency latency() override;
    // From the out port: asks the in port for resampleInputFrames(out.n, out.fs, in.fs) frames.
    bool nChanged(AudioNodeBase* from) override;
    bool fsChanged(AudioNodeBase* from) override;
    // Blocks longer than the history holds (in.n frames) lose their oldest frames. An output
    // rate of 0 or not a number, or an input rate that is not positive, gives silent blocks.
    void process(Block block, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;

    // Rows 0 ... 5: the six frames before the current block; rows 6 ...: the current block.
    Matrix history;
    // Fractional read position into history at the start of the next block.
    double position = 0.5;

private:
    bool askProducer();
};

std::unique_ptr<Resample_4> makeResample4();

} // namespace korvat
