// The assembler form (--asm): the image's bytes, then the index's, go as
// they are into "filedata.bin", and "filedata.S" defines the C forms'
// symbols over them with .incbin, so that the compiler never parses the
// bytes as text.  The symbols are filedata (I bytes), filedata_size (an
// unsigned long holding I) and, with the index, filedata_index and
// filedata_index_size, with the linkage, section and alignment the C forms
// give them; each is a token of its own, so that a source that includes the
// file after "#define filedata <name>" (as treepack_add_image does for
// filedata.c) renames them.  The text is preprocessed (a ".S" file), for the
// width of an unsigned long.
#include <string>

#include "form.h"
#include "output.h"

namespace {

/// `path` as an assembler string, quotes included: a backslash, a quote,
/// "?" (which could begin a trigraph where the preprocessor reads them) and
/// every byte outside printable ASCII as a three-digit octal escape, which
/// the preprocessor and the assembler both read as that byte.
std::string quoted(const std::string &path) {
  std::string text = "\"";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '?') {
      text += '\\';
      text += static_cast<char>('0' + (c >> 6));
      text += static_cast<char>('0' + ((c >> 3) & 7));
      text += static_cast<char>('0' + (c & 7));
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "\"";
}

class AssemblerForm : public Form {
 public:
  AssemblerForm(Output &text, Output &binary, const std::string &binaryPath,
                const Placement &placement)
      : text_(text), binary_(binary), path_(quoted(binaryPath)), placement_(placement) {}

  void begin() override {}
  void startRecord(const char *, size_t) override {}
  void bytes(const unsigned char *p, size_t n) override {
    binary_.put(reinterpret_cast<const char *>(p), n);
  }

  void finish(uint64_t length, const std::string *index) override {
    static const unsigned char closing[2] = {0, 0};
    bytes(closing, sizeof closing);
    std::string s =
        "/*\n * filedata.S: the image in filedata.bin, from treepack --asm\n */\n\n"
        "#if __SIZEOF_LONG__ == 8\n#define TREEPACK_LONG .quad\n#else\n"
        "#define TREEPACK_LONG .long\n#endif\n"
        // Without --align, as a C compiler aligns a large array: 16 bytes
        // on x86 (the ABI's rule for arrays of 16 bytes or more), 4 elsewhere.
        "#if defined(__x86_64__) || defined(__i386__)\n#define TREEPACK_ALIGN 16\n#else\n"
        "#define TREEPACK_ALIGN 4\n#endif\n";
    s += array(placement_.constant, "filedata", 0, length);
    s += size("filedata_size", length);
    if (index != nullptr) {
      binary_.put(index->data(), index->size());
      s += array(true, "filedata_index", length, index->size());
      s += size("filedata_index_size", index->size());
    }
    // A C compiler for Linux marks its objects as needing no executable
    // stack; a bare-metal one does not, and a linker there warns of the mark.
    s += "\n#if defined(__linux__)\n\t.section .note.GNU-stack,\"\",%progbits\n#endif\n";
    text_.put(s.data(), s.size());
  }

  TextPosition position() const override {
    TextPosition now;
    now.output = binary_.position();
    return now;
  }
  void restore(const TextPosition &saved) override { binary_.rollback(saved.output); }

 private:
  /// The section of an array: --section's, or where a C compiler puts a
  /// const or a writable one.
  std::string section(bool constant) const {
    if (!placement_.section.empty())
      return "\t.section " + placement_.section + (constant ? ",\"a\"" : ",\"aw\"") + "\n";
    return constant ? "\t.section .rodata\n" : "\t.data\n";
  }

  /// The global array `name` of the `n` bytes at `offset` of the binary.
  std::string array(bool constant, const char *name, uint64_t offset, uint64_t n) const {
    std::string s = "\n" + section(constant);
    s +=
        "\t.balign " +
        (placement_.align != 0 ? std::to_string(placement_.align) : std::string("TREEPACK_ALIGN")) +
        "\n";
    s += std::string("\t.globl ") + name + "\n\t.type " + name + ", %object\n";
    s += std::string(name) + ":\n\t.incbin " + path_ + ", " + std::to_string(offset) + ", " +
         std::to_string(n) + "\n\t.size " + name + ", " + std::to_string(n) + "\n";
    return s;
  }

  /// The global const unsigned long `name` holding `value`.
  static std::string size(const char *name, uint64_t value) {
    return std::string("\n\t.section .rodata\n\t.balign __SIZEOF_LONG__\n\t.globl ") + name +
           "\n\t.type " + name + ", %object\n" + name + ":\n\tTREEPACK_LONG " +
           std::to_string(value) + "\n\t.size " + name + ", __SIZEOF_LONG__\n";
  }

  Output &text_;
  Output &binary_;
  std::string path_;  // the binary's path as an assembler string
  Placement placement_;
};

}  // namespace

std::unique_ptr<Form> makeAssemblerForm(Output &text, Output &binary, const std::string &binaryPath,
                                        const Placement &placement) {
  return std::make_unique<AssemblerForm>(text, binary, binaryPath, placement);
}
