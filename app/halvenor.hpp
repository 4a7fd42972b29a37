// Halvenor: the caller's account statistics on one ANSI page.
#pragma once

namespace app {

// Builds the PC from the environment's settings, runs the door on it and
// answers the exit code for the host BBS.
int halvenor_main(int argc, char** argv);

}  // namespace app
