// Bytes as C text: the image's values as the array's text (hex values twelve
// to a line, or string literals), written to the output at the writer's text
// position, and the stored name as it may stand in a comment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Output;

/// Where the text of the image stands; saved before a record and restored in
/// one step if the record is taken out again.
struct TextPosition {
  uint64_t output = 0;   ///< position in the output file
  int64_t counter = 0;   ///< bytes written since the current record began
  bool literal = false;  ///< in the string form: a literal is open
  size_t column = 0;     ///< in the string form: characters on the literal's line
  uint64_t image = 0;    ///< bytes of the image written so far
};

/// The image's bytes as the values of a C array, hex values or string
/// literals, written to an output at a text position of its own.
class ValueText {
 public:
  /// Values into `out`: string literals with `strings`, else hex values.
  ValueText(Output &out, bool strings) : out_(out), strings_(strings) {}

  /// Writes one byte of the image: in the hex form a line break before
  /// every twelfth value of a record, then " 0xNN,"; in the string form the
  /// byte as itself or as an escape, in literals of at most kStringLine
  /// characters.  Only the low 8 bits of `value` count.
  void writeByte(int value);
  /// Writes `n` bytes of the image as writeByte would, whole lines at a time.
  void writeBytes(const unsigned char *p, size_t n);
  /// Starts the values of a new record: its line breaks count from here.
  void startRecordValues() { position_.counter = 0; }
  /// Ends the open literal, if any, before text other than values.
  void endLiteral();
  /// The current text position (its `image` is not counted here), and the
  /// step back to one taken earlier (the output from there on is dropped).
  TextPosition position() const;
  void restore(const TextPosition &saved);

 private:
  void writeStrings(const unsigned char *p, size_t n);

  Output &out_;
  bool strings_;
  /// `counter` places the line breaks.  It is wider than int, as a record
  /// of a 2 GiB file with a long name exceeds it.
  TextPosition position_;
};

/// The writer's entry points for a record's bytes, kept as they were so that
/// pack.cpp calls them unchanged; each forwards to the run's writer
/// (record.h).
void writeByte(int value);
void writeBytes(const unsigned char *p, size_t n);
void startRecordValues();
void endLiteral();
TextPosition textPosition();
void restoreTextPosition(const TextPosition &saved);

/// Formats `lines` whole lines of twelve values from `p` at `out`, each
/// kLineText characters; may write up to kLineSlack characters past them.
using LineFormatter = void (*)(const unsigned char *p, size_t lines, char *out);

/// Characters of one full line of values: "\n " and twelve " 0xNN,".
constexpr size_t kLineText = 2 + 12 * 6;
/// Characters a line formatter may write past the last line it formats.
constexpr size_t kLineSlack = 8;

/// Characters of a string literal's contents on one line.
constexpr size_t kStringLine = 72;

/// The portable line formatter.
void formatLinesPlain(const unsigned char *p, size_t lines, char *out);
/// The fastest line formatter this processor runs (the portable one in a
/// build with TREEPACK_PLAIN_FORMAT).
LineFormatter pickLineFormatter();

/// Formats the `n` bytes at `p` as the contents of string literals at
/// `out`, on a line that holds `column` characters (updated): each byte as
/// itself or its escape, and "\"\n  \"" (the end of a line and the start of
/// the next) before an escape that would take the line past kStringLine
/// characters.  Returns the characters written; may write up to
/// kStringSlack characters past them.
using StringFormatter = size_t (*)(const unsigned char *p, size_t n, size_t &column, char *out);

/// Characters a string formatter may write past the text it returns.
constexpr size_t kStringSlack = 160;

/// The portable string formatter, a byte at a time.
size_t formatStringsPlain(const unsigned char *p, size_t n, size_t &column, char *out);
/// The fastest string formatter this processor runs (the portable one in a
/// build with TREEPACK_PLAIN_FORMAT).
StringFormatter pickStringFormatter();

/// A string formatter and what it runs on.
struct NamedStringFormatter {
  const char *name;
  StringFormatter formatter;
};
/// Every string formatter this processor runs, the picked one first and the
/// portable one last (for bench/string_format.cpp, which times and checks
/// them all).  Returns how many it put at `to`, at most kStringFormatters.
size_t stringFormatters(NamedStringFormatter *to);
/// At most this many string formatters.
constexpr size_t kStringFormatters = 3;

/// The stored name as it goes into the record's comment line: printable
/// ASCII as it is, a backslash, control bytes and bytes above 0x7e as C
/// escapes, and a "/" next to a "*" as "\x2f", so that it cannot open or
/// close a comment.
std::string commentName(const char *name);
