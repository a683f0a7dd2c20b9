// The buffer benchmark's slices: the caller's check runs between slices of the push loop, never
// after the last, and an exception from it abandons the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "core/buffer_benchmark.hpp"

namespace velto {
namespace {

struct SliceCase {
    std::uint64_t iterations;
    int checks;
};
void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.iterations; }

class BufferBenchmarkSlices : public testing::TestWithParam<SliceCase> {};

TEST_P(BufferBenchmarkSlices, ChecksBetweenSlicesOnly) {
    int checks = 0;
    const auto result = benchmark_buffer(GetParam().iterations, [&] { ++checks; });
    EXPECT_EQ(checks, GetParam().checks);
    EXPECT_EQ(result.iterations, GetParam().iterations);
    EXPECT_EQ(result.messages_drained, std::min<std::uint64_t>(GetParam().iterations, 16383));
}

INSTANTIATE_TEST_SUITE_P(Counts, BufferBenchmarkSlices,
                         testing::Values(SliceCase{0, 0}, SliceCase{1, 0},
                                         SliceCase{kPushesPerCheck, 0},
                                         SliceCase{kPushesPerCheck + 1, 1},
                                         SliceCase{3 * kPushesPerCheck + 5, 3}));

TEST(BufferBenchmark, ExceptionFromTheCheckAbandonsTheRun) {
    int checks = 0;
    // Without the abandon this would push for hours.
    EXPECT_THROW(benchmark_buffer(std::uint64_t{1} << 50,
                                  [&] {
                                      if (++checks == 2) throw std::runtime_error("interrupted");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace velto
