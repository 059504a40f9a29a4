#include <atomic>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/PlaneWaveEngine.h"
#include "analysis/WaveRecordRing.h"
#include "engine/dsp/Blas.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "support/engine/FirstOrderGroups.h"
#include "support/engine/PlaneWaveEncoding.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

// A frame whose every record carries the frame's number as amplitude 0 and kind 1.
void writeNumberedFrame(WaveRecordRing& ring, float number)
{
    const int64_t first = ring.frameSlot();
    for (int64_t r = 0; r < ring.frameRecords; ++r)
    {
        WaveRecord record;
        record.kind = 1;
        record.amplitude[0] = number;
        record.direction[0][0] = 1.0f;
        ring.store(first + r, record);
    }
    ring.publishFrame();
}

TEST(WaveRecordRing, HoldsItsFramesPlusTheOneBeingWritten)
{
    WaveRecordRing ring(5, 3);
    EXPECT_EQ(ring.records.size, 20);
    EXPECT_EQ(ring.framesWritten(), 0);
    for (const WaveRecord& r : ring.records.storage)
    {
        EXPECT_EQ(r.kind, 0);
        EXPECT_EQ(r.amplitude[0], 0.0f);
        EXPECT_EQ(r.amplitude[1], 0.0f);
    }
    std::vector<WaveRecord> out(5);
    EXPECT_FALSE(ring.readFrame(0, out.data())); // not written yet

    for (int f = 0; f < 6; ++f)
    {
        EXPECT_EQ(ring.frameSlot(), (f % 4) * 5);
        writeNumberedFrame(ring, static_cast<float>(f + 1));
    }
    EXPECT_EQ(ring.framesWritten(), 6);
    EXPECT_EQ(ring.records.written.load(), 30);
    EXPECT_EQ(ring.oldestReadableFrame(6), 3);
    // Frames 3, 4, 5 are readable; 0 to 2 have been (or may be being) overwritten; 6 is not
    // complete.
    for (int f = 0; f <= 6; ++f)
    {
        const bool readable = f >= 3 && f <= 5;
        ASSERT_EQ(ring.readFrame(f, out.data()), readable) << f;
        if (!readable)
            continue;
        for (const WaveRecord& r : out)
            EXPECT_EQ(r.amplitude[0], static_cast<float>(f + 1));
    }
    EXPECT_THROW(WaveRecordRing(0, 3), std::invalid_argument);
    EXPECT_THROW(WaveRecordRing(5, 0), std::invalid_argument);
}

// An engine on one thread and a reader on another that lags behind by varying amounts: every
// frame the reader accepts is one whole frame, the one it asked for, and a reader that falls
// behind the ring is refused rather than given a frame being overwritten. Run under
// ThreadSanitizer, this is also the check that the reading side has no data race.
TEST(WaveRecordRing, ReaderOnAnotherThreadSeesWholeFramesOnly)
{
    ASSERT_TRUE(openBlas().isLoaded());
    openblas_set_num_threads(1);
    // 32-point frames (17 bins), a ring of two frames: the producer overtakes often.
    PlaneWaveEngine engine(16, 0, 4, 1, 2, 1000.0f, 0.0f, 0.0f, 0.1f, 20, 0.0f, 0.032f);
    ASSERT_EQ(engine.ring.frames, 2);
    const int frames = 3000;
    std::atomic<bool> started{false}, done{false};
    std::atomic<int> accepted{0};

    std::thread reader(
        [&]
        {
            std::vector<WaveRecord> copy(static_cast<size_t>(engine.ring.frameRecords));
            int64_t next = 0;
            int lag = 0;
            started.store(true);
            while (true)
            {
                // Once the producer is done, the frames still in the ring are read before the
                // reader stops.
                const bool finished = done.load();
                const int64_t complete = engine.ring.framesWritten();
                if (next >= complete)
                {
                    if (finished)
                        break;
                    std::this_thread::yield();
                    continue;
                }
                if (next < engine.ring.oldestReadableFrame(complete))
                    next = engine.ring.oldestReadableFrame(complete);
                if (!engine.ring.readFrame(next, copy.data()))
                    continue; // overtaken: start again from what is readable now
                // Frame f is a plane wave of amplitude f + 1 in every analysed bin.
                const float expected = static_cast<float>(next + 1);
                for (size_t j = 1; j + 1 < copy.size(); ++j)
                {
                    if (copy[j].kind != 1 ||
                        std::abs(copy[j].amplitude[0] - expected) > 1e-5f * expected)
                    {
                        ADD_FAILURE() << "frame " << next << ", bin " << j << ": kind "
                                      << copy[j].kind << ", amplitude " << copy[j].amplitude[0];
                        return;
                    }
                }
                accepted.fetch_add(1);
                ++next;
                // Fall behind by a varying amount now and then.
                lag = (lag + 1) % 40;
                for (int spin = 0; spin < lag; ++spin)
                    std::this_thread::yield();
            }
        });

    const Direction d = test::directionOf(30.0, 10.0);
    test::ComplexFrame frame(engine.bins(), 4);
    while (!started.load())
        std::this_thread::yield();
    for (int f = 0; f < frames; ++f)
    {
        for (int j = 0; j < engine.bins(); ++j)
            test::writeGroup(frame, j, 0, {{std::complex<double>(f + 1.0, 0.0), d}});
        engine.process(frame.view(), SplitView<3>{});
        std::this_thread::yield();
    }
    done.store(true);
    reader.join();
    // At least the frames still in the ring when the producer stopped.
    EXPECT_GE(accepted.load(), engine.ring.frames);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
