// The real client: the generated file compiled with a C reader and read
// back; and texts for failure messages.
#include "support/client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/files.h"
#include "support/run.h"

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
  RunResult d = runCommand({"/usr/bin/diff", "-u", tmp / "expected", tmp / "actual"}, tmp.path());
  std::string text = d.out;
  if (text.size() > 6000) text = text.substr(0, 6000) + "\n[diff cut]\n";
  return text;
}

std::string fixtureDir() {
  return TREEPACK_TESTS_DIR "/fixtures";
}
