// The commands of pcxtool, one function each. Each takes the run's session (options parsed
// and checked, module loaded) and returns the exit status, every message given.
#pragma once

#include "host/session.h"

namespace pcxtool {

// info FILE...: format, size, depth, pages and length of each file; -v, --json.
int run_info(Session& s);

// convert INPUT... -o OUTPUT: the pages of every input into one file, or one file a page.
int run_convert(Session& s);

// convert --to FORMAT [-O DIR] INPUT...: one output per input, converted in parallel.
int run_batch_convert(Session& s);

// extract FILE -o OUTPUT: convert of one file, usually with --pages.
int run_extract(Session& s);

// append TARGET INPUT...: adds the inputs' pages to a PCX or DCX file through the module.
int run_append(Session& s);

}  // namespace pcxtool
