// Everything the end-to-end tests share, in one include: temporary files,
// running the tool, the model of the image and the real client.
#pragma once

#include "support/client.h"
#include "support/files.h"
#include "support/model.h"
#include "support/run.h"
