#include "clients/clients.h"

#include <cstdlib>

#include "util/util.h"

namespace tlmd::clients {

ClientTable client_table;

bool create_client_table() {
  void* block = util::grow_array(nullptr, sizeof(Client), 0, kTableStep);
  if (block == nullptr) return false;
  client_table.rec = static_cast<Client*>(block);
  client_table.size = kTableStep;
  return true;
}

void destroy_client_table() {
  std::free(client_table.rec);
  client_table = ClientTable{};
}

bool cid_in_table(long cid) {
  return client_table.rec != nullptr && cid > 0 && cid < client_table.size;
}

}  // namespace tlmd::clients
