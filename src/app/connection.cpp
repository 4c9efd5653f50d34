// Logon and logoff of the one connection, and the transaction ends used by
// "updins=". What is printed reaches the parent before any wait for the server
// through the wait hook (main.cpp).
#include <cstdio>
#include <cstring>
#include <string>

#include "app/redori.h"
#include "app/trace.h"
#include "core/lms/lms.h"

namespace {

void print(const char* text) {
  std::fputs(text, stdout);
}

// Closes the cursor and logs off as far as the V2 codes allow: after a statement
// left a negative cursor code the cursor is not closed on its own, logging off ends
// it. `report` prints the two failure messages (not flushed by themselves).
void end_logon(oci_lda* lda, oci_cda* cda, bool report) {
  if (lda->v2rc == 0 && cda->v2rc >= 0) {
    if (oclose(cda) != 0 && report) std::fputs("Error: Error closing cursor!\n", stdout);
  }
  if (lda->v2rc >= 0) {
    if (ologof(lda) != 0 && report) std::fputs("Error: Error logging off!\n", stdout);
  }
}

int open_failed(dbstr* db) {
  DBG("open_db_connection", "error_return rc=-1", "NA", -1);
  db->connected = 0;
  return -1;
}

// Copies `text` into `field` when it fits; false (field emptied) when it does not.
bool copy_text(char (&field)[TEXT_FIELD], const char* text) {
  std::size_t len = strnlen(text, TEXT_FIELD);
  if (len >= TEXT_FIELD) {
    field[0] = '\0';
    return false;
  }
  std::memcpy(field, text, len + 1);
  return true;
}

// Wipes a secret so that it does not linger in buffers the process keeps.
void wipe(char* text, std::size_t len) {
  explicit_bzero(text, len);
}

// The numbers of the network layers, whose texts are in their own message file.
bool is_network_error(int err) {
  return (err >= 12150 && err < 12700) || (err >= 2500 && err < 2600);
}

void network_error_text(int err, char* buf, std::size_t size) {
  lmshd mh;
  lmsaicmt(&mh, "network", "ans", "us", "US7ASCII", nullptr, false, nullptr, nullptr, nullptr,
           nullptr, nullptr);
  char m[512];
  lmsagbf(&mh, static_cast<std::uint32_t>(err), m, sizeof m);
  lmsatrm(&mh);
  std::snprintf(buf, size, "ANS-%05d: %s", err, m);
}

}  // namespace

void oci_error(oci_lda*, oci_record* failed, int) {
  // Nothing reaches the output: the database's own number and text go to the
  // trace log alone, so that one fixed message can still be told apart there.
  if (infotrace == 0 || tracefile == nullptr) return;
  int err = failed->retcode;
  if (err == 0 && failed->v2rc < 0) err = -failed->v2rc;
  // A NULL or a value cut to its buffer still delivers the row: a status of every
  // LONG piece, not a failure worth a line.
  if (err == OCI_ERR_NULL_VALUE || err == OCI_ERR_TRUNCATED) return;
  char text[600];
  if (is_network_error(err)) {
    network_error_text(err, text, sizeof text);
  } else {
    ocilem(err, text, sizeof text);
    text[std::strcspn(text, "\n")] = '\0';
  }
  std::string line = text;
  if (failed->os_error != 0) {
    line += " (system error " + std::to_string(failed->os_error) + ": " +
            std::strerror(failed->os_error) + ")";
  }
  DBG_LATER("oci_error", line.c_str(), "NA", err);
}

int connect_user(oci_lda* lda, unsigned char* hda, const char* user, const char* password,
                 const char* alias) {
  // Resolving a host name may wait outside the network layers' waits.
  flush_output();
  if (olog(lda, hda, user, -1, password, -1, alias, -1, 0) != 0) {
    oci_error(lda, lda, 1);
    return 1;
  }
  return 0;
}

int open_db_connection(dbstr* db, char* connect_string) {
  // A new logon replaces the old one, which would otherwise stay open on the
  // server until the process ends.
  if (db->connected != 0) {
    db->connected = 0;
    end_logon(&db->lda, &db->cda, false);
  }
  char user[TEXT_FIELD] = {};
  char password[TEXT_FIELD] = {};
  char alias[TEXT_FIELD] = {};
  db->connected = 0;
  DBG("open_db_connection", "enter", "NA", DBG_NORC);
  if (connect_string == nullptr) {
    print("Error: connect string is NULL\n");
    return open_failed(db);
  }

  char* at = std::strchr(connect_string, '@');
  if (at != nullptr) *at = '\0';
  const char* alias_text = at != nullptr ? at + 1 : "";
  char* slash = std::strchr(connect_string, '/');
  if (slash == nullptr) {
    print("Error: no password.\n");
    return open_failed(db);
  }
  *slash = '\0';
  char* password_text = slash + 1;
  const std::size_t password_len = std::strlen(password_text);
  // Longer texts than the fields hold are refused whole: a cut user name or
  // password would log on as someone else, or fail for a reason nobody can see.
  const bool fits = copy_text(user, connect_string) && copy_text(password, password_text) &&
                    copy_text(alias, alias_text);
  wipe(password_text, password_len);
  if (!fits) {
    db->user[0] = '\0';
    db->alias[0] = '\0';
    wipe(password, sizeof password);
    print("Error: Connection Fail.\n");
    return open_failed(db);
  }
  std::memcpy(db->alias, alias, sizeof alias);
  std::memcpy(db->user, user, sizeof user);

  opinit(1);
  std::memset(&db->cda, 0, sizeof db->cda);
  std::memset(&db->lda, 0, sizeof db->lda);
  std::memset(db->hda, 0, sizeof db->hda);
  int failed = connect_user(&db->lda, db->hda, user, password, alias);
  wipe(password, sizeof password);
  if (failed != 0) {
    print("Error: Connection Fail.\n");
    return open_failed(db);
  }
  print("Connected.\n");

  if (oopen(&db->cda, &db->lda, nullptr, -1, -1, nullptr, -1) != 0) {
    oci_error(&db->lda, &db->lda, 1);
    print("Error: Error opening cursor.\n");
    ologof(&db->lda);
    return open_failed(db);
  }
  // Every column this program defines is text (a LONG, read in pieces, keeps its
  // query from running with the parse anyway): a query's first rows may come with
  // its parse. Declining costs only a round trip per query; the answer is not looked at.
  ocitextrows(&db->cda);
  db->connected = 1;
  DBG("open_db_connection", "return rc=0", "NA", 0);
  return 0;
}

int close_db_connection(dbstr* db) {
  DBG("close_db_connection", "enter", "NA", DBG_NORC);
  if (db->connected == 0) {
    DBG("close_db_connection", "not connected, return rc=-1", "NA", -1);
    return -1;
  }
  db->connected = 0;
  do_exit(&db->lda, &db->cda);
  print("Connection Closed.\n");
  DBG("close_db_connection", "con close, return rc=0", "NA", 0);
  return 0;
}

void do_exit(oci_lda* lda, oci_cda* cda) {
  end_logon(lda, cda, true);
}

int commit(dbstr* db) {
  return ocom(&db->lda) == 0 ? 0 : -1;
}

int rollback(dbstr* db) {
  orol(&db->lda);
  return 0;
}
