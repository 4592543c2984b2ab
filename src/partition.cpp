// The partition image (--binary): a head, the image's bytes, the index's
// bytes and the SHA-256 digest of all of it, every number big-endian; the
// layout is doc/format.md's "The partition image".  The head holds the
// lengths of the parts, which are known only at the end: where the output
// is a regular file, the head goes first with the lengths 0, the image's
// bytes follow as they come (a record taken out again is rolled back as in
// the other forms), then the index; at the end the lengths are written over
// the head and the digest is taken over the file's bytes as read back and
// appended, so memory stays bounded.  Where the output cannot be read back
// or written at an offset (a FIFO, a device written in place), the image is
// kept in memory until then and the file written whole at the closing.
#include <cerrno>
#include <cstring>
#include <string>

#include "form.h"
#include "output.h"
#include "sha256.h"

namespace {

constexpr char kMagic[4] = {'T', 'P', 'P', 'T'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeadSize = 32;

void put32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put16(std::string &out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

/// Zero bytes up to a multiple of 4.
std::string padding(uint64_t length) {
  return std::string(static_cast<size_t>((4 - length % 4) % 4), '\0');
}

/// The head with the lengths `image` and `index`.
std::string head(uint32_t generation, uint32_t image, uint32_t index) {
  std::string text(kMagic, sizeof kMagic);
  put16(text, kVersion);
  put16(text, 0);  // flags
  put32(text, generation);
  put32(text, kHeadSize);
  put32(text, image);
  put32(text, index);
  text.append(8, '\0');
  return text;
}

/// Takes read-back bytes into the digest.
void addToDigest(void *digest, const char *p, size_t n) {
  treepack_sha256_add(static_cast<treepack_sha256 *>(digest), p, n);
}

class PartitionForm : public Form {
 public:
  PartitionForm(Output &out, uint32_t generation) : out_(out), generation_(generation) {}

  void begin() override {
    streamed_ = out_.rewritable();
    if (!streamed_) return;
    const std::string start = head(generation_, 0, 0);
    out_.put(start.data(), start.size());
  }
  void startRecord(const char *, size_t) override {}
  void bytes(const unsigned char *p, size_t n) override {
    if (streamed_)
      out_.put(reinterpret_cast<const char *>(p), n);
    else
      image_.append(reinterpret_cast<const char *>(p), n);
  }

  void finish(uint64_t, const std::string *index) override {
    static const unsigned char closing[2] = {0, 0};
    bytes(closing, sizeof closing);
    const uint64_t length = streamed_ ? out_.position() - kHeadSize : image_.size();
    if (length > 0xFFFFFFFFU) {
      error_ = EFBIG;
      return;
    }
    const std::string none;
    const std::string &x = index != nullptr ? *index : none;
    const std::string top =
        head(generation_, static_cast<uint32_t>(length), static_cast<uint32_t>(x.size()));
    const std::string imagePad = padding(length);
    const std::string indexPad = padding(x.size());
    treepack_sha256 digest;
    treepack_sha256_start(&digest);
    unsigned char sum[TREEPACK_SHA256_SIZE];
    if (streamed_) {
      out_.put(imagePad.data(), imagePad.size());
      out_.put(x.data(), x.size());
      out_.put(indexPad.data(), indexPad.size());
      out_.writeAt(0, top.data(), top.size());
      out_.readBack(0, out_.position(), addToDigest, &digest);
    } else {
      const std::string *const parts[] = {&top, &image_, &imagePad, &x, &indexPad};
      for (const std::string *part : parts) {
        treepack_sha256_add(&digest, part->data(), part->size());
        out_.put(part->data(), part->size());
      }
    }
    treepack_sha256_finish(&digest, sum);
    out_.put(reinterpret_cast<const char *>(sum), sizeof sum);
  }

  int error() const override { return error_; }

  TextPosition position() const override {
    TextPosition now;
    now.output = streamed_ ? out_.position() : image_.size();
    return now;
  }
  void restore(const TextPosition &saved) override {
    if (streamed_)
      out_.rollback(saved.output);
    else
      image_.resize(static_cast<size_t>(saved.output));
  }

 private:
  Output &out_;
  uint32_t generation_;
  bool streamed_ = false;  // written as it comes, the head's lengths at the end
  std::string image_;      // not streamed: the image's bytes so far
  int error_ = 0;
};

}  // namespace

std::unique_ptr<Form> makePartitionForm(Output &out, uint32_t generation) {
  return std::make_unique<PartitionForm>(out, generation);
}
