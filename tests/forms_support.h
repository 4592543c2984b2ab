// What the new forms' tests share: a tree that exercises the image, and the
// bytes a C form holds, as the compiler reads them back.
#pragma once

#include <string>
#include <vector>

/// A tree with every byte value, an empty file, a ".gz" pair and names
/// that need escapes, in several directories.
void makeFormsTree(const std::string &t);

/// The bytes of `filedata` (and, where the file has them, of
/// `filedata_index`) in `dir`/filedata.c, read by a program compiled with
/// it; fails the test where it does not compile.
struct CFormBytes {
  std::string image, index;
};
CFormBytes cFormBytes(const std::string &dir, bool index);

/// Runs `command` with /bin/sh in `dir`; its standard output, and the test
/// fails where its status is not 0.
std::string shell(const std::string &command, const std::string &dir);

/// The entries of `dir` but "." and "..", sorted.
std::vector<std::string> entries(const std::string &dir);
