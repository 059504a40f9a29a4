#pragma once

#include <vector>

#include "engine/dsp/SplitBuffer.h"
#include "engine/encoder/ArrayEncoderFilter.h"

namespace korvat
{

class QuorFilter;

// The bin range [first, last) in which one ambisonic channel is encoded; {0, 0} is empty.
struct BandRange
{
    int first = 0;
    int last = 0;
};

// The plain calibrated encoder of the first-generation chains: turns the array's capsule spectra
// into ambisonic spectra (ACN, SN3D) of order 1 to 5 with the calibration table read at every
// bin's wavenumber for the current temperature, channel by channel and only inside each channel's
// usable bin range; the array core refines the result in a QuorFilter after it.
//
// The table of an order-n channel grows like k^-n towards low wavenumbers k. It is interpolated
// as (-i k)^n times the table, which stays bounded there, and divided by (-i k)^n again at each
// bin's own wavenumber. At k = 0 that product has no value of its own (the factor is 0 and the
// table infinite): row 0 takes the real part of row 1 there, as the live encoder's table does,
// so that the bins between the first two rows are read from a smooth table; bin 0 itself is 0 in
// every channel.
//
// The noise model (the capsules' noise through each channel's encoder, the same as the live
// encoder's without the de-emphasis term) goes to the core of the band source, whose usable order
// of each band then sets the channels' bin ranges. Without a core (the chains that limit the low
// frequencies with an LFcutoff in its place) the usable orders come from the same rule applied
// here, on the same bands a core would use, so the ranges are the same either way.
//
// Threading:
// - The processing thread runs preProcess, a share of run and postProcess; the pool's workers
//   run run, taking channels from `workCounter`, each writing only its own channel of the out
//   port's buffer.
// - `mutex` guards `encoder` and `bandRanges`: preProcess takes it and postProcess releases it,
//   so a frame sees one encoder and one set of ranges throughout.
// - `setupMutex` serialises start, setTemperature (the metadata thread calls it) and
//   updateBandRanges (see ArrayEncoderFilter). Lock order: setupMutex, then mutex, then the
//   core's mutex.
class RawAmbixFilter : public ArrayEncoderFilter
{
public:
    // order 1 to 5; bandSource: the filter whose core receives the noise model (may be null, or
    // have no core); modelId: a key of micSpecs. Throws std::invalid_argument for an order
    // outside 1 to 5 or a model that micSpecs does not hold.
    RawAmbixFilter(int order, QuorFilter* bandSource, int modelId, ParPool* pool);

    // Builds the interpolated table from the in port's rate and transform size and samples the
    // encoder at the stored temperature.
    void start(AudioNodeBase* from) override;
    void preProcess() override;
    void run() override;
    void postProcess() override;

    // The noise model from the current encoder to the band source's core, then every channel's
    // bin range from the usable orders of the bands. Nothing before the first start.
    void updateBandRanges();

    // encoder: channels x capsules x bins, per channel and capsule the complex encoder over the
    // bins.
    // Per channel its bin range. Guarded by mutex.
    std::vector<BandRange> bandRanges;
    QuorFilter* bandSource;

private:
    void sampleEncoder(double dk) override;

    // With setupMutex held: the bin-major buffer the encoder is sampled into before it is laid
    // out channel by channel in `spare`.
    SplitBuffer<3> sampled;
    // Set by preProcess when the frame is processed (mutex held), read by run and postProcess of
    // the same frame.
    bool framePending = false;
};

} // namespace korvat
