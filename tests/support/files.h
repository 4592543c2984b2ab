// Temporary trees and files for the tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

/// A temporary directory, removed with everything in it at the end of a test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  /// `path()` joined with a relative name.
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

/// The whole contents of a file; fails the test if it cannot be read.
std::string readFile(const std::string &path);
/// Creates or replaces a file with `contents`, making parent directories.
void writeFile(const std::string &path, const std::string &contents, mode_t mode = 0644);
/// Makes a directory and its parents.
void makeDirs(const std::string &path, mode_t mode = 0755);
/// Creates `file` with `contents` below `base`/`levels[0]`/`levels[1]`/...,
/// directory by directory, so the full path may exceed PATH_MAX.
void makeDeepFile(const std::string &base, const std::vector<std::string> &levels,
                  const std::string &file, const std::string &contents);
/// The names in a directory, in the order the system lists them.
std::vector<std::string> listNames(const std::string &dir);
/// `text` with every character but letters and digits made "_", as a
/// parameterised test's name.
std::string testName(const std::string &text);
/// True if the path exists (without following a final link).
bool exists(const std::string &path);

/// Everything left to read from the descriptor `fd`.
std::string drain(int fd);
