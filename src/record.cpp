// The record format.  A record is the magic 0xFA 0xF3, the stored name and
// its zero byte, the size as four big-endian bytes and the contents.  An end
// pair (two zero bytes) follows the items of every directory the walk opened,
// and the closing pair ends the array.  doc/format.md is the full description.
#include "record.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "format.h"
#include "index.h"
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

/// In C++ a const array at namespace scope would have internal linkage;
/// this gives it external C linkage there too, and C reads past it.
constexpr char kExternC[] = "#ifdef __cplusplus\nextern \"C\"\n#endif\n";

/// The attributes that place the arrays, where --section or --align asked.
constexpr char kPlacement[] = " TREEPACK_PLACEMENT ";

/// True if --section or --align asked for the arrays' placement.
bool placed() {
  return !options.section.empty() || options.align != 0;
}

/// Writes the index array for an image of `imageLength` bytes, and its
/// length, after the image's array.
void writeIndex(uint64_t imageLength) {
  const std::string bytes = indexBytes(imageLength);
  std::string head = "\n";
  head += kExternC;
  head += "const unsigned char filedata_index[]";
  if (placed()) head += kPlacement;
  head += "={";
  outfile->put(head.data(), head.size());
  startRecordValues();
  // In the string form the literal's terminator is one byte more.
  writeBytes(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  endLiteral();
  std::string tail = "\n};\n";
  tail += kExternC;
  tail += options.strings ? "const unsigned long filedata_index_size = sizeof filedata_index - 1;\n"
                          : "const unsigned long filedata_index_size = sizeof filedata_index;\n";
  outfile->put(tail.data(), tail.size());
}

}  // namespace

void configureWriter(const WriterOptions &chosen) {
  options = chosen;
  useStringForm(chosen.strings);
}

void writeHeader() {
  static const char comment[] = "/*\n * filedata.c\n */\n\n";
  static const char array[] = "unsigned char filedata[]";
  outfile->put(comment, sizeof comment - 1);
  if (placed()) {
    std::string attributes;
    if (!options.section.empty()) attributes = "section(\"" + options.section + "\")";
    if (options.align != 0)
      attributes += (attributes.empty() ? "" : ", ") + std::string("aligned(") +
                    std::to_string(options.align) + ")";
    const std::string define = "#if defined(__GNUC__)\n#define TREEPACK_PLACEMENT __attribute__((" +
                               attributes + "))\n#else\n#define TREEPACK_PLACEMENT\n#endif\n";
    outfile->put(define.data(), define.size());
  }
  if (options.constant) {
    outfile->put(kExternC, sizeof kExternC - 1);
    outfile->put("const ", 6);
  }
  outfile->put(array, sizeof array - 1);
  if (placed()) outfile->put(kPlacement, sizeof kPlacement - 1);
  outfile->put("={", 2);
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

bool indexing() {
  return options.index;
}

void writeClosing() {
  headerOnce();
  const uint64_t length = textPosition().image + 2;  // with the closing pair
  if (!options.strings) {
    outfile->put(kClosingText, sizeof kClosingText - 1);
  } else {
    // The closing pair is a zero byte and the literal's own terminator, so
    // that the array is exactly as long as the image.
    static const char end[] = "\n\n};\n";
    writeByte(0);
    endLiteral();
    outfile->put(end, sizeof end - 1);
  }
  if (options.index) writeIndex(length);
}
