#include "catalogue/catalogue.h"

namespace tlmd::catalogue {

void load_packs() {}

}  // namespace tlmd::catalogue
