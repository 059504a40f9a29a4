/*
 * Moves spectra between the frame's channel-major layout and dense bin-major rows, one plane at a
 * time: a BLAS transpose when bins are contiguous, an element loop otherwise.
 */
#include "engine/dsp/FrameRows.h"

#include "engine/dsp/Blas.h"

namespace korvat
{

void frameToRows(const Frame& frame, int channels, int bins, const SplitView<2>& rows)
{
    // With unit bin stride, each channel's bins form one row, so the frame is a channels x bins
    // matrix with leading dimension channelStride.
    if (frame.binStride == 1)
    {
        cblas_somatcopy(CblasRowMajor, CblasTrans, channels, bins, 1.0f, frame.re,
                        static_cast<int>(frame.channelStride), rows.re, channels);
        cblas_somatcopy(CblasRowMajor, CblasTrans, channels, bins, 1.0f, frame.im,
                        static_cast<int>(frame.channelStride), rows.im, channels);
        return;
    }
    // Other bin strides are gathered element by element; bin j of channel c lands at j * channels
    // + c.
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < bins; ++j)
        {
            const int64_t at = c * frame.channelStride + j * frame.binStride;
            rows.re[int64_t{j} * channels + c] = frame.re[at];
            rows.im[int64_t{j} * channels + c] = frame.im[at];
        }
}

void rowsToPlanes(const SplitView<2>& rows, float* re, float* im)
{
    const int bins = static_cast<int>(rows.extents[0]);
    const int channels = static_cast<int>(rows.extents[1]);
    cblas_somatcopy(CblasRowMajor, CblasTrans, bins, channels, 1.0f, rows.re, channels, re, bins);
    cblas_somatcopy(CblasRowMajor, CblasTrans, bins, channels, 1.0f, rows.im, channels, im, bins);
}

} // namespace korvat
