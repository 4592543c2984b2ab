/*
 * Builds temporary trees, runs commands on them in a child process, and works out on its own what
 * the packed image of a tree should be. A tree goes through expectedItems() into a list of Item,
 * which formatImage() and formatStrings() turn into the expected text. In the other direction,
 * readBack() compiles a generated "filedata.c" into a reader and parses its output into the same
 * kind of list, so the two can be compared. Broken helper steps are mostly reported as test
 * failures rather than thrown.
 */
#include "tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/treepack-test-XXXXXX";
  // mkdtemp() writes the chosen name over the X's, so it needs a writable buffer that ends in a
  // NUL.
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
  // The path stays empty when mkdtemp() failed, and then there is nothing to remove.
  if (path_.empty()) return;
  // Give back every permission a test took away, then remove it all.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so a directory of mode 0 is
    // opened up here just in time to be walked. Links are left out because chmod() would follow
    // them and change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

// Reads to the end of file; a read error ends the loop the same way, with what was read so far.
// The descriptor stays open for the caller to close.
static std::string drain(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Forks, sets up the child and collects both streams until they close, then waits. The child
// reports its own setup failures by exit status: 124 for a limit, 125 for dropping privileges, 126
// for the directory or the unread pipe, 127 for a failed exec.
RunResult runCommand(const std::vector<std::string> &argv, const std::string &cwd,
                     const RunOptions &options) {
  RunResult result;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    switch (options.streams) {
      case Streams::Captured:
        break;
      // The streams are closed after the dup2() calls, so the parent meets end of file at once.
      // The next files the command opens can then get the numbers 0 to 2.
      case Streams::Closed:
        close(0);
        close(1);
        close(2);
        break;
      case Streams::FullOutput:
        dup2(open("/dev/full", O_WRONLY), 1);
        break;
      case Streams::BrokenPipe:
      case Streams::BrokenPipeIgnored: {
        int unread[2];
        if (pipe(unread) != 0) _exit(126);
        // The write end becomes standard output and the only read end is closed, so a write raises
        // SIGPIPE, which by default gives status 128 + 13 = 141. An ignored signal stays ignored
        // across exec, and the write then fails with EPIPE instead.
        dup2(unread[1], 1);
        close(unread[0]);
        if (options.streams == Streams::BrokenPipeIgnored) signal(SIGPIPE, SIG_IGN);
        break;
      }
    }
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    // If the test process itself runs with a standard stream closed, open() may return 0, 1 or 2,
    // and closing that would take away a stream just set up.
    if (devnull > 2) close(devnull);
    if (options.maxFiles > 0) {
      // Both the soft and the hard limit are lowered, so an unprivileged command cannot raise it
      // again. The file size limit below lowers the soft one only.
      rlimit lim{static_cast<rlim_t>(options.maxFiles), static_cast<rlim_t>(options.maxFiles)};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(124);
    }
    if (options.maxFileSize > 0) {
      rlimit lim{static_cast<rlim_t>(options.maxFileSize), RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(124);
    }
    for (const auto &[key, value] : options.env) setenv(key.c_str(), value.c_str(), 1);
    // Set after the extra variables, so the fault library wins over an LD_PRELOAD given in `env`.
    if (options.preloadFaults) setenv("LD_PRELOAD", TREEPACK_FAULTS, 1);
    // AddressSanitizer refuses to start when another library is loaded ahead of its runtime; this
    // turns that check off. It also covers an LD_PRELOAD that was inherited or came from `env`.
    if (getenv("LD_PRELOAD") != nullptr) setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    if (options.unprivileged && getuid() == 0) {
      // The groups go first, since after setuid() the process no longer has the right to change
      // them. Without root the option changes nothing.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp() failed. _exit() skips the exit handlers and buffered output the
    // child copied from the test process.
    _exit(127);
  }
  // While the parent held these write ends, its reads would never see end of file and the loop
  // below would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  // Both pipes are polled together: reading one to its end first could hang, with the command
  // blocked on the other pipe once that is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll() ignores negative descriptors, so a finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A command killed by SIGKILL (9), for example, gives 137, as a shell would report it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunOptions withFaults(std::map<std::string, std::string> env) {
  RunOptions o;
  o.preloadFaults = true;
  o.env = std::move(env);
  return o;
}

std::string toolPath() {
  // TREEPACK_TEST_BIN runs another build of the tool (the portable one).
  const char *bin = getenv("TREEPACK_TEST_BIN");
  return bin != nullptr && *bin != '\0' ? bin : TREEPACK_BIN;
}

std::string leftovers(const std::string &dir) {
  std::string names;
  for (const std::string &name : listNames(dir))
    if (name.rfind(".filedata.c.", 0) == 0) names += name + "\n";
  return names;
}

bool allocatorCanFail() {
  return !TREEPACK_SANITIZED && getenv("TREEPACK_TEST_WRAPPER") == nullptr;
}

// A copy of the program `path` that the unprivileged user can run: the
// build may lie below a directory only root can enter (a clone under /root).
static std::string reachableCopy(const std::string &path) {
  // Both live until the program ends, so each path is copied once and reused by later runs. The
  // copies are named "0", "1" and so on, by how many were made before.
  static TempDir copies;
  static std::map<std::string, std::string> made;
  auto found = made.find(path);
  if (found != made.end()) return found->second;
  std::string copy = copies / std::to_string(made.size());
  std::error_code ec;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "cannot copy " << path << ": " << ec.message();
  chmod(copy.c_str(), 0755);
  made[path] = copy;
  return copy;
}

RunResult runTool(const std::vector<std::string> &args, const std::string &cwd,
                  const RunOptions &options) {
  // TREEPACK_TEST_WRAPPER runs the tool under another program, such as
  // "valgrind --error-exitcode=99 --leak-check=full -q".
  std::vector<std::string> argv;
  if (const char *wrapper = getenv("TREEPACK_TEST_WRAPPER")) {
    // The wrapper is split at white space only, so quotes in it have no special meaning. Its words
    // come before the tool and its arguments.
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  std::string tool = toolPath();
  if (options.unprivileged && getuid() == 0) tool = reachableCopy(tool);
  argv.push_back(tool);
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, cwd, options);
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

// `mode` applies to the last directory only, and also when it already exists; chmod() makes it
// exact whatever the umask is.
void makeDirs(const std::string &path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  chmod(path.c_str(), mode);
}

void writeFile(const std::string &path, const std::string &contents, mode_t mode) {
  // This sets the parent directory back to mode 0755, so a test must take permissions away after
  // writing its files there, not before.
  makeDirs(fs::path(path).parent_path().string());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closed before the check, so that an error in writing out the last buffered bytes is noticed
  // too.
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << path;
  chmod(path.c_str(), mode);
}

void makeDeepFile(const std::string &base, const std::vector<std::string> &levels,
                  const std::string &file, const std::string &contents) {
  int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  // Each step names one level relative to the open directory, so no call sees the long path. An
  // existing level is simply entered. If a level cannot be opened, the calls after it fail as well
  // and the failure is reported once, at the file.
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

void PrintTo(const Item &item, std::ostream *os) {
  if (item.end)
    *os << "<end>";
  else
    *os << "\"" << item.name << "\" (" << item.data.size() << " bytes)";
}

// The list includes "." and "..", and is empty if the directory cannot be opened.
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
  // isalnum() is undefined for negative values, hence the cast. Different texts can give one name:
  // "a-b" and "a.b" both become "a_b".
  for (char c : text) name += isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return name;
}

bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Lists the directory open as `fd` (taken over) whose full path is `dir`,
// by descriptors, so that paths beyond PATH_MAX are listed too.
static void expectDir(int fd, const std::string &dir, size_t cut, bool sorted,
                      std::vector<Item> &items) {
  // From here closedir() closes `fd` too; only when fdopendir() fails must it be closed by hand.
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent *e = readdir(d)) names.push_back(e->d_name);
  if (sorted) {
    // Bytes are compared as unsigned, so 0xc3 sorts after "z" (0x7a) even where char is signed.
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
          });
    });
  }
  for (const std::string &name : names) {
    std::string full = (dir == "/" ? "" : dir) + "/" + name;
    struct stat st {};
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // This also skips "." and "..", without which the recursion would not end. Plain files whose
      // names begin with a dot are kept.
      if (name[0] == '.') continue;
      int sub = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY);
      // The subdirectory's items and its end go in here, between those of its neighbours in the
      // parent. One that cannot be opened adds nothing, not even an end.
      if (sub >= 0) expectDir(sub, full, cut, sorted, items);
      continue;
    }
    struct stat target {};
    // This second look follows links: a link to a regular file is recorded under the link's own
    // name, while dangling links and links to directories are passed over.
    if (fstatat(dirfd(d), name.c_str(), &target, 0) != 0 || !S_ISREG(target.st_mode)) continue;
    int in = openat(dirfd(d), name.c_str(), O_RDONLY);
    if (in < 0) continue;
    // With root "/tmp/t" and `cut` 6, the file "/tmp/t/a/b" is stored as "/a/b".
    items.push_back({false, full.substr(cut), drain(in)});
    close(in);
  }
  closedir(d);
  // Every directory listed closes with an end, the root and empty ones included.
  items.push_back({true, "", ""});
}

std::vector<Item> expectedItems(const std::string &root, size_t cut, bool sorted) {
  std::vector<Item> items;
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) expectDir(fd, dir, cut, sorted, items);
  return items;
}

std::string formatImage(const std::vector<Item> &items) {
  std::string text = "/*\n * filedata.c\n */\n\nunsigned char filedata[]={";
  long counter = 0;
  // Starts a new line at every twelfth byte since the last record began. A record "/a" of 3 bytes
  // takes 2 + 2 + 1 + 4 + 3 = 12 bytes, one full line, so the end pair after it opens the next.
  auto byte = [&](unsigned char b) {
    char buf[16];
    if (counter % 12 == 0) text += "\n ";
    snprintf(buf, sizeof buf, " 0x%02x,", b);
    text += buf;
    ++counter;
  };
  for (const Item &item : items) {
    if (item.end) {
      byte(0);
      byte(0);
      continue;
    }
    text += "\n\n  /* File: " + item.name + ", size " + std::to_string(item.data.size()) + " */\n";
    counter = 0;
    byte(0xFA);
    byte(0xF3);
    for (char c : item.name) byte(static_cast<unsigned char>(c));
    byte(0);
    auto size = static_cast<uint32_t>(item.data.size());
    // The size is stored with its highest byte first: 300 gives 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<unsigned char>(size >> shift));
    for (char c : item.data) byte(static_cast<unsigned char>(c));
  }
  return text + " 0x00, 0x00\n\n};\n";
}

// The image's bytes for `items`, without the closing pair.
static std::string imageBytes(const std::vector<Item> &items) {
  std::string bytes;
  for (const Item &item : items) {
    if (item.end) {
      // Built by count, because a literal "\0\0" would be taken as an empty string.
      bytes += std::string(2, '\0');
      continue;
    }
    bytes += "\xfa\xf3" + item.name + std::string(1, '\0');
    auto size = static_cast<uint32_t>(item.data.size());
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(size >> shift);
    bytes += item.data;
  }
  return bytes;
}

size_t imageLength(const std::vector<Item> &items) {
  return imageBytes(items).size() + 2;
}

// Gives the same bytes as formatImage(), but as adjacent string literals that the compiler joins
// into one array.
std::string formatStrings(const std::vector<Item> &items, bool constant) {
  std::string text = "/*\n * filedata.c\n */\n\n";
  text += constant ? "const unsigned char filedata[]={" : "unsigned char filedata[]={";
  bool open = false;
  size_t column = 0;
  auto byte = [&](unsigned char b) {
    std::string esc;
    // The question mark is escaped so that two of them in the data cannot start a trigraph, which
    // C89 would replace.
    if (b == '"' || b == '\\' || b == '?') {
      esc = std::string("\\") + static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7f) {
      esc = std::string(1, static_cast<char>(b));
    } else {
      char buf[8];
      // Always three octal digits, the most such an escape can take, so a digit that follows stays
      // separate: byte 1 and then "7" gives \0017.
      snprintf(buf, sizeof buf, "\\%03o", b);
      esc = buf;
    }
    // `column` counts the characters as written between the quotes, so a line holds 18 zero bytes
    // of four characters each, and an escape is never split.
    if (open && column + esc.size() > 72) {
      text += "\"";
      open = false;
    }
    if (!open) {
      text += "\n  \"";
      open = true;
      column = 0;
    }
    text += esc;
    column += esc.size();
  };
  for (const Item &item : items) {
    if (!item.end) {
      // A record's comment must stand between literals, so the open one is closed first. End pairs
      // just continue the open literal.
      if (open) text += "\"";
      open = false;
      text +=
          "\n\n  /* File: " + item.name + ", size " + std::to_string(item.data.size()) + " */\n";
    }
    for (char c : imageBytes({item})) byte(static_cast<unsigned char>(c));
  }
  // Only one zero of the closing pair is written; the NUL that ends the string literal supplies
  // the other.
  byte(0);
  return text + "\"\n\n};\n";
}

std::string expectedText(const std::string &root) {
  return formatImage(expectedItems(root, root.size()));
}

std::vector<Item> readBack(const std::string &dir, const std::vector<std::string> &flags) {
  std::vector<Item> items;
  std::vector<std::string> cmd = {"/usr/bin/cc", "-std=c89", "-pedantic", "-Wall", "-Werror"};
  cmd.insert(cmd.end(), flags.begin(), flags.end());
  for (std::string arg :
       {"-I" + dir, std::string("-I" TREEPACK_INCLUDE), std::string(TREEPACK_TESTS_DIR "/reader.c"),
        std::string("-o"), dir + "/reader"})
    cmd.push_back(arg);
  RunResult cc = runCommand(cmd, dir);
  EXPECT_EQ(cc.status, 0) << "the generated file did not compile:\n" << cc.out << cc.err;
  if (cc.status != 0) return items;
  RunResult run = runCommand({dir + "/reader"}, dir);
  EXPECT_EQ(run.status, 0) << "the reader found a broken image";
  const std::string &s = run.out;
  size_t pos = 0;
  // The reader prints "E", "D" or "B" and a line feed, or "F", the name, a NUL, the size in
  // decimal, a line feed and that many raw bytes. "D" adds no item.
  while (pos < s.size()) {
    char kind = s[pos++];
    if (kind == 'E' || kind == 'D' || kind == 'B') {
      if (kind == 'E') items.push_back({true, "", ""});
      if (kind == 'B') ADD_FAILURE() << "broken image after " << items.size() << " items";
      pos += 1;  // line feed
      continue;
    }
    size_t nul = s.find('\0', pos);
    size_t nl = s.find('\n', nul);
    if (kind != 'F' || nul == std::string::npos || nl == std::string::npos) {
      ADD_FAILURE() << "unreadable reader output at " << pos;
      break;
    }
    Item item;
    item.name = s.substr(pos, nul - pos);
    size_t size = std::stoul(s.substr(nul + 1, nl - nul - 1));
    item.data = s.substr(nl + 1, size);
    // Moves on by the size rather than searching, so line feeds and letters inside the data are
    // not taken for markers.
    pos = nl + 1 + size;
    items.push_back(item);
  }
  return items;
}

std::string describe(const std::vector<Item> &items) {
  std::ostringstream out;
  for (const Item &item : items) {
    if (item.end)
      out << "  <end>\n";
    else
      out << "  " << item.name << " (" << item.data.size() << " bytes)\n";
  }
  return out.str();
}

std::string diffText(const std::string &expected, const std::string &actual) {
  TempDir tmp;
  writeFile(tmp / "expected", expected);
  writeFile(tmp / "actual", actual);
  // diff exits with 1 when the texts differ, so its status is not checked.
  RunResult d = runCommand({"/usr/bin/diff", "-u", tmp / "expected", tmp / "actual"}, tmp.path());
  std::string text = d.out;
  if (text.size() > 6000) text = text.substr(0, 6000) + "\n[diff cut]\n";
  return text;
}

std::string fixtureDir() {
  return TREEPACK_TESTS_DIR "/fixtures";
}
