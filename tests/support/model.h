// The tests' own model of the image and its text.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

/// One item of a packed image.
struct Item {
  bool end = false;  ///< an end pair rather than a record
  std::string name;  ///< stored name of a record
  std::string data;  ///< contents of a record
  bool operator==(const Item &o) const { return end == o.end && name == o.name && data == o.data; }
};

/// An end pair, as an item.
inline Item endPair() {
  return {true, "", ""};
}

/// Prints an item in test failure messages.
void PrintTo(const Item &item, std::ostream *os);

/// The items the tool should write for the tree at `root`, found by listing
/// each directory here in the order the system gives: regular files and
/// links to them become records, dot-directories and special files are left
/// out, and `cut` leading characters are taken off each full path.
/// With `sorted`, each directory's entries are taken in byte order of their
/// names instead.
std::vector<Item> expectedItems(const std::string &root, size_t cut, bool sorted = false);

/// The items for the tree at `root` with the default cut: the root as given,
/// without a trailing "/", so stored names begin with "/".
std::vector<Item> expectedItems(const std::string &root);

/// The "Cached" lines that -v prints for `items`, in their order.
std::string cachedLines(const std::vector<Item> &items);

/// The text of "filedata.c" for `items`, byte by byte as the format says.
std::string formatImage(const std::vector<Item> &items);

/// The text of "filedata.c" for `items` in the string form (--strings),
/// with the array const if `constant`.
std::string formatStrings(const std::vector<Item> &items, bool constant = false);

/// The image's length in bytes for `items`.
size_t imageLength(const std::vector<Item> &items);

/// The text of "filedata.c" for the tree at `root`, given without a
/// trailing "/" (stored names then begin with "/").
std::string expectedText(const std::string &root);
