#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/Sha256.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

std::string digestOf(const std::string& text)
{
    return sha256Hex(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

// Test vectors of FIPS 180-4 / NIST, covering the padding cases: empty, one block, a message whose
// padding spills into a second block, and several blocks.
TEST(Sha256, StandardVectors)
{
    struct Case
    {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(digestOf(c.message), c.digest) << c.message.size() << " bytes";
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
