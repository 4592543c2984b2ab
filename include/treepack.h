/*
 * treepack.h - the image reader and the serving helpers in one include:
 * treepack_reader.h (reading the packed image, for every program that
 * carries one) and treepack_serve.h (what an HTTP server of an image needs).
 */
#ifndef TREEPACK_H
#define TREEPACK_H

#include "treepack_reader.h"
#include "treepack_serve.h"
#include "treepack_site.h"

#endif /* TREEPACK_H */
