// The partition image (--binary): a head, the image's bytes, the index's
// bytes and the SHA-256 digest of all of it, every number big-endian; the
// layout is doc/format.md's "The partition image".  The head holds the
// lengths of the parts, which are known only at the end, so the image is
// kept in memory until then (a partition is as large as the flash it goes
// to) and the file is written whole at the closing.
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

class PartitionForm : public Form {
 public:
  PartitionForm(Output &out, uint32_t generation) : out_(out), generation_(generation) {}

  void begin() override {}
  void startRecord(const char *, size_t) override {}
  void bytes(const unsigned char *p, size_t n) override {
    image_.append(reinterpret_cast<const char *>(p), n);
  }

  void finish(uint64_t, const std::string *index) override {
    static const unsigned char closing[2] = {0, 0};
    bytes(closing, sizeof closing);
    const std::string none;
    if (image_.size() > 0xFFFFFFFFU) {
      error_ = EFBIG;
      return;
    }
    const std::string &x = index != nullptr ? *index : none;
    std::string head(kMagic, sizeof kMagic);
    put16(head, kVersion);
    put16(head, 0);  // flags
    put32(head, generation_);
    put32(head, kHeadSize);
    put32(head, static_cast<uint32_t>(image_.size()));
    put32(head, static_cast<uint32_t>(x.size()));
    head.append(8, '\0');
    const std::string imagePad = padding(image_.size());
    const std::string indexPad = padding(x.size());

    treepack_sha256 digest;
    treepack_sha256_start(&digest);
    unsigned char sum[TREEPACK_SHA256_SIZE];
    const std::string *const parts[] = {&head, &image_, &imagePad, &x, &indexPad};
    for (const std::string *part : parts) {
      treepack_sha256_add(&digest, part->data(), part->size());
      out_.put(part->data(), part->size());
    }
    treepack_sha256_finish(&digest, sum);
    out_.put(reinterpret_cast<const char *>(sum), sizeof sum);
  }

  int error() const override { return error_; }

  TextPosition position() const override {
    TextPosition now;
    now.output = image_.size();
    return now;
  }
  void restore(const TextPosition &saved) override {
    image_.resize(static_cast<size_t>(saved.output));
  }

 private:
  Output &out_;
  uint32_t generation_;
  std::string image_;  // the image's bytes so far
  int error_ = 0;
};

}  // namespace

std::unique_ptr<Form> makePartitionForm(Output &out, uint32_t generation) {
  return std::make_unique<PartitionForm>(out, generation);
}
