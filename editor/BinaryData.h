#pragma once

// The editor's embedded files, in JUCE's convention for generated resource tables: each file
// is a byte array named after it (dots and dashes folded into an identifier) with its size
// in bytes, and two lookups by that identifier. The arrays are references to the generated
// table's own pointers, bound before any code runs, so they may be read from any static
// initialiser.
namespace korvat::BinaryData
{

// The TrueType font "Comfortaa SemiBold" (SIL Open Font License 1.1), unchanged.
extern const char* const& ComfortaaSemiBold_ttf;
extern const int ComfortaaSemiBold_ttfSize;

// The product logo: SVG 1.2 Tiny, 44.682 x 24.506 px.
extern const char* const& logo_svg;
extern const int logo_svgSize;

// The bytes of the resource with the given identifier ("logo_svg"), and its size in
// numBytes; null with numBytes 0 for a null, empty or unknown name. The name is compared
// whole, so a name that merely shares a hash with a resource finds nothing.
const char* getNamedResource(const char* resourceNameUTF8, int& numBytes);

// The file name the resource was made from ("logo.svg"), or null.
const char* getNamedResourceOriginalFilename(const char* resourceNameUTF8);

} // namespace korvat::BinaryData
