// Unit formatters: the unit thresholds and the fixed decimals.
#include <gtest/gtest.h>

#include <string>

#include "common/units.hpp"

using namespace tarvosk;

// Each formatter takes SI base units and picks its unit by magnitude: for example, 2.5e-10 s is
// below 1 ns and shows as 250.000 ps, 0.5 s never rises past µs, and a negative value keeps its
// sign with the unit of its magnitude.
TEST(Units, FormsAndThresholds) {
    // Keeps each formatter's output as a std::string, so the comparison below is by text.
    struct Case {
        std::string shown;
        const char* expected;
    };
    const Case cases[] = {
        {units::fmt_time(2.5e-10), "250.000 ps"},   {units::fmt_time(1e-9), "1.000 ns"},
        {units::fmt_time(4.81e-13), "0.481 ps"},    {units::fmt_time(1e-6), "1.000 µs"},
        {units::fmt_time(0.5), "500000.000 µs"},  // no ms or s
        {units::fmt_time(-3e-9), "-3.000 ns"},      {units::fmt_length(0.00005), "50.00 µm"},
        {units::fmt_length(0.02), "20.00 mm"},      {units::fmt_length(1e-3), "1.00 mm"},
        {units::fmt_length(2.5), "2.50 m"},         {units::fmt_length(-0.1), "-100.00 mm"},
        {units::fmt_b_field(20.0), "20.000 T"},     {units::fmt_b_field(0.0015), "1.500 mT"},
        {units::fmt_b_field(2e-5), "20.000 µT"},    {units::fmt_e_field(5e7), "50.000 MV/m"},
        {units::fmt_e_field(2500.0), "2.500 kV/m"}, {units::fmt_e_field(12.0), "12.000 V/m"},
    };
    // std::string against const char* compares contents, not pointers.
    for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}
