#pragma once

#include <memory>

#include "engine/dsp/SplitBuffer.h"
#include "engine/encoder/ArrayEncoderFilter.h"
#include "engine/encoder/EncoderNoise.h"
#include "engine/encoder/Quor.h"
#include "engine/parallel/LiveReference.h"

namespace korvat
{

class DeemphasisFilter;

// The encoder node of every encoding chain: turns the array's capsule spectra into ambisonic
// spectra (ACN, SN3D) of order 1 to 5, between the short-time transform in and out.
//
// Per FFT bin it applies a complex encoder matrix (channels x capsules) read from the
// calibration table at the bin's wavenumber for the current temperature. The table is corrected
// once per start: divided by the chain's first-order 1000 Hz de-emphasis term (which the
// de-emphasis filter after the inverse transform puts back), faded by 3 dB per dB where the
// table's encoding error exceeds -4 dB, and given a row 0 of its own. Bins up to maxFrequency go
// on through the array core `Quor`, band by band; above it the plain encoding is the output. At
// start it also builds the noise model from which the core derives each band's usable order.
//
// Threading:
// - The chain's processing thread runs preProcess, a share of run and postProcess; the pool's
//   workers run run. Work items (the core's pairs of bands, then single bins) are handed out by
//   `workCounter`; every
//   item writes only its own rows.
// - `mutex` guards `encoder`: preProcess takes it and postProcess releases it, so a frame sees
//   one encoder throughout. The core's own mutex is taken right after it and released after it.
// - `setupMutex` serialises start, setTemperature and updateBandRanges (see ArrayEncoderFilter),
//   which also replace the core's noise model. Lock order: setupMutex, then mutex, then the
//   core's mutex.
// - Every start replaces the core. Readers on other threads (the diagnostic plots) reach it only
//   through `coreReference`, which follows the replacements: start and the destructor point it
//   away from a core before deleting it, waiting for a reader's copy in progress; the processing
//   never touches it. A reader holding the reference copies under the core's own mutex.
class RawQuorFilter : public ArrayEncoderFilter
{
public:
    using Ring = CaptureRing<CaptureEntry>;

    // order 1 to 5; modelId a key of micSpecs; maxFrequency in Hz, the top of the core's range.
    // smoothingSeconds, coreValue1 and coreValue2 are handed to the core. Throws
    // std::invalid_argument for an order outside 1 to 5 or a model that micSpecs does not hold.
    RawQuorFilter(int order, int modelId, float maxFrequency, float smoothingSeconds,
                  float coreValue1, float coreValue2, ParPool* pool, DeemphasisFilter* deemphasis);

    // Empties the core's reference before the core goes.
    ~RawQuorFilter() override;

    // Corrects the table for the in port's format, samples the encoder at 25 degrees Celsius and
    // builds the core with its noise model.
    void start(AudioNodeBase* from) override;
    void preProcess() override;
    void run() override;
    void postProcess() override;

    // Builds the noise model from the current encoder and hands it to the core. Called by start.
    void updateBandRanges();

    // Attaches a ring that receives the core's plane waves of every frame (its entries must hold
    // at least coreBins bins, or nothing is written); null detaches. The filter keeps only a weak
    // link: the ring lives as long as its owners (a direction map) hold it, and a frame that
    // finds it gone writes nothing. Any thread except the processing threads; waits for the
    // frame in progress, after which no frame holds the previous ring (a frame holds it from
    // preProcess to postProcess: an owner that detaches before it lets the ring go never has it
    // freed on the processing thread).
    void attachCapture(const std::shared_ptr<Ring>& ring);

    // What the entries of an attached ring receive, as of the last start: nothing while the
    // filter has no core.
    CaptureFormat captureFormat();

    // shSpectra row `bin` [0 ... encodedChannels) := the bin's encoder rows times its capsule
    // spectrum, the rest of the row 0: the plain encoding of one bin, as the pass does it.
    void encodeBin(int bin, int encodedChannels);

    // The current core for readers on other threads: it holds nothing before the first start,
    // while a start builds the next core, when the range has no bins, and once the filter is gone.
    const std::shared_ptr<LiveReference<Quor>>& coreReference() const { return coreReaders; }

    int coreBins() const;

    // The chain's de-emphasis filter; not used here.
    DeemphasisFilter* deemphasis;
    // encoder: bins x channels x capsules, the encoder matrix of every bin.
    int coreBinCount = 0;
    SplitBuffer<2> capsuleSpectra; // bins x capsules
    SplitBuffer<2> shSpectra;      // bins x channels: the plain encoding
    SplitBuffer<2> output;         // bins x channels: the frame to emit
    std::unique_ptr<Quor> core;
    std::weak_ptr<Ring> captureLink; // guarded by mutex
    std::shared_ptr<Ring> capture;   // held from preProcess to postProcess of one frame
    float maxFrequency;
    float smoothingSeconds;
    float coreValue1;
    float coreValue2;

private:
    void sampleEncoder(double dk) override;
    // With setupMutex held.
    void buildNoiseModel();

    // The hop of the last start, in frames; guarded by setupMutex.
    int hop = 0;
    // Set by preProcess when this frame is processed (both mutexes held), read by run and
    // postProcess of the same frame.
    bool framePending = false;
    CaptureEntry* captureEntry = nullptr;
    const std::shared_ptr<LiveReference<Quor>> coreReaders = LiveReference<Quor>::make();
};

} // namespace korvat
