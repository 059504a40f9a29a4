/*
 * Wires the raw input so that in feeds the Gain, whose output is out.
 */
#include "plugin/inputs/PluginRawInputRaw.h"

#include "engine/graph/Graph.h"

namespace korvat {

PluginRawInputRaw::PluginRawInputRaw()
{
    connect(&in, &gain);
    connect(&out, &gain.out);
}

} // namespace korvat
