#pragma once

#include "engine/graph/AudioNode.h"

namespace korvat {

// A processing stage between an input port and an output port. A call that
// comes from `in` goes on to `out`; every other call (from `out`, from any
// other node, or from outside the graph) goes to `in`. So data flows in -> out
// and ticks flow out -> in. The filter's only peers are its own ports, so its
// setters ignore their value and the changed handlers copy it from the port
// that called, which has already stored it.
class Filter : public AudioNodeBase
{
public:
    Filter();

    bool nChanged(AudioNodeBase* from) override;
    bool nchChanged(AudioNodeBase* from) override;
    bool fsChanged(AudioNodeBase* from) override;
    bool fftSizeChanged(AudioNodeBase* from) override;
    void process(Block block, AudioNodeBase* from) override;
    void tick(double seconds, AudioNodeBase* from) override;
    void processFrame(Frame frame, unsigned advance, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;
    void stop(AudioNodeBase* from) override;
    void timestamp(int64_t time, AudioNodeBase* from) override;

    AudioSink in;
    AudioSource out;

protected:
    // The port a call from `from` continues through.
    AudioNode& otherPort(AudioNodeBase* from) { return from == &in ? static_cast<AudioNode&>(out) : in; }
};

// A stage made of an inner chain of member nodes linked between its own ports
// (in, first member, ..., last member, out). Every call that reaches the
// container itself ends there, so formats, data and control cross it only
// through the inner chain. A start flood arrives twice, once through each port.
class ContainerFilter : public Filter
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
    // Finds the inner chain from in to out; does not forward.
    void start(AudioNodeBase* from) override;
    // Empties the path; does not forward.
    void stop(AudioNodeBase* from) override;
    void timestamp(int64_t time, AudioNodeBase* from) override;

    // The inner chain from in to out, both included; found at start.
    std::vector<AudioNodeBase*> path;
};

} // namespace korvat
