#pragma once

namespace korvat
{

// The largest stream formats the plug-in builds its chains for. Stages size their buffers from
// the rate and the block lengths (a reblocking ring from the square of its channel count times
// its two block lengths), so a host or an interface that asks for more gets no chain rather than
// a chain that takes gigabytes.

// Hz: the highest rate converters offer (16 x 48 kHz).
inline constexpr double maxSampleRate = 768000.0;

// Frames per host block: the largest buffer size hosts and audio interfaces commonly offer. The
// reblocking ring at the entry of the host's encoding chain holds the host's block times the
// square of the 84 capsule channels; at this length and the highest rate the whole chain takes
// half a gigabyte, at twice the length almost a gigabyte.
inline constexpr int maxHostBlockFrames = 8192;

} // namespace korvat
