# The tool's sources, relative to src/: the one list that the project's
# build and the configure-time walker (treepack_add_image with Makefiles,
# where treepack is built in the same build) both compile.
set(TREEPACK_PART_SOURCES
  run.cpp        # the command line and the run
  messages.cpp   # every line the tool prints
  walk.cpp       # the walk over the tree
  depfile.cpp    # the dependency file
  pack.cpp       # one file into one record
  fileread.cpp   # reading a file the walk saw, and the check after it
  fd.cpp         # the descriptors the process has open, and may have
  record.cpp     # the record format: header, record head, end pair, closing
  format.cpp     # bytes as C text
  ctext.cpp      # the text forms: filedata.c in hex or string literals
  partition.cpp  # the partition image (--binary)
  asm.cpp        # the assembler form (--asm): filedata.S and filedata.bin
  index.cpp      # the build-time index (--index)
  tag.cpp        # cache tags at pack time
  tagging.cpp    # the tags of large files taken on other threads
  blockdigest.cpp  # digests of files by blocks, for the tags taken beside the walk
  blockdigest_wide.cpp  # the same with AVX-512
  glob.cpp       # globs for --exclude and --immutable
  gzip.cpp       # compression for --gzip
  pool.cpp       # the threads that compress for --gzip
  readahead.cpp  # the walk's read-ahead of small files
  cache.cpp      # the compression cache (--cache)
  output.cpp)    # the output file, replaced whole
set(TREEPACK_MAIN_SOURCE main.cpp)
