// The tests' own model of the image: what the tool should write for a tree,
// worked out independently of the tool's code.
#include "support/model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>

#include "support/files.h"

void PrintTo(const Item &item, std::ostream *os) {
  if (item.end)
    *os << "<end>";
  else
    *os << "\"" << item.name << "\" (" << item.data.size() << " bytes)";
}

namespace {

// Lists the directory open as `fd` (taken over) whose full path is `dir`,
// by descriptors, so that paths beyond PATH_MAX are listed too.
void expectDir(int fd, const std::string &dir, size_t cut, bool sorted, std::vector<Item> &items) {
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent *e = readdir(d)) names.push_back(e->d_name);
  if (sorted) {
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
      if (name[0] == '.') continue;
      int sub = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY);
      if (sub >= 0) expectDir(sub, full, cut, sorted, items);
      continue;
    }
    struct stat target {};
    if (fstatat(dirfd(d), name.c_str(), &target, 0) != 0 || !S_ISREG(target.st_mode)) continue;
    int in = openat(dirfd(d), name.c_str(), O_RDONLY);
    if (in < 0) continue;
    items.push_back({false, full.substr(cut), drain(in)});
    close(in);
  }
  closedir(d);
  items.push_back(endPair());
}

// The image's bytes for `items`, without the closing pair.
std::string imageBytes(const std::vector<Item> &items) {
  std::string bytes;
  for (const Item &item : items) {
    if (item.end) {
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

}  // namespace

std::vector<Item> expectedItems(const std::string &root, size_t cut, bool sorted) {
  std::vector<Item> items;
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) expectDir(fd, dir, cut, sorted, items);
  return items;
}

std::vector<Item> expectedItems(const std::string &root) {
  return expectedItems(root, root.size());
}

std::string cachedLines(const std::vector<Item> &items) {
  std::string lines;
  for (const Item &item : items)
    if (!item.end)
      lines += "Cached " + item.name + ", size " + std::to_string(item.data.size()) + "\n";
  return lines;
}

std::string formatImage(const std::vector<Item> &items) {
  std::string text = "/*\n * filedata.c\n */\n\nunsigned char filedata[]={";
  long counter = 0;
  for (const Item &item : items) {
    if (!item.end) {
      text +=
          "\n\n  /* File: " + item.name + ", size " + std::to_string(item.data.size()) + " */\n";
      counter = 0;
    }
    for (char c : imageBytes({item})) {
      char value[16];
      if (counter % 12 == 0) text += "\n ";
      snprintf(value, sizeof value, " 0x%02x,", static_cast<unsigned char>(c));
      text += value;
      ++counter;
    }
  }
  return text + " 0x00, 0x00\n\n};\n";
}

size_t imageLength(const std::vector<Item> &items) {
  return imageBytes(items).size() + 2;
}

std::string formatStrings(const std::vector<Item> &items, bool constant) {
  std::string text = "/*\n * filedata.c\n */\n\n";
  text += constant ? "#ifdef __cplusplus\nextern \"C\"\n#endif\nconst unsigned char filedata[]={"
                   : "unsigned char filedata[]={";
  bool open = false;
  size_t column = 0;
  auto byte = [&](unsigned char b) {
    std::string esc;
    if (b == '"' || b == '\\' || b == '?') {
      esc = std::string("\\") + static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7f) {
      esc = std::string(1, static_cast<char>(b));
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\%03o", b);
      esc = buf;
    }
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
      if (open) text += "\"";
      open = false;
      text +=
          "\n\n  /* File: " + item.name + ", size " + std::to_string(item.data.size()) + " */\n";
    }
    for (char c : imageBytes({item})) byte(static_cast<unsigned char>(c));
  }
  byte(0);
  return text + "\"\n\n};\n";
}

std::string expectedText(const std::string &root) {
  return formatImage(expectedItems(root));
}
