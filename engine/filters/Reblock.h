#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/graph/Filter.h"
#include "engine/parallel/RingCursor.h"

namespace korvat
{

// Converts the block length between its two ports through a ring of samples.
// Push mode emits an out block as soon as enough input has arrived; pull-only
// mode emits only when a tick from downstream asks, and then makes up a
// shortfall with silence so that the consumer always gets a block. Channel
// count and rate pass through; the block lengths of the two ports are
// independent.
//
// Underruns: the first underrun after a start is made up with whole input blocks
// of silence ahead of the data still to come (the wait for a producer that has
// not delivered yet, or that holds back part of an input block), which fixes
// where the consumer's blocks stand in the producer's stream: at least one whole
// input block behind it. In push mode every underrun does so: its producers
// answer the ticks within the call, and what they do not deliver then never
// comes. In pull-only mode the producer works on its own (typically on another
// thread, one host block per tick), so a later underrun means data that are
// late: the tick plays what there is and silence for the rest, and the reader
// moves on past the writer by that silence, so the late samples are dropped when
// they arrive and the next block is back in its place in the stream.
//
// Threading: one producer (process) and one consumer (the emission in process,
// or tick) may run on different threads. The writer cursor is moved by the
// producer alone and the reader cursor, the pending silence and the out buffer
// belong to the consumer. Silence, owed or played for late data, is never
// written into the ring: the consumer plays owed silence from a note of where it
// belongs in the stream, and a reader ahead of the writer reads nothing until
// the writer has passed it.
// On overflow the producer overwrites the oldest unread samples only while it
// holds ringGuard (never waiting for it: a busy guard drops the new block), and
// tells the consumer through dropBefore where the surviving data begin; the
// consumer holds ringGuard while it copies. start, stop and setCapacity run on
// the owner's thread while neither side runs.
class Reblock : public Filter
{
public:
    explicit Reblock(bool pullOnlyMode);

    // Latency of the input frames that wait for the rest of an out block, in
    // whole input blocks; invalid while the in port has no block length or rate.
    // In pull-only mode nothing waits for the rest of an out block: the
    // consumer's tick decides when a block leaves, and the producer (one host
    // block's processing) has delivered the block by then, so the latency is 0.
    Latency latency() override;
    // Accepts and passes nothing: the ports keep independent block lengths.
    bool nChanged(AudioNodeBase* from) override;
    void process(Block block, AudioNodeBase* from) override;
    void tick(double seconds, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;
    void stop(AudioNodeBase* from) override;

    // Ring length in frames (0 = automatic); sizes the ring anew at once,
    // discarding what it holds.
    void setCapacity(int frames);

    // Ring size in floats (0 before start).
    int64_t ringFloats() const { return static_cast<int64_t>(ring.size()); }

    const bool pullOnly;
    // Interleaved samples between the ports. Automatic size: (out.n + in.n) x nch
    // frames of nch channels, i.e. nch squared times the two block lengths, which
    // leaves ample room for the data that wait behind the silence of a first
    // underrun.
    std::vector<float> ring;
    RingCursor<float> writer;
    RingCursor<float> reader;
    int capacity = 0;

private:
    void sizeRing();
    // Unread floats as the consumer sees them: ring data plus owed silence;
    // negative while the reader is ahead of the writer after late data.
    int64_t pendingFloats() const;
    // Consumer side, with ringGuard held: skips what an overflow has dropped.
    void applyDrop();
    // Consumer side, with ringGuard held: copies up to count floats of the stream
    // (ring data with the owed silence in its place) to dst; returns the number.
    int64_t take(float* dst, int64_t count);
    bool tryLockRing();
    void unlockRing();
    // Sends Block {out.n, out.nch, out buffer} downstream.
    void emitOutBlock();

    // Stream position from which the ring holds data after an overflow; written
    // by the producer under ringGuard.
    std::atomic<int64_t> dropBefore{0};
    std::atomic<bool> ringGuard{false};
    // Consumer only: silence floats owed, played when the reader reaches silenceAt.
    int64_t silenceAt = 0;
    int64_t silence = 0;
    // Consumer only: the first underrun since the ring was sized has put its
    // silence ahead of the data; in pull-only mode a later one is late data.
    bool silencePlaced = false;
};

// A Reblock that sets the block length of one of its ports (the target) from
// the other port's (the driving port's) block length and rate: a driving block
// shorter than the period gives a multiple of it, a longer one a divisor of it
// near the period.
class PeriodReblock : public Reblock
{
public:
    // fromInput true: the in port drives and the out port is the target.
    PeriodReblock(float periodSeconds, bool fromInput, bool pullOnlyMode);

    bool nChanged(AudioNodeBase* from) override;
    bool fsChanged(AudioNodeBase* from) override;

    // Driving blocks that come nearest to one period (at least 1).
    int blocksPerPeriod() const;

    const float periodSeconds;
    AudioNode* const target;
    AudioNode* const driving;

private:
    int targetN() const;
};

// The divisor of n nearest to n / p periods of p samples: candidates q + j and
// q - j for j = 0, 1, ... (the larger first), q = round(n / p). 1 when p or the
// rounded quotient is not positive.
int nearestDivisor(int n, int p);

// Stops ticks: put upstream of a pull-only Reblock, it keeps the consumer's
// requests from the stages before it, which then run on their data alone.
class BlockRequests : public Filter
{
public:
    void tick(double seconds, AudioNodeBase* from) override;
};

} // namespace korvat
