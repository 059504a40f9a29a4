#include "engine/parallel/ThreadFilter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "engine/parallel/ParPool.h"
#include "engine/platform/ThreadPlatform.h"

namespace korvat
{

ThreadFilter::ThreadFilter(float seconds, ParPool* poolForEvents, bool deferThread)
    : bufferSeconds(seconds), pool(poolForEvents)
{
    if (!deferThread)
        startThread();
}

ThreadFilter::~ThreadFilter()
{
    stopThread();
}

void ThreadFilter::park()
{
    parked.store(true, std::memory_order_seq_cst);
    while (busy.load(std::memory_order_seq_cst))
        std::this_thread::yield();
}

void ThreadFilter::drainPermits()
{
    while (semaphore.try_acquire())
    {
    }
}

void ThreadFilter::start(AudioNodeBase* from)
{
    park();
    const int n = in.n;
    const int nch = in.nch;
    const double fs = in.fs;
    int64_t blocks = 0;
    if (n > 0 && nch > 0 && fs > 0.0)
    {
        // Whole blocks of n frames, rounded so that a length such as 0.7 s is not
        // cut short by the float it was written in.
        const double perBlock = fs / n;
        blocks = std::max(std::llround(bufferSeconds * perBlock),
                          std::llround(std::ceil(minimumRingSeconds * perBlock)));
        blocks = std::max<int64_t>(blocks, 1);
    }
    sampleRing.assign(static_cast<size_t>(blocks * nch * n), 0.0f);
    // Ten counts per whole block: blocks shorter than n fit several to a block.
    countRing.assign(static_cast<size_t>(blocks * 10), 0);
    sampleWriter.attach(sampleRing.data(), static_cast<int64_t>(sampleRing.size()));
    sampleReader.attach(sampleRing.data(), static_cast<int64_t>(sampleRing.size()));
    countWriter.attach(countRing.data(), static_cast<int64_t>(countRing.size()));
    countReader.attach(countRing.data(), static_cast<int64_t>(countRing.size()));
    for (auto* cursor : {&sampleWriter, &sampleReader})
        cursor->moveTo(0);
    for (auto* cursor : {&countWriter, &countReader})
        cursor->moveTo(0);
    ringChannels = nch;
    drainPermits();
    otherPort(from).start(this);
    parked.store(false, std::memory_order_seq_cst);
}

void ThreadFilter::stop(AudioNodeBase* from)
{
    park();
    otherPort(from).stop(this);
}

bool ThreadFilter::hasRoom(int64_t floats) const
{
    const int64_t sampleFree =
        sampleWriter.size - (sampleWriter.position() - sampleReader.position());
    const int64_t countFree = countWriter.size - (countWriter.position() - countReader.position());
    return floats <= sampleFree && countFree >= 1;
}

bool ThreadFilter::drained() const
{
    // The sample reader moves only after its block's push has returned.
    return sampleReader.position() == sampleWriter.position();
}

template <typename Condition> bool ThreadFilter::waitForThread(Condition ready)
{
    while (!ready())
    {
        if (parked.load(std::memory_order_seq_cst) || !threadRunning())
            return false;
        producerWaiting.store(true, std::memory_order_seq_cst);
        if (ready())
            break;
        // The thread wakes us after its next block; the timeout is only a backstop.
        (void)progress.try_acquire_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ThreadFilter::process(Block block, AudioNodeBase* from)
{
    if (from != &in)
        return;
    if (!threadRunning() || sampleRing.empty())
    {
        out.process(block, this);
        return;
    }
    if (parked.load(std::memory_order_acquire))
        return;
    if (block.nch != ringChannels || block.frames <= 0 || block.data == nullptr)
        return;

    const int64_t floats = block.frames * block.nch;
    if (isSynchronous() || floats > sampleWriter.size || block.frames > INT32_MAX)
    {
        // Once the thread has pushed everything before this block the stages
        // downstream are free, and the block goes on from here.
        if (waitForThread([this] { return drained(); }))
            out.process(block, this);
        return;
    }
    if (!waitForThread([this, floats] { return hasRoom(floats); }))
        return;

    const RingSpans<float> spans = sampleWriter.spans(floats);
    std::memcpy(spans.first.data, block.data, sizeof(float) * size_t(spans.first.length));
    if (spans.second.length > 0)
        std::memcpy(spans.second.data, block.data + spans.first.length,
                    sizeof(float) * size_t(spans.second.length));
    sampleWriter.advance(floats);
    countRing[size_t(countWriter.indexOf(countWriter.position()))] =
        static_cast<int32_t>(block.frames);
    countWriter.advance(1);
    semaphore.release();
}

void ThreadFilter::pushBuffered()
{
    const int64_t nch = ringChannels;
    while (countReader.position() != countWriter.position())
    {
        const int64_t at = countReader.position();
        const int64_t frames = countRing[size_t(countReader.indexOf(at))];
        countReader.moveTo(at + 1);
        const int64_t count = frames * nch;
        // A block that straddles the ring's end leaves as two shorter blocks.
        const RingSpans<float> spans = sampleReader.spans(count);
        for (const RingSpan<float>& span : {spans.first, spans.second})
            if (span.length > 0)
                out.process(Block{span.length / nch, nch, span.data}, this);
        sampleReader.advance(count);
        if (producerWaiting.exchange(false, std::memory_order_seq_cst))
            progress.release();
    }
}

void ThreadFilter::threadLoop()
{
    if (!setCurrentThreadTimeCritical())
        std::fputs("ThreadFilter: Error setting thread priority\n", stderr);
    for (;;)
    {
        semaphore.acquire();
        // The permit of stopThread ends the thread without another pass.
        if (stopping.load(std::memory_order_acquire))
            return;
        busy.store(true, std::memory_order_seq_cst);
        if (!parked.load(std::memory_order_seq_cst))
        {
            if (pool != nullptr)
                pool->logBegin();
            pushBuffered();
            if (pool != nullptr)
                pool->logEnd();
        }
        busy.store(false, std::memory_order_seq_cst);
    }
}

void ThreadFilter::startThread()
{
    if (thread.joinable())
        return;
    drainPermits();
    stopping.store(false, std::memory_order_release);
    thread = startEngineThread([this] { threadLoop(); });
    running.store(true, std::memory_order_release);
}

void ThreadFilter::stopThread()
{
    if (!thread.joinable())
        return;
    // Refused before anything changes, so the thread goes on as it was.
    if (thread.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "ThreadFilter::stopThread from its own thread");
    stopping.store(true, std::memory_order_release);
    semaphore.release();
    thread.join();
    thread = std::thread();
    running.store(false, std::memory_order_release);
    stopping.store(false, std::memory_order_release);
    drainPermits();
    // Blocks the thread had not pushed would come out behind the ones that now
    // pass straight through: they are dropped.
    sampleReader.moveTo(sampleWriter.position());
    countReader.moveTo(countWriter.position());
}

} // namespace korvat
