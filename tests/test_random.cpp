// Random sources: the ChaCha generator against OpenSSL's ChaCha20, SipHash-1-3
// against CPython's bytes hash, the PCG32 key expansion, and the samplers by
// their statistics.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "random/chacha.hpp"
#include "random/entropy.hpp"
#include "random/poisson.hpp"
#include "random/siphash.hpp"
#include "random/ziggurat.hpp"

using namespace tarvosk::random;

namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(std::uint8_t(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Seed seed_of(std::string_view hex) {
    Seed s{};
    auto bytes = from_hex(hex);
    std::memcpy(s.data(), bytes.data(), s.size());
    return s;
}

// OpenSSL's ChaCha20 keystream (encrypting zeros) under a zero IV: block counter
// from 0 in word 12, nonce words zero.
std::vector<std::uint8_t> openssl_keystream(const Seed& key, std::size_t bytes) {
    std::vector<std::uint8_t> zeros(bytes, 0), out(bytes + 64, 0);
    const std::uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), int(bytes)), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(std::size_t(len));
    return out;
}

std::vector<std::uint8_t> le_bytes(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> out;
    for (auto w : words)
        for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(w >> (8 * b)));
    return out;
}

}  // namespace

TEST(ChaCha, TwentyRoundsMatchOpenSslKeystream) {
    Seed counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = std::uint8_t(i);
    for (const Seed& key : {Seed{}, counting, seed_from_u64(7)}) {
        // Through the generator, so refills and the block counter are covered too:
        // 640 words span ten refills of four blocks.
        ChaChaRng rng(key, 20);
        std::vector<std::uint32_t> words;
        for (int i = 0; i < 640; ++i) words.push_back(rng.next_u32());
        EXPECT_EQ(le_bytes(words), openssl_keystream(key, 640 * 4));
        EXPECT_EQ(rng.block_counter(), 40u);
    }
}

TEST(ChaCha, DrawsTakeLowWordFirstAndStraddleRefills) {
    const Seed key = seed_from_u64(99);
    std::vector<std::uint32_t> words;
    {
        ChaChaRng rng(key);
        for (int i = 0; i < 130; ++i) words.push_back(rng.next_u32());
    }
    ChaChaRng rng(key);
    EXPECT_EQ(rng.next_u64(), (std::uint64_t(words[1]) << 32) | words[0]);
    for (int i = 2; i < 63; ++i) rng.next_u32();
    // One word left in the buffer: it is the low half, the next refill's first the high.
    EXPECT_EQ(rng.next_u64(), (std::uint64_t(words[64]) << 32) | words[63]);
    const std::uint64_t draw = (std::uint64_t(words[66]) << 32) | words[65];
    EXPECT_EQ(rng.next_f64(), double(draw >> 11) * 0x1.0p-53);
}

TEST(ChaCha, TwelveRoundsDifferFromTwentyAndRepeatPerSeed) {
    ChaChaRng a = ChaChaRng::from_u64(5), b = ChaChaRng::from_u64(5), c(seed_from_u64(5), 20);
    std::uint32_t x = a.next_u32();
    EXPECT_EQ(x, b.next_u32());
    EXPECT_NE(x, c.next_u32());
}

TEST(Pcg32, SeedExpansion) {
    // Derived once with the equivalent form: low 32 bits of (s >> 45) ^ (s >> 27),
    // rotated right by s >> 59, after each LCG step.
    EXPECT_EQ(seed_from_u64(0), seed_of("ecf273f981b5cd4587f0467306ad6cadd0d0a3e33317e767f29bea72d78a7dfe"));
    EXPECT_EQ(seed_from_u64(42), seed_of("a48fa17b58323d0aeab8a1cc690114b82b8cc87518b4f7548d446ea1e4df20f2"));
    EXPECT_EQ(seed_from_u64(~0ULL),
              seed_of("2f4792e3d610281035542d952cf95e439ae9347b03ddc537637ac7b04320613e"));
}

TEST(SipHash13, MatchesCPythonBytesHashWithZeroKey) {
    // hash(bytes.fromhex(...)) & (2**64 - 1) under PYTHONHASHSEED=0 (CPython 3.11).
    struct Case {
        const char* hex;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"61", 0x407448d2b89b1813ULL},
        {"61626364656667", 0x6db12aae9070f506ULL},
        {"6162636465666768", 0x3f7b849c0b8e35eaULL},
        {"0001020304050607", 0xead411e67ebe2eeaULL},
        {"000102030405060708090a0b0c0d0e", 0xf30eb725bb91c9eaULL},
        {"746172766f736b2070726f746f6e20726164696f677261706879", 0x734a9d7314850f25ULL},
    };
    for (const auto& c : cases) {
        auto data = from_hex(c.hex);
        EXPECT_EQ(siphash13(0, 0, data), c.hash) << c.hex;
    }
    const std::uint8_t one[1] = {0x61};
    EXPECT_NE(siphash13(1, 0, one), 0x407448d2b89b1813ULL);
}

TEST(Entropy, FillsDistinctKeys) {
    auto a = seed_from_entropy();
    auto b = seed_from_entropy();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(*a, *b);
}

TEST(Ziggurat, StandardNormalMoments) {
    ChaChaRng rng = ChaChaRng::from_u64(2024);
    const int n = 1'000'000;
    double sum = 0, sum2 = 0, sum4 = 0;
    int within1 = 0, beyond_tail = 0, beyond3 = 0;
    for (int i = 0; i < n; ++i) {
        const double x = standard_normal(rng);
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum2 += x * x;
        sum4 += x * x * x * x;
        within1 += std::fabs(x) < 1.0;
        beyond3 += std::fabs(x) > 3.0;
        beyond_tail += std::fabs(x) > kZigguratTailStart;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.005);
    EXPECT_NEAR(sum2 / n, 1.0, 0.006);
    EXPECT_NEAR(sum4 / n, 3.0, 0.05);
    EXPECT_NEAR(double(within1) / n, 0.682689, 0.0025);
    EXPECT_NEAR(double(beyond3) / n, 0.0026998, 0.0003);
    // P(|x| > r) = 2.58e-4: the tail is sampled, not truncated.
    EXPECT_NEAR(double(beyond_tail) / n, 2.58e-4, 0.6e-4);
}

TEST(Poisson, LnGammaMatchesFactorials) {
    double log_fact = 0.0;
    for (int n = 1; n <= 30; ++n) {
        log_fact += std::log(double(n));
        EXPECT_NEAR(ln_gamma(n + 1.0), log_fact, 1e-9 * std::max(1.0, log_fact)) << n;
    }
}

TEST(Poisson, MeanAndVarianceOnBothMethods) {
    ChaChaRng rng = ChaChaRng::from_u64(11);
    for (double lambda : {1e-9, 0.5, 3.0, 11.9, 12.0, 40.0, 2500.0}) {
        const int n = 200'000;
        double sum = 0, sum2 = 0;
        for (int i = 0; i < n; ++i) {
            const double k = poisson(rng, lambda);
            ASSERT_EQ(k, std::floor(k));
            ASSERT_GE(k, 0.0);
            sum += k;
            sum2 += k * k;
        }
        const double mean = sum / n, var = sum2 / n - mean * mean;
        const double tol = 5.0 * std::sqrt(lambda / n) + 1e-9;
        EXPECT_NEAR(mean, lambda, tol) << lambda;
        EXPECT_NEAR(var, lambda, 0.03 * lambda + 1e-6) << lambda;
    }
}

// Huge means take a bounded number of draws (a hang here shows as the test's
// timeout) and give counts within a few standard deviations of the mean, up to
// the largest single-precision background.
TEST(Poisson, HugeMeansAreBoundedAndSound) {
    ChaChaRng rng = ChaChaRng::from_u64(5);
    for (const double lambda :
         {1e6, 1e9, 1e12, 9.9e14, 1e15, 1e30, double(std::numeric_limits<float>::max())}) {
        const int n = 200;
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            const double k = poisson(rng, lambda);
            ASSERT_TRUE(std::isfinite(k)) << lambda;
            ASSERT_LE(std::fabs(k - lambda), 8.0 * std::sqrt(lambda) + 1.0) << lambda;
            sum += k;
        }
        // Past 2^53 the doubles themselves are spaced wider than the count.
        EXPECT_NEAR(sum / n, lambda, 5.0 * std::sqrt(lambda / n) + 1e-14 * lambda + 1.0) << lambda;
    }
}

TEST(Poisson, SameSeedSameSamples) {
    ChaChaRng a = ChaChaRng::from_u64(3), b = ChaChaRng::from_u64(3);
    for (double lambda : {0.7, 5.0, 30.0, 900.0}) EXPECT_EQ(poisson(a, lambda), poisson(b, lambda));
}
