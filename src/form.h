// The output forms: how the image's bytes, and what goes around them, reach
// the output.  The writer (record.h) hands a form the image's bytes record by
// record; the form alone knows its header, its closing text and where its
// output stands.  A new form is one file with one of these factories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format.h"

class Output;

/// How the C forms (and the assembler form, which defines the same symbols)
/// declare and place the arrays.
struct Placement {
  bool constant = false;    ///< the image const (read-only memory)
  std::string section;      ///< the linker section of the image and index, if any
  unsigned long align = 0;  ///< their alignment in bytes, if any
};

/// One output form.
class Form {
 public:
  virtual ~Form() = default;
  /// Writes what comes before the first item.
  virtual void begin() = 0;
  /// Writes what comes before a record's bytes (its comment line, in the
  /// text forms): a record of `size` bytes under `storedname`.
  virtual void startRecord(const char *storedname, size_t size) = 0;
  /// Writes `n` bytes of the image.
  virtual void bytes(const unsigned char *p, size_t n) = 0;
  /// Writes the closing pair and everything after it: `length` is the
  /// image's length with the closing pair; `index` the index's bytes, or
  /// null without one.
  virtual void finish(uint64_t length, const std::string *index) = 0;
  /// Where the output stands (its `image` is the writer's to fill), and the
  /// step back to a place taken earlier.
  virtual TextPosition position() const = 0;
  virtual void restore(const TextPosition &saved) = 0;
  /// The text forms' own steps, for callers that write values directly:
  /// a record's values start here; an open literal is ended.
  virtual void startValues() {}
  virtual void endText() {}
  /// The errno of what made the form's output impossible (a partition too
  /// large for its 32-bit lengths: EFBIG), or 0; the run reports it.
  virtual int error() const { return 0; }
};

/// filedata.c with the image as hex values (or with `strings`, as string
/// literals), into `out`; with an index, `filedata_index` follows.
std::unique_ptr<Form> makeTextForm(Output &out, bool strings, const Placement &placement);

/// The partition image (doc/format.md), into `out`: a head with
/// `generation`, the image, the index and the SHA-256 digest of it all.
std::unique_ptr<Form> makePartitionForm(Output &out, uint32_t generation);

/// The assembler form: the image's (and the index's) bytes into `binary`,
/// which is the file `binaryPath` (absolute), and into `text` the assembler
/// source that defines the C forms' symbols over them with .incbin.
std::unique_ptr<Form> makeAssemblerForm(Output &text, Output &binary, const std::string &binaryPath,
                                        const Placement &placement);
