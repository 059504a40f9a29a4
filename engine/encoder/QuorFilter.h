#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/dsp/SplitBuffer.h"
#include "engine/encoder/Quor.h"
#include "engine/parallel/ParFilter.h"

namespace korvat
{

// The array core `Quor` as a node of its own: refines ambisonic spectra of order 1 to 5 (ACN,
// SN3D) band by band over every bin of the frame. Its input is the plain calibrated encoding of
// a RawAmbixFilter, which also gives the core its noise model (and with it each band's usable
// order); until it has, every band passes only channels 0 to 3. The core and the buffers are made
// anew at every start.
//
// Threading: the processing thread runs preProcess, a share of run and postProcess; the pool's
// workers run run, taking the core's work items (pairs of bands) from `workCounter`, each writing
// only the rows of its own bins.
// The core's mutex is held from preProcess to postProcess; setNoise (from the encoder's
// updateBandRanges) and the readers of the core take it too. start and stop come from the thread that drives the graph, while no frame runs.
class QuorFilter : public ParFilter
{
public:
    using Ring = CaptureRing<CaptureEntry>;

    // order 1 to 5; smoothingSeconds, coreValue1 and coreValue2 are handed to the core. Sets both
    // ports to (order + 1)^2 channels. Throws std::invalid_argument for an order outside 1 to 5.
    QuorFilter(int order, float smoothingSeconds, float coreValue1, float coreValue2,
               ParPool* pool);

    // The port channel counts are fixed: (order + 1)^2 on both. Always refuses.
    bool nchChanged(AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;
    void preProcess() override;
    void run() override;
    void postProcess() override;

    // Attaches a ring that receives the core's plane waves of every frame (its entries must hold
    // every bin of the frame, or nothing is written); null detaches. The filter keeps only a weak
    // link. Any thread except the processing threads; waits for the frame in progress, after which
    // no frame holds the previous ring.
    void attachCapture(const std::shared_ptr<Ring>& ring);

    int order;
    SplitBuffer<2> input;  // bins x channels: the input frame, one row per bin
    SplitBuffer<2> output; // bins x channels: the frame to emit
    std::unique_ptr<Quor> core;
    std::weak_ptr<Ring> captureLink; // guarded by captureMutex, which a frame holds
    std::shared_ptr<Ring> capture;   // held from preProcess to postProcess of one frame
    std::atomic<int> workCounter{0};
    float smoothingSeconds;
    float coreValue1;
    float coreValue2;

private:
    int channels() const { return (order + 1) * (order + 1); }

    std::mutex captureMutex;
    // Set by preProcess when the frame is processed (the core's mutex held), read by run and
    // postProcess of the same frame.
    bool framePending = false;
    CaptureEntry* captureEntry = nullptr;
};

} // namespace korvat
