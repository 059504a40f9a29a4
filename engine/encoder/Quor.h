#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/ArrayView.h"
#include "engine/dsp/Matrix.h"
#include "engine/dsp/Smoother.h"
#include "engine/dsp/SplitBuffer.h"
#include "engine/dsp/SplitView.h"
#include "engine/encoder/PlaneWaves.h"
#include "engine/encoder/ShTable.h"

namespace korvat
{

class ParPool;

// One frame of the optional plane-wave capture: per bin of the core's range up to 16 waves, each
// an amplitude and a unit direction (x, y, z), and the number of valid waves. Slots at and above
// a bin's count hold 0.
//
// In a CaptureRing that readers on other threads follow, the fields are written through store
// and read with loadRingField (RingFields.h), so that a reader that meets the producer in one
// slot reads a mix of values, which it can recognise, instead of racing with it.
struct CaptureEntry
{
    CaptureEntry() = default;
    explicit CaptureEntry(int bins);

    int64_t bins() const { return amplitudes.rows; }

    // Writes bin `bin`: the 16 amplitudes and directions and the count of valid waves, each
    // field with storeRingField.
    void store(int bin, const float* waveAmplitudes, const Direction* waveDirections, int count);

    Matrix amplitudes;         // bins x 16
    ArrayBuffer<3> directions; // bins x 16 x 3
    std::vector<int> counts;   // bins
};

// What the entries of an array core's capture describe: the bins of the core's range (bin j at
// j binHz Hz) and the seconds of audio from one entry to the next. All 0 where there is no core.
struct CaptureFormat
{
    int bins = 0;
    double binHz = 0.0;
    double entrySeconds = 0.0;
};

// A single-producer ring of entries. The producer fills the entry at (written mod size) and then
// advances written; consumers keep their own read count. written counts entries ever written and
// never wraps.
//
// Threading: one producer thread writes the current entry and advances written with release
// order; consumers load written with acquire order and read entries behind it. The slot of entry
// e is written again once written has reached e + size, so a reader that lags by the whole ring
// meets the producer in the slot it reads. A reader that may lag that far reads the fields with
// loadRingField and then loads written again: the entry it read is whole if written is still
// below e + size. For that check the producer stores the fields with storeRingField, on threads
// that start each entry after the advance past the slot's previous one (RingFields.h).
template <typename Entry> struct CaptureRing
{
    // size entries, each a copy of prototype.
    CaptureRing(int64_t entries, const Entry& prototype)
        : storage(static_cast<size_t>(entries), prototype), data(storage.data()), size(entries)
    {
    }

    // The entry the producer fills next.
    Entry& current() { return data[written.load(std::memory_order_relaxed) % size]; }

    // Publishes the current entry.
    void advance() { written.fetch_add(1, std::memory_order_release); }

    std::vector<Entry> storage;
    Entry* data = nullptr;
    int64_t size = 0;
    std::atomic<int64_t> written{0};
};

// The entry of `ring` that a frame of `bins` bins writes: the ring's current entry when the ring
// holds entries of at least that many bins; otherwise none, and `ring` is let go (reset).
inline CaptureEntry* captureEntryFor(std::shared_ptr<CaptureRing<CaptureEntry>>& ring,
                                     int64_t bins)
{
    if (ring && ring->size > 0 && static_cast<int64_t>(ring->current().counts.size()) >= bins)
        return &ring->current();
    ring.reset();
    return nullptr;
}

// Cholesky factorisation in place of a symmetric positive definite n x n matrix (dense, row
// stride n): the lower triangle becomes L with A = L L^T; the upper triangle is not touched.
// Returns false, leaving the matrix partly factored, at a pivot that is not a positive finite
// number (the matrix is not positive definite, or holds NaN or infinity); nothing is divided by
// such a pivot. At most maxCholeskyOrder rows: the reciprocal pivots live on the stack.
constexpr int maxCholeskyOrder = 64;
bool choleskyFactor(const ArrayView<2>& a);

// B := (L L^T)^-1 B in place, for the factor L of choleskyFactor (n x n) and B of n rows and k
// columns (row stride k). Goes through cblas_saxpby and cblas_sscal.
void choleskySolve(const ArrayView<2>& factor, const ArrayView<2>& b);

// choleskyFactor of two matrices at once, each with its own result (a failing pivot of one stops
// that one alone); the results and every element are those of two choleskyFactor calls. With
// AVX-512 the two factors run side by side (matrices of up to 48 rows), which takes little longer
// than one.
std::array<bool, 2> choleskyFactorPair(const ArrayView<2>& a, const ArrayView<2>& b);

// choleskySolve of two systems at once, with the results of two choleskySolve calls. With
// AVX-512 and right-hand sides of the same 1 to 48 columns the two run side by side.
void choleskySolvePair(const ArrayView<2>& factorA, const ArrayView<2>& bA,
                       const ArrayView<2>& factorB, const ArrayView<2>& bB);

// y := alpha A x + beta y (A untransposed) or alpha A^T x + beta y (transposed), in complex
// arithmetic with real alpha and beta, for a dense split-complex A and split vectors, built from
// four real gemv calls. y must not share a plane with A or x.
void complexGemv(const SplitView<2>& a, const SplitView<1>& x, const SplitView<1>& y,
                 bool transposed, float alpha, float beta);

// A reader's copy of the array core's band matrices at one moment (Quor::copyMatrices).
struct QuorMatrices
{
    ArrayBuffer<3> bandMatrix;  // bandCount x N_in x N_out
    Matrix noiseWeights;        // bandCount x N_in
    std::vector<int> bandOrder; // bandCount
};

// The usable order of every band from a noise model (channels rows x bins columns: the noise
// amplitude of every ambisonic channel at every bin, 0 or NaN where the channel is unusable):
// the order below the lowest channel above first order that fails (unusable, or noisier than
// 10^-4.3) in the highest bin of the band that has a failing channel, the full order of the
// channels when none fails; band 0 has order 0, and no band more than maxOrder. band: the band of
// every bin (bands 0 ... bandCount - 1, each a run of bins).
std::vector<int> usableBandOrders(const ArrayView<2>& noise, int channels,
                                  const std::vector<int>& band, int bandCount, int maxOrder);

// The parametric part of the array encoder. Its input is, per FFT bin, the ambisonic spectrum of
// order orderIn (SN3D, ACN) from the calibrated encoder; in every ERB band it estimates plane
// waves bin by bin from the band's usable channels, fits one real matrix X that maps the
// noise-whitened usable channels onto all output channels so that those waves come out as ideal
// plane waves of order orderOut (a ridge regression weighted by the waves' squared amplitudes),
// smooths X over time weighted by the band level, and applies it to every bin of the band.
// Channels 0 to 3 pass through unchanged.
//
// Spectra are split-complex rank-2 views with one row per bin (bins x channels).
//
// Threading: per frame the owner calls beginBlock on its processing thread (taking `mutex`),
// then analyseBand, solveBand and synthesiseBand once per band (or processBands once per work
// item of bandItem) on any pool thread (bands in parallel, each touching only its own slices and
// the rows of its bins), and finally unlocks `mutex` on the processing thread. setNoise and every
// reader outside the processing (the diagnostic plots: bandMatrix, noiseWeights, bandOrder) take
// `mutex`. band, bandCount and bandStart never change after construction and may be read without
// it.
class Quor
{
public:
    // Orders 1 to 5. bins: the FFT bins of the core's range, binHz apart; smoothingSeconds: the
    // time constant of the smoothing over time at rate fs; shEntries: elevation rows of the
    // harmonic table; regularisation: the ridge relative to the mean diagonal of the Gram matrix.
    // The two unnamed values are accepted for the owners' sake and not used. Throws
    // std::invalid_argument for orders outside 1 to 5 or fewer than one bin.
    Quor(int orderIn, int orderOut, int bins, float fs, float binHz, float smoothingSeconds,
         float /*unused*/, int shEntries, float /*unused*/, float regularisation, ParPool* pool);

    // noise: N_in rows x bins columns, the noise amplitude of every input channel at every bin;
    // 0 (or NaN) marks a channel as unusable at that bin and in its whole band. Sets the
    // whitening weights and the usable order of every band. Throws std::invalid_argument when
    // the extents do not match the core. Takes `mutex`.
    void setNoise(const ArrayView<2>& noise);

    // Locks `mutex` for the coming frame (throws std::system_error when locking fails).
    void beginBlock();

    // Band level, plane waves and their moment matrix A of band b, from x (bins x N_in). Writes
    // the waves of the band's bins into capture when it is set.
    void analyseBand(const SplitView<2>& x, int b, CaptureEntry* capture);

    // X = G^-1 B for band b, then smoothed over time into the band's bandMatrix slice. A frame
    // whose band level or solution is not finite (NaN or infinity in the input) leaves the
    // smoothing state as it was and uses the previous smoothed matrix.
    void solveBand(int b);

    // y (bins x N_out) of band b's bins from x (bins x N_in): the smoothed matrix applied to the
    // whitened usable channels, then channels 0 to 3 copied from x.
    void synthesiseBand(const SplitView<2>& x, const SplitView<2>& y, int b);

    // solveBand of two bands (second -1: of `first` alone), their factors and solves side by
    // side where both have one (choleskyFactorPair, choleskySolvePair): the same results as two
    // solveBand calls, in about the time of one on processors with AVX-512.
    void solveBands(int first, int second);

    // The work items of a frame's band pass: the bands in pairs from the highest down (the high
    // bands hold the most bins), an odd count ending with band 0 alone (second -1).
    struct BandItem
    {
        int first;
        int second;
    };
    int bandItems() const { return (bandCount + 1) / 2; }
    BandItem bandItem(int item) const
    {
        const int first = bandCount - 1 - 2 * item;
        return {first, first - 1};
    }

    // The work of one item: analyseBand of its bands, solveBands, then synthesiseBand of both.
    void processBands(const SplitView<2>& x, const SplitView<2>& y, BandItem item,
                      CaptureEntry* capture);

    // Readers outside the processing (the diagnostic plots). Each sizes its destination first
    // (allocating only when the shape differs from the last copy's) and then copies under
    // `mutex`, so the lock is held for the copy alone and a frame that starts meanwhile waits at
    // most that long. Not on the processing threads.
    //
    // bandMatrix, noiseWeights and bandOrder, whole.
    void copyMatrices(QuorMatrices& into);
    // Band b's matrix (N_in x N_out) with row i scaled by the band's weight of input channel i;
    // b is limited to 0 ... bandCount - 1.
    void copyWeightedBand(int b, Matrix& into);

    int orderIn;
    int orderOut;
    std::vector<int> band; // ERB band of every bin
    int bandCount;
    std::vector<int> bandStart; // bandCount + 1 entries: first bin of each band, then bins
    // Per band N_in x N_out: A during analysis, X then the smoothed matrix; rows at and above the
    // band's usable channel count stay 0.
    ArrayBuffer<3> bandMatrix;
    // Per band the smoothed matrix's columns 4 and up transposed, dense (N_out - 4) x m_b at the
    // start of the band's slice (output channels 0 to 3 pass through).
    ArrayBuffer<3> decoder;
    // Scratch, bins x 16 x N_out: a_l y(theta_l), one row per wave. The waves of a band's bins
    // are packed one after the other from the band's first bin on, so that one product per band
    // forms its moment matrix.
    ArrayBuffer<3> waveRows;
    // Per band scratch: G (dense m_b x m_b at the start of the slice), then its Cholesky factor.
    ArrayBuffer<3> gram;
    // bandCount x N_in whitening weights: 1 / sqrt(summed noise power), 0 for unusable channels.
    Matrix noiseWeights;
    std::vector<int> bandOrder;    // usable order o_b
    std::vector<int> bandChannels; // m_b = (o_b + 1)^2
    // Held for a whole frame, by setNoise and by the readers outside the processing.
    std::mutex mutex;
    SplitBuffer<2> whitened; // bins x N_in: per bin its band's usable channels whitened
    float regularisation;
    std::vector<float> bandLevel;
    ShTable shTable;
    // levels: the previous frame's band level; state: the previous smoothed matrix per band
    // (N_in * N_out values); coefficient: the weight of the previous frame.
    Smoother smoother;
    ParPool* pool;

private:
    // One band's solve between beginSolve and endSolve: the weighted moments and the regularised
    // Gram matrix are ready to factor and solve when `factored` (a band with usable channels and
    // a finite level); usable turns false when the factor fails.
    struct BandSolve
    {
        int band = 0;
        int m = 0;
        float* matrix = nullptr;
        bool usable = false;
        bool factored = false;
        bool vectors = false;
        bool exactFactors = false;
        int exponent = 0;
        float down = 0.0f;
        ArrayView<2> factor{};
        ArrayView<2> solution{};
    };
    BandSolve beginSolve(int b);
    static void factorAndSolve(BandSolve& solve);
    // The solution scaled back and checked, then smoothed into the band's state.
    void endSolve(const BandSolve& solve);

    int inputChannels() const { return (orderIn + 1) * (orderIn + 1); }
    int outputChannels() const { return (orderOut + 1) * (orderOut + 1); }
};

} // namespace korvat
