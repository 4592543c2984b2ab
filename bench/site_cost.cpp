// What a request costs through a memory site, beside std::unordered_map, for
// the instruction counts of bench/index.py: the image and its index are
// built in-process by the tool's own index writer (src/index.cpp) over
// `files` names of 22-50 bytes such as "/assets/js/g248/chunk-4e7a15a3.js",
// then `count` requests of one kind are answered, cycling over 256 of the
// names, so that a run of 0 subtracted from a run of N, divided by N, is the
// cost of one.
//   site_cost <files> lookup|head|head-scan|respond|map-view|map-string <count>
//     lookup      the site's lookup and its tag's text (treepack_internal_site_find
//                 and the tag's text copied from the index, what treepack_site_respond does)
//     head        the whole 200 head of a GET (treepack_site_respond)
//     respond     treepack_respond with the index (the older call)
//     map-view    std::unordered_map<std::string_view, tag> find, the tag returned
//     map-string  the same keyed by std::string
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index.h"
#include "tag.h"

#define TREEPACK_OWN_IMAGE
#include "treepack.h"

namespace {

std::string nameOf(unsigned i) {
  char buf[96];
  const unsigned h = i * 2654435761U;
  switch (i % 3) {
    case 0:
      std::snprintf(buf, sizeof buf, "/assets/js/g%u/chunk-%08x.js", i % 1000, h);
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "/img/i%u-%08x.png", i % 100, h);
      break;
    default:
      std::snprintf(buf, sizeof buf, "/assets/fonts/family-%u/weight-%08x.woff2", i % 10000, h);
      break;
  }
  return buf;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const unsigned files = static_cast<unsigned>(std::atol(argv[1]));
  const std::string mode = argv[2];
  const long count = std::atol(argv[3]);
  std::vector<std::string> names;
  names.reserve(files);
  for (unsigned i = 0; i < files; ++i) names.push_back(nameOf(i));

  // The image and its index, as the tool writes them.
  std::string image;
  std::string index;
  const bool maps = mode.compare(0, 4, "map-") == 0;
  if (!maps) {
    for (const std::string &name : names) {
      const std::string contents = "contents of " + name;
      const uint64_t offset = image.size();
      image += "\xFA\xF3";
      image.append(name.c_str(), name.size() + 1);
      const auto size = static_cast<uint32_t>(contents.size());
      for (int shift = 24; shift >= 0; shift -= 8)
        image += static_cast<char>((size >> shift) & 0xFF);
      image += contents;
      indexRecord(name.c_str(), offset, size,
                  tagOf(reinterpret_cast<const unsigned char *>(contents.data()), size), 0);
    }
    image.append(4, '\0');
    index = indexBytes(image.size());
  }
  const auto *img = reinterpret_cast<const unsigned char *>(image.data());
  const auto *ix = reinterpret_cast<const unsigned char *>(index.data());

  std::vector<const char *> asked;
  for (unsigned k = 0; k < 256; ++k) asked.push_back(names[(k * 7919U) % files].c_str());

  unsigned long sum = 0;
  if (maps) {
    const bool view = mode == "map-view";
    std::unordered_map<std::string_view, std::array<char, TREEPACK_ETAG_SIZE>> byView;
    std::unordered_map<std::string, std::array<char, TREEPACK_ETAG_SIZE>> byString;
    for (const std::string &name : names) {
      std::array<char, TREEPACK_ETAG_SIZE> tag{};
      std::snprintf(tag.data(), tag.size(), "\"%016zx\"", std::hash<std::string>()(name));
      if (view)
        byView.emplace(name, tag);
      else
        byString.emplace(name, tag);
    }
    for (long n = 0; n < count; ++n) {
      const char *path = asked[static_cast<size_t>(n) & 255];
      if (view) {
        auto found = byView.find(std::string_view(path));
        if (found != byView.end()) sum += static_cast<unsigned long>(found->second[1]);
      } else {
        auto found = byString.find(path);
        if (found != byString.end()) sum += static_cast<unsigned long>(found->second[1]);
      }
    }
    return sum == 12345 ? 3 : 0;
  }

  static treepack_site site;
  if (!treepack_site_open_memory(&site, img, image.size(), ix, index.size()) || !site.indexed) {
    std::printf("the site did not open: %s\n", treepack_site_error(&site));
    return 1;
  }
  static treepack_head head;
  treepack_request request{};
  request.method = "GET";
  request.accept_encoding = "gzip, deflate, br";
  const int kind = mode == "lookup" ? 0 : mode == "head" ? 1 : mode == "respond" ? 2 : 3;
  if (kind == 3) return 2;
  for (long n = 0; n < count; ++n) {
    const char *path = asked[static_cast<size_t>(n) & 255];
    if (kind == 0) {
      treepack_internal_hit hit;
      char tag[TREEPACK_ETAG_SIZE];
      if (treepack_internal_site_find(&site, path, std::strlen(path), nullptr, 0, &hit) == 1) {
        tag[0] = '"';
        std::memcpy(tag + 1, hit.entry + TREEPACK_INDEX_REC_TAG, TREEPACK_INDEX_TAG_DIGITS);
        tag[17] = '"';
        tag[18] = '\0';
        sum += static_cast<unsigned long>(tag[1]);
      }
    } else if (kind == 1) {
      request.target = path;
      treepack_site_respond(&site, &request, &head);
      sum += static_cast<unsigned long>(head.status + head.field_count);
    } else {
      treepack_respond(img, image.size(), ix, index.size(), path, "gzip, deflate, br", nullptr,
                       &head);
      sum += static_cast<unsigned long>(head.status);
    }
  }
  if (count > 0 && sum == 0) return 1;
  return sum == 12345 ? 3 : 0;
}
