// Ambisonic channel sets up to seventh order (64 channels), ACN ordering, SN3D.
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

using Set = juce::AudioChannelSet;

// The channel-type number of ambisonic channel number acn: ACN0-3 are 24-27, ACN4-35 are 30-61
// (28 and 29 are the top side speakers), ACN36-63 are 72-99 (62-71 are the bottom and proximity
// speakers), as later JUCE versions number them.
int referenceTypeNumber(int acn)
{
    if (acn < 4)
        return 24 + acn;
    if (acn < 36)
        return 30 + acn - 4;
    return 72 + acn - 36;
}

Set::ChannelType acnType(int acn)
{
    return static_cast<Set::ChannelType>(referenceTypeNumber(acn));
}

struct OrderCase
{
    int order;
    int channels;
    const char* description;
};

void PrintTo(const OrderCase& c, std::ostream* out)
{
    *out << "order " << c.order;
}

class AmbisonicOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(AmbisonicOrder, HasTheAcnChannelsInOrderAndKnowsItsOrder)
{
    const OrderCase c = GetParam();
    const Set set = Set::ambisonic(c.order);

    ASSERT_EQ(set.size(), c.channels);
    EXPECT_EQ(set.getAmbisonicOrder(), c.order);
    EXPECT_EQ(set.getDescription(), juce::String(c.description));
    EXPECT_FALSE(set.isDiscreteLayout());
    EXPECT_FALSE(set.isDisabled());

    for (int acn = 0; acn < c.channels; ++acn)
    {
        const Set::ChannelType type = set.getTypeOfChannel(acn);
        EXPECT_EQ(static_cast<int>(type), referenceTypeNumber(acn)) << "ACN" << acn;
        EXPECT_EQ(set.getChannelIndexForType(type), acn);
        EXPECT_EQ(Set::getAbbreviatedChannelTypeName(type), "ACN" + juce::String(acn));
    }

    // Each order contains the one below it, plus 2 order + 1 channels.
    if (c.order > 0)
    {
        Set lower = set;
        lower.intersect(Set::ambisonic(c.order - 1));
        EXPECT_EQ(lower, Set::ambisonic(c.order - 1));
        EXPECT_EQ(set.size() - lower.size(), 2 * c.order + 1);
    }

    EXPECT_EQ(Set::fromAbbreviatedString(set.getSpeakerArrangementAsString()), set);
    EXPECT_TRUE(Set::channelSetsWithNumberOfChannels(c.channels).contains(set));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, AmbisonicOrder,
    ::testing::Values(OrderCase{0, 1, "0th Order Ambisonics"}, OrderCase{1, 4, "1st Order Ambisonics"},
                      OrderCase{2, 9, "2nd Order Ambisonics"}, OrderCase{3, 16, "3rd Order Ambisonics"},
                      OrderCase{4, 25, "4th Order Ambisonics"}, OrderCase{5, 36, "5th Order Ambisonics"},
                      OrderCase{6, 49, "6th Order Ambisonics"},
                      OrderCase{7, 64, "7th Order Ambisonics"}),
    [](const auto& info) { return "order" + std::to_string(info.param.order); });

TEST(AmbisonicChannelTypes, NamesAndAbbreviationsRoundTrip)
{
    for (int acn = 4; acn < 64; ++acn)
    {
        const Set::ChannelType type = acnType(acn);
        const juce::String number(acn);
        EXPECT_EQ(Set::getChannelTypeName(type), "Ambisonic " + number);
        EXPECT_EQ(Set::getAbbreviatedChannelTypeName(type), "ACN" + number);
        EXPECT_EQ(Set::getChannelTypeFromAbbreviation("ACN" + number), type);
    }
    // The first four keep their B-format names.
    EXPECT_EQ(Set::getChannelTypeName(acnType(0)), "Ambisonic W");
    EXPECT_EQ(Set::getChannelTypeName(acnType(1)), "Ambisonic Y");
    EXPECT_EQ(Set::getChannelTypeName(acnType(2)), "Ambisonic Z");
    EXPECT_EQ(Set::getChannelTypeName(acnType(3)), "Ambisonic X");
    EXPECT_EQ(Set::getChannelTypeFromAbbreviation("ACN64"), Set::unknown);
}

TEST(AmbisonicChannelTypes, NewTypesLeaveTheOthersAlone)
{
    // The types numbered between the fifth-order channels and the new ones keep their names.
    EXPECT_EQ(Set::getAbbreviatedChannelTypeName(Set::bottomFrontLeft), "Bfl");
    EXPECT_EQ(Set::getAbbreviatedChannelTypeName(Set::bottomRearRight), "Brr");
    EXPECT_EQ(Set::getChannelTypeName(static_cast<Set::ChannelType>(Set::discreteChannel0 + 2)),
              "Discrete 3");
}

// The order that a channel count allows is found only through public calls:
// channelSetsWithNumberOfChannels offers the ambisonic set exactly when one exists.
TEST(AmbisonicChannelCounts, AnAmbisonicSetIsOfferedExactlyForSquaresUpTo64)
{
    for (int n = 1; n <= 100; ++n)
    {
        int expectedOrder = -1;  // brute force: (order + 1)^2 == n with order 0 to 7
        for (int root = 1; root <= 8; ++root)
            if (root * root == n)
                expectedOrder = root - 1;

        int ambisonicSets = 0;
        for (const Set& set : Set::channelSetsWithNumberOfChannels(n))
        {
            EXPECT_EQ(set.size(), n);
            const int order = set.getAmbisonicOrder();
            if (order >= 0)
            {
                ++ambisonicSets;
                EXPECT_EQ(order, expectedOrder) << n << " channels";
                EXPECT_EQ(set, Set::ambisonic(order));
            }
        }
        EXPECT_EQ(ambisonicSets, expectedOrder >= 0 ? 1 : 0) << n << " channels";
    }

    // The largest named layout is a named one, not only discrete channels.
    bool named = false;
    for (const Set& set : Set::channelSetsWithNumberOfChannels(Set::maxChannelsOfNamedLayout))
        named = named || !set.isDiscreteLayout();
    EXPECT_TRUE(named);
}

TEST(AmbisonicChannelCounts, NearMissesAreNotAmbisonic)
{
    Set withExtra = Set::ambisonic(5);
    withExtra.addChannel(acnType(36));
    Set withGap = Set::ambisonic(7);
    withGap.removeChannel(acnType(63));
    Set shifted = Set::ambisonic(6);
    shifted.removeChannel(acnType(0));
    shifted.addChannel(acnType(49));

    const Set cases[] = {withExtra, withGap, shifted, Set::discreteChannels(64),
                         Set::discreteChannels(25), Set::create9point1point6()};
    for (const Set& set : cases)
        EXPECT_EQ(set.getAmbisonicOrder(), -1) << set.getSpeakerArrangementAsString();
}

TEST(AmbisonicChannelCounts, OrdersOutsideZeroToSevenGiveNoChannels)
{
    for (int order : {-3, -1, 8, 12})
        EXPECT_TRUE(Set::ambisonic(order).isDisabled()) << order;
}

TEST(DiscreteLayouts, OnlyUnnamedChannelsMakeADiscreteLayout)
{
    EXPECT_TRUE(Set::discreteChannels(3).isDiscreteLayout());
    EXPECT_TRUE(Set::discreteChannels(84).isDiscreteLayout());

    for (Set::ChannelType type : {acnType(36), acnType(63), Set::bottomFrontLeft, Set::bottomRearRight,
                                  Set::proximityLeft, Set::left})
    {
        Set set;
        set.addChannel(type);
        EXPECT_FALSE(set.isDiscreteLayout()) << Set::getChannelTypeName(type);
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
