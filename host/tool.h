// pcxtool as a whole: the command line in, the exit status out.
#pragma once

namespace pcxtool {

// Runs the tool on a command line; returns the exit status.
int run(int argc, char** argv);

}  // namespace pcxtool
