#include "datastore/datastore.h"

namespace tlmd::datastore {

DataStore data_store;

void set_data_dirs(const char*) {}
void reset_data_store() { data_store = DataStore{}; }
bool name_refused(const char*) { return true; }
std::string data_path(const std::string&, const char*) { return ""; }
void putdata_request(const net::Packet_t*, const char*, unsigned char) {}
void getdata_request(const char*, unsigned char) {}

}  // namespace tlmd::datastore
