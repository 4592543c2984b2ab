// The real client, and texts for failure messages.
#pragma once

#include <string>
#include <vector>

#include "support/model.h"

/// Compiles `dir`/filedata.c with the system C compiler into the test
/// reader, runs it and returns the items it read back.  Fails the test on a
/// compiler diagnostic or a broken image.
/// `flags` are added to the compiler's.
std::vector<Item> readBack(const std::string &dir, const std::vector<std::string> &flags = {});

/// Readable text of items, for failure messages.
std::string describe(const std::vector<Item> &items);

/// A unified diff of two texts, for failure messages.
std::string diffText(const std::string &expected, const std::string &actual);

/// Directory of the committed fixtures.
std::string fixtureDir();
