// SHA-256 for the partition's digest: the serving headers' own code
// (include/treepack_sha256.h), so that the tool and a device compute it
// alike.  Read as a system header: the C89 header is checked as C89 where it
// is built and tested (tests/CMakeLists.txt), not by the tool's C++ checks.
#pragma once
#pragma GCC system_header

#define TREEPACK_OWN_IMAGE  // the tool has no image of its own to declare
#include "../include/treepack_sha256.h"
