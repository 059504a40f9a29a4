#pragma once

namespace korvat::test
{

// The temperature the encoder works at, from the wavenumber step of its bins:
// the speed of sound is 2 pi fs / (N step), and 331.3 sqrt(1 + T / 273.15) m/s
// at T degrees Celsius. fs is the rate the encoder was started at (a device
// chain's, the device's); a measured rate that reaches its port later leaves
// its design as it is.
template <typename Encoder> double encoderCelsius(Encoder& encoder, double designRate)
{
    const double speed =
        2.0 * 3.141592653589793 * designRate / (encoder.in.fftSize * encoder.wavenumberStep());
    const double ratio = speed / 331.3;
    return 273.15 * (ratio * ratio - 1.0);
}

} // namespace korvat::test
