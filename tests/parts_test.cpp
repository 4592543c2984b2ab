// The writer's pure pieces, in-process: the line formatters against the
// format's own definition of a line, and the comment-line escaping.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format.h"

namespace {

// A line as the format defines it: "\n " and " 0x%02x," twelve times.
std::string referenceLines(const std::vector<unsigned char> &bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char value[8];
    if (i % 12 == 0) text += "\n ";
    snprintf(value, sizeof value, " 0x%02x,", bytes[i]);
    text += value;
  }
  return text;
}

std::string format(LineFormatter formatter, const std::vector<unsigned char> &bytes) {
  const size_t lines = bytes.size() / 12;
  std::string out(lines * kLineText + kLineSlack, '#');
  formatter(bytes.data(), lines, &out[0]);
  out.resize(lines * kLineText);
  return out;
}

TEST(Formatters, EveryByteValueInEveryColumn) {
  const struct {
    const char *what;
    LineFormatter formatter;
  } formatters[] = {{"portable", formatLinesPlain}, {"picked", pickLineFormatter()}};
  // 12 * 256 bytes where value v stands in column v % 12 and also every
  // column sees every value, then random lines.
  std::vector<unsigned char> bytes;
  for (int round = 0; round < 12; ++round)
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<unsigned char>(v + round));
  std::mt19937 rng(7);
  for (int i = 0; i < 12 * 500; ++i) bytes.push_back(static_cast<unsigned char>(rng()));
  for (const auto &f : formatters) {
    EXPECT_EQ(format(f.formatter, bytes), referenceLines(bytes)) << f.what;
    // A single line, written where nothing else was, leaves exactly its text.
    std::vector<unsigned char> one(bytes.begin(), bytes.begin() + 12);
    EXPECT_EQ(format(f.formatter, one), referenceLines(one)) << f.what;
  }
}

TEST(CommentName, EscapesOnlyWhatCouldBreakTheComment) {
  const struct {
    const char *name, *text;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/a*/b", "/a*\\x2fb"},
      {"/*x", "\\x2f*x"},
      {"/x*/", "/x*\\x2f"},
      {"/back\\slash", "/back\\\\slash"},
      {"/tab\there", "/tab\\x09here"},
      {"/line\nfeed", "/line\\x0afeed"},
      {"/caf\xc3\xa9", "/caf\\xc3\\xa9"},
      {"/del\x7f", "/del\\x7f"},
      {"/?\?=trigraph", "/?\?=trigraph"},
      {"*", "*"},
  };
  for (const auto &c : cases) EXPECT_EQ(commentName(c.name), c.text) << c.name;
}

}  // namespace
