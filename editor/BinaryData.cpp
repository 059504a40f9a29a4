#include "editor/BinaryData.h"

#include <cstring>

#include "EditorBinaryData.h"

namespace korvat::BinaryData
{

const char* const& ComfortaaSemiBold_ttf = generatedResources::ComfortaaSemiBold_ttf;
const int ComfortaaSemiBold_ttfSize = generatedResources::ComfortaaSemiBold_ttfSize;
const char* const& logo_svg = generatedResources::logo_svg;
const int logo_svgSize = generatedResources::logo_svgSize;

namespace
{

// The generated lookups select by a 31-multiplier hash alone and dereference the name
// without a null check; this table lets both lookups check the name itself first.
bool isResourceName(const char* name)
{
    if (name == nullptr)
        return false;
    for (int i = 0; i < generatedResources::namedResourceListSize; ++i)
        if (std::strcmp(generatedResources::namedResourceList[i], name) == 0)
            return true;
    return false;
}

} // namespace

const char* getNamedResource(const char* resourceNameUTF8, int& numBytes)
{
    numBytes = 0;
    if (!isResourceName(resourceNameUTF8))
        return nullptr;
    return generatedResources::getNamedResource(resourceNameUTF8, numBytes);
}

const char* getNamedResourceOriginalFilename(const char* resourceNameUTF8)
{
    if (!isResourceName(resourceNameUTF8))
        return nullptr;
    return generatedResources::getNamedResourceOriginalFilename(resourceNameUTF8);
}

} // namespace korvat::BinaryData
