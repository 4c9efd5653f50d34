// INTERIM: the legacy calls of a client library that cannot reach any database.
// The shipped redori links this until the user program interface exists; the real
// layer replaces this file whole. It keeps the record rules of the real calls (the
// cursor guard, the LDA check, how a failed logon is recorded), so the command
// processor runs its real paths: every logon fails with 12154 and, since no logon
// ever succeeds, every later call fails the way it would on cleared records.
#include <cstring>

#include "oci/oci.h"

namespace {

void clear(oci_record* r) {
  std::memset(r, 0, OCI_CLEARED_BYTES);
}

// Records `err` in the record and returns its V2 code.
int set_error(oci_record* r, int err) {
  r->os_error = 0;
  r->retcode = static_cast<std::uint16_t>(err);
  r->v2rc = static_cast<std::int16_t>(oci_v2_code(err));
  return r->v2rc;
}

// A cursor call. Only a record that passes the guard could reach the server, and
// with no logon possible there is none to reach.
int cursor_call(oci_cda* cda, std::uint8_t fncode) {
  if (cda->check != OCI_CDA_CHECK && (cda->cursor_flags & OCI_CF_FOREIGN) == 0) {
    return set_error(cda, OCI_ERR_INVALID_CURSOR);
  }
  cda->fncode = fncode;
  return set_error(cda, OCI_ERR_NOT_LOGGED_ON);
}

// A call on the LDA: logon-record calls return the negated error number.
int lda_call(oci_lda* lda) {
  int err = lda->check != OCI_LDA_CHECK ? OCI_ERR_INVALID_CURSOR : OCI_ERR_NOT_LOGGED_ON;
  lda->retcode = static_cast<std::uint16_t>(err);
  lda->v2rc = static_cast<std::int16_t>(-err);
  return -err;
}

}  // namespace

int olog(oci_lda* lda, unsigned char* hda, const char*, std::int32_t, const char*, std::int32_t,
         const char*, std::int32_t, std::uint32_t) {
  if (lda->check != OCI_LDA_CHECK) clear(lda);
  lda->retcode = OCI_ERR_NO_RESOLVE;
  lda->v2rc = -OCI_ERR_NO_RESOLVE;
  lda->host_ctx = hda;
  return lda->v2rc;
}

int oopen(oci_cda* cda, oci_lda* lda, const char*, std::int32_t, std::int32_t, const char*,
          std::int32_t) {
  if (lda->logon_state != OCI_LOGON_DEFERRED && lda->logon_state != OCI_LOGON_DONE) {
    return set_error(cda, OCI_ERR_NOT_LOGGED_ON);
  }
  if (lda->check != OCI_LDA_CHECK) {
    lda->v2rc = -OCI_ERR_INVALID_CURSOR;
    lda->retcode = OCI_ERR_INVALID_CURSOR;
    return -OCI_ERR_INVALID_CURSOR;
  }
  clear(cda);
  cda->fncode = 14;
  return set_error(cda, OCI_ERR_NOT_LOGGED_ON);
}

int oparse(oci_cda* cda, const char*, std::int32_t, std::int32_t, std::uint32_t) {
  return cursor_call(cda, 54);
}
int oexec(oci_cda* cda) {
  return cursor_call(cda, 4);
}
int odescr(oci_cda* cda, std::int32_t, std::int32_t*, std::int16_t*, char*, std::int32_t*,
           std::int32_t*, std::int16_t*, std::int16_t*, std::int16_t*) {
  return cursor_call(cda, 60);
}
int odefin(oci_cda* cda, std::int32_t, unsigned char*, std::int32_t, std::int32_t, std::int32_t,
           std::int16_t*, const char*, std::int32_t, std::int32_t, std::uint16_t*, std::uint16_t*) {
  return cursor_call(cda, 8);
}
int ofetch(oci_cda* cda) {
  return cursor_call(cda, 12);
}
int oflng(oci_cda* cda, std::int32_t, unsigned char*, std::int32_t, std::int32_t, std::uint32_t*,
          std::int32_t) {
  return cursor_call(cda, 58);
}
int ocan(oci_cda* cda) {
  return cursor_call(cda, 52);
}
int oclose(oci_cda* cda) {
  return cursor_call(cda, 16);
}
int ocom(oci_lda* lda) {
  return lda_call(lda);
}
int orol(oci_lda* lda) {
  return lda_call(lda);
}
int ologof(oci_lda* lda) {
  return lda_call(lda);
}
int opinit(std::uint32_t) {
  return 0;
}
