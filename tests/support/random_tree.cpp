// Random trees of the kind the property test packs.
#include "support/random_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/files.h"

void TreeMaker::fill(const std::string &dir, int depth) {
  int entries = pick(depth < spine_ ? 1 : 0, depth == 0 ? 8 : 5);
  std::set<std::string> used;
  for (int i = 0; i < entries; ++i) {
    std::string name = randomName();
    if (!used.insert(name).second) continue;
    std::string path = dir + "/" + name;
    int kind = pick(0, 9);
    if (i == 0 && depth < spine_) kind = 0;  // reach the tree's depth
    if (kind < 3 && depth < 8) {
      mkdir(path.c_str(), 0755);
      fill(path, depth + 1);
    } else if (kind == 3 && !files_.empty()) {
      // A link to a file made earlier (absolute, so it resolves anywhere).
      symlink(files_[static_cast<size_t>(pick(0, static_cast<int>(files_.size()) - 1))].c_str(),
              path.c_str());
    } else {
      writeFile(path, randomContents());
      files_.push_back(path);
    }
  }
}

std::string TreeMaker::randomName() {
  std::string name;
  switch (pick(0, 5)) {
    case 0:
      name = "." + std::string(1, static_cast<char>('a' + pick(0, 25)));  // dot-names
      break;
    case 1:
      name = std::string(pick(0, 2) ? "x*/" : "/*y").substr(pick(0, 1) ? 0 : 1);
      break;
    default:
      break;
  }
  int len = pick(1, 24);
  const bool plain = pick(0, 2) == 0;
  for (int i = 0; i < len; ++i) {
    int c;
    switch (plain ? 4 : pick(0, 4)) {
      case 0:
        c = pick(1, 255);  // any byte
        break;
      case 1:
        c = " *\\.?'\"%"[pick(0, 7)];
        break;
      default:
        c = "abcdefghijklmnopqrstuvwxyz0123456789-_"[pick(0, 37)];
    }
    name += static_cast<char>(c);
  }
  std::string clean;
  for (char c : name)
    if (c != '/' && c != '\0') clean += c;
  if (clean.empty() || clean == "." || clean == "..") clean = "n";
  return clean.substr(0, 200);
}

std::string TreeMaker::randomContents() {
  static const size_t edges[] = {0, 1, 11, 12, 13, 23, 24, 25, 255, 4096};
  size_t size;
  int kind = pick(0, 199);
  if (bigLeft_ > 0 && kind < 20) {
    --bigLeft_;
    size = static_cast<size_t>(pick(1 << 20, 5 << 19));
  } else if (kind < 120) {
    size = edges[pick(0, 9)];
  } else {
    size = static_cast<size_t>(pick(0, 700));
  }
  std::string s(size, '\0');
  static const char *const words[] = {"function ", "return ",    "const ", "(x) => ",
                                      "{\n",       "}\n",        "value",  ".map(",
                                      "this.",     "\"name\": ", "0, ",    "1);\n"};
  if (text_) {
    for (size_t i = 0; i < size;)
      for (const char *w = words[pick(0, 11)]; *w != '\0' && i < size; ++w) s[i++] = *w;
  } else {
    for (char &c : s) c = static_cast<char>(pick(0, 255));
  }
  return s;
}
