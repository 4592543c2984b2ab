// The dependency file written with --depfile.
#pragma once

#include <string>
#include <vector>

/// The text of a dependency file, as Make and Ninja read them, saying that
/// `target` depends on every path of `seen`.  A path neither can read back
/// (one holding a line break, a tab or a character outside the set both
/// take) is replaced by `unlisted`, a path that is never made, so that a
/// build tool always remakes the target instead of missing a change.
std::string depfileText(const std::string &target, const std::vector<std::string> &seen,
                        const std::string &unlisted);
