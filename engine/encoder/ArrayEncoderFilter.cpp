/*
 * Sets up an array encoder whose input carries one channel per capsule and whose output carries
 * channels(), and keeps its sampled encoder in step with the air temperature. Temperature changes
 * are taken under setupMutex: before a transform size is known they are only stored, and
 * afterwards resample calls sampleEncoder and then swaps encoder with spare under the frame mutex.
 */
#include "engine/encoder/ArrayEncoderFilter.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/dsp/MathConstants.h"
#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/Wavenumbers.h"

namespace korvat
{

namespace
{

int requireOrder(int order, const char* owner)
{
    if (order < 1 || order > 5)
        throw std::invalid_argument(std::string(owner) + ": order must be 1 to 5");
    return order;
}

bool usableTemperature(double celsius)
{
    const float speed = speedOfSound(static_cast<float>(celsius));
    // A temperature is rejected when its speed of sound is not positive and finite, because the
    // wavenumber step divides by that speed.
    return std::isfinite(speed) && speed > 0.0f;
}

} // namespace

ArrayEncoderFilter::ArrayEncoderFilter(const char* owner, int ambisonicOrder, int model,
                                       ParPool* pool)
    : ParFilter(pool), order(requireOrder(ambisonicOrder, owner)), modelId(model),
      capsules(requireMicSpec(model, owner).capsules)
{
    nchChanged(nullptr);
}

bool ArrayEncoderFilter::nchChanged(AudioNodeBase*)
{
    out.setNch(channels(), this);
    in.setNch(capsules, this);
    return false;
}

void ArrayEncoderFilter::setTemperature(double celsius)
{
    std::lock_guard<std::mutex> setup(setupMutex);
    if (transformSize == 0)
    {
        if (usableTemperature(celsius))
            temperature = celsius;
        return;
    }
    resample(celsius);
}

void ArrayEncoderFilter::resample(double celsius)
{
    if (!usableTemperature(celsius) || interpolator.fftSize == 0)
        return;
    temperature = celsius;
    // When the encoder was already sampled at this temperature, only the recorded temperature
    // changes and no resampling happens.
    if (celsius == sampledCelsius)
        return;
    const double speed = speedOfSound(static_cast<float>(celsius));
    // The argument is the wavenumber step per bin, 2 pi fs / (c N), where c is the speed of sound
    // and N the transform size.
    sampleEncoder(twoPi * sampleRate / (speed * transformSize));
    {
        std::lock_guard<std::mutex> frame(mutex);
        std::swap(encoder, spare);
    }
    sampledCelsius = celsius;
}

double ArrayEncoderFilter::wavenumberStep()
{
    std::lock_guard<std::mutex> setup(setupMutex);
    return sampleRate * twoPi /
           (transformSize * static_cast<double>(speedOfSound(static_cast<float>(temperature))));
}

} // namespace korvat
