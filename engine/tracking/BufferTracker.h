#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "engine/graph/Filter.h"
#include "engine/parallel/LiveReference.h"
#include "engine/parallel/RingCursor.h"
#include "engine/platform/WakeSignal.h"
#include "engine/tracking/SteadyClock.h"

namespace korvat
{

// Keeps the blocks a node-based container frees and hands them out again, so
// that a container whose size stays bounded stops allocating once it has been
// that large. It recycles blocks of the size of the first one asked for (the
// container's node); other sizes come from the heap and go back to it.
//
// Threading: one thread, the container's.
class NodeRecycler
{
public:
    NodeRecycler() = default;
    ~NodeRecycler();
    NodeRecycler(const NodeRecycler&) = delete;
    NodeRecycler& operator=(const NodeRecycler&) = delete;

    void* take(size_t bytes, size_t alignment);
    void give(void* block, size_t bytes, size_t alignment) noexcept;

private:
    struct FreeBlock
    {
        FreeBlock* next;
    };
    bool recycles(size_t bytes, size_t alignment) const;

    FreeBlock* freeBlocks = nullptr;
    size_t blockBytes = 0; // 0 until the first take
};

// A container allocator that draws on a NodeRecycler.
template <typename T> struct RecyclingAllocator
{
    using value_type = T;

    explicit RecyclingAllocator(NodeRecycler& source) noexcept : recycler(&source) {}
    template <typename U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) noexcept : recycler(other.recycler)
    {
    }

    T* allocate(size_t n) { return static_cast<T*>(recycler->take(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, size_t n) noexcept { recycler->give(p, n * sizeof(T), alignof(T)); }

    friend bool operator==(const RecyclingAllocator& a, const RecyclingAllocator& b)
    {
        return a.recycler == b.recycler;
    }

    NodeRecycler* recycler;
};

// Sliding-window quantiles kept incrementally: an ordered multiset of the
// window's values with one iterator (and its 0-based rank) per probability, each
// moved a step or two per insert instead of sorting the window. Until the
// window is full every other insert also drops the oldest value, so the window
// holds the newest ceil(k/2) of k values; from 2 x length - 1 inserts on it
// holds the newest length values. The multiset's nodes are made at construction
// and recycled, so that insert and reset allocate nothing.
//
// Threading: insert, reset and quantile run on one thread (the tracker's
// consumer). The window values and the counts W and R are atomics so that
// plots may read them while that thread writes.
class SlidingQuantiles
{
public:
    using ValueSet = std::multiset<double, std::less<double>, RecyclingAllocator<double>>;

    SlidingQuantiles(size_t windowLength, std::vector<double> probabilitiesToTrack);

    void insert(double x);
    // Linear interpolation between order statistics: with t = N p - 0.5 and
    // k = floor(t) clamped to 0 .. N-2, x[k] + (t - k)(x[k+1] - x[k]). NaN for an
    // empty window.
    double quantile(size_t probabilityIndex) const;
    void reset();

    size_t size() const { return values.size(); }
    // The largest value in the window; NaN for an empty window.
    double largest() const
    {
        return values.empty() ? std::numeric_limits<double>::quiet_NaN() : *values.rbegin();
    }
    size_t length() const { return delayWindow.size(); }

    // Declared before the multiset, which gives its nodes back when it goes.
    NodeRecycler nodes;
    ValueSet values{RecyclingAllocator<double>(nodes)};
    std::vector<ValueSet::iterator> iterators;
    std::vector<int64_t> ranks;
    const std::vector<double> probabilities;
    // Window value i (R <= i < W) is delayWindow[i mod length].
    std::vector<std::atomic<double>> delayWindow;
    std::atomic<uint64_t> writeCount{0}; // W
    std::atomic<uint64_t> readCount{0};  // R
};

// A cascade of one-pole smoothers whose output may move by at most maxStep per
// update, unless the input leaves the cascade by more than jumpThreshold, when
// output and states jump to it. 0 disables either limit.
//
// Threading: one thread.
class SlewSmoother
{
public:
    struct Stage
    {
        double coefficient = 0.0;
        double state = 0.0;
    };

    static constexpr double unset = std::numeric_limits<double>::max();

    SlewSmoother();

    // stageCount stages of the same coefficient; output and states unset. Does
    // not allocate for up to maxStages stages.
    void configure(int stageCount, double coefficient, double maxStepPerUpdate,
                   double jumpThresholdValue);
    double update(double v);
    // Output and states unset: the next update starts afresh from its input.
    void clear();

    static constexpr int maxStages = 8;
    std::vector<Stage> stages;
    double output = unset;
    double maxStep = 0.0;
    double jumpThreshold = 0.0;
};

// An exponentially weighted least-squares fit of a line to a series of
// (time, value) pairs; its slope is the series' trend. Until timeConstant
// worth of pairs have arrived every pair weighs the same (a plain fit over
// all of them); from then on the older pairs fade with that time constant,
// counted in pairs. Keeps means, variance and covariance about the means, so
// that a time that grows without bound loses no precision.
//
// Threading: one thread.
class TrendFit
{
public:
    void configure(double timeConstantPairs);
    void clear();
    void add(double t, double y);
    // Value change per unit of t; 0 until two different times have arrived.
    double slope() const { return varianceT > 0.0 ? covarianceTY / varianceT : 0.0; }

    double timeConstant = 1.0;
    int64_t count = 0;
    double meanT = 0.0;
    double meanY = 0.0;
    double varianceT = 0.0;
    double covarianceTY = 0.0;
};

// A fixed ring of history values with a running write position, written by one
// thread and read by plots from another.
template <typename T, size_t Size> struct HistoryRing
{
    void push(T v)
    {
        const int64_t at = writePosition.load(std::memory_order_relaxed);
        values[size_t(at) % Size].store(v, std::memory_order_relaxed);
        writePosition.store(at + 1, std::memory_order_release);
    }
    T at(int64_t position) const
    {
        return values[size_t(position) % Size].load(std::memory_order_relaxed);
    }

    std::array<std::atomic<T>, Size> values{};
    std::atomic<int64_t> writePosition{0};
};

// What the diagnostic plots show of a tracker, as BufferTracker::copyHistory copies it from another
// thread while the tracker runs. Every ring comes with the running count of values written to it
// since the last reset (value k lives at index k mod its size), so each reader indexes each ring by
// its own count. The values are read one by one while the tracker writes: a copy may mix two ticks
// and a count may run one value ahead of or behind another ring's, but every value is one the
// tracker wrote whole.
struct TrackerHistory
{
    double margin = 0.0;     // seconds
    double tickPeriod = 0.0; // seconds per tick; 0 before the first tick after a reset
    int64_t tickCount = 0;   // ticks since the last reset
    int64_t ringFrames = 0;  // capacity of the sample ring in frames; 0 before a start
    // The delay window: values delays[i mod length] for delayReads <= i < delayWrites.
    std::vector<double> delays;
    uint64_t delayWrites = 0;
    uint64_t delayReads = 0;
    int quantilesPerTick = 0; // the tracked probabilities, in their order, per tick
    std::vector<double> quantiles;
    int64_t quantileWrites = 0;
    std::vector<double> targets; // smoothed bound plus margin, seconds
    int64_t targetWrites = 0;
    std::vector<int64_t> fills; // fill level in frames
    int64_t fillWrites = 0;
    int64_t dryTicks = 0; // ticks since the last reset that emitted less than was due
};

// The elastic joint between a producer on its own clock (in port: blocks, each
// announced by a timestamp of its arrival) and the host's audio thread (out
// port: one tick per host callback). It stores the samples in a ring, measures
// from the arrival times how far behind the producer the consumer must read to
// almost never run dry, releases on each tick the frames that are due, and
// publishes the rate at which it consumes input frames (within 1 % of nominal)
// as the out port's sample rate, so that a resampler downstream follows the
// drift between the two clocks. A consumer whose ticks come in bursts (the
// chain that pulls the host's block in sub-blocks at one moment) has its delay
// samples climb through each burst: after a reset of the statistics the tracker
// measures such a consumer without releasing until its delay window is sure to
// hold the end of a burst, and then releases one unbroken run. Times in seconds
// unless said otherwise; ring positions are running counts of floats (frames x
// channels).
//
// Threading: the producer thread calls process and timestamp; the consumer (the
// host's audio thread, under the processor's mutex) calls tick; the message
// thread calls resetStatistics (under the processor's mutex), reset, setMargin
// and the drop counters, and plots read the histories. The positions, counts and
// history entries are atomics. Neither side takes a lock or allocates: a
// consumer that finds too little data waits for the producer's wake-up, at most
// half a tick, and the producer gives it without ever blocking. start, stop and
// reset keep the producer out of the rings while they change them (the
// producer drops what arrives meanwhile) and never wait for longer than one
// producer call.
//
// Readers on other threads (the diagnostic plots) reach the tracker only
// through `reference()`, hold it while they copy (copyHistory) and never keep a
// plain pointer: the destructor empties the reference, waiting for a copy in
// progress, so a tracker deleted with its chain on any thread is never read
// afterwards. Neither the producer nor the consumer touches the reference.
class BufferTracker : public Filter
{
public:
    explicit BufferTracker(float bufferSeconds, SteadyClock& clock = SteadyClock::system());
    // Empties the reference first (on the thread that deletes the chain, never a real-time one).
    ~BufferTracker() override;

    // {margin, valid} once the delay window is full; invalid before.
    Latency latency() override;
    // Accepts and passes nothing: the two sides' block lengths are independent.
    bool nChanged(AudioNodeBase* from) override;
    // A rate from the in side passes to the out port; one from the out side stays.
    bool fsChanged(AudioNodeBase* from) override;
    void process(Block block, AudioNodeBase* from) override;
    void tick(double seconds, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;
    void stop(AudioNodeBase* from) override;
    // Records the arrival time of the block that follows (steady-clock ns); not forwarded.
    void timestamp(int64_t time, AudioNodeBase* from) override;

    void setMargin(double seconds) { margin.store(seconds, std::memory_order_relaxed); }
    double getMargin() const { return margin.load(std::memory_order_relaxed); }
    void setExtraBuffer(double seconds) { extraBuffer = seconds; }
    double getExtraBuffer() const { return extraBuffer; }

    // Forgets the statistics: nominal out rate, no ticks, an empty delay window,
    // a bound that starts afresh (for a consumer in bursts, nothing released until
    // the window holds a burst's end again). Positions and arrivals stay.
    void resetStatistics();
    // resetStatistics, then arrivals and both positions back to 0.
    void reset();
    double delayAt(uint64_t i) const;

    int64_t ringFloats() const { return audioFloats.load(std::memory_order_acquire); }
    int64_t writePosition() const { return audioWriter.position(); }
    int64_t readPosition() const { return audioReader.position(); }
    int64_t arrivalCount() const { return arrivals.position(); }
    // Capacity of the sample ring in frames, as of the last start; 0 before. Any thread.
    int64_t ringFrames() const { return ringFrameCount.load(std::memory_order_acquire); }

    // The tracker for readers on other threads; empty once the tracker is gone.
    const std::shared_ptr<LiveReference<BufferTracker>>& reference() const { return readers; }
    // Copies what the diagnostic plots show into history (whose vectors keep their storage from
    // one copy to the next). Any thread, without a lock: it only loads atomics.
    void copyHistory(TrackerHistory& history) const;

    SlidingQuantiles delayStats{128, {0.5, 0.984375, 0.9921875}};
    HistoryRing<double, 384> quantileHistory; // three quantiles per tick
    HistoryRing<double, 128> targetHistory;   // smoothed bound plus margin per tick
    // Seconds of delay change per second that the bound may move by on its own,
    // on top of the drift that the trend follows.
    const double maxDriftRate = 9e-5;
    SlewSmoother boundSmoother;
    // Fit of the delay samples against consumer time: its slope is the drift
    // between the two clocks (seconds of delay per second, positive when the
    // producer runs slow). The bound is smoothed about driftTrend, the drift
    // accumulated tick by tick, so that the smoother and its slew limit see
    // only what the drift does not explain, whatever the drift (up to the
    // rate clamp).
    TrendFit delayTrend;
    double driftRate = 0.0;    // seconds per second, applied from a full delay window on
    double driftTrend = 0.0;   // seconds: driftRate summed over the ticks since a reset
    double blockSeconds = 0.0; // in.n / in.fs at start; 0 = not started
    std::atomic<double> tickPeriod{0.0};
    std::atomic<int64_t> tickCount{0};
    // Incremented by the diagnostic menu, taken one at a time by the producer
    // (a block not stored) and the consumer (a tick ignored).
    std::atomic<int> pendingInputDrops{0};
    std::atomic<int> pendingOutputDrops{0};
    // Ticks that ran dry: the frames due were not all there, even after the wait for late data,
    // and the tick emitted what there was (or nothing, after an overflow). Counted from the last
    // reset (not resetStatistics, which an overflow runs itself); consumer thread, read by any.
    std::atomic<int64_t> dryTicks{0};
    std::atomic<int64_t> startTime{0};
    const float bufferSeconds;
    float nominalRate = 0.0f;
    HistoryRing<int64_t, 1024> fillHistory; // fill level in frames per tick
    std::vector<float> audioRing;
    RingCursor<float> audioWriter;
    RingCursor<float> audioReader;
    // Where the producer's stores end, announced before it makes them (the write position
    // follows once they are made): a consumer whose copy this has overtaken read floats that
    // were being overwritten.
    std::atomic<int64_t> writeEnd{0};
    std::vector<std::atomic<int64_t>> arrivalTimes;
    RingCursor<std::atomic<int64_t>> arrivals; // position = arrivals counted
    double readTarget = 0.0;                   // frames
    // Arrivals that brought no data, left out of the producer's time (consumer thread).
    int64_t arrivalOffset = 0;
    // The release after a reset of the statistics, which a consumer whose ticks come in bursts
    // waits for until the delay window holds the end of a burst (tick). Consumer thread; cleared
    // by resetStatistics.
    bool releasing = false;
    double previousDelay = std::numeric_limits<double>::quiet_NaN(); // seconds, the last sample
    int64_t burstTicks = 0;   // ticks since the last fall of the delay; 0 before the first fall
    int64_t longestBurst = 0; // the most ticks from one fall to the next; 0 before two falls
    // How the consumer ticks, kept across resets. Consumer thread.
    static constexpr int64_t noTick = std::numeric_limits<int64_t>::min();
    int64_t lastTickTime = noTick; // steady-clock ns of the last tick
    bool ticksInBursts = false;    // two ticks have come less than half a tick apart

private:
    // Keeps the producer out of the rings until leaveRings; waits for a call in
    // progress to end.
    void enterRings();
    void leaveRings();
    bool producerEnters();
    void producerLeaves();
    // Copies count floats from stream position from on into dst; positions below
    // 0 were never written and play as zeros.
    void copyOut(int64_t from, int64_t count, float* dst) const;

    SteadyClock& clock;
    // The consumer's wait for late data: it raises consumerWaiting, and the
    // producer that finds it raised clears it and gives dataArrived.
    WakeSignal dataArrived;
    std::atomic<bool> consumerWaiting{false};
    std::atomic<double> margin{0.0};
    double extraBuffer = 0.0;
    std::atomic<int64_t> audioFloats{0};
    // Format of the ring, fixed at start for the producer.
    int64_t ringChannels = 0;
    int64_t ringBlock = 0;
    // Sequentially consistent pair: either the producer sees ringsClosed or the
    // owner sees producerInside.
    std::atomic<bool> ringsClosed{false};
    std::atomic<bool> producerInside{false};
    std::atomic<int64_t> ringFrameCount{0};
    const std::shared_ptr<LiveReference<BufferTracker>> readers =
        LiveReference<BufferTracker>::make(this);
};

} // namespace korvat
