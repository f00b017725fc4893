#include "clients/zombies.h"

namespace tlmd::clients {

void bury_zombies() {}

}  // namespace tlmd::clients
