/*
 * Each fingerprint goes into both an exact set and a sketch of 2^14 small registers. Once the set
 * outgrows its limit it is dropped, and count switches to the sketch, which has missed nothing
 * because it was fed from the start.
 */
#include "tools/tla_explore/distinct_counter.h"

#include <bit>
#include <cmath>

namespace explore {
namespace {

constexpr unsigned kRegisterBits = 14;
constexpr std::size_t kRegisters = std::size_t{1} << kRegisterBits;

// The fingerprints are hashes already; one more mix keeps the register
// index and the rank independent of how the component's hash spreads bits.
std::uint64_t mixed(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return value;
}

}  // namespace

DistinctCounter::DistinctCounter()
    : exact_(std::make_unique<FingerprintSet>()), registers_(kRegisters, 0) {}

void DistinctCounter::sketch(std::uint64_t fingerprint) {
  const std::uint64_t hash = mixed(fingerprint);
  const auto index = static_cast<std::size_t>(hash >> (64 - kRegisterBits));
  // The lowest possible mark bit, 13, bounds the zeros counted: if all hash bits after the index
  // are 0, the rank is 50 + 1 = 51.
  const std::uint64_t rest = (hash << kRegisterBits) | (std::uint64_t{1} << (kRegisterBits - 1));
  const auto rank = static_cast<std::uint8_t>(std::countl_zero(rest) + 1);
  if (rank > registers_[index]) {
    registers_[index] = rank;
  }
}

void DistinctCounter::add(std::uint64_t fingerprint) {
  sketch(fingerprint);
  if (exact_) {
    exact_->insert(fingerprint);
    if (exact_->size() > kExactUpTo) {
      exact_.reset();
    }
  }
}

std::uint64_t DistinctCounter::count() const {
  if (exact_) {
    return exact_->size();
  }
  double sum = 0;
  std::size_t zeros = 0;
  for (std::uint8_t rank : registers_) {
    sum += std::ldexp(1.0, -static_cast<int>(rank));
    zeros += rank == 0 ? 1 : 0;
  }
  const double m = kRegisters;
  double estimate = 0.7213 / (1 + 1.079 / m) * m * m / sum;
  // Up to 2.5 * 16384 = 40960 the raw formula is biased, so the share of empty registers gives the
  // estimate instead.
  if (estimate <= 2.5 * m && zeros > 0) {
    estimate = m * std::log(m / static_cast<double>(zeros));
  }
  return static_cast<std::uint64_t>(std::llround(estimate));
}

}  // namespace explore
