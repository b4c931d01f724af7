// pcxtool: reads, converts and writes PCX and DCX files through the filter module.
#include "host/tool.h"

int main(int argc, char** argv) { return pcxtool::run(argc, argv); }
