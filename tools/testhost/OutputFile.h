#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>
#include <string>

namespace korvat
{

// A file the host writes, as a Unix tool writes its output:
// - a regular file, new or existing, is written to a temporary file beside it (".NAME.XXXXXX",
//   the existing file's permissions kept) and renamed over it only by commit(): a run that fails
//   or ends before leaves the old file, or none, never a part of one;
// - a symbolic link is followed to its target, which is then written as above; the link stays;
// - a character device (a null device, a terminal) or a named pipe is written through, in order,
//   and never deleted or replaced; nothing seeks on it, so what is written must be known from its
//   start (a WAV header holds the sizes before the samples);
// - a folder, a block device or a socket is refused.
// One thread.
class OutputFile : public juce::OutputStream
{
public:
    // Opens `target` for writing (a named pipe waits here for its reader). Throws
    // std::runtime_error naming the path and the reason when it cannot.
    explicit OutputFile(const juce::File& target);
    // Without commit(): the temporary file goes and the target stays as it was.
    ~OutputFile() override;

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Why `target` cannot be written, without opening or creating anything: it is a folder, a block
    // device or a socket, its folder does not exist, or it cannot be looked at. Nothing when it
    // can be tried. For a check before a run's work; the constructor checks again.
    static std::optional<std::string> problem(const juce::File& target);

    // False after a write failed; the first failure's reason is kept for commit().
    bool write(const void* data, size_t bytes) override;
    void flush() override {}
    juce::int64 getPosition() override { return position; }
    // Only to where the output already is: a pipe or a device cannot seek.
    bool setPosition(juce::int64 newPosition) override { return newPosition == position; }

    // Completes the output: closes it and, for a regular file, renames the temporary file over
    // the target. Throws std::runtime_error with the reason of the first write that failed, or of
    // the close or rename.
    void commit();

    // Why a write failed (the first that did); nothing while none has.
    const std::optional<std::string>& writeFailure() const { return failure; }

    // Where the bytes go in the end: the target, its links followed.
    const std::string& path() const { return finalPath; }

private:
    std::string named;         // as the caller gave it, for messages
    std::string finalPath;     // the links followed
    std::string temporaryPath; // empty when writing through a device or a pipe
    int descriptor = -1;
    juce::int64 position = 0;
    std::optional<std::string> failure;

    void fail(const std::string& what, int error);
    void discard();
};

// Writes an image as a PNG file through an OutputFile; throws std::runtime_error when it cannot.
void writePng(const juce::Image& image, const juce::File& file);

} // namespace korvat
