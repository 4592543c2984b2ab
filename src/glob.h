// Globs for --exclude and --immutable, matched against a stored name below
// the root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// Why `pattern` cannot be used as a glob, or an empty string if it can.
/// A glob is segments joined by "/": "*" matches any characters of one
/// segment, "?" one character (a whole UTF-8 sequence where the name holds
/// one), "**" as a whole segment any number of segments (none included), and
/// "\" takes the next character as it is; a trailing "/" matches folders
/// only, and a glob without any other "/" matches a name at any depth.  "[",
/// "]", "{" and "}" are refused unless escaped, so that no one reads a class
/// or a choice into them.
std::string globProblem(const std::string &pattern);

/// True if `name`, a path below the root (a leading "/" is ignored), of a
/// folder where `folder` is set, matches the usable glob `pattern`.
bool globMatches(const std::string &pattern, const std::string &name, bool folder);

/// A usable glob (globProblem() found nothing wrong), read once to be
/// matched against many names.  Matching takes time in proportion to the
/// glob's length times the name's, whatever the stars.
class Glob {
 public:
  explicit Glob(const std::string &pattern);
  /// The glob as it was given.
  const std::string &pattern() const { return pattern_; }
  /// As globMatches().
  bool matches(std::string_view name, bool folder) const;

 private:
  std::string pattern_;
  std::vector<std::string> segments_;  // escapes kept; "**" (first where not anchored) as ""
  bool foldersOnly_ = false;
  bool lastOnly_ = false;  // "**" and one segment: only the name's last segment matters
};
