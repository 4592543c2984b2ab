// Random trees of the kind the property test packs: names of any bytes but
// "/" and NUL, empty files and directories, dot-directories, links, sizes at
// the line boundaries and a few of several MB.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

class TreeMaker {
 public:
  /// With `text`, the files hold words that compress, rather than random bytes.
  explicit TreeMaker(uint32_t seed, bool text = false) : rng_(seed), text_(text) {
    spine_ = pick(0, 8);
    bigLeft_ = pick(0, 19) == 0 ? 1 : 0;  // one tree in twenty has a file of several MB
  }

  /// Fills the directory `dir` with random entries, `depth` levels down at most.
  void fill(const std::string &dir, int depth);

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string randomName();
  std::string randomContents();

  std::mt19937 rng_;
  int spine_;    // depth that the first entries reach
  int bigLeft_;  // files of several MB still to make
  std::vector<std::string> files_;
  bool text_;
};
