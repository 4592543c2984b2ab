// Temporary trees and files for the tests.
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/treepack-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  // realpath: the tool stores names below its canonical root.
  char *real = realpath(buf.data(), nullptr);
  path_ = real ? real : buf.data();
  free(real);
  chmod(path_.c_str(), 0755);  // reachable by the unprivileged runs
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Give back every permission a test took away, then remove it all.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

std::string drain(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

std::string readFile(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ADD_FAILURE() << "cannot read " << path << ": " << strerror(errno);
    return {};
  }
  std::string s = drain(fd);
  close(fd);
  return s;
}

void makeDirs(const std::string &path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  chmod(path.c_str(), mode);
}

void writeFile(const std::string &path, const std::string &contents, mode_t mode) {
  makeDirs(fs::path(path).parent_path().string());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << path;
  chmod(path.c_str(), mode);
}

void makeDeepFile(const std::string &base, const std::vector<std::string> &levels,
                  const std::string &file, const std::string &contents) {
  int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  for (const std::string &level : levels) {
    mkdirat(dir, level.c_str(), 0755);
    int next = openat(dir, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(dir);
    dir = next;
  }
  int fd = openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 ||
      write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
    ADD_FAILURE() << "cannot make the deep file " << file;
  close(fd);
  close(dir);
}

std::vector<std::string> listNames(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::string testName(const std::string &text) {
  std::string name;
  for (char c : text) name += isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return name;
}

bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}
