#include "engine/filters/Reblock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvat
{

namespace
{

// Copies the stream floats of spans into dst; returns dst after them.
float* copyFrom(const RingSpans<float>& spans, float* dst)
{
    std::memcpy(dst, spans.first.data, sizeof(float) * static_cast<size_t>(spans.first.length));
    dst += spans.first.length;
    if (spans.second.length > 0)
        std::memcpy(dst, spans.second.data,
                    sizeof(float) * static_cast<size_t>(spans.second.length));
    return dst + spans.second.length;
}

void copyInto(const RingSpans<float>& spans, const float* src)
{
    std::memcpy(spans.first.data, src, sizeof(float) * static_cast<size_t>(spans.first.length));
    if (spans.second.length > 0)
        std::memcpy(spans.second.data, src + spans.first.length,
                    sizeof(float) * static_cast<size_t>(spans.second.length));
}

} // namespace

Reblock::Reblock(bool pullOnlyMode) : pullOnly(pullOnlyMode) {}

Latency Reblock::latency()
{
    if (in.n <= 0 || !(in.fs > 0.0))
        return {0.0, false};
    if (pullOnly)
        return {0.0, true};
    const int waiting = (out.n - 1) - (out.n - 1) % in.n;
    return {std::max(waiting, 0) / in.fs, true};
}

bool Reblock::nChanged(AudioNodeBase*)
{
    return true;
}

void Reblock::sizeRing()
{
    const int64_t nch = std::max(in.nch, 0);
    const int64_t frames = capacity > 0 ? capacity : int64_t(std::max(out.n + in.n, 0)) * nch;
    ring.assign(static_cast<size_t>(frames * nch), 0.0f);
    writer.attach(ring.data(), ringFloats());
    reader.attach(ring.data(), ringFloats());
    writer.moveTo(0);
    reader.moveTo(0);
    dropBefore.store(0, std::memory_order_release);
    silenceAt = 0;
    silence = 0;
    silencePlaced = false;
}

void Reblock::setCapacity(int frames)
{
    capacity = std::max(frames, 0);
    sizeRing();
}

void Reblock::start(AudioNodeBase* from)
{
    sizeRing();
    otherPort(from).start(this);
}

void Reblock::stop(AudioNodeBase* from)
{
    ring.resize(0);
    writer.attach(ring.data(), 0);
    reader.attach(ring.data(), 0);
    writer.moveTo(0);
    reader.moveTo(0);
    dropBefore.store(0, std::memory_order_release);
    silenceAt = 0;
    silence = 0;
    silencePlaced = false;
    otherPort(from).stop(this);
}

bool Reblock::tryLockRing()
{
    bool expected = false;
    return ringGuard.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                             std::memory_order_relaxed);
}

void Reblock::unlockRing()
{
    ringGuard.store(false, std::memory_order_release);
}

int64_t Reblock::pendingFloats() const
{
    const int64_t oldest = std::max(reader.position(), dropBefore.load(std::memory_order_acquire));
    return writer.position() - oldest + silence;
}

void Reblock::applyDrop()
{
    const int64_t drop = dropBefore.load(std::memory_order_acquire);
    if (drop <= reader.position())
        return;
    // Owed silence that sat among the dropped data goes with them.
    if (silence > 0 && silenceAt < drop)
        silence = 0;
    reader.moveTo(drop);
}

int64_t Reblock::take(float* dst, int64_t count)
{
    int64_t done = 0;
    while (done < count)
    {
        const int64_t r = reader.position();
        if (silence > 0 && r == silenceAt)
        {
            const int64_t k = std::min(silence, count - done);
            std::fill(dst + done, dst + done + k, 0.0f);
            silence -= k;
            done += k;
            continue;
        }
        const int64_t end = silence > 0 ? silenceAt : writer.position();
        const int64_t k = std::min(end - r, count - done);
        if (k <= 0)
            break;
        copyFrom(reader.spansAt(r, k), dst + done);
        reader.moveTo(r + k);
        done += k;
    }
    return done;
}

void Reblock::emitOutBlock()
{
    out.process(Block{out.n, out.nch, out.buffer.data()}, this);
}

void Reblock::process(Block block, AudioNodeBase*)
{
    if (ring.empty())
        return;

    if (block.frames > 0 && block.nch > 0 && block.data != nullptr)
    {
        const float* src = block.data;
        const int64_t size = writer.size;
        const int64_t w = writer.position();
        const int64_t oldest =
            std::max(reader.position(), dropBefore.load(std::memory_order_acquire));
        const int64_t free = size - (w - oldest);
        int64_t need = block.frames * block.nch;
        const bool overflow = need > free;
        if (overflow)
            std::printf("reblock overflow %lld %lld %d %d\n", static_cast<long long>(block.frames),
                        static_cast<long long>(in.nch > 0 ? free / in.nch : 0), in.n, out.n);
        if (need > size)
        {
            // A block longer than the whole ring: only its newest whole frames fit.
            const int64_t keepFrames = size / block.nch;
            src += (block.frames - keepFrames) * block.nch;
            need = keepFrames * block.nch;
        }
        if (overflow)
        {
            // The oldest unread samples give way, unless the consumer is copying
            // right now: then the new block is the one lost.
            if (need > 0 && tryLockRing())
            {
                dropBefore.store(w + need - size, std::memory_order_release);
                copyInto(writer.spansAt(w, need), src);
                writer.moveTo(w + need);
                unlockRing();
            }
        }
        else if (need > 0)
        {
            copyInto(writer.spansAt(w, need), src);
            writer.moveTo(w + need);
        }
    }

    if (pullOnly)
        return;

    const int64_t blockFloats = int64_t(out.n) * out.nch;
    if (blockFloats <= 0 || blockFloats > static_cast<int64_t>(out.buffer.size()))
        return;
    for (;;)
    {
        if (!tryLockRing())
            return;
        applyDrop();
        if (pendingFloats() < blockFloats)
        {
            unlockRing();
            return;
        }
        take(out.buffer.data(), blockFloats);
        unlockRing();
        emitOutBlock();
    }
}

void Reblock::tick(double seconds, AudioNodeBase*)
{
    const int64_t bufferFloats = static_cast<int64_t>(out.buffer.size());
    if (ring.empty() || out.nch <= 0 || bufferFloats == 0)
        return;

    // At most one out block per tick: the out buffer holds no more.
    const double wanted = std::floor(seconds * out.fs + 0.5);
    const int64_t count =
        wanted > 0.0 ? std::min<int64_t>(static_cast<int64_t>(std::min(wanted, 1e9)), out.n) : 0;
    const int64_t need = std::min(count * out.nch, bufferFloats);

    int64_t owed = 0;
    int64_t owedAt = 0;
    bool late = false;
    if (pendingFloats() < need && in.n > 0 && in.fs > 0.0)
    {
        // Ask the producers for whole input blocks, enough also for the data that
        // a reader ahead of the writer will drop; what they fail to deliver is
        // made up with silence, counted from where the writer stood before asking.
        const int64_t written = writer.position();
        const int64_t ahead = std::max<int64_t>(reader.position() - written, 0);
        const int64_t blockFloats = int64_t(in.n) * out.nch;
        const int64_t blocks = (count * out.nch + ahead + blockFloats - 1) / blockFloats;
        const int64_t target = written + blocks * blockFloats;
        for (int64_t i = 0; i < blocks; ++i)
            in.tick(in.n / in.fs, this);
        late = pullOnly && silencePlaced;
        if (!late)
        {
            owedAt = writer.position();
            owed = target - owedAt;
            silencePlaced = silencePlaced || owed > 0;
        }
    }

    float* dst = out.buffer.data();
    if (!tryLockRing())
    {
        // The producer is overwriting after an overflow: this tick plays silence.
        std::fill(dst, dst + bufferFloats, 0.0f);
        emitOutBlock();
        return;
    }
    applyDrop();
    int64_t done = 0;
    if (owed > 0)
    {
        // Silence still owed from an earlier underrun lies before the new one and
        // is shorter than this request, so it is played out first.
        if (silence > 0 && silenceAt != owedAt)
            done = take(dst, std::min(need, (silenceAt - reader.position()) + silence));
        if (silence == 0)
        {
            silenceAt = owedAt;
            silence = owed;
        }
        else if (silenceAt == owedAt)
        {
            silence += owed;
        }
    }
    const bool enough = done + pendingFloats() >= need;
    if (enough || late)
        done += take(dst + done, need - done);
    if (late && done < need)
    {
        // Silence in place of the samples that have not arrived; the reader passes
        // over their place, so they are dropped when they come.
        std::fill(dst + done, dst + need, 0.0f);
        reader.moveTo(reader.position() + (need - done));
        done = need;
    }
    unlockRing();
    if (!enough && !late)
        return;
    // A request shorter than the out block leaves the rest of it silent.
    std::fill(dst + done, dst + std::min<int64_t>(int64_t(out.n) * out.nch, bufferFloats), 0.0f);
    emitOutBlock();
}

// ---------------------------------------------------------------------------
// PeriodReblock

PeriodReblock::PeriodReblock(float period, bool fromInput, bool pullOnlyMode)
    : Reblock(pullOnlyMode), periodSeconds(period),
      target(fromInput ? static_cast<AudioNode*>(&out) : &in),
      driving(fromInput ? static_cast<AudioNode*>(&in) : &out)
{
}

int PeriodReblock::blocksPerPeriod() const
{
    const int n = driving->n;
    const double fs = driving->fs;
    if (n <= 0 || !(fs > 0.0))
        return 1;
    const int periodPlusHalf = static_cast<int>(double(periodSeconds) * fs + n / 2);
    return std::max(1, periodPlusHalf / n);
}

int nearestDivisor(int n, int p)
{
    if (n <= 0 || p <= 0)
        return 1;
    const int q = (n + p / 2) / p;
    if (q <= 0)
        return 1;
    for (int j = 0; j < q; ++j)
    {
        if (n % (q + j) == 0)
            return q + j;
        if (q - j > 0 && n % (q - j) == 0)
            return q - j;
    }
    return 1;
}

int PeriodReblock::targetN() const
{
    const int n = driving->n;
    const double fs = driving->fs;
    int divisor = 1;
    if (n > 0 && fs > 0.0)
    {
        // Samples per period, as a single-precision product of the whole rate.
        const int p =
            static_cast<int>(std::floor(static_cast<float>(std::floor(fs)) * periodSeconds));
        divisor = nearestDivisor(n, p);
    }
    return blocksPerPeriod() * n / divisor;
}

bool PeriodReblock::nChanged(AudioNodeBase* from)
{
    if (from != driving)
        return true;
    return target->setN(targetN(), this);
}

bool PeriodReblock::fsChanged(AudioNodeBase* from)
{
    const bool passed = Filter::fsChanged(from);
    bool resized = true;
    if (from == driving)
        resized = target->setN(targetN(), this);
    return passed && resized;
}

// ---------------------------------------------------------------------------
// BlockRequests

void BlockRequests::tick(double, AudioNodeBase*) {}

} // namespace korvat
