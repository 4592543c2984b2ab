// The record format's grammar in the generated file: the header, each
// record's comment line and head, the end pairs and the closing text.
#pragma once

#include <cstddef>
#include <string>

/// How the image is written; the default is the hex form of a writable array.
struct WriterOptions {
  bool constant = false;    ///< define the array const (read-only memory)
  bool strings = false;     ///< C string literals instead of hex values
  bool index = false;       ///< follow the image with its index, filedata_index
  std::string section;      ///< the linker section of the image and index, if any
  unsigned long align = 0;  ///< their alignment in bytes, if any
};

/// Sets how the image is written; called once, before the first item.
void configureWriter(const WriterOptions &chosen);

/// Writes the start of the generated file, up to the array's opening brace.
void writeHeader();

/// Writes the header if it has not been written yet in this run.
void headerOnce();

/// Writes the comment line of a record of `size` bytes under `storedname`,
/// and the record up to its contents: magic, name and zero byte, size.
void writeRecordHead(const char *storedname, size_t size);

/// Writes the end pair that follows a directory's items.
void writeEndPair();

/// Writes the closing pair and the end of the array; the header first if no
/// item was written at all.  With the index, the index's array and its
/// length follow.
void writeClosing();

/// True if the records' tags and places are noted for the index.
bool indexing();
