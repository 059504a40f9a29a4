#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace korvat {

// Time-domain block passed between nodes. It points into its producer's buffer
// and is valid only during the call that carries it. Samples are interleaved,
// frame-major: frame f, channel c is data[f * nch + c].
struct Block
{
    int64_t frames = 0;
    int64_t nch = 0;
    float* data = nullptr;
};

// Spectral frame in split-complex form; element (channel c, bin k) is
// re[c * channelStride + k * binStride] (and the same offset in im).
struct Frame
{
    float* re = nullptr;
    float* im = nullptr;
    int64_t nch = 0;
    int64_t bins = 0;
    int64_t channelStride = 0;
    int64_t binStride = 0;
};

// Delay a node adds to a path. valid == false: no latency available, seconds
// carries no meaning.
struct Latency
{
    double seconds = 0.0;
    bool valid = false;
};

// Root of every graph node. Links are undirected and mutual; a node forwards
// every call it does not consume to all of its peers except the sender, so a
// call floods the graph without returning to where it came from.
//
// Threading: the graph takes no locks. Its owner serialises building, format
// changes, start/stop and processing (see Filter_AudioProcessor::mutex).
class AudioNodeBase
{
public:
    AudioNodeBase() = default;
    AudioNodeBase(const AudioNodeBase&) = delete;
    AudioNodeBase& operator=(const AudioNodeBase&) = delete;

    // Detaches the node from every peer first, so no dangling link survives it.
    virtual ~AudioNodeBase();

    virtual Latency latency();
    virtual bool nChanged(AudioNodeBase* from) = 0;
    virtual bool nchChanged(AudioNodeBase* from) = 0;
    virtual bool fsChanged(AudioNodeBase* from) = 0;
    virtual bool fftSizeChanged(AudioNodeBase* from) = 0;
    virtual void process(Block block, AudioNodeBase* from) = 0;
    // Seconds of time passed without data reaching the consumer; travels
    // against the data flow.
    virtual void tick(double seconds, AudioNodeBase* from) = 0;
    // advance: time-domain frames from this frame's first sample to the next
    // frame's first sample (0: the frame completes no output samples).
    virtual void processFrame(Frame frame, unsigned advance, AudioNodeBase* from) = 0;
    virtual void start(AudioNodeBase* from) = 0;
    virtual void stop(AudioNodeBase* from) = 0;
    virtual bool setFftSize(int fftSize, int n, AudioNodeBase* from);
    virtual bool setN(int n, AudioNodeBase* from);
    // Steady-clock nanoseconds that travel with the data.
    virtual void timestamp(int64_t time, AudioNodeBase* from) = 0;
    virtual bool setNch(int nch, AudioNodeBase* from);
    virtual bool setFs(double fs, AudioNodeBase* from);

    // Removes this node from every peer's links (once per own link) and clears
    // its own links.
    void disconnectAll();

    // Peers in link order; a peer linked twice is listed twice.
    std::vector<AudioNodeBase*> links;

protected:
    // Calls op on every peer except from, in link order, re-reading the link
    // count at every step.
    template <typename Op> void forward(AudioNodeBase* from, Op&& op)
    {
        for (size_t i = 0; i < links.size(); ++i)
            if (links[i] != from)
                op(links[i]);
    }

    // As forward, stopping at the first peer that refuses; returns false then.
    template <typename Op> bool forwardUntilRefused(AudioNodeBase* from, Op&& op)
    {
        for (size_t i = 0; i < links.size(); ++i)
            if (links[i] != from && !op(links[i]))
                return false;
        return true;
    }
};

// A node with a stream format. 0 means "not set yet" for every format value.
class AudioNode : public AudioNodeBase
{
public:
    Latency latency() override;
    bool nChanged(AudioNodeBase* from) override;
    bool nchChanged(AudioNodeBase* from) override;
    bool fsChanged(AudioNodeBase* from) override;
    bool fftSizeChanged(AudioNodeBase* from) override;
    void process(Block block, AudioNodeBase* from) override;
    void tick(double seconds, AudioNodeBase* from) override;
    void processFrame(Frame frame, unsigned advance, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;
    void stop(AudioNodeBase* from) override;
    bool setFftSize(int fftSize, int n, AudioNodeBase* from) override;
    bool setN(int n, AudioNodeBase* from) override;
    void timestamp(int64_t time, AudioNodeBase* from) override;
    bool setNch(int nch, AudioNodeBase* from) override;
    bool setFs(double fs, AudioNodeBase* from) override;

    // active := true, then the start flood goes on. The common tail of every start.
    void activate(AudioNodeBase* from);

    bool active = false;
    int n = 0;          // frames per block; on a spectral stream the hop
    int nch = 0;
    int fftSize = 0;    // 0 for a time-domain stream
    double fs = 0.0;    // Hz, of the time-domain signal the stream represents
};

// Output port. Its owner fills buffer and pushes it; a free-standing source has
// no owner.
class AudioSource : public AudioNode
{
public:
    AudioSource() = default;
    explicit AudioSource(AudioNodeBase* ownerNode) : owner(ownerNode) {}

    // Sizes the buffer for the format ((fftSize/2 + 1) * nch * 2 floats for a
    // spectral stream, real plane then imaginary plane; else n * nch), zeroes it.
    void start(AudioNodeBase* from) override;
    // Empties the buffer but keeps its storage for the next start.
    void stop(AudioNodeBase* from) override;

    // Sends the buffer as a spectral frame to every peer except the owner.
    void emitFrame(unsigned advance);

    AudioNodeBase* owner = nullptr;
    std::vector<float> buffer;
};

// Input port; remembers what last reached it. Cleared at start, kept at stop.
class AudioSink : public AudioNode
{
public:
    void process(Block block, AudioNodeBase* from) override;
    void processFrame(Frame frame, unsigned advance, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;

    Block lastBlock;
    Frame lastFrame;
    unsigned lastAdvance = 0;
};

// Counts every change of any node's links in the process. A cached path is
// still valid while this value is unchanged.
uint64_t linkGeneration();
void noteLinksChanged();

} // namespace korvat
