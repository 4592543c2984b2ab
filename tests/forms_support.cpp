// What the new forms' tests share.
#include "forms_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/support.h"

void makeFormsTree(const std::string &t) {
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
  writeFile(t + "/all-bytes", all);
  writeFile(t + "/empty", "");
  writeFile(t + "/index.html", "<!doctype html><p>hello</p>\n");
  writeFile(t + "/app.js.gz", std::string("\x1f\x8b\x08\x00packed", 10));
  writeFile(t + "/docs/guide/intro.html", std::string(5000, 'x'));
  writeFile(t + "/names/a*b?c\"d", "odd");
  makeDirs(t + "/none");
}

std::string shell(const std::string &command, const std::string &dir) {
  RunResult r = runCommand({"/bin/sh", "-c", command}, dir);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
  return r.out;
}

CFormBytes cFormBytes(const std::string &dir, bool index) {
  writeFile(dir + "/dump.c",
            std::string("#include <stdio.h>\n#include \"filedata.c\"\n"
                        "int main(void) {\n"
                        "  fwrite(filedata, 1, sizeof filedata, stdout);\n") +
                (index ? "  fwrite(filedata_index, 1, filedata_index_size, stdout);\n" : "") +
                "  return 0;\n}\n");
  shell("cc -w -o dump dump.c", dir);
  const std::string all = shell("./dump", dir);
  const std::string c = readFile(dir + "/filedata.c");
  // The image's length from the text: the bytes before the index's.
  RunResult size = runCommand(
      {"/bin/sh", "-c",
       "printf '#include \"filedata.c\"\\n#include <stdio.h>\\nint main(void){printf(\"%%lu\","
       "(unsigned long)sizeof filedata);return 0;}\\n' > size.c && cc -w -o size size.c && "
       "./size"},
      dir);
  EXPECT_EQ(size.status, 0) << size.out << size.err;
  const size_t n = size.status == 0 ? std::stoul(size.out) : 0;
  return {all.substr(0, n), all.substr(n)};
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const std::string &name : listNames(dir))
    if (name != "." && name != "..") names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}
