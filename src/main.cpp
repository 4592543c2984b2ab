// treepack: packs a directory tree into "filedata.c", a C source file that
// defines the byte array `filedata` holding every file of the tree.
#include "run.h"

int main(int argc, char **argv) {
  return run(argc, argv);
}
