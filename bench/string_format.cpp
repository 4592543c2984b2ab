// The formatters alone, in process: nanoseconds a byte for the string form's
// SSSE3 and portable formatters and the hex form's line formatter, over
// 64 MiB of random bytes formatted into a 1 MiB buffer that stays in the
// cache (best of 5 rounds).  Built against the tool's parts:
//   g++ -O2 -std=c++17 -Isrc bench/string_format.cpp build/libtreepack_parts.a
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "format.h"

namespace {

constexpr size_t kInput = 64 << 20;

template <typename Round>
double best(Round round) {
  double fastest = 1e9;
  for (int r = 0; r < 5; ++r) {
    const auto start = std::chrono::steady_clock::now();
    round();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    fastest = std::min(fastest, took.count());
  }
  return fastest * 1e9 / kInput;
}

}  // namespace

int main() {
  std::vector<unsigned char> in(kInput);
  std::mt19937 rng(1);
  for (unsigned char &c : in) c = static_cast<unsigned char>(rng());
  std::vector<char> out((1 << 20) + kStringSlack);
  const struct {
    const char *what;
    StringFormatter formatter;
  } strings[] = {{"string form, picked", pickStringFormatter()},
                 {"string form, portable", formatStringsPlain}};
  for (const auto &s : strings) {
    const double ns = best([&] {
      size_t column = 0;
      constexpr size_t kPiece = ((1 << 20) - 16) / 5;
      for (size_t at = 0; at < in.size(); at += kPiece)
        s.formatter(in.data() + at, std::min(kPiece, in.size() - at), column, out.data());
    });
    printf("%-24s %.3f ns/byte\n", s.what, ns);
  }
  const LineFormatter lines = pickLineFormatter();
  const double ns = best([&] {
    const size_t per = (1 << 20) / kLineText;
    for (size_t at = 0; at + 12 * per <= in.size(); at += 12 * per)
      lines(in.data() + at, per, out.data());
  });
  printf("%-24s %.3f ns/byte\n", "hex form, picked", ns);
  return 0;
}
