/*
 * Runs each fuzz input as one command line through the application against a fake database. The
 * fake is reset and refilled every time with one user, canned rows for the "SELECT" and "select"
 * keys and row counts for INSERT and UPDATE, then a connection opens, the command runs and the
 * connection closes.
 */
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/redori.h"
#include "support/fake_oci.h"

namespace fake = redori::test::fake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The answers themselves are not looked at; only the way there is.
  static std::FILE* sink = std::freopen("/dev/null", "w", stdout);
  (void)sink;
  // Reset first, so nothing an earlier input left in the fake carries over.
  fake::reset();
  fake::db().users = {{"u", "p"}};
  // The rows hold a 2500-character LONG, NULL columns and a value with a quote in it.
  std::vector<fake::row> rows = {{"abc", std::string(2500, 'l'), "01-JAN-24"},
                                 {std::nullopt, "x", std::nullopt},
                                 {"a'b", std::nullopt, "02-FEB-24"}};
  fake::db().prefixes = {
      {"SELECT",
       fake::query({{"NAME", OCI_T_VARCHAR2, 3}, {"L", OCI_T_LONG, 0}, {"D", OCI_T_DATE, 7}},
                   rows)},
      {"select", fake::query({{"N", OCI_T_NUMBER, 2000}}, {{std::string(1500, '9')}})},
      {"INSERT", fake::dml(fake::ST_INSERT, 1)},
      {"UPDATE", fake::dml(fake::ST_UPDATE, 1)},
  };
  dbstr db;
  init_dbstr(&db);
  std::string logon = "u/p";
  open_db_connection(&db, logon.data());

  // Inputs longer than MAX_LINE bytes are cut to MAX_LINE; std::string keeps a NUL after the
  // copied bytes.
  std::string line(reinterpret_cast<const char*>(data), size < MAX_LINE ? size : MAX_LINE);
  run_command(&db, line.data());
  close_db_connection(&db);
  return 0;
}
