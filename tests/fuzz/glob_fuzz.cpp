// A libFuzzer harness for the globs of --exclude (src/glob.cpp): every glob
// that globProblem() accepts, matched by Glob against a name, compared with
// a plain full search of what glob.h says, under ASan and UBSan.  The
// input's first byte says whether the name is a folder; then the glob, a
// line break and the name.  Not built by CMake; how to run it:
// CONTRIBUTING.md.
#include <cstddef>
#include <string>
#include <vector>

#include "glob.h"

namespace {

/// The length of the character at `s[n]`, as glob.h defines a character.
size_t characterLength(const std::string &s, size_t n) {
  const auto lead = static_cast<unsigned char>(s[n]);
  if (lead < 0x80) return 1;
  const size_t want = lead >= 0xf0 && lead <= 0xf4   ? 4
                      : lead >= 0xe0 && lead <= 0xef ? 3
                      : lead >= 0xc2 && lead <= 0xdf ? 2
                                                     : 1;
  size_t len = 1;
  while (len < want && n + len < s.size() &&
         (static_cast<unsigned char>(s[n + len]) & 0xc0) == 0x80)
    ++len;
  return len == want ? len : 1;
}

/// One segment of the glob from `g` against one of the name from `n`,
/// trying every length for each "*".
bool segmentMatches(const std::string &glob, size_t g, const std::string &name, size_t n) {
  if (g == glob.size()) return n == name.size();
  if (glob[g] == '*') {
    for (size_t k = n;; k += characterLength(name, k)) {
      if (segmentMatches(glob, g + 1, name, k)) return true;
      if (k >= name.size()) return false;
    }
  }
  if (n == name.size()) return false;
  if (glob[g] == '?') return segmentMatches(glob, g + 1, name, n + characterLength(name, n));
  const bool escaped = glob[g] == '\\' && g + 1 < glob.size();
  return glob[g + (escaped ? 1 : 0)] == name[n] &&
         segmentMatches(glob, g + (escaped ? 2 : 1), name, n + 1);
}

/// `text` split at each "/" (that no backslash escapes, where `escapes`).
std::vector<std::string> split(const std::string &text, bool escapes) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (escapes && text[i] == '\\' && i + 1 < text.size()) {
      out.back() += text.substr(i++, 2);
    } else if (text[i] == '/') {
      out.emplace_back();
    } else {
      out.back() += text[i];
    }
  }
  return out;
}

/// The segments of the glob from `g` against those of the name from `n`,
/// trying every count for each "**".
bool segmentsMatch(const std::vector<std::string> &glob, size_t g,
                   const std::vector<std::string> &name, size_t n) {
  if (g == glob.size()) return n == name.size();
  if (glob[g] == "**") {
    for (size_t k = n; k <= name.size(); ++k)
      if (segmentsMatch(glob, g + 1, name, k)) return true;
    return false;
  }
  return n < name.size() && segmentMatches(glob[g], 0, name[n], 0) &&
         segmentsMatch(glob, g + 1, name, n + 1);
}

bool model(std::string pattern, std::string name, bool folder) {
  bool anchored = !pattern.empty() && pattern[0] == '/';
  if (anchored) pattern.erase(0, 1);
  bool foldersOnly = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '/' && i + 1 == pattern.size() && i > 0) {
      foldersOnly = true;
      pattern.pop_back();
    }
  }
  if (foldersOnly && !folder) return false;
  std::vector<std::string> glob = split(pattern, true);
  if (glob.size() == 1 && !anchored) glob.insert(glob.begin(), "**");
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  return segmentsMatch(glob, 0, split(name, false), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const size_t cut = text.find('\n');
  if (cut == std::string::npos) return 0;
  const std::string pattern = text.substr(0, cut), name = text.substr(cut + 1);
  // A stored name holds no zero byte and no empty segment.
  if (text.find('\0') != std::string::npos || name.find("//") != std::string::npos) return 0;
  if (!globProblem(pattern).empty()) return 0;
  const bool folder = (data[0] & 1) != 0;
  if (globMatches(pattern, name, folder) != model(pattern, name, folder)) __builtin_trap();
  return 0;
}
