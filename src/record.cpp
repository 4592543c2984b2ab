// The record format.  A record is the magic 0xFA 0xF3, the stored name and
// its zero byte, the size as four big-endian bytes and the contents.  An end
// pair (two zero bytes) follows the items of every directory the walk opened,
// and the closing pair ends the array.  doc/format.md is the full description.
#include "record.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "format.h"
#include "output.h"

namespace {

/// The magic that begins every record.
constexpr unsigned char file_header[2] = {0xFA, 0xF3};

/// The text that ends the array in the hex form: the closing pair, "};" and
/// a line feed.
constexpr char kClosingText[] = " 0x00, 0x00\n\n};\n";

/// 1 once the header has been written.
int hdr = 0;

/// How the image is written.
WriterOptions options;

}  // namespace

void configureWriter(const WriterOptions &chosen) {
  options = chosen;
  useStringForm(chosen.strings);
}

void writeHeader() {
  static const char comment[] = "/*\n * filedata.c\n */\n\n";
  // In C++ a const array at namespace scope would have internal linkage;
  // this gives it external C linkage there too, and C reads past it.
  static const char constant[] = "#ifdef __cplusplus\nextern \"C\"\n#endif\nconst ";
  static const char array[] = "unsigned char filedata[]={";
  outfile->put(comment, sizeof comment - 1);
  if (options.constant) outfile->put(constant, sizeof constant - 1);
  outfile->put(array, sizeof array - 1);
}

void headerOnce() {
  if (hdr == 0) {
    writeHeader();
    hdr = 1;
  }
}

void writeRecordHead(const char *storedname, size_t size) {
  endLiteral();
  std::string comment =
      "\n\n  /* File: " + commentName(storedname) + ", size " + std::to_string(size) + " */\n";
  outfile->put(comment.data(), comment.size());
  startRecordValues();
  std::string head(reinterpret_cast<const char *>(file_header), sizeof file_header);
  head.append(storedname, std::strlen(storedname) + 1);
  const auto size32 = static_cast<uint32_t>(size);
  for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>((size32 >> shift) & 0xFF);
  writeBytes(reinterpret_cast<const unsigned char *>(head.data()), head.size());
}

void writeEndPair() {
  writeByte(0);
  writeByte(0);
}

void writeClosing() {
  headerOnce();
  if (!options.strings) return outfile->put(kClosingText, sizeof kClosingText - 1);
  // The closing pair is a zero byte and the literal's own terminator, so
  // that the array is exactly as long as the image.
  static const char end[] = "\n\n};\n";
  writeByte(0);
  endLiteral();
  outfile->put(end, sizeof end - 1);
}
