#include "engine/tracking/BufferTracker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

namespace korvat
{

namespace
{

// Ring samples are stored and loaded as relaxed atomics: when the producer laps
// the consumer (an overflow that the positions then report) the two may touch
// the same floats, and each float must still be read whole.
void storeSamples(float* ring, const float* src, int64_t count)
{
    for (int64_t i = 0; i < count; ++i)
        std::atomic_ref<float>(ring[i]).store(src != nullptr ? src[i] : 0.0f,
                                              std::memory_order_relaxed);
}

void loadSamples(float* dst, float* ring, int64_t count)
{
    for (int64_t i = 0; i < count; ++i)
        dst[i] = std::atomic_ref<float>(ring[i]).load(std::memory_order_relaxed);
}

} // namespace

namespace
{

// Takes one from a drop counter when it is above 0.
bool takeOne(std::atomic<int>& counter)
{
    int value = counter.load(std::memory_order_relaxed);
    while (value > 0)
        if (counter.compare_exchange_weak(value, value - 1, std::memory_order_relaxed))
            return true;
    return false;
}

// The published rate stays within this fraction of the nominal one, and so does
// the drift the bound follows.
constexpr double rateTolerance = 0.01;

// A double as an int64, saturated far inside the type's range.
int64_t toInt64(double v)
{
    constexpr double limit = 4.0e18;
    if (!(v > -limit))
        return v != v ? 0 : int64_t(-limit);
    return v < limit ? int64_t(v) : int64_t(limit);
}

} // namespace

// ---------------------------------------------------------------------------
// NodeRecycler

NodeRecycler::~NodeRecycler()
{
    while (freeBlocks != nullptr)
    {
        FreeBlock* next = freeBlocks->next;
        ::operator delete(freeBlocks);
        freeBlocks = next;
    }
}

bool NodeRecycler::recycles(size_t bytes, size_t alignment) const
{
    return bytes == blockBytes && alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
}

void* NodeRecycler::take(size_t bytes, size_t alignment)
{
    if (blockBytes == 0)
        blockBytes = std::max(bytes, sizeof(FreeBlock));
    if (!recycles(std::max(bytes, sizeof(FreeBlock)), alignment))
        return ::operator new(bytes, std::align_val_t(alignment));
    if (freeBlocks == nullptr)
        return ::operator new(blockBytes);
    FreeBlock* block = freeBlocks;
    freeBlocks = block->next;
    return block;
}

void NodeRecycler::give(void* block, size_t bytes, size_t alignment) noexcept
{
    if (!recycles(std::max(bytes, sizeof(FreeBlock)), alignment))
    {
        ::operator delete(block, std::align_val_t(alignment));
        return;
    }
    freeBlocks = ::new (block) FreeBlock{freeBlocks};
}

// ---------------------------------------------------------------------------
// SlidingQuantiles

SlidingQuantiles::SlidingQuantiles(size_t windowLength, std::vector<double> probabilitiesToTrack)
    : iterators(probabilitiesToTrack.size()), ranks(probabilitiesToTrack.size(), 0),
      probabilities(std::move(probabilitiesToTrack)), delayWindow(windowLength)
{
    // An insert holds one value more than the window before it drops the
    // oldest: that many nodes are made now, so that no insert allocates.
    for (size_t i = 0; i <= windowLength; ++i)
        values.insert(0.0);
    reset();
}

void SlidingQuantiles::reset()
{
    values.clear();
    std::fill(iterators.begin(), iterators.end(), values.end());
    std::fill(ranks.begin(), ranks.end(), 0);
    writeCount.store(0, std::memory_order_release);
    readCount.store(0, std::memory_order_release);
}

void SlidingQuantiles::insert(double x)
{
    const uint64_t lengthW = delayWindow.size();
    // Equal values go after the ones already there.
    values.insert(x);
    if (values.size() == 1)
    {
        std::fill(iterators.begin(), iterators.end(), values.begin());
        std::fill(ranks.begin(), ranks.end(), 0);
    }
    else
    {
        // The new value sits before every iterator on a greater value: stepping
        // back keeps the iterator's rank.
        for (auto& it : iterators)
            if (*it > x)
                --it;
    }

    uint64_t w = writeCount.load(std::memory_order_relaxed);
    uint64_t r = readCount.load(std::memory_order_relaxed);
    if (w - r == lengthW || (w & 1) != 0)
    {
        const double oldest = delayWindow[r % lengthW].load(std::memory_order_relaxed);
        readCount.store(++r, std::memory_order_release);
        for (auto& it : iterators)
            if (!(*it < oldest))
                ++it;
        values.erase(values.lower_bound(oldest));
    }
    delayWindow[w % lengthW].store(x, std::memory_order_relaxed);
    writeCount.store(w + 1, std::memory_order_release);

    const int64_t n = static_cast<int64_t>(values.size());
    for (size_t i = 0; i < probabilities.size(); ++i)
    {
        int64_t target = static_cast<int64_t>(std::floor(double(n) * probabilities[i]));
        target = std::clamp<int64_t>(target, 0, n - 1);
        while (ranks[i] < target)
        {
            ++iterators[i];
            ++ranks[i];
        }
        while (ranks[i] > target)
        {
            --iterators[i];
            --ranks[i];
        }
    }
}

double SlidingQuantiles::quantile(size_t probabilityIndex) const
{
    const int64_t n = static_cast<int64_t>(values.size());
    if (n == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (n == 1)
        return *values.begin();
    const double t = double(n) * probabilities[probabilityIndex] - 0.5;
    const int64_t k = std::clamp<int64_t>(static_cast<int64_t>(std::floor(t)), 0, n - 2);
    // The stored rank is floor(N p) (at most N - 1), which is k or k + 1.
    auto it = iterators[probabilityIndex];
    double lower, upper;
    if (ranks[probabilityIndex] == k)
    {
        lower = *it;
        upper = *std::next(it);
    }
    else
    {
        lower = *std::prev(it);
        upper = *it;
    }
    return lower + (t - double(k)) * (upper - lower);
}

// ---------------------------------------------------------------------------
// SlewSmoother

SlewSmoother::SlewSmoother()
{
    stages.reserve(maxStages);
}

void SlewSmoother::configure(int stageCount, double coefficient, double maxStepPerUpdate,
                             double jumpThresholdValue)
{
    stages.assign(size_t(std::clamp(stageCount, 0, maxStages)), Stage{coefficient, unset});
    maxStep = maxStepPerUpdate;
    jumpThreshold = jumpThresholdValue;
    output = unset;
}

void SlewSmoother::clear()
{
    output = unset;
    for (Stage& s : stages)
        s.state = unset;
}

double SlewSmoother::update(double v)
{
    double in = v;
    for (Stage& s : stages)
    {
        s.state = (1.0 - s.coefficient) * s.state + s.coefficient * in;
        in = s.state;
    }
    const double m = in;
    if (output == unset || (jumpThreshold != 0.0 && std::fabs(v - m) > jumpThreshold))
    {
        output = v;
        for (Stage& s : stages)
            s.state = v;
    }
    else if (maxStep != 0.0 && std::fabs(m - output) > maxStep)
    {
        output += v > m ? maxStep : -maxStep;
    }
    else
    {
        output = m;
    }
    return output;
}

// ---------------------------------------------------------------------------
// TrendFit

void TrendFit::configure(double timeConstantPairs)
{
    timeConstant = timeConstantPairs >= 1.0 ? timeConstantPairs : 1.0;
    clear();
}

void TrendFit::clear()
{
    count = 0;
    meanT = 0.0;
    meanY = 0.0;
    varianceT = 0.0;
    covarianceTY = 0.0;
}

void TrendFit::add(double t, double y)
{
    ++count;
    // Equal weights (1 / count) until the time constant is reached, then a fixed fade.
    const double a = std::max(1.0 / double(count), 1.0 / timeConstant);
    const double dt = t - meanT;
    const double dy = y - meanY;
    meanT += a * dt;
    meanY += a * dy;
    varianceT = (1.0 - a) * (varianceT + a * dt * dt);
    covarianceTY = (1.0 - a) * (covarianceTY + a * dt * dy);
}

// ---------------------------------------------------------------------------
// BufferTracker

BufferTracker::BufferTracker(float seconds, SteadyClock& steadyClock)
    : bufferSeconds(seconds), clock(steadyClock)
{
}

BufferTracker::~BufferTracker()
{
    readers->set(nullptr);
}

void BufferTracker::enterRings()
{
    ringsClosed.store(true, std::memory_order_seq_cst);
    while (producerInside.load(std::memory_order_seq_cst))
        std::this_thread::yield();
}

void BufferTracker::leaveRings()
{
    ringsClosed.store(false, std::memory_order_seq_cst);
}

bool BufferTracker::producerEnters()
{
    producerInside.store(true, std::memory_order_seq_cst);
    if (!ringsClosed.load(std::memory_order_seq_cst))
        return true;
    producerInside.store(false, std::memory_order_seq_cst);
    return false;
}

void BufferTracker::producerLeaves()
{
    producerInside.store(false, std::memory_order_seq_cst);
}

Latency BufferTracker::latency()
{
    const uint64_t held = delayStats.writeCount.load(std::memory_order_acquire) -
                          delayStats.readCount.load(std::memory_order_acquire);
    if (held == delayStats.length())
        return {getMargin(), true};
    return {0.0, false};
}

bool BufferTracker::nChanged(AudioNodeBase*)
{
    return true;
}

bool BufferTracker::fsChanged(AudioNodeBase* from)
{
    if (from == &in)
        return out.setFs(in.fs, this);
    return true;
}

void BufferTracker::start(AudioNodeBase* from)
{
    startTime.store(clock.now(), std::memory_order_relaxed);
    int64_t blocks = 0;
    if (in.n > 0 && in.nch > 0 && in.fs > 0.0)
    {
        const double ringSeconds = 4.0 * double(bufferSeconds);
        const int64_t outFrames = out.fs > 0.0 ? toInt64(ringSeconds * out.fs) : 0;
        blocks = std::max(toInt64(ringSeconds * in.fs) / in.n, outFrames / in.n) +
                 toInt64((getMargin() + extraBuffer) * in.fs / in.n);
        blocks = std::max<int64_t>(blocks, 0);
    }
    enterRings();
    audioRing.assign(size_t(blocks * in.nch * in.n), 0.0f);
    audioWriter.attach(audioRing.data(), int64_t(audioRing.size()));
    writeEnd.store(0, std::memory_order_relaxed);
    audioReader.attach(audioRing.data(), int64_t(audioRing.size()));
    arrivalTimes = std::vector<std::atomic<int64_t>>(size_t(blocks));
    arrivals.attach(arrivalTimes.data(), blocks);
    audioFloats.store(int64_t(audioRing.size()), std::memory_order_release);
    ringChannels = std::max(in.nch, 0);
    ringBlock = std::max(in.n, 0);
    ringFrameCount.store(ringChannels > 0 ? int64_t(audioRing.size()) / ringChannels : 0,
                         std::memory_order_release);
    blockSeconds = blocks > 0 ? in.n / in.fs : 0.0;
    nominalRate = static_cast<float>(out.fs);
    leaveRings();
    otherPort(from).start(this);
}

void BufferTracker::stop(AudioNodeBase* from)
{
    enterRings();
    audioWriter.moveTo(0);
    writeEnd.store(0, std::memory_order_relaxed);
    audioReader.moveTo(0);
    fillHistory.writePosition.store(0, std::memory_order_release);
    leaveRings();
    otherPort(from).stop(this);
}

void BufferTracker::timestamp(int64_t time, AudioNodeBase*)
{
    if (!producerEnters())
        return;
    // Before start there is no ring to hold the time; the arrival still counts.
    if (arrivals.size > 0)
        arrivals.data[arrivals.indexOf(arrivals.position())].store(time, std::memory_order_relaxed);
    arrivals.advance(1);
    producerLeaves();
}

void BufferTracker::process(Block block, AudioNodeBase*)
{
    if (takeOne(pendingInputDrops))
        return;
    if (!producerEnters())
        return;
    if (blockSeconds == 0.0 || audioRing.empty())
    {
        audioWriter.advance(ringChannels * ringBlock);
        producerLeaves();
        return;
    }

    const int64_t frames = std::max<int64_t>(block.frames, 0);
    const int64_t count = ringChannels * frames;
    // A block longer than the ring keeps only its newest floats; the consumer
    // sees the overflow by the positions.
    const int64_t stored = std::min(count, audioWriter.size);
    const int64_t skipped = count - stored;
    const RingSpans<float> spans = audioWriter.spansAt(audioWriter.position() + skipped, stored);
    writeEnd.store(audioWriter.position() + count, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    if (block.nch == ringChannels && block.data != nullptr)
    {
        const float* src = block.data + skipped;
        storeSamples(spans.first.data, src, spans.first.length);
        storeSamples(spans.second.data, src + spans.first.length, spans.second.length);
    }
    else
    {
        // Another channel layout than the ring's cannot be stored; its time is
        // kept as silence.
        storeSamples(spans.first.data, nullptr, spans.first.length);
        storeSamples(spans.second.data, nullptr, spans.second.length);
    }
    // Sequentially consistent, as the consumer's raising of its wait and its reading of the
    // position: either the consumer sees the new position or this sees it waiting.
    audioWriter.pos.store(audioWriter.pos.load(std::memory_order_relaxed) + count,
                          std::memory_order_seq_cst);
    producerLeaves();
    if (consumerWaiting.load(std::memory_order_seq_cst) &&
        consumerWaiting.exchange(false, std::memory_order_relaxed))
        dataArrived.give();
}

void BufferTracker::copyOut(int64_t from, int64_t count, float* dst) const
{
    if (from < 0)
    {
        const int64_t zeros = std::min(count, -from);
        std::fill(dst, dst + zeros, 0.0f);
        dst += zeros;
        from += zeros;
        count -= zeros;
    }
    const RingSpans<float> spans = audioReader.spansAt(from, count);
    loadSamples(dst, spans.first.data, spans.first.length);
    loadSamples(dst + spans.first.length, spans.second.data, spans.second.length);
}

void BufferTracker::tick(double seconds, AudioNodeBase*)
{
    if (takeOne(pendingOutputDrops))
        return;
    const int64_t now = clock.now();
    // Not started (or a block length of 0): nothing to measure or release.
    if (audioRing.empty() || blockSeconds == 0.0 || ringChannels == 0)
        return;

    double period = tickPeriod.load(std::memory_order_relaxed);
    if (period == 0.0)
    {
        if (!(seconds > 0.0) || !std::isfinite(seconds))
            return;
        period = seconds;
        tickPeriod.store(period, std::memory_order_relaxed);
        const double step = maxDriftRate * period;
        const double jump = out.fs > 0.0 ? 1.5 * out.n / out.fs : 0.0;
        boundSmoother.configure(3, 3.0 / (0.002 / step), step, jump);
        // The drift is fitted over the smoother's own time constant, 0.002 / maxDriftRate s.
        delayTrend.configure(0.002 / maxDriftRate / period);
    }
    const int64_t ticks = tickCount.load(std::memory_order_relaxed) + 1;
    tickCount.store(ticks, std::memory_order_relaxed);
    // Ticks that come less than half a tick after the one before: the host's block pulled in
    // sub-blocks at one moment (read from every tick, those before any block arrives included).
    if (lastTickTime != noTick && double(now - lastTickTime) < 0.5e9 * period)
        ticksInBursts = true;
    lastTickTime = now;

    const int64_t arrived = arrivals.position();
    if (arrived == 0)
        return;
    const int64_t lastArrival =
        arrivals.data[arrivals.indexOf(arrived - 1)].load(std::memory_order_relaxed);
    const int64_t d = arrived - arrivalOffset;
    const double age = double(now - lastArrival) * 1e-9;

    // Consumer time minus the producer's delivered time, the block in progress
    // counted up to one block.
    const double consumerTime = double(ticks) * period;
    const double delay = consumerTime - double(d) * blockSeconds - std::min(age, blockSeconds);
    delayStats.insert(delay);
    const double q50 = delayStats.quantile(0);
    const double q984 = delayStats.quantile(1);
    const double q992 = delayStats.quantile(2);
    quantileHistory.push(q50);
    quantileHistory.push(q984);
    quantileHistory.push(q992);

    // The drift between the clocks is the slope of the delay samples over
    // time. It is trusted once the window is full; before that the bound
    // follows with the smoother alone.
    delayTrend.add(consumerTime, delay);
    if (delayStats.writeCount.load(std::memory_order_relaxed) -
            delayStats.readCount.load(std::memory_order_relaxed) ==
        delayStats.length())
        driftRate = std::clamp(delayTrend.slope(), -rateTolerance, rateTolerance);
    driftTrend += driftRate * period;

    // A consumer that ticks in step with its clock is released from the first tick that finds
    // a block. One whose ticks come in bursts sees its delay samples climb through each burst by
    // a tick period per tick (less the time a tick takes), and fall at the next: a bound taken
    // before the window holds the end of a burst lies up to a host block too early and jumps
    // once that end is measured, the read position going back over frames already released
    // (a tick that releases nothing, then frames played twice). So after a reset such a
    // consumer is released at a fall, once a burst from one fall to the next has been seen
    // whole and the window (which holds the newest half of the samples while it fills) holds
    // at least as many samples as that burst had ticks: from then on it always holds the end
    // of the last burst.
    bool releaseStarts = false;
    if (!releasing && !ticksInBursts)
    {
        releasing = true;
    }
    else if (!releasing)
    {
        const bool climbed = delay >= previousDelay + 0.1 * period;
        if (!climbed && !std::isnan(previousDelay))
        {
            if (burstTicks > 0)
                longestBurst = std::max(longestBurst, burstTicks);
            burstTicks = 1;
            releaseStarts =
                longestBurst > 0 &&
                int64_t(delayStats.size()) >= std::min(longestBurst, int64_t(delayStats.length()));
        }
        else if (burstTicks > 0)
        {
            ++burstTicks;
        }
    }
    previousDelay = delay;

    // The top quantile extrapolated by its distance to the next one, smoothed
    // about the drift's trend. Until a burst consumer's release the bound is the largest delay
    // the window holds, which a burst's ticks never read beyond; the release starts the smoothed
    // bound afresh from there (the end of the last burst), not from the extrapolation of the few
    // samples of the warm-up. The delays within a burst climb by less once its ticks have frames
    // to process, and by as much less as those take time: for such a consumer the bound jumps
    // only for a move of more than one and a half bursts, and follows smaller ones smoothly.
    const double raw = 2.0 * q992 - q984;
    if (releaseStarts)
    {
        releasing = true;
        boundSmoother.clear();
        boundSmoother.update(delayStats.largest() - driftTrend);
        boundSmoother.jumpThreshold =
            std::max(boundSmoother.jumpThreshold, 1.5 * double(longestBurst) * period);
    }
    const double bound =
        releasing ? boundSmoother.update(raw - driftTrend) + driftTrend : delayStats.largest();
    const double marginNow = getMargin();
    targetHistory.push(bound + marginNow);

    double previous = readTarget;
    readTarget = ((consumerTime - bound - marginNow) / blockSeconds - 1.0) * double(ringBlock);
    const int64_t targetFrame = toInt64(std::ceil(readTarget));

    const int64_t nch = ringChannels;
    fillHistory.push(audioWriter.position() / nch - targetFrame);

    const int64_t outFloats = std::min<int64_t>(int64_t(std::max(out.n, 0)) * nch,
                                                int64_t(out.buffer.size()) / nch * nch);
    const int64_t target = targetFrame * nch;
    if (releaseStarts)
    {
        // The first release is one tick of frames at the nominal rate, ending at the target:
        // the ticks after it go on from there without a break, and the published rate starts
        // at nominal, whatever the positions held before.
        const double tickFrames = double(nominalRate) * period;
        previous = readTarget - tickFrames;
        audioReader.moveTo(target - std::min(toInt64(std::llround(tickFrames)) * nch, outFloats));
    }
    const int64_t readFrom = audioReader.position();
    // Nothing is due before the release.
    int64_t wanted = releasing ? std::min(target - readFrom, outFloats) : 0;
    const int64_t due = std::max<int64_t>(wanted, 0);

    int64_t unread = audioWriter.position() - readFrom;
    if (releasing && wanted > unread)
    {
        // Late data: wait at most half a tick from now, one deadline for every wake-up.
        const int64_t deadline = clock.now() + toInt64(period * 0.5e9);
        dataArrived.drain();
        for (;;)
        {
            consumerWaiting.store(true, std::memory_order_seq_cst);
            unread = audioWriter.pos.load(std::memory_order_seq_cst) - readFrom;
            if (wanted <= unread || clock.now() >= deadline)
                break;
            clock.waitUntil(dataArrived, deadline);
        }
        consumerWaiting.store(false, std::memory_order_relaxed);
    }
    if (releasing && wanted > unread)
    {
        boundSmoother.clear();
        wanted = unread;
    }
    // Overflow, or the read position ahead of the write position.
    bool overflow = static_cast<uint64_t>(unread) > static_cast<uint64_t>(audioReader.size);
    int64_t emit = overflow ? 0 : std::max<int64_t>(wanted, 0);
    if (emit > 0)
    {
        copyOut(readFrom, emit, out.buffer.data());
        // The producer may have lapped the copy while it ran: then some of its floats are of a
        // newer block, and the frames torn.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (writeEnd.load(std::memory_order_relaxed) - audioReader.size > readFrom)
        {
            overflow = true;
            emit = 0;
        }
    }
    if (overflow)
    {
        resetStatistics();
        // The producer's time counts arrivals, each taken for one block of data. Arrivals whose
        // blocks never reached the ring (dropped on the way by an overloaded thread, or by a
        // restart that emptied the ring) would keep the target beyond the data for good, and
        // the output silent: from here on the arrivals are counted from the data written.
        arrivalOffset = arrived - audioWriter.position() / (nch * std::max<int64_t>(ringBlock, 1));
    }
    if (emit < due)
        dryTicks.store(dryTicks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The read position follows the target whatever was emitted.
    audioReader.moveTo(target);
    // Before the release nothing goes out, as before the first block: the stages downstream (a
    // resampler's read position among them) stay as they were.
    if (!releasing && !overflow)
        return;

    const double rate = (readTarget - previous) / period;
    const double nominal = nominalRate;
    out.setFs(std::clamp(rate, (1.0 - rateTolerance) * nominal, (1.0 + rateTolerance) * nominal),
              this);
    out.process(Block{emit / nch, out.nch, out.buffer.data()}, this);
}

void BufferTracker::resetStatistics()
{
    out.setFs(in.fs, this);
    tickCount.store(0, std::memory_order_relaxed);
    quantileHistory.writePosition.store(0, std::memory_order_release);
    targetHistory.writePosition.store(0, std::memory_order_release);
    boundSmoother.clear();
    delayTrend.clear();
    driftRate = 0.0;
    driftTrend = 0.0;
    delayStats.reset();
    tickPeriod.store(0.0, std::memory_order_relaxed);
    releasing = false;
    previousDelay = std::numeric_limits<double>::quiet_NaN();
    burstTicks = 0;
    longestBurst = 0;
}

void BufferTracker::reset()
{
    resetStatistics();
    dryTicks.store(0, std::memory_order_relaxed);
    enterRings();
    arrivals.moveTo(0);
    arrivalOffset = 0;
    audioWriter.moveTo(0);
    writeEnd.store(0, std::memory_order_relaxed);
    audioReader.moveTo(0);
    leaveRings();
}

namespace
{

// Loads a ring's values in index order; the write count is loaded first.
template <typename T, size_t Size>
int64_t copyRing(const HistoryRing<T, Size>& ring, std::vector<T>& into)
{
    const int64_t writes = ring.writePosition.load(std::memory_order_acquire);
    into.resize(Size);
    for (size_t i = 0; i < Size; ++i)
        into[i] = ring.values[i].load(std::memory_order_relaxed);
    return writes;
}

} // namespace

void BufferTracker::copyHistory(TrackerHistory& history) const
{
    history.margin = getMargin();
    history.tickPeriod = tickPeriod.load(std::memory_order_relaxed);
    history.tickCount = tickCount.load(std::memory_order_relaxed);
    history.ringFrames = ringFrames();
    // The read count first: both only grow between resets, so the window's extent is never
    // negative unless a reset comes in between.
    history.delayReads = delayStats.readCount.load(std::memory_order_acquire);
    history.delayWrites = delayStats.writeCount.load(std::memory_order_acquire);
    history.delays.resize(delayStats.length());
    for (size_t i = 0; i < history.delays.size(); ++i)
        history.delays[i] = delayStats.delayWindow[i].load(std::memory_order_relaxed);
    history.quantilesPerTick = int(delayStats.probabilities.size());
    history.quantileWrites = copyRing(quantileHistory, history.quantiles);
    history.targetWrites = copyRing(targetHistory, history.targets);
    history.fillWrites = copyRing(fillHistory, history.fills);
    history.dryTicks = dryTicks.load(std::memory_order_relaxed);
}

double BufferTracker::delayAt(uint64_t i) const
{
    const size_t length = delayStats.length();
    return delayStats.delayWindow[i % length].load(std::memory_order_relaxed) +
           double(i) * tickPeriod.load(std::memory_order_relaxed);
}

} // namespace korvat
