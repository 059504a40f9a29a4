#pragma once

#include <chrono>
#include <thread>

namespace korvat::test
{

// Waits until condition() holds, looking again every 200 microseconds; false if it still did not
// after `bound`. The bound is there against a hang only: a minute is more than a busy machine or a
// sanitizer ever holds a thread up, so a false verdict means a stuck thread. Neither allocates
// nor locks while it waits, so it may wait inside a census.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::steady_clock::duration bound = std::chrono::minutes(1))
{
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace korvat::test
