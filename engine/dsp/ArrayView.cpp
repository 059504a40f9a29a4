/*
 * Plain element loops behind ArrayView::scale and ArrayBuffer::add; a count of 0 or less touches
 * nothing.
 */
#include "engine/dsp/ArrayView.h"

namespace korvat {

void scaleElements(float* data, int64_t count, float factor)
{
    for (int64_t k = 0; k < count; ++k)
        data[k] *= factor;
}

void addElements(float* to, const float* from, int64_t count)
{
    for (int64_t k = 0; k < count; ++k)
        to[k] += from[k];
}

} // namespace korvat
