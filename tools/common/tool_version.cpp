// The --version text shared by korv, qbind and qbsample.
#include "tools/common/tool_version.h"

#include <stdio.h>

#include "common/version.h"

void PrintToolVersion(const char* tool) {
  printf("%s %s\n%s\n"
         "Copyright (c) the Quillbase Solution Binder authors.\n"
         "Released under the MIT licence: see the LICENSE file.\n",
         tool, QB_VERSION, QB_FORMATS_TEXT);
}
