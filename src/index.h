// The build-time index (--index): a table with which a reader finds a stored
// name with one hash, one probe and one name comparison, and which holds for
// every record where it lies, its size, its cache tag and its ".gz" sibling.
// Its format is written down in doc/format.md.
#pragma once

#include <cstdint>
#include <string>

#include "tag.h"

/// Notes a record written to the image: its stored name, the image offset of
/// its first byte (the magic), its size and its tag.
void indexRecord(const char *storedname, uint64_t offset, uint64_t size, const Tag &tag);

/// The index of the records noted so far, for an image of `imageLength`
/// bytes.  Deterministic: the same records give the same bytes.  An image
/// too large for the index's 32-bit offsets gets an index the reader refuses
/// (version 0), so that it looks files up by scanning instead.
std::string indexBytes(uint64_t imageLength);
