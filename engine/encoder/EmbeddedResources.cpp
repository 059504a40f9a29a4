/*
 * Maps each EmbeddedResource to the bytes of its calibration file and to that file's name. The
 * KORVAT_EMBED lines place every file in .rodata at assembly time, between a start label and an
 * End label. embeddedResource turns a pair of labels into a span, so reading the data needs no
 * file access or allocation at run time. Both switches list every enumerator; a value outside them
 * falls through to an empty span or an empty name.
 */
#include "engine/encoder/EmbeddedResources.h"

// The build passes KORVAT_RESOURCE_DIR, the absolute path of resources/calibration. Each file is
// pulled into read-only data by the assembler (GCC and Clang on ELF targets); the start and end
// labels give its extent.
#ifndef KORVAT_RESOURCE_DIR
#error "KORVAT_RESOURCE_DIR must name the calibration resource directory"
#endif

// Emits a 16-byte-aligned start label, the file's bytes, an End label and one extra zero byte. The
// labels are global, so the extern "C" declarations can bind to them, and hidden, so the module
// does not export them. The span from start to End leaves that zero byte out.
#define KORVAT_EMBED(symbol, file)                                                                 \
    asm(".pushsection .rodata\n"                                                                   \
        ".balign 16\n"                                                                             \
        ".globl " #symbol "\n"                                                                     \
        ".hidden " #symbol "\n" #symbol ":\n"                                                      \
        ".incbin \"" KORVAT_RESOURCE_DIR "/" file "\"\n"                                           \
        ".globl " #symbol "End\n"                                                                  \
        ".hidden " #symbol "End\n" #symbol "End:\n"                                                \
        ".byte 0\n"                                                                                \
        ".popsection\n");                                                                          \
    extern "C" const std::byte symbol[];                                                           \
    extern "C" const std::byte symbol##End[];

// Each symbol becomes a global assembler label, so symbol names must be unique across the library.
// The file name is joined to KORVAT_RESOURCE_DIR by string-literal concatenation.
KORVAT_EMBED(korvatCapsuleLayout, "capsuleLayout.f32")
KORVAT_EMBED(korvatDbTable, "dbTable.f32")
KORVAT_EMBED(korvatEncoderTable, "encoderTable.f32")
KORVAT_EMBED(korvatSectorMatrix3, "sectorMatrix3.f32")
KORVAT_EMBED(korvatSectorMatrix4, "sectorMatrix4.f32")
KORVAT_EMBED(korvatSectorMatrix5, "sectorMatrix5.f32")
KORVAT_EMBED(korvatManifest, "manifest.txt")

namespace korvat
{

// The span length is End minus start; for encoderTable, with the header's layout, that is 97 * 36
// * 84 * 2 floats, or 2346624 bytes.
std::span<const std::byte> embeddedResource(EmbeddedResource resource)
{
    switch (resource)
    {
    case EmbeddedResource::capsuleLayout:
        return {korvatCapsuleLayout, korvatCapsuleLayoutEnd};
    case EmbeddedResource::dbTable:
        return {korvatDbTable, korvatDbTableEnd};
    case EmbeddedResource::encoderTable:
        return {korvatEncoderTable, korvatEncoderTableEnd};
    case EmbeddedResource::sectorMatrix3:
        return {korvatSectorMatrix3, korvatSectorMatrix3End};
    case EmbeddedResource::sectorMatrix4:
        return {korvatSectorMatrix4, korvatSectorMatrix4End};
    case EmbeddedResource::sectorMatrix5:
        return {korvatSectorMatrix5, korvatSectorMatrix5End};
    case EmbeddedResource::manifest:
        return {korvatManifest, korvatManifestEnd};
    }
    return {};
}

// These names must match the second argument of each KORVAT_EMBED above; keep both in step when
// adding a resource.
const char* embeddedResourceName(EmbeddedResource resource)
{
    switch (resource)
    {
    case EmbeddedResource::capsuleLayout:
        return "capsuleLayout.f32";
    case EmbeddedResource::dbTable:
        return "dbTable.f32";
    case EmbeddedResource::encoderTable:
        return "encoderTable.f32";
    case EmbeddedResource::sectorMatrix3:
        return "sectorMatrix3.f32";
    case EmbeddedResource::sectorMatrix4:
        return "sectorMatrix4.f32";
    case EmbeddedResource::sectorMatrix5:
        return "sectorMatrix5.f32";
    case EmbeddedResource::manifest:
        return "manifest.txt";
    }
    return "";
}

} // namespace korvat
