// The process entry of the door: everything else is in app/.
#include "app/halvenor.hpp"

int main(int argc, char** argv) { return app::halvenor_main(argc, argv); }
