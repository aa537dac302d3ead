// The detector response settings record and its JSON form.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "config/detector_response.hpp"

using namespace tarvosk;

// A default record writes both floats with a decimal point, false, and a null seed. A set seed is
// written as a bare integer. Keys keep declaration order with two-space indentation.
TEST(DetectorResponse, JsonForm) {
    EXPECT_EQ(json::to_pretty(config::to_json(config::DetectorResponseConfig{})),
              "{\n  \"blur_sigma_um\": 0.0,\n  \"background_counts\": 0.0,\n  \"poisson_noise\": false,\n"
              "  \"noise_seed\": null\n}");
    EXPECT_EQ(json::to_pretty(config::to_json(config::DetectorResponseConfig{2.5, 5.0, true, 7})),
              "{\n  \"blur_sigma_um\": 2.5,\n  \"background_counts\": 5.0,\n  \"poisson_noise\": true,\n"
              "  \"noise_seed\": 7\n}");
}
