// The formatters alone, in process: nanoseconds a byte for each string
// formatter this processor runs (AVX-512, SSSE3, portable) and for the hex
// form's line formatter, over 64 MiB of random bytes formatted into a 1 MiB
// buffer that stays in the cache: the rounds take the formatters in turn, and
// each figure is the best of its rounds.  Before the timing, each string
// formatter's text is checked against the portable one's, over random bytes
// and bytes of few kinds, in pieces of 1 to 300 bytes from every column.
// Built against the tool's parts:
//   g++ -O2 -std=c++17 -Isrc bench/string_format.cpp build/libtreepack_parts.a
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format.h"

namespace {

constexpr size_t kInput = 64 << 20;
constexpr int kRounds = 7;

/// The text of `bytes` cut into pieces of random lengths, the column carried.
std::string formatted(StringFormatter f, const std::vector<unsigned char> &bytes, size_t column,
                      std::mt19937 &cuts) {
  std::string text;
  std::vector<char> out(5 * 300 + kStringSlack);
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min<size_t>(1 + cuts() % 300, bytes.size() - at);
    text.append(out.data(), f(bytes.data() + at, n, column, out.data()));
    at += n;
  }
  return text + "@" + std::to_string(column);
}

/// False, with a line said, if a formatter's text differs from the portable one's.
bool check(const NamedStringFormatter *all, size_t count) {
  std::mt19937 rng(7);
  const unsigned char kinds[] = {'a', '"', '\\', '?', 0, 0x7f, 0xff, ' '};
  for (int round = 0; round < 400; ++round) {
    std::vector<unsigned char> bytes(1 + rng() % 2000);
    for (unsigned char &c : bytes)
      c = round % 2 ? static_cast<unsigned char>(rng()) : kinds[rng() % 8];
    const size_t column = rng() % (kStringLine + 1);
    const unsigned seed = rng();
    std::mt19937 cuts(seed);
    const std::string want = formatted(formatStringsPlain, bytes, column, cuts);
    for (size_t i = 0; i < count; ++i) {
      std::mt19937 same(seed);
      if (formatted(all[i].formatter, bytes, column, same) != want) {
        printf("the %s string formatter differs from the portable one (round %d)\n", all[i].name,
               round);
        return false;
      }
    }
  }
  return true;
}

double seconds(const std::chrono::steady_clock::time_point &start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  NamedStringFormatter all[kStringFormatters];
  const size_t count = stringFormatters(all);
  if (!check(all, count)) return 1;
  std::vector<unsigned char> in(kInput);
  std::mt19937 rng(1);
  for (unsigned char &c : in) c = static_cast<unsigned char>(rng());
  std::vector<char> out((1 << 20) + kStringSlack);
  const LineFormatter lines = pickLineFormatter();
  std::vector<double> best(count + 1, 1e9);
  for (int r = 0; r < kRounds; ++r) {
    for (size_t i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      size_t column = 0;
      constexpr size_t kPiece = ((1 << 20) - 16) / 5;
      for (size_t at = 0; at < in.size(); at += kPiece)
        all[i].formatter(in.data() + at, std::min(kPiece, in.size() - at), column, out.data());
      best[i] = std::min(best[i], seconds(start));
    }
    const auto start = std::chrono::steady_clock::now();
    const size_t per = (1 << 20) / kLineText;
    for (size_t at = 0; at + 12 * per <= in.size(); at += 12 * per)
      lines(in.data() + at, per, out.data());
    best[count] = std::min(best[count], seconds(start));
  }
  for (size_t i = 0; i < count; ++i)
    printf("string form, %-10s %.3f ns/byte%s\n", all[i].name, best[i] * 1e9 / kInput,
           i == 0 ? " (picked)" : "");
  printf("hex form, picked       %.3f ns/byte\n", best[count] * 1e9 / kInput);
  return 0;
}
