#include "analysis/WaveRecordRing.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "engine/parallel/RingFields.h"

namespace korvat
{

namespace
{

int64_t requirePositive(int64_t value, const char* message)
{
    if (value < 1)
        throw std::invalid_argument(message);
    return value;
}

} // namespace

WaveRecordRing::WaveRecordRing(int64_t recordsPerFrame, int64_t lagFrames)
    : records(
          requirePositive(recordsPerFrame, "WaveRecordRing: a frame needs at least one record") *
              (requirePositive(lagFrames, "WaveRecordRing: the ring needs at least one frame") + 1),
          WaveRecord{}),
      frameRecords(recordsPerFrame), frames(lagFrames)
{
}

int64_t WaveRecordRing::frameSlot() const
{
    return records.written.load(std::memory_order_relaxed) % records.size;
}

void WaveRecordRing::store(int64_t slot, const WaveRecord& record)
{
    WaveRecord& to = records.data[slot];
    storeRingField(to.kind, record.kind);
    for (int i = 0; i < 2; ++i)
    {
        storeRingField(to.amplitude[i], record.amplitude[i]);
        for (int k = 0; k < 3; ++k)
            storeRingField(to.direction[i][k], record.direction[i][k]);
    }
}

void WaveRecordRing::publishFrame()
{
    // The next frame's release stores follow this count: a reader whose copy sees one of them
    // then sees this count too, and knows its frame may have been overwritten.
    records.written.fetch_add(frameRecords, std::memory_order_release);
}

int64_t WaveRecordRing::framesWritten() const
{
    return records.written.load(std::memory_order_acquire) / frameRecords;
}

int64_t WaveRecordRing::oldestReadableFrame(int64_t complete) const
{
    return std::max<int64_t>(complete - frames, 0);
}

bool WaveRecordRing::readFrame(int64_t frame, WaveRecord* out) const
{
    const int64_t complete = framesWritten();
    if (frame < oldestReadableFrame(complete) || frame >= complete)
        return false;
    // The frame occupies frameRecords slots from (frame frameRecords) mod size; it is overwritten
    // by frame + frames + 1, whose stores begin only after frame + frames + 1 frames are complete.
    const WaveRecord* from = records.data + (frame * frameRecords) % records.size;
    for (int64_t r = 0; r < frameRecords; ++r)
    {
        out[r].kind = loadRingField(from[r].kind);
        for (int i = 0; i < 2; ++i)
        {
            out[r].amplitude[i] = loadRingField(from[r].amplitude[i]);
            for (int k = 0; k < 3; ++k)
                out[r].direction[i][k] = loadRingField(from[r].direction[i][k]);
        }
    }
    const int64_t after = records.written.load(std::memory_order_acquire) / frameRecords;
    return frame >= oldestReadableFrame(after);
}

} // namespace korvat
