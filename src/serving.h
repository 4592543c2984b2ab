// The serving headers' layout, hash and rules for the tool's index writer and
// tag code (include/treepack_index.h, treepack_http.h), so that the writer and
// every reader cannot drift.  Read as a system header: the C89 headers are
// checked as C89 and strict C++ where they are built and tested
// (tests/CMakeLists.txt), not by the tool's C++ checks.
#pragma once
#pragma GCC system_header

#define TREEPACK_OWN_IMAGE  // the tool has no image of its own to declare
#include "../include/treepack_http.h"
#include "../include/treepack_index.h"
