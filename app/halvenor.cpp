#include "app/halvenor.hpp"

namespace app {

int halvenor_main(int, char**) { return 0; }

}  // namespace app
