// Logon and statement commands until the client library is linked in: no logon can
// be made, so every command that needs one says so. This file is replaced whole
// when the connection management and statement runner arrive.
#include <cstdio>

#include "app/redori.h"

namespace {

int not_connected() {
  std::fputs("Error: database is not connected.\n", stdout);
  std::fflush(stdout);
  return -1;
}

}  // namespace

int open_db_connection(dbstr* db, char*) {
  db->connected = 0;
  std::fputs("Error: Connection Fail.\n", stdout);
  std::fflush(stdout);
  return -1;
}

int close_db_connection(dbstr* db) {
  if (db->connected == 0) return -1;
  db->connected = 0;
  std::fputs("Connection Closed.\n", stdout);
  std::fflush(stdout);
  return 0;
}

int exec_db_sql(dbstr*, const char*) {
  return not_connected();
}
int sexec_db_sql(dbstr*, char*) {
  return not_connected();
}
int block_update_insert(dbstr*, char*) {
  return not_connected();
}
