#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include "engine/dsp/SplitBuffer.h"
#include "engine/encoder/Quor.h"
#include "engine/encoder/TableInterpolator.h"
#include "engine/parallel/ParFilter.h"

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
//   workers run run. Work items (bands, then single bins) are handed out by `workCounter`; every
//   item writes only its own rows.
// - `mutex` guards `encoder`: preProcess takes it and postProcess releases it, so a frame sees
//   one encoder throughout. The core's own mutex is taken right after it and released after it.
// - `setupMutex` serialises start, setTemperature and updateBandRanges, which read and replace
//   the stream format, `interpolator`, `temperature` and the core's noise model. Lock order:
//   setupMutex, then mutex, then the core's mutex. The processing never takes setupMutex, so a
//   temperature change waits only for the frame in progress when it exchanges the encoder.
// - A temperature change re-samples the encoder outside `mutex` and exchanges it under it: it
//   takes effect from the next frame.
class RawQuorFilter : public ParFilter
{
public:
    using Ring = CaptureRing<CaptureEntry>;

    // order 1 to 5; modelId a key of micSpecs; maxFrequency in Hz, the top of the core's range.
    // smoothingSeconds, coreValue1 and coreValue2 are handed to the core. Throws
    // std::invalid_argument for an order outside 1 to 5 or a model that micSpecs does not hold.
    RawQuorFilter(int order, int modelId, float maxFrequency, float smoothingSeconds,
                  float coreValue1, float coreValue2, ParPool* pool, DeemphasisFilter* deemphasis);

    // The port channel counts are fixed: capsules in, (order + 1)^2 out. Always refuses.
    bool nchChanged(AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;
    void preProcess() override;
    void run() override;
    void postProcess() override;

    // Re-samples the encoder at the wavenumbers of the bins for celsius (degrees Celsius); the
    // encoder already sampled for exactly this temperature since the last start is kept.
    // Before the first start it only stores the temperature, and start always begins at 25.
    // Ignored when the speed of sound at that temperature is not a positive finite number. Any
    // thread except the processing threads; may wait for setupMutex and for one frame.
    void setTemperature(double celsius);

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

    int coreBins() const;
    // Wavenumber step between neighbouring bins at the stored temperature, in rad/m.
    double wavenumberStep();

    // The chain's de-emphasis filter; not used here.
    DeemphasisFilter* deemphasis;
    // bins x channels x capsules: the encoder matrix of every bin. Guarded by mutex.
    SplitBuffer<3> encoder;
    TableInterpolator interpolator;
    int coreBinCount = 0;
    // Degrees Celsius. Guarded by setupMutex.
    double temperature = 25.0;
    SplitBuffer<2> capsuleSpectra; // bins x capsules
    SplitBuffer<2> shSpectra;      // bins x channels: the plain encoding
    SplitBuffer<2> output;         // bins x channels: the frame to emit
    std::unique_ptr<Quor> core;
    std::weak_ptr<Ring> captureLink; // guarded by mutex
    std::shared_ptr<Ring> capture;   // held from preProcess to postProcess of one frame
    std::atomic<int> workCounter{0};
    std::mutex mutex;
    int order;
    float maxFrequency;
    int modelId;
    float smoothingSeconds;
    float coreValue1;
    float coreValue2;

private:
    // Both with setupMutex held.
    void resample(double celsius);
    void buildNoiseModel();

    int channels() const { return (order + 1) * (order + 1); }

    std::mutex setupMutex;
    // The temperature `encoder` was sampled for since the last start (NaN: none yet), and the
    // buffer the next sampling writes: the previous encoder, kept for it. The metadata thread
    // reports the temperature every period, mostly unchanged; an unchanged one leaves the
    // encoder as it is, and a changed one allocates and frees nothing once the spare exists.
    // Guarded by setupMutex.
    double sampledCelsius = std::numeric_limits<double>::quiet_NaN();
    SplitBuffer<3> spare;
    // The stream format of the last start; guarded by setupMutex.
    double sampleRate = 0.0;
    int transformSize = 0;
    int hop = 0;
    int capsules = 0;
    // Set by preProcess when this frame is processed (both mutexes held), read by run and
    // postProcess of the same frame.
    bool framePending = false;
    CaptureEntry* captureEntry = nullptr;
};

// |H(i 2 pi f)| of H(s) = (s^2 + w4^2) / ((s + w1)(s + w2)(s + w3)(s + w4)) with w1 ... w4 =
// 2 pi (20.6, 107.7, 737.9, 12194) Hz: the weighting of capsule noise by its audibility, flat
// below 20 Hz, falling above, with a zero at 12194 Hz. 0 for f <= 0.
double noiseWeighting(double f);

} // namespace korvat
