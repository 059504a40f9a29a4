#pragma once

#include <cstdint>

#include "engine/encoder/Quor.h"

namespace korvat
{

// What the plane-wave analysis found in one first-order group of one bin of one frame.
struct WaveRecord
{
    // 0 no wave, 1 one wave, 2 two waves.
    int32_t kind = 0;
    // Amplitudes of wave 0 and wave 1: the magnitude of each wave's complex amplitude, that is of
    // its share of the group's W channel; 0 where there is no such wave.
    float amplitude[2] = {0.0f, 0.0f};
    // Unit directions (x, y, z) of wave 0 and wave 1. Meaningless where the amplitude is 0 (both
    // in a kind-0 record, the second in a kind-1 record); readers go by the amplitudes.
    float direction[2][3] = {};
};

// The analysis engine's records, one frame after another, in the capture-ring layout (records:
// storage, data, size in records, atomic `written` counting records ever written and never
// wrapping). A frame is frameRecords consecutive records (bins x groups, bin-major: the record of
// bin j and group k is the frame's first slot + j groups + k) starting at slot written mod size;
// the ring holds a whole number of frames, so a frame never wraps around its end. Storage starts
// zero-filled: every record a kind-0 record with zero amplitudes.
//
// The ring holds `frames` complete frames that readers may lag behind by, plus the one the
// producer is writing.
//
// Threading: one producer thread (the engine's processing) stores a frame's records and then
// publishes the frame; any number of readers on other threads read complete frames with
// readFrame, which copies a frame and reports whether the producer may have overwritten it while
// it was read. Nothing is locked; record fields are written and read as release and acquire
// atomics (RingFields.h), so a reader that lags too far gets a refusal, never a torn record that
// it takes for valid. A reader
// on the producer's own thread (between frames) may read records.data directly.
class WaveRecordRing
{
public:
    // frameRecords >= 1 records per frame; frames >= 1 frames that readers may lag behind by.
    // Throws std::invalid_argument otherwise.
    WaveRecordRing(int64_t frameRecords, int64_t frames);

    // Producer side, on the producing thread only.
    // The slot of the first record of the frame being written.
    int64_t frameSlot() const;
    // Stores a record at a slot of the frame being written.
    void store(int64_t slot, const WaveRecord& record);
    // Publishes the frame being written: written grows by frameRecords, and the next frame's
    // slot follows.
    void publishFrame();

    // Reader side, on any thread.
    // Complete frames ever written.
    int64_t framesWritten() const;
    // The oldest frame that is still certain to be intact when framesWritten() returned
    // `complete`: complete - frames, or 0.
    int64_t oldestReadableFrame(int64_t complete) const;
    // Copies the frameRecords records of frame number `frame` (0 the first frame ever written)
    // into out. Returns false, with out partly written and meaningless, when the frame is not
    // complete yet or is older than the ring holds, either before the copy or by the time it is
    // done (the producer overtook the reader: the reader should start again from the present).
    bool readFrame(int64_t frame, WaveRecord* out) const;

    CaptureRing<WaveRecord> records;
    int64_t frameRecords;
    int64_t frames;
};

} // namespace korvat
