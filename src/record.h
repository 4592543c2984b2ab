// The record format's grammar, one writer object for the run: the walk hands
// it records and end pairs, it writes each record's head (magic, name, size)
// and the closing pair through the chosen output form (form.h), counts the
// image's bytes and notes the records for the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "form.h"

/// How the image is written; the default is the hex form of a writable array.
struct WriterOptions {
  bool constant = false;    ///< define the array const (read-only memory)
  bool strings = false;     ///< C string literals instead of hex values
  bool index = false;       ///< follow the image with its index, filedata_index
  std::string section;      ///< the linker section of the image and index, if any
  unsigned long align = 0;  ///< their alignment in bytes, if any

  /// How the C and assembler forms place the arrays.
  Placement placement() const { return {constant, section, align}; }
};

/// The writer of one image.
class Writer {
 public:
  /// Writes through `form`; with `index`, the index's records are noted and
  /// the index follows the image.
  Writer(std::unique_ptr<Form> form, bool index) : form_(std::move(form)), index_(index) {}

  /// Writes the form's header if it has not been written yet.
  void headerOnce();
  /// Writes what goes before a record of `size` bytes under `storedname`,
  /// and the record up to its contents: magic, name and zero byte, size.
  void recordHead(const char *storedname, size_t size);
  /// Writes `n` bytes of the image.
  void bytes(const unsigned char *p, size_t n);
  /// Writes the end pair that follows a directory's items.
  void endPair();
  /// Writes the closing pair and the form's end; the header first if no item
  /// was written at all.  With the index, the index follows.
  void closing();
  /// Where the image stands, and the step back to a place taken earlier.
  TextPosition position() const;
  void restore(const TextPosition &saved);
  /// True if the records' tags and places are noted for the index.
  bool indexing() const { return index_; }
  /// The form, for the text forms' own steps.
  Form &form() { return *form_; }

 private:
  std::unique_ptr<Form> form_;
  bool index_;
  bool header_ = false;  // the header has been written
  uint64_t image_ = 0;   // bytes of the image written so far
};

/// The run's writer, set from the walk's start to the closing (as `outfile`
/// is the run's output); the functions below write through it.
extern Writer *writer;

/// The writer's entry points as the walk and pack.cpp call them.
void headerOnce();
void writeRecordHead(const char *storedname, size_t size);
void writeEndPair();
void writeClosing();
bool indexing();
