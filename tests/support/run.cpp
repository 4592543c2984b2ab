// Running the tool and other commands: fork, limits, streams, the fault
// libraries, an unprivileged user and the wrapper.
#include "support/run.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "support/files.h"

namespace fs = std::filesystem;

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
    if (devnull > 2) close(devnull);
    if (options.maxFiles > 0) {
      rlimit lim{static_cast<rlim_t>(options.maxFiles), static_cast<rlim_t>(options.maxFiles)};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(124);
    }
    if (options.maxFileSize > 0) {
      rlimit lim{static_cast<rlim_t>(options.maxFileSize), RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(124);
    }
    for (const auto &[key, value] : options.env) setenv(key.c_str(), value.c_str(), 1);
    if (options.preloadFaults) setenv("LD_PRELOAD", TREEPACK_FAULTS, 1);
    if (getenv("LD_PRELOAD") != nullptr) setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    if (options.unprivileged && getuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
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
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunOptions withFaults(std::map<std::string, std::string> env) {
  RunOptions o;
  o.preloadFaults = true;
  o.env = std::move(env);
  return o;
}

RunOptions withAllocFault(std::map<std::string, std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  o.env["LD_PRELOAD"] = TREEPACK_ALLOCFAULT;
  return o;
}

RunOptions unprivileged() {
  RunOptions o;
  o.unprivileged = true;
  return o;
}

bool underWrapper() {
  return getenv("TREEPACK_TEST_WRAPPER") != nullptr;
}

PackedTwice packTwice(const std::string &dir, const std::vector<std::string> &first,
                      const std::vector<std::string> &second) {
  PackedTwice runs;
  makeDirs(dir + "/a");
  makeDirs(dir + "/b");
  runs.first = runTool(first, dir + "/a");
  runs.second = runTool(second, dir + "/b");
  runs.firstImage = readFile(dir + "/a/filedata.c");
  runs.secondImage = readFile(dir + "/b/filedata.c");
  return runs;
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
  return !TREEPACK_SANITIZED && !underWrapper();
}

std::vector<std::string> strictCFlags(const std::string &dir) {
  std::vector<std::string> flags = {"-std=c89", "-pedantic", "-Wall", "-Werror",
                                    "-Wno-overlength-strings"};
  const RunResult probe =
      runCommand({"/bin/sh", "-c",
                  "echo 'int main(void){return 0;}' | cc -x c -fsanitize=address,undefined "
                  "-o /dev/null -"},
                 dir);
  if (probe.status == 0 && !TREEPACK_SANITIZED)
    flags.insert(flags.end(), {"-fsanitize=address,undefined", "-fno-sanitize-recover=all"});
  return flags;
}

namespace {

// A copy of the program `path` that the unprivileged user can run: the
// build may lie below a directory only root can enter (a clone under /root).
std::string reachableCopy(const std::string &path) {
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

}  // namespace

RunResult runTool(const std::vector<std::string> &args, const std::string &cwd,
                  const RunOptions &options) {
  // TREEPACK_TEST_WRAPPER runs the tool under another program, such as
  // "valgrind --error-exitcode=99 --leak-check=full -q".
  std::vector<std::string> argv;
  if (const char *wrapper = getenv("TREEPACK_TEST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  std::string tool = toolPath();
  if (options.unprivileged && getuid() == 0) tool = reachableCopy(tool);
  argv.push_back(tool);
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, cwd, options);
}
