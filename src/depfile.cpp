// The dependency file: what the image was made from, in the syntax GNU Make
// and Ninja both read.
#include "depfile.h"

#include <algorithm>
#include <cstring>

namespace {

/// A path as a depfile holds it, or false if Make or Ninja would read it
/// back as another path.  Both take letters, digits and the characters below
/// as they are; a space and "#" are escaped with a backslash and "$" is
/// doubled, which both undo.  Brackets are escaped for Make, which would
/// otherwise take them as a wildcard; Ninja keeps that backslash, so it
/// finds no such file and remakes the target at every build: never stale.
bool depfilePath(const std::string &path, std::string &text) {
  static const char plain[] = "+,/_.~}{@!-";
  text.clear();
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
        std::strchr(plain, ch) != nullptr) {
      text += ch;
    } else if (ch == ' ' || ch == '#' || ch == '[' || ch == ']') {
      text += '\\';  // no backslash of the path itself can stand before it
      text += ch;
    } else if (ch == '$') {
      text += "$$";
    } else {
      return false;
    }
  }
  return !path.empty();
}

}  // namespace

std::string depfileText(const std::string &target, const std::vector<std::string> &seen,
                        const std::vector<std::string> &unlisted) {
  std::string escaped;
  std::vector<std::string> listed;
  bool missing = false;
  for (const std::string &path : seen) {
    if (depfilePath(path, escaped))
      listed.push_back(escaped);
    else
      missing = true;
  }
  if (missing) {
    const auto listable =
        std::find_if(unlisted.begin(), unlisted.end(),
                     [&](const std::string &path) { return depfilePath(path, escaped); });
    if (listable != unlisted.end()) listed.push_back(escaped);
  }
  std::string text;
  if (!depfilePath(target, text)) text = target;
  text += ":";
  for (const std::string &path : listed) text += " \\\n  " + path;
  text += "\n";
  for (const std::string &path : listed) text += "\n" + path + ":\n";
  return text;
}
