/*
 * Turns the array core's band matrices into an impulse-response envelope. adoptShape runs only
 * when a core's bins differ from the last ones and precomputes one time response per band;
 * refresh, from the timer or the band slider, copies the matrices under a hold; paint asks
 * envelope for the bands below the slider's band, which weights those responses by a Gram matrix
 * of the weighted matrices, and fills the result scaled to its peak.
 */
#include "editor/PlotIRmag.h"

#include <algorithm>
#include <cmath>

#include "editor/BandSlider.h"
#include "editor/PlotDrawing.h"

namespace korvat
{

PlotIRmag::PlotIRmag(Reference reference) : core(std::move(reference))
{
    addAndMakeVisible(bandSlider);
    styleBandSlider(bandSlider);
    // No bands until a core is seen; the refresh below adopts the first core's shape.
    setBandCount(bandSlider, 0);
    bandSlider.onValueChange = [this] { refresh(); };
    resized();
    refresh();
    startTimerHz(30);
}

PlotIRmag::~PlotIRmag() = default;

int PlotIRmag::transformSize(int bins)
{
    // For example 17 bins need 32 and give 32, 9 bins need 16 and give 16; 1 or 0 bins give 1.
    const int64_t needed = 2 * int64_t{bins} - 2;
    int64_t size = 1;
    while (size < needed)
        size *= 2;
    return static_cast<int>(size);
}

void PlotIRmag::resized()
{
    bandSlider.setBounds(0, 0, getWidth(), std::min(20, getHeight()));
}

void PlotIRmag::adoptShape(const Quor& source)
{
    band = source.band;
    bandStart = source.bandStart;
    bandCount = source.bandCount;
    n = transformSize(static_cast<int>(band.size()));
    // Emptied first, so a core too short for a transform leaves neither transform nor responses
    // behind.
    fft = Fft();
    bandResponses.clear();
    if (n >= shortestTransform)
    {
        fft = Fft(n, 1);
        const size_t bins = static_cast<size_t>(n / 2 + 1);
        std::vector<float> re(bins), im(bins, 0.0f);
        bandResponses.assign(static_cast<size_t>(bandCount) * static_cast<size_t>(n), 0.0f);
        for (int u = 0; u < bandCount; ++u)
        {
            std::fill(re.begin(), re.end(), 0.0f);
            // bandStart holds bandCount + 1 bin edges; band u covers bins bandStart[u] up to but
            // not including bandStart[u + 1].
            std::fill(re.begin() + bandStart[static_cast<size_t>(u)],
                      re.begin() + bandStart[static_cast<size_t>(u) + 1], 1.0f);
            fft.inverseRow(0, re.data(), im.data(),
                           bandResponses.data() + static_cast<size_t>(u) * static_cast<size_t>(n));
        }
    }
    setBandCount(bandSlider, bandCount);
    // Without notification, since onValueChange calls refresh, which is already running this.
    bandSlider.setValue(bandCount - 1.0, juce::dontSendNotification);
}

void PlotIRmag::refresh()
{
    {
        // The hold lives only in this block, so it is released before the slider and the repaint.
        const auto held = core != nullptr ? core->hold() : LiveReference<Quor>::Hold();
        corePresent = static_cast<bool>(held);
        if (held)
        {
            // A restart at another rate brings a core of other bins: bands and responses anew.
            if (held->band != band)
                adoptShape(*held);
            held->copyMatrices(snapshot);
        }
    }
    bandSlider.setVisible(corePresent && n >= shortestTransform);
    repaint();
}

void PlotIRmag::timerCallback()
{
    refresh();
}

std::vector<double> PlotIRmag::envelope(int selected) const
{
    if (!corePresent || n < shortestTransform || bandResponses.empty())
        return {};
    const ArrayView<3>& matrices = snapshot.bandMatrix.view;
    const int64_t inputs = matrices.extents[1];
    const int64_t outputs = matrices.extents[2];
    const int bands = std::clamp(selected, 0, bandCount); // the bands wholly below `selected`
    const auto size = static_cast<size_t>(n);

    // The response of row (j, k) is sum_u c_u h_u with c_u = w[u][j] M[u][j][k] (0 from the band's
    // usable channel count on, and in columns 0 to 3), so the summed squares at time t are
    // h(t)^T C h(t) with C[u][v] = sum over rows of c_u c_v.
    auto usable = [&](int u)
    {
        const int order = snapshot.bandOrder[static_cast<size_t>(u)];
        // An order-3 band uses rows 0 to 15; never more than the matrices' inputs.
        return std::clamp<int64_t>(int64_t{order + 1} * (order + 1), 0, inputs);
    };
    std::vector<double> gram(static_cast<size_t>(bands) * static_cast<size_t>(bands), 0.0);
    for (int u = 0; u < bands; ++u)
        for (int v = 0; v <= u; ++v)
        {
            double sum = 0.0;
            const int64_t rows = std::min(usable(u), usable(v));
            for (int64_t j = 0; j < rows; ++j)
            {
                const float* mu = &matrices(u, j, 0);
                const float* mv = &matrices(v, j, 0);
                double dot = 0.0;
                for (int64_t k = 4; k < outputs; ++k)
                    dot += double(mu[k]) * mv[k];
                sum += dot * snapshot.noiseWeights.row(u)[j] * snapshot.noiseWeights.row(v)[j];
            }
            gram[static_cast<size_t>(u * bands + v)] = sum;
            gram[static_cast<size_t>(v * bands + u)] = sum;
        }

    std::vector<double> squares(size, 0.0);
    std::vector<double> mixed(size);
    // Accumulates h_u(t) times the u-th entry of C h(t), giving h(t)^T C h(t). With one band,
    // C[0][0] = 4 and h_0(t) = 0.5, the square at t is 4 x 0.25 = 1.
    for (int u = 0; u < bands; ++u)
    {
        std::fill(mixed.begin(), mixed.end(), 0.0);
        for (int v = 0; v < bands; ++v)
        {
            const double c = gram[static_cast<size_t>(u * bands + v)];
            // Zero weights, such as those of bands without usable rows, cost no pass over the
            // response.
            if (c == 0.0)
                continue;
            const float* hv = bandResponses.data() + static_cast<size_t>(v) * size;
            for (size_t t = 0; t < size; ++t)
                mixed[t] += c * hv[t];
        }
        const float* hu = bandResponses.data() + static_cast<size_t>(u) * size;
        for (size_t t = 0; t < size; ++t)
            squares[t] += hu[t] * mixed[t];
    }
    for (double& s : squares)
        s = s > 0.0 && std::isfinite(s) ? std::sqrt(s) : 0.0;
    return squares;
}

void PlotIRmag::paint(juce::Graphics& g)
{
    if (!corePresent)
    {
        drawPlotMessage(g, getLocalBounds(), "No array core");
        return;
    }
    if (n < shortestTransform)
    {
        drawPlotMessage(g, getLocalBounds(),
                        "The array core has " + juce::String(band.size()) +
                            " bins: too few for impulse responses");
        return;
    }
    const std::vector<double> env = envelope(selectedBand(bandSlider, bandCount));
    double peak = 0.0;
    for (double e : env)
        peak = std::max(peak, e);
    // An empty envelope, band 0 or all-zero matrices: nothing to scale against, so nothing is
    // drawn.
    if (peak == 0.0)
        return;

    const float width = static_cast<float>(getWidth());
    const float height = static_cast<float>(getHeight());
    g.fillAll(juce::Colours::white);
    juce::Path area;
    // From the bottom-left corner along the envelope, sample t at t x width / n, back to the
    // bottom-right; the peak reaches the top.
    area.startNewSubPath(0.0f, height);
    for (size_t t = 0; t < env.size(); ++t)
        area.lineTo(static_cast<float>(t) * width / static_cast<float>(n),
                    height - static_cast<float>(env[t] / peak) * height);
    area.lineTo(width, height);
    area.closeSubPath();
    g.setColour(juce::Colour(0xff555555));
    g.fillPath(area);
}

} // namespace korvat
