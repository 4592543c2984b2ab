// The record format.  A record is the magic 0xFA 0xF3, the stored name and
// its zero byte, the size as four big-endian bytes and the contents.  An end
// pair (two zero bytes) follows the items of every directory the walk opened,
// and the closing pair ends the array.  doc/format.md is the full description.
#include "record.h"

#include <cstring>
#include <string>

#include "index.h"

Writer *writer = nullptr;

namespace {

/// The magic that begins every record.
constexpr unsigned char file_header[2] = {0xFA, 0xF3};

}  // namespace

void Writer::headerOnce() {
  if (!header_) {
    form_->begin();
    header_ = true;
  }
}

void Writer::recordHead(const char *storedname, size_t size) {
  form_->startRecord(storedname, size);
  std::string head(reinterpret_cast<const char *>(file_header), sizeof file_header);
  head.append(storedname, std::strlen(storedname) + 1);
  const auto size32 = static_cast<uint32_t>(size);
  for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>((size32 >> shift) & 0xFF);
  bytes(reinterpret_cast<const unsigned char *>(head.data()), head.size());
}

void Writer::bytes(const unsigned char *p, size_t n) {
  form_->bytes(p, n);
  image_ += n;
}

void Writer::endPair() {
  static const unsigned char pair[2] = {0, 0};
  bytes(pair, sizeof pair);
}

void Writer::closing() {
  headerOnce();
  const uint64_t length = image_ + 2;  // with the closing pair
  if (!index_) return form_->finish(length, nullptr);
  const std::string index = indexBytes(length);
  form_->finish(length, &index);
}

TextPosition Writer::position() const {
  TextPosition now = form_->position();
  now.image = image_;
  return now;
}

void Writer::restore(const TextPosition &saved) {
  form_->restore(saved);
  image_ = saved.image;
}

void headerOnce() {
  writer->headerOnce();
}

void writeRecordHead(const char *storedname, size_t size) {
  writer->recordHead(storedname, size);
}

void writeEndPair() {
  writer->endPair();
}

void writeClosing() {
  writer->closing();
}

bool indexing() {
  return writer->indexing();
}

void writeByte(int value) {
  const auto byte = static_cast<unsigned char>(value);
  writer->bytes(&byte, 1);
}

void writeBytes(const unsigned char *p, size_t n) {
  writer->bytes(p, n);
}

void startRecordValues() {
  writer->form().startValues();
}

void endLiteral() {
  writer->form().endText();
}

TextPosition textPosition() {
  return writer->position();
}

void restoreTextPosition(const TextPosition &saved) {
  writer->restore(saved);
}
