// The fourteen legacy calls. Each forwards its arguments unchanged to its
// wrapper (oci*), which checks the records, calls the user program interface
// with the cursor number and host context taken from them, and writes the
// outcome back into the records.
#include "oci/oci.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upi/upi.h"

// The public header stands alone, so its numbers are checked here, where the
// layers beneath that raise them are in view.
static_assert(OCI_ERR_INVALID_CURSOR == KGEN_BADCURSOR);
static_assert(OCI_ERR_1006 == KGEN_BADBIND);
static_assert(OCI_ERR_END_OF_LIST == KGEN_ENDOFLIST);
static_assert(OCI_ERR_NOT_LOGGED_ON == KGEN_NOTLOGGEDON);
static_assert(OCI_ERR_NO_DATA == KGEN_NODATA);
static_assert(OCI_ERR_NULL_VALUE == KGEN_NULL);
static_assert(OCI_ERR_TRUNCATED == KGEN_TRUNCATED);
static_assert(OCI_ERR_BAD_FORMAT == KGEN_BADFORMAT);
static_assert(OCI_ERR_WOULD_BLOCK == KGEN_WOULDBLOCK);
static_assert(OCI_ERR_NO_RESOLVE == KGEN_UNRESOLVED);
static_assert(int{OCI_T_VARCHAR2} == xty::varchar2);
static_assert(int{OCI_T_NUMBER} == xty::number);
static_assert(int{OCI_T_STRING} == xty::string);
static_assert(int{OCI_T_LONG} == xty::longtext);
static_assert(int{OCI_T_ROWID} == xty::rowid);
static_assert(int{OCI_T_DATE} == xty::date);
static_assert(int{OCI_T_RAW} == xty::raw);
static_assert(int{OCI_T_CHAR} == xty::fixchar);

namespace {

// Zeroes everything from v2rc through host_ctx, so `check` and `cursor_flags` become 0 and guard
// rejects the record afterwards. The reserved tail is left as it was.
void clear(oci_record* r) {
  std::memset(r, 0, OCI_CLEARED_BYTES);
}

// Error setter (ocir32).
int ocir32(oci_record* r, int err) {
  // The OS error is reset so an earlier one does not outlive this outcome. retcode keeps the
  // number cut to 16 bits, and v2rc gets its V2 form. For example, 1403 gives retcode 1403 and
  // returns 4; 1001 gives -1001; 0 gives 0.
  r->os_error = 0;
  r->retcode = static_cast<std::uint16_t>(err);
  r->v2rc = static_cast<std::int16_t>(oci_v2_code(err));
  return r->v2rc;
}

// Status copy (ocic32): the return area of the record's host context into
// the record.
int ocic32(oci_record* r) {
  oer8* ret = upiret(r->host_ctx);
  // Statement types go through the 57-entry table; for example, return-area type 3 becomes fntype
  // 4 (SELECT).
  r->fntype = static_cast<std::uint16_t>(ocigft_getFcnType(ret->cmd));
  r->rowcount = ret->rows;
  r->parse_offset = static_cast<std::uint16_t>(ret->peo);
  // Bit 0 is cleared in the return area itself, before the copy, so it never reaches cursor_flags.
  ret->sb[1] &= static_cast<std::uint8_t>(~1u);
  // Every flag comes from the return area except OCI_CF_FOREIGN, which the record keeps. Example:
  // area 0x19 and record 0x08 give 0x18 after bit 0 is cleared, so the record ends at 0x18.
  r->cursor_flags = static_cast<std::uint8_t>((ret->sb[1] & ~OCI_CF_FOREIGN) |
                                              (r->cursor_flags & OCI_CF_FOREIGN));
  r->warnings = ret->warn;
  std::memcpy(r->rowid, ret->rowid.data(), sizeof r->rowid);
  // On success all three outcome fields are zeroed.
  if (ret->rc == 0) {
    r->os_error = 0;
    r->retcode = 0;
    r->v2rc = 0;
    return 0;
  }
  // ocir32 zeroes os_error, so the server's OS error is written after it.
  ocir32(r, ret->rc);
  r->os_error = ret->oserr;
  return r->v2rc;
}

bool guard(const oci_cda* cda) {
  // A cursor passes if it carries the open mark or the foreign bit. A cleared record has neither.
  return cda->check == OCI_CDA_CHECK || (cda->cursor_flags & OCI_CF_FOREIGN);
}

// An LDA call's outcome: the error in retcode, its negation in v2rc.
int ldaset(oci_lda* lda, int err) {
  // Unlike ocir32 there is no translation table: 1403 gives v2rc -1403, not 4.
  lda->retcode = static_cast<std::uint16_t>(err);
  lda->v2rc = static_cast<std::int16_t>(-err);
  return -err;
}

int notlogged(oci_lda* lda) {
  // Writes only the LDA. The cursor record of the calling ociope is left untouched.
  lda->v2rc = -OCI_ERR_INVALID_CURSOR;
  lda->retcode = OCI_ERR_INVALID_CURSOR;
  return -OCI_ERR_INVALID_CURSOR;
}

bool inprogress(const oci_cda* cda) {
  // Nonzero while a non-blocking call is pending on the host context. Callers use it to reset
  // rowcount or fncode only on a fresh call, not on a continuation.
  return upicinp(cda->host_ctx) != 0;
}

bool given(const void* p) {
  // Both null and the all-ones pointer mean the caller did not supply the argument.
  return p && p != reinterpret_cast<const void*>(-1);
}

int ocilog(oci_lda* lda, unsigned char* hda, const char* user, std::int32_t user_len,
           const char* password, std::int32_t password_len, const char* conn, std::int32_t conn_len,
           std::uint32_t mode) {
  // Only a record without the LDA mark is cleared. One already carrying it keeps its other fields.
  if (lda->check != OCI_LDA_CHECK) clear(lda);
  const int rc = upilog(hda, user, user_len, password, password_len, conn, conn_len, nullptr, mode);
  ldaset(lda, rc);
  // host_ctx is stored even when the logon fails.
  lda->host_ctx = hda;
  if (rc == 0) {
    lda->check = OCI_LDA_CHECK;
    lda->logon_state = OCI_LOGON_DONE;
    return 0;
  }
  // A pending logon gets the mark so ociope and ldacall accept the LDA, while logon_state stays as
  // it was.
  if (rc == OCI_ERR_WOULD_BLOCK) lda->check = OCI_LDA_CHECK;
  return lda->v2rc;
}

int ociope(oci_cda* cda, oci_lda* lda, const char*, std::int32_t, std::int32_t area_size,
           const char* user, std::int32_t user_len) {
  // This failure is reported in the cursor record. The failure on the next line is reported in the
  // LDA.
  if (lda->logon_state != OCI_LOGON_DEFERRED && lda->logon_state != OCI_LOGON_DONE)
    return ocir32(cda, OCI_ERR_NOT_LOGGED_ON);
  if (lda->check != OCI_LDA_CHECK) return notlogged(lda);
  clear(cda);
  cda->fncode = 14;
  if (lda->logon_state == OCI_LOGON_DEFERRED) {
    // host_ctx is saved first because clear wipes it.
    void* hda = lda->host_ctx;
    clear(lda);
    if (hda) std::memset(hda, 0, 252);
    const int rc = upilon(hda, user, user_len, nullptr, -1, nullptr, 0);
    ldaset(lda, rc);
    // The cursor gets the same error the logon got, for example 12154 gives v2rc -12154. The LDA
    // is left without host_ctx and without its mark.
    if (rc) return ocir32(cda, lda->retcode);
    lda->host_ctx = hda;
    lda->check = OCI_LDA_CHECK;
  }
  lda->logon_state = OCI_LOGON_DONE;
  // Every cursor shares its LDA's host context.
  cda->host_ctx = lda->host_ctx;
  upiopn(cda->host_ctx, &cda->cursor_no, area_size);
  const int rc = ocic32(cda);
  // The open mark is set only on success, so a failed open leaves a cursor that guard rejects.
  if (rc == 0) cda->check = OCI_CDA_CHECK;
  return rc;
}

int ocisq7(oci_cda* cda, const char* sql, std::int32_t sql_len, std::int32_t deferred,
           std::uint32_t language) {
  if (!guard(cda)) return ocir32(cda, OCI_ERR_INVALID_CURSOR);
  cda->fncode = 54;
  // The cursor-variable bit is dropped before the parse. ocic32 then reloads the other flags from
  // the return area.
  cda->cursor_flags &= static_cast<std::uint8_t>(~OCI_CF_CURVAR);
  upiosd(cda->host_ctx, cda->cursor_no, sql, sql_len, language, deferred);
  return ocic32(cda);
}

int ociexe(oci_cda* cda) {
  if (!guard(cda)) return ocir32(cda, OCI_ERR_INVALID_CURSOR);
  cda->fncode = 4;
  // A continuation of a pending execute keeps the rows already counted.
  if (!inprogress(cda)) cda->rowcount = 0;
  upiexn(cda->host_ctx, cda->cursor_no, 1, 0);
  return ocic32(cda);
}

int ocidsp(oci_cda* cda, std::int32_t pos, std::int32_t* size, std::int16_t* type, char* name,
           std::int32_t* name_len, std::int32_t* display_size, std::int16_t* precision,
           std::int16_t* scale, std::int16_t* null_ok) {
  if (!guard(cda)) return ocir32(cda, OCI_ERR_INVALID_CURSOR);
  // Treating all-ones pointers as absent happens only on a fresh call.
  if (!inprogress(cda)) {
    cda->fncode = 60;
    if (!given(size)) size = nullptr;
    if (!given(name_len)) name_len = nullptr;
    if (!given(display_size)) display_size = nullptr;
  }
  std::uint16_t sz = 0, nl = 0, ds = 0;
  std::uint8_t ty = 0, pr = 0, nu = 0;
  std::int8_t sc = 0;
  // upidsc takes a 16-bit length, so the buffer size is clamped: 70000 becomes 65535 and -5
  // becomes 0.
  if (name_len) nl = static_cast<std::uint16_t>(std::clamp(*name_len, 0, 65535));
  const int rc = upidsc(cda->host_ctx, cda->cursor_no, pos, &sz, nullptr, nullptr, &ty,
                        name_len ? name : nullptr, name_len ? &nl : nullptr, &ds,
                        precision ? &pr : nullptr, scale ? &sc : nullptr, null_ok ? &nu : nullptr);
  // While the call is still pending nothing has arrived, so no out-argument is written.
  if (rc != OCI_ERR_WOULD_BLOCK) {
    if (given(type)) *type = ty;
    if (size) *size = sz;
    if (name_len) *name_len = nl;
    if (display_size) *display_size = ds;
    if (precision) *precision = pr;
    if (scale) *scale = sc;
    if (null_ok) *null_ok = nu;
  }
  return ocic32(cda);
}

int ocidfn(oci_cda* cda, std::int32_t pos, unsigned char* buf, std::int32_t buf_len,
           std::int32_t ext_type, std::int32_t scale, std::int16_t* indicator, const char* fmt,
           std::int32_t fmt_len, std::int32_t fmt_type, std::uint16_t* returned_len,
           std::uint16_t* column_rc) {
  if (!guard(cda)) return ocir32(cda, OCI_ERR_INVALID_CURSOR);
  if (!inprogress(cda)) cda->fncode = 8;
  const char* f = nullptr;
  std::int32_t fl = 0, ft = 0;
  char built[8];
  // Only packed and display types carry a format. For every other type, f stays null and its
  // length 0.
  if (ext_type == xty::packed || ext_type == xty::display) {
    if (scale != -1) {
      // Packed gets two digits per byte minus one, display one per byte minus one. Example: packed
      // buf_len 4 with scale -2 gives prec 7 and the text "07.-02".
      const int prec = ext_type == xty::packed ? 2 * buf_len - 1 : buf_len - 1;
      // The range keeps both numbers at two digits, so the text is always 6 bytes plus NUL and
      // fits `built`. A packed buffer of 51 bytes gives prec 101 and returns -1457.
      if (prec < 1 || prec > 99 || scale < -99 || scale > 99)
        return ocir32(cda, OCI_ERR_BAD_FORMAT);
      std::snprintf(built, sizeof built, "%02d.%c%02d", prec, scale < 0 ? '-' : '+',
                    std::abs(scale));
      f = built;
      fl = 6;
      ft = 7;
    } else {
      f = fmt;
      fl = fmt_len;
      ft = fmt_type;
    }
  }
  const int rc = upidfn(cda->host_ctx, cda->cursor_no, pos, buf, buf_len, ext_type, indicator, f,
                        fl, returned_len, column_rc, ft);
  // Goes through ocir32, not ocic32, so rowcount, flags and rowid are not refreshed from the
  // return area.
  return ocir32(cda, rc);
}

int ocifet(oci_cda* cda) {
  if (!guard(cda)) return ocir32(cda, OCI_ERR_INVALID_CURSOR);
  cda->fncode = 12;
  // Fetches one row per call.
  upifcn(cda->host_ctx, cda->cursor_no, 1);
  return ocic32(cda);
}

int ocilng(oci_cda* cda, std::int32_t pos, unsigned char* buf, std::int32_t buf_len,
           std::int32_t ext_type, std::uint32_t* returned_len, std::int32_t offset) {
  if (!guard(cda)) return ocir32(cda, OCI_ERR_INVALID_CURSOR);
  cda->fncode = 58;
  // The external type is narrowed to one byte here.
  upilgt(cda->host_ctx, cda->cursor_no, pos, buf, buf_len, static_cast<std::uint8_t>(ext_type),
         returned_len, offset);
  return ocic32(cda);
}

int ocican(oci_cda* cda) {
  if (!guard(cda)) return ocir32(cda, OCI_ERR_INVALID_CURSOR);
  cda->fncode = 52;
  if (!inprogress(cda)) cda->rowcount = 0;
  upicco(cda->host_ctx, cda->cursor_no);
  return ocic32(cda);
}

int ociclo(oci_cda* cda) {
  if (!guard(cda)) return ocir32(cda, OCI_ERR_INVALID_CURSOR);
  cda->fncode = 16;
  // Only a successful close clears the record. After a failure the cursor stays open and usable.
  const int rc = ocir32(cda, upicls(cda->host_ctx, cda->cursor_no));
  if (rc == 0) clear(cda);
  return rc;
}

int ldacall(oci_lda* lda, int (*call)(void*), bool logoff) {
  if (lda->check != OCI_LDA_CHECK) return notlogged(lda);
  // Handles commit, rollback and logoff. Only a successful logoff clears the LDA, which then fails
  // the check on its next call.
  const int rc = ldaset(lda, call(lda->host_ctx));
  if (rc == 0 && logoff) clear(lda);
  return rc;
}

}  // namespace

int olog(oci_lda* lda, unsigned char* hda, const char* user, std::int32_t user_len,
         const char* password, std::int32_t password_len, const char* conn, std::int32_t conn_len,
         std::uint32_t mode) {
  return ocilog(lda, hda, user, user_len, password, password_len, conn, conn_len, mode);
}
int oopen(oci_cda* cda, oci_lda* lda, const char* dbname, std::int32_t dbname_len,
          std::int32_t area_size, const char* user, std::int32_t user_len) {
  return ociope(cda, lda, dbname, dbname_len, area_size, user, user_len);
}
int oparse(oci_cda* cda, const char* sql, std::int32_t sql_len, std::int32_t deferred,
           std::uint32_t language) {
  return ocisq7(cda, sql, sql_len, deferred, language);
}
int oexec(oci_cda* cda) {
  return ociexe(cda);
}
int odescr(oci_cda* cda, std::int32_t pos, std::int32_t* size, std::int16_t* type, char* name,
           std::int32_t* name_len, std::int32_t* display_size, std::int16_t* precision,
           std::int16_t* scale, std::int16_t* null_ok) {
  return ocidsp(cda, pos, size, type, name, name_len, display_size, precision, scale, null_ok);
}
int odefin(oci_cda* cda, std::int32_t pos, unsigned char* buf, std::int32_t buf_len,
           std::int32_t ext_type, std::int32_t scale, std::int16_t* indicator, const char* fmt,
           std::int32_t fmt_len, std::int32_t fmt_type, std::uint16_t* returned_len,
           std::uint16_t* column_rc) {
  return ocidfn(cda, pos, buf, buf_len, ext_type, scale, indicator, fmt, fmt_len, fmt_type,
                returned_len, column_rc);
}
int ofetch(oci_cda* cda) {
  return ocifet(cda);
}
int oflng(oci_cda* cda, std::int32_t pos, unsigned char* buf, std::int32_t buf_len,
          std::int32_t ext_type, std::uint32_t* returned_len, std::int32_t offset) {
  return ocilng(cda, pos, buf, buf_len, ext_type, returned_len, offset);
}
int ocan(oci_cda* cda) {
  return ocican(cda);
}
int oclose(oci_cda* cda) {
  return ociclo(cda);
}
// ocom and orol keep the LDA; ologof clears it on success.
int ocom(oci_lda* lda) {
  return ldacall(lda, upicom, false);
}
int orol(oci_lda* lda) {
  return ldacall(lda, upirol, false);
}
int ologof(oci_lda* lda) {
  return ldacall(lda, upilof, true);
}
int opinit(std::uint32_t mode) {
  // Needs no record and returns the layer's result unchanged.
  return upipi(mode);
}

// Process-wide settings are handed down unchanged, with no record involved.
void ocisetintr(int fd) {
  upisetintr(fd);
}
int ocitextrows(oci_cda* cda) {
  // The guard is applied, but the outcome changes only retcode, v2rc and os_error.
  if (!guard(cda)) return ocir32(cda, OCI_ERR_INVALID_CURSOR);
  return ocir32(cda, upitextrows(cda->host_ctx, cda->cursor_no));
}
void ocisetwaithook(void (*hook)()) {
  upisetwaithook(hook);
}
void ocinoteset(void (*sink)(std::string_view note)) {
  upinoteset(sink);
}
int ocilem(int err, char* buf, std::size_t size) {
  // Returns whatever length upilem reports.
  return upilem(err, buf, size);
}
