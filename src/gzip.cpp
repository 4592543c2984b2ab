// gzip compression with libdeflate at its best level; a build without
// libdeflate keeps the same interface and compresses nothing.
#include "gzip.h"

#include <cerrno>
#include <memory>

#if defined(TREEPACK_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

bool canCompress() {
#if defined(TREEPACK_HAVE_LIBDEFLATE)
  return true;
#else
  return false;
#endif
}

#if defined(TREEPACK_HAVE_LIBDEFLATE)
namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

/// The compressor, made on first use and kept for the run: level 12.
std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;

}  // namespace

int gzipCompress(const unsigned char *in, size_t n, unsigned char *out, size_t room, size_t &size) {
  size = 0;
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(12));
  if (!compressor) return ENOMEM;
  size = libdeflate_gzip_compress(compressor.get(), in, n, out, room);
  return 0;
}
#else
int gzipCompress(const unsigned char * /*in*/, size_t /*n*/, unsigned char * /*out*/,
                 size_t /*room*/, size_t &size) {
  size = 0;
  return ENOTSUP;
}
#endif
