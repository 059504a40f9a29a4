#pragma once

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <thread>
#include <vector>

#include "engine/graph/Filter.h"
#include "engine/parallel/RingCursor.h"

namespace korvat
{

class ParPool;

// Moves the rest of a chain onto a thread of its own. Blocks that reach the in
// port on the producer's thread are copied into a sample ring, and a dedicated
// time-critical thread pushes them on from the out port, straight out of the
// ring; everything downstream then runs on that thread. While the thread does
// not run the stage is transparent: blocks pass on at once on the producer's
// thread.
//
// The thread never reads the producer's buffer: even without buffering (a
// bufferSeconds too short for one block) the ring holds at least
// minimumRingSeconds of blocks, so the producer may refill its buffer as soon as
// process returns. Nothing is dropped: a block that finds no room waits until the
// thread has made room, and a block longer than the whole ring waits until the
// thread has pushed everything before it and then passes on the producer's
// thread.
//
// Synchronous mode (an offline render, where the producer runs faster than real
// time): every block waits until the thread has pushed everything before it and
// then passes on on the producer's thread, so the stages downstream have
// finished with it when process returns and the output does not depend on how
// the two threads are scheduled. The thread keeps running and takes over again
// when the mode is left.
//
// Threading: process runs on the producer's thread and is the only writer of the
// writer cursors; the stage's thread is the only writer of the reader cursors.
// The semaphore and the cursors' release/acquire order the samples; the sample
// reader moves on only after its block's push has returned, so a producer that
// sees it reach the writer may run the stages downstream itself. setSynchronous
// may be called from any thread; process reads it. start, stop,
// startThread, stopThread and the destructor run on the owner's thread,
// serialised with process by the owner; start and stop park the thread first
// (and wait for a pass in progress to end), so the rings are never resized under
// it and nothing is pushed downstream between a stop and the next start.
class ThreadFilter : public Filter
{
public:
    // The least ring length, in seconds of blocks (four periods of 4 ms).
    static constexpr double minimumRingSeconds = 0.016;

    // deferThread false starts the thread before returning; a thread that cannot
    // be created throws std::system_error.
    ThreadFilter(float bufferSeconds, ParPool* pool, bool deferThread);
    ~ThreadFilter() override;

    void process(Block block, AudioNodeBase* from) override;
    // Sizes the rings from the in port's format, dropping whatever they held.
    void start(AudioNodeBase* from) override;
    void stop(AudioNodeBase* from) override;

    // Starts the thread; does nothing while one runs. Throws std::system_error
    // when the thread cannot be created.
    void startThread();
    // Stops and joins the thread and drops the blocks it had not pushed yet;
    // does nothing when none runs. Called from the stage's own thread it throws
    // std::system_error (resource deadlock).
    void stopThread();
    bool threadRunning() const { return running.load(std::memory_order_acquire); }

    // Synchronous mode on or off (see above); off at construction.
    void setSynchronous(bool on) { synchronous.store(on, std::memory_order_relaxed); }
    bool isSynchronous() const { return synchronous.load(std::memory_order_relaxed); }

    std::vector<int32_t> countRing; // frames of every buffered block, in arrival order
    RingCursor<int32_t> countWriter;
    RingCursor<int32_t> countReader;
    const float bufferSeconds;
    std::vector<float> sampleRing; // the buffered blocks' samples, interleaved
    RingCursor<float> sampleWriter;
    RingCursor<float> sampleReader;
    ParPool* const pool;

private:
    void threadLoop();
    // Pushes every buffered block downstream (stage's thread).
    void pushBuffered();
    // Keeps the thread from touching the rings and waits for a pass in progress.
    void park();
    void drainPermits();
    // Producer side: waits until ready() holds; false (at once) when the thread is
    // parked or not running, since nothing would make it hold then.
    template <typename Condition> bool waitForThread(Condition ready);
    // Producer side: whether the ring has room for a block of that many floats.
    bool hasRoom(int64_t floats) const;
    // Producer side: whether the thread has pushed every block handed to it.
    bool drained() const;

    std::atomic<bool> stopping{false};
    // Set by the owner while the rings must not be touched; busy is set by the
    // thread for the length of a pass. Both sequentially consistent, so either
    // the thread sees parked or the owner sees busy.
    std::atomic<bool> parked{true};
    std::atomic<bool> busy{false};
    std::atomic<bool> running{false};
    // Channels per frame in the rings; set while parked.
    int64_t ringChannels = 0;
    // One permit per block handed over, and one at stop.
    std::counting_semaphore<2147483647> semaphore{0};
    // A producer waiting for the thread sets producerWaiting; the thread clears it
    // after a block and then releases one permit of progress.
    std::atomic<bool> producerWaiting{false};
    std::counting_semaphore<2147483647> progress{0};
    std::atomic<bool> synchronous{false};
    std::thread thread;
};

} // namespace korvat
