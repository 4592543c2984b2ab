// Globs for --exclude and --immutable: the check that refuses a bad one
// before anything is written, and the match against a stored name.
#include "glob.h"

#include <cstddef>
#include <string_view>

namespace {

/// The glob without its leading "/" and without a trailing "/" that no
/// backslash escapes; `foldersOnly` says whether it had such a trailing "/".
std::string body(const std::string &pattern, bool &foldersOnly) {
  std::string text = pattern;
  if (!text.empty() && text.front() == '/') text.erase(0, 1);
  foldersOnly = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the next character is taken as it is, a "/" or "\" included
    } else if (text[i] == '/' && i + 1 == text.size() && i > 0) {
      foldersOnly = true;
      text.pop_back();
    }
  }
  return text;
}

/// Splits `text` at every "/" that no backslash escapes.
std::vector<std::string> segments(const std::string &text) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.back() += text.substr(i, 2);
      ++i;
    } else if (text[i] == '/') {
      out.emplace_back();
    } else {
      out.back() += text[i];
    }
  }
  return out;
}

/// The length of the character that begins at `name[n]`: a whole UTF-8
/// sequence where one begins there, otherwise one byte.
size_t characterLength(std::string_view name, size_t n) {
  const auto lead = static_cast<unsigned char>(name[n]);
  if (lead < 0x80) return 1;
  const size_t want = lead >= 0xf0 && lead <= 0xf4   ? 4
                      : lead >= 0xe0 && lead <= 0xef ? 3
                      : lead >= 0xc2 && lead <= 0xdf ? 2
                                                     : 1;
  size_t len = 1;
  while (len < want && n + len < name.size() &&
         (static_cast<unsigned char>(name[n + len]) & 0xc0) == 0x80)
    ++len;
  return len == want ? len : 1;
}

/// Matches one segment of a glob (no "/" in either) against one of a name.
/// Each "*" takes whole characters; on a mismatch only the last "*" takes
/// one more, which finds every match a full search would (each other part
/// of the glob takes a length fixed by where it starts).
bool segmentMatches(const std::string &glob, std::string_view name) {
  size_t g = 0, n = 0;
  size_t starG = std::string::npos, starN = 0;  // just after the last "*", and where it stopped
  while (n < name.size()) {
    if (g < glob.size() && glob[g] == '*') {
      starG = ++g;
      starN = n;
      continue;
    }
    if (g < glob.size()) {
      if (glob[g] == '?') {
        n += characterLength(name, n);
        ++g;
        continue;
      }
      const bool escaped = glob[g] == '\\' && g + 1 < glob.size();
      if (glob[g + (escaped ? 1 : 0)] == name[n]) {
        g += escaped ? 2 : 1;
        ++n;
        continue;
      }
    }
    if (starG == std::string::npos) return false;
    starN += characterLength(name, starN);
    g = starG;
    n = starN;
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

}  // namespace

std::string globProblem(const std::string &pattern) {
  if (pattern.empty() || pattern == "/") return "it is empty";
  bool foldersOnly = false;
  const std::string text = body(pattern, foldersOnly);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return "it ends with a lone \"\\\"";
      if (text[i + 1] == '/') return "\"\\/\" matches nothing, as no name holds a \"/\"";
      ++i;
    } else if (c == '[' || c == ']' || c == '{' || c == '}') {
      return std::string("\"") + c + "\" is not supported (write \"\\" + c +
             "\" for the character itself)";
    }
  }
  for (const std::string &s : segments(text)) {
    if (s.empty()) return "it has an empty segment (\"//\")";
    if (s == "." || s == "..") return "it has a \"" + s + "\" segment";
    if (s == "**") continue;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] == '\\')
        ++i;
      else if (s[i] == '*' && s[i + 1] == '*')
        return "\"**\" must be a whole segment (\"a/**/b\")";
    }
  }
  return std::string();
}

bool globMatches(const std::string &pattern, const std::string &name, bool folder) {
  return Glob(pattern).matches(name, folder);
}

Glob::Glob(const std::string &pattern) : pattern_(pattern) {
  segments_ = segments(body(pattern, foldersOnly_));
  const bool anchored = segments_.size() > 1 || (!pattern.empty() && pattern.front() == '/');
  if (!anchored) segments_.insert(segments_.begin(), "**");
  // "**" is kept as an empty segment, which a usable glob has no other way to hold.
  for (std::string &segment : segments_)
    if (segment == "**") segment.clear();
  lastOnly_ = segments_.size() == 2 && segments_[0].empty() && !segments_[1].empty();
}

bool Glob::matches(std::string_view name, bool folder) const {
  if (foldersOnly_ && !folder) return false;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // A glob of one segment matches where the name's last segment does.
  if (lastOnly_) {
    const size_t slash = name.rfind('/');
    return segmentMatches(segments_[1],
                          slash == std::string_view::npos ? name : name.substr(slash + 1));
  }
  // As within a segment: "**" is the star and every other segment of the
  // glob takes one of the name's.  A segment of the name is known by where
  // it begins; `done` is past the last one.
  const size_t done = name.size() + 1;
  const auto segmentAt = [&](size_t at) {
    const size_t slash = name.find('/', at);
    return name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
  };
  size_t g = 0, n = 0;
  size_t starG = std::string::npos, starN = 0;
  while (n < done) {
    if (g < segments_.size() && segments_[g].empty()) {
      starG = ++g;
      starN = n;
      continue;
    }
    const std::string_view segment = segmentAt(n);
    if (g < segments_.size() && segmentMatches(segments_[g], segment)) {
      ++g;
      n += segment.size() + 1;
      continue;
    }
    if (starG == std::string::npos) return false;
    g = starG;
    starN += segmentAt(starN).size() + 1;
    n = starN;
  }
  while (g < segments_.size() && segments_[g].empty()) ++g;
  return g == segments_.size();
}
