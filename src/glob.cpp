// Globs for --exclude and --immutable: the check that refuses a bad one
// before anything is written, and the match against a stored name.
#include "glob.h"

#include <cstddef>
#include <vector>

namespace {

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

/// Matches one segment of a glob (no "/" in either) against one of a name.
bool segmentMatches(const std::string &glob, size_t g, const std::string &name, size_t n) {
  while (g < glob.size()) {
    const char c = glob[g];
    if (c == '*') {
      for (size_t rest = n; rest <= name.size(); ++rest)
        if (segmentMatches(glob, g + 1, name, rest)) return true;
      return false;
    }
    if (n == name.size()) return false;
    if (c == '\\') {
      if (glob[g + 1] != name[n]) return false;
      g += 2;
    } else {
      if (c != '?' && c != name[n]) return false;
      ++g;
    }
    ++n;
  }
  return n == name.size();
}

/// Matches the glob's segments from `g` on against the name's from `n` on.
bool pathMatches(const std::vector<std::string> &glob, size_t g,
                 const std::vector<std::string> &name, size_t n) {
  if (g == glob.size()) return n == name.size();
  if (glob[g] == "**") {
    for (size_t rest = n; rest <= name.size(); ++rest)
      if (pathMatches(glob, g + 1, name, rest)) return true;
    return false;
  }
  return n < name.size() && segmentMatches(glob[g], 0, name[n], 0) &&
         pathMatches(glob, g + 1, name, n + 1);
}

}  // namespace

std::string globProblem(const std::string &pattern) {
  if (pattern.empty() || pattern == "/") return "it is empty";
  std::string body = pattern;
  if (body.front() == '/') body.erase(0, 1);
  if (body.size() > 1 && body.back() == '/' && body[body.size() - 2] != '\\') body.pop_back();
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\\') {
      if (i + 1 == body.size()) return "it ends with a lone \"\\\"";
      ++i;
    } else if (c == '[' || c == ']' || c == '{' || c == '}') {
      return std::string("\"") + c + "\" is not supported (write \"\\" + c +
             "\" for the character itself)";
    }
  }
  for (const std::string &s : segments(body)) {
    if (s.empty()) return "it has an empty segment (\"//\")";
    if (s == "." || s == "..") return "it has a \"" + s + "\" segment";
    if (s != "**" && s.find("**") != std::string::npos)
      return "\"**\" must be a whole segment (\"a/**/b\")";
  }
  return std::string();
}

bool globMatches(const std::string &pattern, const std::string &name, bool folder) {
  std::string body = pattern;
  if (body.front() == '/') body.erase(0, 1);
  const bool foldersOnly = body.size() > 1 && body.back() == '/' && body[body.size() - 2] != '\\';
  if (foldersOnly) {
    if (!folder) return false;
    body.pop_back();
  }
  std::vector<std::string> glob = segments(body);
  const bool anchored = glob.size() > 1 || pattern.front() == '/';
  if (!anchored) glob.insert(glob.begin(), "**");
  const std::vector<std::string> path =
      segments(name.empty() || name[0] != '/' ? name : name.substr(1));
  return pathMatches(glob, 0, path, 0);
}
