// Globs for --exclude and --immutable, matched against a stored name below
// the root.
#pragma once

#include <string>

/// Why `pattern` cannot be used as a glob, or an empty string if it can.
/// A glob is segments joined by "/": "*" matches any characters of one
/// segment, "?" one character, "**" as a whole segment any number of
/// segments (none included), and "\" takes the next character as it is; a
/// trailing "/" matches folders only, and a glob without any other "/"
/// matches a name at any depth.  "[", "]", "{" and "}" are refused unless
/// escaped, so that no one reads a class or a choice into them.
std::string globProblem(const std::string &pattern);

/// True if `name`, a path below the root (a leading "/" is ignored), of a
/// folder where `folder` is set, matches the usable glob `pattern`.
bool globMatches(const std::string &pattern, const std::string &name, bool folder);
