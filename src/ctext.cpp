// The text forms: "filedata.c" with the array `filedata` in hex values or in
// string literals, a comment line before every record and, with the index,
// the array `filedata_index` and its length after it.  doc/format.md shows
// the text.
#include <string>

#include "form.h"
#include "output.h"

namespace {

/// The text that ends the array in the hex form: the closing pair, "};" and
/// a line feed.
constexpr char kClosingText[] = " 0x00, 0x00\n\n};\n";

/// In C++ a const array at namespace scope would have internal linkage;
/// this gives it external C linkage there too, and C reads past it.
constexpr char kExternC[] = "#ifdef __cplusplus\nextern \"C\"\n#endif\n";

/// The attributes that place the arrays, where --section or --align asked.
constexpr char kPlacement[] = " TREEPACK_PLACEMENT ";

class TextForm : public Form {
 public:
  TextForm(Output &out, bool strings, const Placement &placement)
      : out_(out), strings_(strings), placement_(placement), values_(out, strings) {
    // The string form's formatting costs about as much as its writes: the
    // two overlap.  The hex form formats in a fraction of its write time,
    // and one buffer written in turn is as fast (doc/performance.md).
    if (strings) out_.writeBehind();
  }

  void begin() override {
    static const char comment[] = "/*\n * filedata.c\n */\n\n";
    static const char array[] = "unsigned char filedata[]";
    out_.put(comment, sizeof comment - 1);
    if (placed()) {
      std::string attributes;
      if (!placement_.section.empty()) attributes = "section(\"" + placement_.section + "\")";
      if (placement_.align != 0)
        attributes += (attributes.empty() ? "" : ", ") + std::string("aligned(") +
                      std::to_string(placement_.align) + ")";
      const std::string define =
          "#if defined(__GNUC__)\n#define TREEPACK_PLACEMENT __attribute__((" + attributes +
          "))\n#else\n#define TREEPACK_PLACEMENT\n#endif\n";
      out_.put(define.data(), define.size());
    }
    if (placement_.constant) {
      out_.put(kExternC, sizeof kExternC - 1);
      out_.put("const ", 6);
    }
    out_.put(array, sizeof array - 1);
    if (placed()) out_.put(kPlacement, sizeof kPlacement - 1);
    out_.put("={", 2);
  }

  void startRecord(const char *storedname, size_t size) override {
    values_.endLiteral();
    const std::string comment =
        "\n\n  /* File: " + commentName(storedname) + ", size " + std::to_string(size) + " */\n";
    out_.put(comment.data(), comment.size());
    values_.startRecordValues();
  }

  void bytes(const unsigned char *p, size_t n) override { values_.writeBytes(p, n); }

  void finish(uint64_t, const std::string *index) override {
    if (!strings_) {
      out_.put(kClosingText, sizeof kClosingText - 1);
    } else {
      // The closing pair is a zero byte and the literal's own terminator, so
      // that the array is exactly as long as the image.
      static const char end[] = "\n\n};\n";
      values_.writeByte(0);
      values_.endLiteral();
      out_.put(end, sizeof end - 1);
    }
    if (index != nullptr) writeIndex(*index);
  }

  TextPosition position() const override { return values_.position(); }
  void restore(const TextPosition &saved) override { values_.restore(saved); }
  void startValues() override { values_.startRecordValues(); }
  void endText() override { values_.endLiteral(); }

 private:
  /// True if --section or --align asked for the arrays' placement.
  bool placed() const { return !placement_.section.empty() || placement_.align != 0; }

  /// Writes the index array and its length after the image's array.
  void writeIndex(const std::string &bytes) {
    std::string head = "\n";
    head += kExternC;
    head += "const unsigned char filedata_index[]";
    if (placed()) head += kPlacement;
    head += "={";
    out_.put(head.data(), head.size());
    values_.startRecordValues();
    // In the string form the literal's terminator is one byte more.
    values_.writeBytes(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    values_.endLiteral();
    std::string tail = "\n};\n";
    tail += kExternC;
    tail += strings_ ? "const unsigned long filedata_index_size = sizeof filedata_index - 1;\n"
                     : "const unsigned long filedata_index_size = sizeof filedata_index;\n";
    out_.put(tail.data(), tail.size());
  }

  Output &out_;
  bool strings_;
  Placement placement_;
  ValueText values_;
};

}  // namespace

std::unique_ptr<Form> makeTextForm(Output &out, bool strings, const Placement &placement) {
  return std::make_unique<TextForm>(out, strings, placement);
}
