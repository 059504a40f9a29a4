#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <limits>
#include <mutex>

#include "engine/dsp/SplitBuffer.h"
#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/TableInterpolator.h"
#include "engine/parallel/ParFilter.h"

namespace korvat
{

// What the two array encoders (RawQuorFilter, RawAmbixFilter) share: capsule spectra in,
// ambisonic spectra of order 1 to 5 out; a calibration table prepared at every start into a
// TableInterpolator; and the encoder matrices sampled from it at the wavenumbers of the bins for
// the current temperature, kept in `encoder` (whose layout is the derived filter's).
//
// Threading:
// - `mutex` guards `encoder`: the derived filter holds it for a whole frame, and the exchange of
//   a newly sampled encoder takes it, so a frame sees one encoder throughout.
// - `setupMutex` serialises start, setTemperature and the derived filter's set-up, which read and
//   replace the stream format, `interpolator`, `temperature` and the spare encoder. Lock order:
//   setupMutex, then mutex. The processing never takes setupMutex, so a temperature change waits
//   only for the frame in progress when it exchanges the encoder, and takes effect from the next.
class ArrayEncoderFilter : public ParFilter
{
public:
    // The port channel counts are fixed: capsules in, (order + 1)^2 out. Always refuses.
    bool nchChanged(AudioNodeBase* from) override;

    // Re-samples the encoder at the wavenumbers of the bins for celsius (degrees Celsius); an
    // encoder already sampled for exactly this temperature since the last start is kept. Before
    // the first start it only stores the temperature. Ignored when the speed of sound at that
    // temperature is not a positive finite number. Any thread except the processing threads;
    // may wait for setupMutex and for one frame.
    void setTemperature(double celsius);

    // Wavenumber step between neighbouring bins at the stored temperature, in rad/m.
    double wavenumberStep();

    // The encoder matrices of every bin, laid out by the derived filter. Guarded by mutex.
    SplitBuffer<3> encoder;
    TableInterpolator interpolator;
    // Degrees Celsius. Guarded by setupMutex.
    double temperature = 25.0;
    std::atomic<int> workCounter{0};
    std::mutex mutex;
    int order;
    int modelId;

protected:
    // owner names the filter in the errors: std::invalid_argument for an order outside 1 to 5
    // or a model that micSpecs does not hold. Sets the ports' channel counts.
    ArrayEncoderFilter(const char* owner, int order, int modelId, ParPool* pool);

    // With setupMutex held: `interpolator` := the calibration table of the first channels()
    // channels, row g (from firstRow on) and channel c times factor(g, c) (a complex<float>);
    // rows below firstRow are 0, except that row 0 of every channel above the omni takes the
    // real part of its row 1, the value a table smooth in the wavenumber approaches at k = 0.
    // The next resample samples the encoder afresh.
    template <typename Factor> void prepareTable(int firstRow, Factor factor);

    // With setupMutex held: the encoder for celsius, unless the temperature is unusable, there is
    // no table yet, or the encoder was sampled for exactly this temperature since the last start
    // (sampledCelsius): sampleEncoder fills `spare`, which is then exchanged with `encoder` under
    // mutex (the old encoder becomes the next spare).
    void resample(double celsius);

    // With setupMutex held: `spare` := the encoder at bin j's wavenumber j * dk (rad/m) for every
    // bin of the last start, in the filter's layout (sized by the filter).
    virtual void sampleEncoder(double dk) = 0;

    int channels() const { return (order + 1) * (order + 1); }
    int bins() const { return transformSize / 2 + 1; }

    std::mutex setupMutex;
    // The temperature `encoder` was sampled for since the last start (NaN: none yet); a start
    // clears it. The metadata thread reports the temperature every period, mostly unchanged; an
    // unchanged one leaves the encoder as it is, and a changed one allocates and frees nothing
    // once the spare exists. Guarded by setupMutex.
    double sampledCelsius = std::numeric_limits<double>::quiet_NaN();
    SplitBuffer<3> spare;
    // The stream format of the last start; guarded by setupMutex.
    double sampleRate = 0.0;
    int transformSize = 0;
    const int capsules;
};

template <typename Factor> void ArrayEncoderFilter::prepareTable(int firstRow, Factor factor)
{
    const int n = channels();
    SplitBuffer<3> table(tableRows, n, tableCapsules);
    const SplitView<3>& t = table.view;
    for (int g = firstRow; g < tableRows; ++g)
        for (int c = 0; c < n; ++c)
        {
            const std::complex<float> f = factor(g, c);
            for (int q = 0; q < tableCapsules; ++q)
            {
                const std::complex<float> v = encoderTable(g, c, q) * f;
                const int64_t at = (int64_t{g} * n + c) * tableCapsules + q;
                t.re[at] = v.real();
                t.im[at] = v.imag();
            }
        }
    for (int c = 1; c < n; ++c)
        for (int q = 0; q < tableCapsules; ++q)
        {
            const int64_t at = int64_t{c} * tableCapsules + q;
            t.re[at] = t.re[int64_t{n} * tableCapsules + at];
            t.im[at] = 0.0f;
        }
    interpolator = TableInterpolator(flattenedRows(table), 1);
    sampledCelsius = std::numeric_limits<double>::quiet_NaN();
}

} // namespace korvat
