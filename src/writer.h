// The writer: the record format and its text form in "filedata.c".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

/// How the image is written; the default is the hex form of a writable array.
struct WriterOptions {
  bool constant = false;  ///< define the array const (read-only memory)
  bool strings = false;   ///< C string literals instead of hex values
};

/// True if this build can compress (it was built with libdeflate).
bool canCompress();

/// Sets how the image is written; called once, before the first item.
void configureWriter(const WriterOptions &chosen);

/// Appends one item to the image.  With a `fullpath`, packs the file `name`
/// in the directory open as `dirfd` as a record under `storedname`; `status`
/// is what the walk found there (of a link's target where there is one), and
/// its size is the record's.  A file that cannot be packed whole gets an
/// "Error reading" line and leaves no trace.  Without a `fullpath`, writes an
/// end pair.  The first call of the run writes the header first.  With
/// `compress` (in a build that canCompress()), a file that shrinks by at
/// least 1/8 is stored gzip-compressed as "<storedname>.gz" instead.
void writeFile(int dirfd, const char *name, const char *fullpath, const char *storedname,
               const struct stat *status, bool compress = false);

/// Prints the "Error reading" line for an entry (its full path) that could
/// not be packed, with the system error number that says why.
void reportUnreadable(const char *fullpath, int err);

/// Writes the start of the generated file, up to the array's opening brace.
void writeHeader();

/// Writes one byte of the image: in the hex form a line break before every
/// twelfth value of a record, then " 0xNN,"; in the string form the byte as
/// itself or as an escape, in literals of at most kStringLine characters.
/// Only the low 8 bits of `value` count.
void writeByte(int value);

/// Writes the closing pair and the end of the array; the header first if no
/// item was written at all.
void writeClosing();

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

/// The stored name as it goes into the record's comment line: printable
/// ASCII as it is, a backslash, control bytes and bytes above 0x7e as C
/// escapes, and a "/" next to a "*" as "\x2f", so that it cannot open or
/// close a comment.
std::string commentName(const char *name);
