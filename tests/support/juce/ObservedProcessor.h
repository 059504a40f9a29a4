#pragma once

#include <atomic>
#include <memory>

#include <juce_events/juce_events.h>

#include "plugin/QuorProcessor.h"

namespace korvat::test
{

// Counts the change notifications that reach the message thread.
struct NotificationCounts
{
    int input = 0;
    int order = 0;
    int gain = 0;
    int total() const { return input + order + gain; }
};

// The processor with its notifications observed; the counts live outside it,
// so that they can be read after it is gone.
class ObservedProcessor : public QuorProcessor
{
public:
    explicit ObservedProcessor(NotificationCounts& counts) : counts(counts) {}

    // What a host does: tell the rate and block size, then prepare.
    void prepare(double rate, int frames)
    {
        setRateAndBufferSizeDetails(rate, frames);
        prepareToPlay(rate, frames);
    }

protected:
    void inputChanged() override { ++counts.input; }
    void orderChanged() override { ++counts.order; }
    void gainChanged() override { ++counts.gain; }

private:
    NotificationCounts& counts;
};

// Runs the message loop until every message posted so far has been delivered
// (messages are delivered in the order they were posted).
inline void deliverNotifications()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([done] { done->store(true); });
    while (!done->load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
}

} // namespace korvat::test
