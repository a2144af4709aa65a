// The tool's number formatters over every kind of value: whatever count they
// are given, what they write is a number that JSON and CSV readers take, and
// it reads back to the same count.
#include "formats/timestamps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <regex>
#include <string>

namespace {

// Reads "-12.000345" back into microseconds, exactly, without a float.
std::int64_t micros_of(const std::string &text)
{
    const bool negative = text[0] == '-';
    const std::string digits = text.substr(negative ? 1 : 0);
    const auto point = digits.find('.');
    const std::uint64_t whole = std::stoull(digits.substr(0, point));
    const std::uint64_t fraction = std::stoull(digits.substr(point + 1));
    const std::uint64_t magnitude = whole * 1000000 + fraction;
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

void expect_a_number_for(std::int64_t micros)
{
    // JSON's number grammar, restricted to the form promised: six decimals.
    static const std::regex json_number(R"(-?(0|[1-9][0-9]*)\.[0-9]{6})");
    const std::string text = tool::seconds_text(micros);
    EXPECT_TRUE(std::regex_match(text, json_number)) << micros << " was written as " << text;
    EXPECT_EQ(micros_of(text), micros) << text;
}

TEST(SecondsText, WritesAValidNumberForEveryCount)
{
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t micros :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{-7050},
          std::int64_t{999999}, std::int64_t{-999999}, std::int64_t{1000000},
          std::int64_t{-1000000}, lowest, lowest + 1, highest})
        expect_a_number_for(micros);

    std::mt19937_64 random(20261215);
    std::uniform_int_distribution<int> bits(0, 63);
    for (int k = 0; k < 100000; ++k) {
        // Every magnitude, not only huge ones: a random count shifted down.
        const auto micros = static_cast<std::int64_t>(random()) >> bits(random);
        expect_a_number_for(micros);
    }
}

TEST(SecondsText, SeparatesSecondsFromTheirDecimals)
{
    EXPECT_EQ(tool::seconds_text(12000345), "12.000345");
    EXPECT_EQ(tool::seconds_text(-7050), "-0.007050");
    EXPECT_EQ(tool::seconds_text(0), "0.000000");
}

TEST(Iso8601, ReadsBackWhatItWrites)
{
    std::mt19937_64 random(15);
    // From the epoch to the year 9999, the range the form can hold.
    std::uniform_int_distribution<std::int64_t> when(0, std::int64_t{253402300799999999});
    for (int k = 0; k < 20000; ++k) {
        const std::int64_t micros = when(random);
        const std::string text = tool::iso8601(micros);
        ASSERT_EQ(tool::parse_iso8601(text), micros) << text;
    }
}

} // namespace
