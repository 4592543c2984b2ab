// The dependency file written with --depfile.
#pragma once

#include <string>
#include <vector>

/// The text of a dependency file, as GNU Make and Ninja read them, saying
/// that `target` depends on every path of `seen`, followed by an empty rule
/// for each of them (so that Make takes a removed file as a reason to remake
/// the target, not as an error).  A path that either tool would read back as
/// another path or as syntax of its own (a line break, a tab, ":", ";", "=",
/// "%", parentheses, quotes and other characters outside the set both take)
/// is replaced by an entry that is never made, so that the build tool always
/// remakes the target instead of missing a change: the first of
/// `unlisted` that can be listed itself.
std::string depfileText(const std::string &target, const std::vector<std::string> &seen,
                        const std::vector<std::string> &unlisted);
