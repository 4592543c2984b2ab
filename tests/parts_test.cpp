// The writer's pure pieces, in-process: the line formatters and the string
// formatters against the format's own definition of a line, the comment-line
// escaping, the cache tags taken side by side against their definition, and
// the writer over the text form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "form.h"
#include "format.h"
#include "output.h"
#include "record.h"
#include "support/files.h"
#include "tag.h"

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

// The string form's contents as the format defines them, a byte at a time:
// printable ASCII as itself, '"', '\\' and '?' with a backslash, the rest as
// three octal digits; a line ends where the next escape would take it past
// 72 characters.
std::string referenceStrings(const std::string &bytes, size_t &column) {
  std::string text;
  for (unsigned char c : bytes) {
    char escape[8];
    if (c == '"' || c == '\\' || c == '?')
      snprintf(escape, sizeof escape, "\\%c", c);
    else if (c >= 0x20 && c < 0x7f)
      snprintf(escape, sizeof escape, "%c", c);
    else
      snprintf(escape, sizeof escape, "\\%03o", c);
    const size_t len = std::strlen(escape);
    if (column + len > kStringLine) {
      text += "\"\n  \"";
      column = 0;
    }
    text += escape;
    column += len;
  }
  return text;
}

std::string formatStrings(StringFormatter formatter, const std::string &bytes, size_t &column) {
  std::string out(5 * bytes.size() + 16 + kStringSlack, '#');
  const size_t n = formatter(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                             column, &out[0]);
  out.resize(n);
  return out;
}

/// Every string formatter this processor runs (the portable one among
/// them), so that each vector path is held to the portable one here.
std::vector<NamedStringFormatter> everyStringFormatter() {
  NamedStringFormatter all[kStringFormatters];
  const size_t n = stringFormatters(all);
  return std::vector<NamedStringFormatter>(all, all + n);
}

TEST(StringFormatters, TrickyInputs) {
  const std::string escapes = "?\\\"";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"question marks (no trigraph)", "?\?=?\?/?\?'?\?(?\?)?\?!?\?<?\?>?\?-"},
      {"backslashes", std::string(40, '\\')},
      {"quotes", std::string(40, '"')},
      {"digits after octal escapes", std::string("\x01"
                                                 "7\x02"
                                                 "77\x03"
                                                 "012\0"
                                                 "9\x7f"
                                                 "8",
                                                 12)},
      {"the closing NUL", std::string(1, '\0')},
      {"NULs", std::string(40, '\0')},
      {"all bytes", ""},
      {"high bytes", ""},
  };
  for (int v = 0; v < 256; ++v) cases[7].second += static_cast<char>(v);
  for (int v = 0x7f; v < 256; ++v) cases[8].second += static_cast<char>(v);
  // Every mix of the three widths around the line's end: a line of
  // printable bytes up to 60-72 characters, then escapes of each width.
  for (size_t lead = 60; lead <= 72; ++lead)
    for (const char *tail : {"\x01\x02\x03", "??\\\"", "abc", "\x01?a\x02\\b"}) {
      const std::string bytes = std::string(lead, 'x') + tail + std::string(80, 'y') + tail;
      cases.push_back({"line end after " + std::to_string(lead) + " + " + testName(tail), bytes});
    }
  cases.push_back({"escapes only", escapes + escapes + escapes + escapes});
  for (const auto &c : cases) {
    for (size_t start : {0, 1, 40, 68, 69, 70, 71, 72}) {
      size_t expectedColumn = start;
      const std::string expected = referenceStrings(c.second, expectedColumn);
      for (const NamedStringFormatter &f : everyStringFormatter()) {
        size_t column = start;
        EXPECT_EQ(formatStrings(f.formatter, c.second, column), expected)
            << f.name << ": " << c.first << ", from column " << start;
        EXPECT_EQ(column, expectedColumn) << f.name << ": " << c.first;
      }
    }
  }
}

TEST(StringFormatters, RandomBytesEveryFastPathAsThePortableOne) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    // Random bytes, or text with a few escapes, in pieces of random sizes
    // (as the writer hands them over) from a random column.
    std::string bytes(static_cast<size_t>(rng() % 70000), '\0');
    const bool text = round % 2 == 1;
    for (char &c : bytes)
      c = static_cast<char>(text ? (rng() % 16 == 0 ? "\"\\?\n\0"[rng() % 5] : 'a' + rng() % 26)
                                 : rng());
    const size_t start = rng() % (kStringLine + 1);
    size_t plainColumn = start;
    const std::string plain = formatStrings(formatStringsPlain, bytes, plainColumn);
    for (const NamedStringFormatter &f : everyStringFormatter()) {
      size_t column = start;
      std::string fast;
      for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min(bytes.size() - at, static_cast<size_t>(rng() % 300));
        fast += formatStrings(f.formatter, bytes.substr(at, n), column);
        at += n;
      }
      EXPECT_TRUE(fast == plain) << f.name << ", round " << round;
      EXPECT_EQ(column, plainColumn) << f.name << ", round " << round;
    }
    size_t referenceColumn = start;
    if (round < 4) {
      EXPECT_TRUE(plain == referenceStrings(bytes, referenceColumn)) << round;
    }
  }
}

/// A record's tag by its definition: FNV-1a over the bytes, and over the
/// bytes from the last, that one starting from the basis xor the size.
Tag referenceTag(const std::string &bytes) {
  const auto mix = [](uint32_t h, unsigned char c) { return (h ^ c) * 16777619U; };
  Tag tag;
  uint32_t b = 2166136261U ^ static_cast<uint32_t>(bytes.size());
  for (const char c : bytes) tag.a = mix(tag.a, static_cast<unsigned char>(c));
  for (size_t i = bytes.size(); i-- > 0;) b = mix(b, static_cast<unsigned char>(bytes[i]));
  tag.b = b;
  return tag;
}

TEST(Tags, LanesGiveEachFileTheTagOfItsOwnBytes) {
  std::mt19937 rng(5);
  // Files of every small size (the tails of the steps of four bytes), and
  // larger ones, taken in as lanes free up, run in steps of random sizes.
  std::vector<std::string> files;
  for (size_t n = 0; n < 40; ++n) files.emplace_back(n, '\0');
  for (int k = 0; k < 20; ++k) files.emplace_back(rng() % 200000, '\0');
  for (std::string &f : files)
    for (char &c : f) c = static_cast<char>(rng());
  std::shuffle(files.begin(), files.end(), rng);
  std::vector<Tag> tags(files.size());
  std::vector<bool> told(files.size(), false);
  TagLanes lanes;
  size_t next = 0;
  while (next < files.size() || !lanes.empty()) {
    while (next < files.size() && !lanes.full() && rng() % 4 != 0) {
      lanes.add(next, reinterpret_cast<const unsigned char *>(files[next].data()),
                files[next].size());
      ++next;
    }
    size_t id = 0;
    Tag tag;
    const size_t most = rng() % 3 == 0 ? SIZE_MAX : rng() % 5000;
    if (!lanes.run(most, id, tag)) continue;
    ASSERT_LT(id, files.size());
    EXPECT_FALSE(told[id]) << id;
    told[id] = true;
    tags[id] = tag;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(told[i]) << i;
    const Tag want = referenceTag(files[i]);
    EXPECT_EQ(tags[i].a, want.a) << "file " << i << " of " << files[i].size() << " bytes";
    EXPECT_EQ(tags[i].b, want.b) << "file " << i << " of " << files[i].size() << " bytes";
    const Tag one =
        tagOf(reinterpret_cast<const unsigned char *>(files[i].data()), files[i].size());
    EXPECT_EQ(one.a, want.a) << i;
    EXPECT_EQ(one.b, want.b) << i;
  }
}

// The writer over the text form, in-process: a record and the closing
// pair, whose last zero byte is the string literal's terminator.
TEST(Writer, TextFormRecordAndClosing) {
  TempDir tmp;
  const struct {
    bool strings;
    const char *text;
  } cases[] = {
      {false,
       "/*\n * filedata.c\n */\n\nunsigned char filedata[]={\n\n  /* File: /a?, size 3 */\n\n"
       "  0xfa, 0xf3, 0x2f, 0x61, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x03, 0x3f, 0x5c,\n  0x22, 0x00, "
       "0x00, 0x00, 0x00\n\n};\n"},
      {true,
       "/*\n * filedata.c\n */\n\nunsigned char filedata[]={\n\n  /* File: /a?, size 3 */\n\n"
       "  \"\\372\\363/a\\?\\000\\000\\000\\000\\003\\?\\\\\\\"\\000\\000\\000\"\n\n};\n"},
  };
  for (const auto &c : cases) {
    Output out;
    ASSERT_TRUE(out.open((tmp / "filedata.c").c_str()));
    Writer writer(makeTextForm(out, c.strings, {}), false);
    writer.headerOnce();
    writer.recordHead("/a?", 3);
    writer.bytes(reinterpret_cast<const unsigned char *>("?\\\""), 3);
    writer.endPair();
    writer.closing();
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(readFile(tmp / "filedata.c"), c.text) << (c.strings ? "strings" : "hex");
  }
}

}  // namespace
