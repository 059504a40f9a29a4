#include "engine/filters/RationalFilter.h"

#include <algorithm>
#include <cstring>

#include "engine/dsp/ScaleAdd.h"

namespace korvat
{

void RationalFilter::setSections(const std::vector<std::vector<IirSection>>& newCascades)
{
    cascades = newCascades;
}

void RationalFilter::prepareState(AudioNodeBase* from)
{
    size_t sectionCount = 0;
    size_t registerCount = 1;
    for (const std::vector<IirSection>& cascade : cascades)
    {
        sectionCount = std::max(sectionCount, cascade.size());
        for (const IirSection& section : cascade)
            registerCount = std::max({registerCount, section.a.size(), section.b.size()});
    }
    state = ArrayBuffer<3>(static_cast<int64_t>(sectionCount), static_cast<int64_t>(registerCount),
                           static_cast<int64_t>(std::max(in.nch, 0)));
    Filter::start(from);
}

void RationalFilter::process(Block block, AudioNodeBase*)
{
    if (cascades.empty())
        return;
    const int64_t channels = state.view.extents[2];
    const bool perChannel = cascades.size() >= 2;
    // The registers hold exactly `channels` channels and the out buffer is laid out for out.nch:
    // anything else would read or write past them.
    if (channels == 0 || block.nch != channels || out.nch != channels)
        return;
    if (perChannel && static_cast<int64_t>(cascades.size()) < channels)
        return;
    const int64_t capacity = static_cast<int64_t>(out.buffer.size()) / channels;
    if (capacity == 0)
        return;

    int64_t done = 0;
    do
    {
        const int64_t frames = std::min(capacity, block.frames - done);
        const float* input = block.data + done * block.nch;
        if (perChannel)
            processPerChannel(input, block.nch, frames);
        else
            processShared(input, block.nch, frames);
        out.process(Block{frames, channels, out.buffer.data()}, this);
        done += frames;
    } while (done < block.frames);
}

void RationalFilter::processShared(const float* input, int64_t inputStride, int64_t frames)
{
    const int64_t channels = state.view.extents[2];
    float* output = out.buffer.data();
    const std::vector<IirSection>& sections = cascades.front();

    if (sections.empty())
    {
        for (int64_t f = 0; f < frames; ++f)
            std::memcpy(output + f * channels, input + f * inputStride,
                        static_cast<size_t>(channels) * sizeof(float));
        return;
    }

    auto registerRow = [&](size_t j, size_t l)
    {
        return ArrayView<1>{{channels},
                            &state.view(static_cast<int64_t>(j), static_cast<int64_t>(l), 0)};
    };

    for (size_t j = 0; j < sections.size(); ++j)
    {
        const IirSection& section = sections[j];
        const size_t lb = section.b.size();
        const size_t la = section.a.size();
        const size_t m = std::max({la, lb, size_t{1}});
        const float b0 = lb > 0 ? static_cast<float>(section.b[0]) : 0.0f;
        float* rows = &state.view(static_cast<int64_t>(j), 0, 0);

        for (int64_t f = 0; f < frames; ++f)
        {
            float* y = output + f * channels;
            const float* x = j == 0 ? input + f * inputStride : y;
            const ArrayView<1> xView{{channels}, const_cast<float*>(x)};
            const ArrayView<1> yView{{channels}, y};

            for (size_t l = 1; l < lb; ++l)
                scaleAdd(registerRow(j, l), 1.0f, xView, static_cast<float>(section.b[l]));
            if (j == 0)
                std::memcpy(y, x, static_cast<size_t>(channels) * sizeof(float));
            scaleAdd(yView, b0, registerRow(j, 0), 1.0f);
            for (size_t l = 1; l < la; ++l)
                scaleAdd(registerRow(j, l), 1.0f, yView, static_cast<float>(-section.a[l]));

            std::memmove(rows, rows + channels,
                         static_cast<size_t>((m - 1) * channels) * sizeof(float));
            std::fill(rows + (m - 1) * channels, rows + m * channels, 0.0f);
        }
    }
}

void RationalFilter::processPerChannel(const float* input, int64_t inputStride, int64_t frames)
{
    const int64_t channels = state.view.extents[2];
    float* output = out.buffer.data();

    for (int64_t c = 0; c < channels; ++c)
    {
        const std::vector<IirSection>& sections = cascades[static_cast<size_t>(c)];
        if (sections.empty())
        {
            for (int64_t f = 0; f < frames; ++f)
                output[f * channels + c] = input[f * inputStride + c];
            continue;
        }
        for (size_t j = 0; j < sections.size(); ++j)
        {
            const IirSection& section = sections[j];
            const size_t lb = section.b.size();
            const size_t la = section.a.size();
            const size_t m = std::max({la, lb, size_t{1}});
            const double b0 = lb > 0 ? section.b[0] : 0.0;
            // Register l of this section and channel is s[l * channels].
            float* s = &state.view(static_cast<int64_t>(j), 0, c);

            for (int64_t f = 0; f < frames; ++f)
            {
                const float x = j == 0 ? input[f * inputStride + c] : output[f * channels + c];
                const double y = static_cast<double>(s[0]) + static_cast<double>(x) * b0;
                output[f * channels + c] = static_cast<float>(y);
                for (size_t l = 1; l < lb; ++l)
                    s[l * channels] = static_cast<float>(static_cast<double>(s[l * channels]) +
                                                         section.b[l] * static_cast<double>(x));
                for (size_t l = 1; l < la; ++l)
                    s[l * channels] =
                        static_cast<float>(static_cast<double>(s[l * channels]) - section.a[l] * y);
                for (size_t l = 0; l + 1 < m; ++l)
                    s[l * channels] = s[(l + 1) * channels];
                s[(m - 1) * channels] = 0.0f;
            }
        }
    }
}

} // namespace korvat
