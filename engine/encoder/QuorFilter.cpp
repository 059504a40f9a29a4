#include "engine/encoder/QuorFilter.h"

#include <algorithm>
#include <stdexcept>

#include "engine/dsp/FrameRows.h"

namespace korvat
{

namespace
{

int requireOrder(int order)
{
    if (order < 1 || order > 5)
        throw std::invalid_argument("QuorFilter: order must be 1 to 5");
    return order;
}

} // namespace

QuorFilter::QuorFilter(int ambisonicOrder, float smoothing, float value1, float value2,
                       ParPool* pool)
    : ParFilter(pool), order(requireOrder(ambisonicOrder)), smoothingSeconds(smoothing),
      coreValue1(value1), coreValue2(value2)
{
    nchChanged(nullptr);
}

bool QuorFilter::nchChanged(AudioNodeBase*)
{
    out.setNch(channels(), this);
    in.setNch(channels(), this);
    return false;
}

void QuorFilter::start(AudioNodeBase* from)
{
    core.reset();
    const int bins = in.fftSize > 0 ? in.fftSize / 2 + 1 : 0;
    if (in.fs > 0.0 && bins > 0)
        // The core's pool only receives its marks; the bands are spread over this filter's.
        core = std::make_unique<Quor>(order, order, bins, static_cast<float>(in.fs),
                                      static_cast<float>(in.fs) / in.fftSize, smoothingSeconds,
                                      coreValue1, order * 5, coreValue2, 0.01f, nullptr);
    Filter::start(from);
    input.resize(bins, channels());
    output.resize(out.fftSize > 0 ? out.fftSize / 2 + 1 : 0, channels());
}

void QuorFilter::attachCapture(const std::shared_ptr<Ring>& ring)
{
    std::lock_guard<std::mutex> link(captureMutex);
    captureLink = ring;
}

void QuorFilter::preProcess()
{
    workCounter.store(0, std::memory_order_relaxed);
    framePending = false;
    captureEntry = nullptr;
    const Frame& frame = in.lastFrame;
    const int bins = static_cast<int>(input.view.extents[0]);
    const int n = channels();
    // A frame that does not match the format of the last start goes on as silence.
    if (!core || frame.nch != n || frame.bins != bins || bins == 0 ||
        output.view.extents[0] != bins || static_cast<int>(core->band.size()) != bins)
        return;

    // Held to postProcess: attachCapture waits for the frame in progress.
    captureMutex.lock();
    capture = captureLink.lock();
    core->beginBlock();
    captureEntry = captureEntryFor(capture, bins);
    framePending = true;

    frameToRows(frame, n, bins, input.view);
}

void QuorFilter::run()
{
    if (!framePending)
        return;
    const int items = core->bandItems();
    for (;;)
    {
        const int item = workCounter.fetch_add(1, std::memory_order_relaxed);
        if (item >= items)
            break;
        core->processBands(input.view, output.view, core->bandItem(item), captureEntry);
    }
}

void QuorFilter::postProcess()
{
    const int n = channels();
    float* re = out.buffer.data();
    const int outBins = out.fftSize > 0 ? out.fftSize / 2 + 1 : 0;
    if (framePending)
    {
        core->mutex.unlock();
        rowsToPlanes(output.view, re, re + int64_t{n} * output.view.extents[0]);
        // Published and let go under captureMutex, so that once attachCapture has returned no
        // frame holds the ring it replaced (its owner may then free it on its own thread).
        if (capture)
        {
            capture->advance();
            capture.reset();
        }
        captureMutex.unlock();
        framePending = false;
    }
    else
    {
        std::fill(re, re + std::min<int64_t>(2 * int64_t{n} * outBins, out.buffer.size()), 0.0f);
    }
    out.emitFrame(in.lastAdvance);
}

} // namespace korvat
