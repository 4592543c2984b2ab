// The dependency file: what the image was made from, in the syntax Make and
// Ninja read.
#include "depfile.h"

#include <cstring>

namespace {

/// A path as a depfile holds it, or false if Make or Ninja would read it
/// back as another path.  Both take letters, digits and these characters as
/// they are; a space is escaped with a backslash, "#" too, "$" is doubled.
bool depfilePath(const std::string &path, std::string &text) {
  static const char plain[] = "+,/_.~()}{%=@[]!-";
  text.clear();
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
        std::strchr(plain, ch) != nullptr) {
      text += ch;
    } else if (ch == ' ' || ch == '#') {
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
                        const std::string &unlisted) {
  std::string text, escaped;
  if (!depfilePath(target, escaped)) escaped = target;
  text = escaped + ":";
  bool missing = false;
  for (const std::string &path : seen) {
    if (!depfilePath(path, escaped)) {
      missing = true;
      continue;
    }
    text += " \\\n  " + escaped;
  }
  if (missing && depfilePath(unlisted, escaped)) text += " \\\n  " + escaped;
  return text + "\n";
}
