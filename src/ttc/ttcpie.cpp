// OPI function table, parameter descriptors and the table-driven marshaller.
//
// A call structure travels as its fixed part, one u32 per parameter (a
// pointer as its presence word), then the data of the input pointers in
// parameter order; output parameters come back in a type 8 message, words as
// u32 and buffers as u32 length and bytes (docs/wire.md, "Function call").
#include <cassert>
#include <cstring>

#include "core/kgd/kgd.h"
#include "ttc/ttc.h"

namespace {

// Byte offset of field n in the call structure, four bytes per field; the marshaller turns it back
// into an index with off / 4, so F(3) is 12 and addresses cs[3].
constexpr std::uint16_t F(int n) {
  return static_cast<std::uint16_t>(n * 4);
}

// Value descriptors: (own index, size in bytes).
#define TTC_VAL(name, idx, sz) constexpr ttcpidesc name##_d{0, idx, sz, 0, nullptr};
// Value descriptors have no parameter list (np 0, prm null), which is how elemsize and ttcdesc
// tell them from call descriptors; size is the width of one array element, e.g. 4 for pieub4 or 32
// for pieoac.
TTC_VAL(piechr, 1, 1)
TTC_VAL(pienum, 2, 1)
TTC_VAL(pieint, 3, 1)
TTC_VAL(pieflt, 4, 1)
TTC_VAL(piestr, 5, 1)
TTC_VAL(pievnu, 6, 1)
TTC_VAL(piepdn, 7, 1)
TTC_VAL(pielng, 8, 1)
TTC_VAL(pievcs, 9, 1)
TTC_VAL(pieti5, 10, 8)
TTC_VAL(pierid, 11, 16)
TTC_VAL(piedat, 12, 7)
TTC_VAL(pieidt, 13, 7)
TTC_VAL(pieiju, 14, 22)
TTC_VAL(pievbi, 15, 1)
TTC_VAL(piedif, 16, 1)
TTC_VAL(piedof, 17, 1)
TTC_VAL(piedtz, 18, 1)
TTC_VAL(piedyn, 19, 1)
TTC_VAL(piedpc, 20, 1)
TTC_VAL(piesfp, 21, 4)
TTC_VAL(piedfp, 22, 8)
TTC_VAL(piebin, 23, 1)
TTC_VAL(pielbi, 24, 1)
TTC_VAL(pieub2, 25, 2)
TTC_VAL(pieub4, 26, 4)
TTC_VAL(pieb1, 27, 1)
TTC_VAL(pieb2, 28, 2)
TTC_VAL(pieb4, 29, 4)
TTC_VAL(pieword, 30, 4)
TTC_VAL(pieuword, 31, 4)
TTC_VAL(piepb, 32, 4)
TTC_VAL(piepw, 33, 4)
TTC_VAL(pieoer8, 34, 48)
TTC_VAL(piefun, 35, 2)
TTC_VAL(pieaua, 36, 8)
TTC_VAL(pierxh7, 37, 8)
TTC_VAL(piena6, 38, 6)
TTC_VAL(pieoac, 39, 32)
TTC_VAL(pieuds, 124, 60)
TTC_VAL(piekval, 151, 20)
TTC_VAL(pierxh, 194, 28)
TTC_VAL(pieoer, 207, 88)
#undef TTC_VAL

constexpr std::uint8_t I = TTCPIN, O = TTCPOUT, OPT = TTCPOPT;

// Entries read (type index, 4, direction flags, kind, field offset). The first entry is flagged O,
// so it counts as an output pointer and its value comes back in the reply; the second is only OPT,
// so it is a plain word in the fixed part.
constexpr ttcprm pieope_p[] = {{pieub4, 4, O, TTCKVAL, F(0)}, {pieub4, 4, OPT, TTCKOPT, F(1)}};
// An input pointer is followed by its length parameter, because the marshaller sizes the pointer's
// data from the next parameter's value; reordering these entries would send the wrong number of
// bytes.
constexpr ttcprm pieosq_p[] = {
    {pieub4, 4, 0, TTCKCUR, F(0)}, {piechr, 4, I, TTCKPTR, F(1)}, {pieub4, 4, 0, TTCKLEN, F(2)}};
// Neither the cursor nor the row count is marked optional, so the cursor must be at least 1 and
// the row count must be 1 to 32767.
constexpr ttcprm pieexe_p[] = {
    {pieub4, 4, 0, TTCKCUR, F(0)}, {pieub4, 4, 0, TTCKROWS, F(1)}, {pieub4, 4, 0, TTCKVAL, F(2)}};
constexpr ttcprm piefch_p[] = {{pieub4, 4, 0, TTCKCUR, F(0)}, {pieub4, 4, 0, TTCKROWS, F(1)}};
constexpr ttcprm piecls_p[] = {{pieub4, 4, 0, TTCKCUR, F(0)}};
// Output buffers take their capacity from the next parameter. The char buffer at F(6) is bounded
// by the size word at F(7), and a reply longer than that is refused as a protocol error.
constexpr ttcprm piedsc_p[] = {
    {pieub4, 4, 0, TTCKCUR, F(0)},        {pieub4, 4, 0, TTCKSEL, F(1)},
    {pieub4, 4, O | OPT, TTCKVAL, F(2)},  {pieub4, 4, O | OPT, TTCKVAL, F(3)},
    {pieub2, 4, O | OPT, TTCKVAL, F(4)},  {pieub2, 4, O | OPT, TTCKVAL, F(5)},
    {piechr, 4, O | OPT, TTCKPTR, F(6)},  {pieub4, 4, OPT, TTCKSIZE, F(7)},
    {pieub4, 4, O | OPT, TTCKRLEN, F(8)}, {pieub4, 4, O | OPT, TTCKVAL, F(9)},
    {pieub4, 4, O | OPT, TTCKVAL, F(10)}, {pieb2, 4, O | OPT, TTCKVAL, F(11)},
    {pieub2, 4, O | OPT, TTCKVAL, F(12)}};
// The define buffer at F(2) is an output pointer without OPT, but its size word F(3) is optional.
// A size of 0 passes the check and leaves the buffer a capacity of 0.
constexpr ttcprm piedfn_p[] = {{pieub4, 4, 0, TTCKCUR, F(0)}, {pieub4, 4, 0, TTCKSEL, F(1)},
                               {piechr, 4, O, TTCKPTR, F(2)}, {pieub4, 4, OPT, TTCKSIZE, F(3)},
                               {pieub4, 4, 0, TTCKPOS, F(4)}, {pieb2, 4, O | OPT, TTCKVAL, F(5)}};
// The message buffer F(2) holds at most the F(3) size in bytes. The optional return length F(4)
// comes back as a word.
constexpr ttcprm piegem_p[] = {{pieub4, 4, 0, TTCKVAL, F(0)},
                               {pieb4, 4, 0, TTCKVAL, F(1)},
                               {piechr, 4, O, TTCKPTR, F(2)},
                               {pieub4, 4, 0, TTCKSIZE, F(3)},
                               {pieub4, 4, O | OPT, TTCKRLEN, F(4)}};
constexpr ttcprm pielnf_p[] = {{pieub4, 4, 0, TTCKCUR, F(0)}, {pieub4, 4, 0, TTCKSEL, F(1)},
                               {piechr, 4, O, TTCKPTR, F(2)}, {pieub4, 4, 0, TTCKSIZE, F(3)},
                               {pieub4, 4, 0, TTCKPOS, F(4)}, {pieub4, 4, O, TTCKRLEN, F(5)},
                               {pieub4, 4, 0, TTCKVAL, F(6)}};
constexpr ttcprm piedsa_p[] = {{pieub4, 4, 0, TTCKCUR, F(0)},
                               {pieub4, 4, 0, TTCKSEL, F(1)},
                               {piechr, 4, O, TTCKPTR, F(2)},
                               {pieub4, 4, 0, TTCKSIZE, F(3)},
                               {pieub4, 4, O, TTCKRLEN, F(4)}};
// Both the version call and the short version call use this list (pievsn_d reuses it), so a change
// here alters both.
constexpr ttcprm piever_p[] = {{piechr, 4, O, TTCKPTR, F(0)},
                               {pieub4, 4, 0, TTCKSIZE, F(1)},
                               {pieub4, 4, O, TTCKRLEN, F(2)},
                               {pieub4, 4, O, TTCKVAL, F(3)}};
// The ub4 pointer at F(19) is followed by a count, not a byte length. Its data is the count times
// 4 bytes (the elemsize of pieub4), so a count of 3 sends 12 bytes through the pieub4 method.
constexpr ttcprm pielon2_p[] = {
    {piechr, 4, I, TTCKPTR, F(0)},        {pieub4, 4, 0, TTCKLEN, F(1)},
    {piechr, 4, I | OPT, TTCKPTR, F(2)},  {pieub4, 4, 0, TTCKLEN, F(3)},
    {pieub4, 4, 0, TTCKVAL, F(4)},        {pieub4, 4, 0, TTCKVAL, F(5)},
    {pieub4, 4, 0, TTCKVAL, F(6)},        {pieub4, 4, O | OPT, TTCKVAL, F(7)},
    {piechr, 4, I | OPT, TTCKPTR, F(8)},  {pieub4, 4, 0, TTCKLEN, F(9)},
    {piechr, 4, I | OPT, TTCKPTR, F(10)}, {pieub4, 4, 0, TTCKLEN, F(11)},
    {piechr, 4, I | OPT, TTCKPTR, F(12)}, {pieub4, 4, 0, TTCKLEN, F(13)},
    {pieub4, 4, 0, TTCKSIZE, F(14)},      {piechr, 4, I | OPT, TTCKPTR, F(15)},
    {pieub4, 4, 0, TTCKLEN, F(16)},       {piechr, 4, I | OPT, TTCKPTR, F(17)},
    {pieub4, 4, 0, TTCKLEN, F(18)},       {pieub4, 4, I | OPT, TTCKPTR, F(19)},
    {pieub4, 4, 0, TTCKCNT, F(20)},       {piechr, 4, O | OPT, TTCKPTR, F(21)},
    {pieub4, 4, OPT, TTCKSIZE, F(22)},    {piechr, 4, O | OPT, TTCKPTR, F(23)},
    {pieub4, 4, OPT, TTCKSIZE, F(24)},    {pieub2, 4, O | OPT, TTCKRLEN, F(25)}};
// This is the common prefix of the two combined-call lists. The oac pointers at F(11) and F(13)
// carry counts of records, and each record is sent by oacput rather than as raw bytes.
#define TTC_AL7                                                                    \
  {pieub4, 4, OPT, TTCKOPT, F(0)}, {pieub4, 4, 0, TTCKCUR, F(1)},                  \
      {piechr, 4, I | OPT, TTCKPTR, F(2)}, {pieub4, 4, 0, TTCKLEN, F(3)},          \
      {piechr, 4, I | OPT, TTCKPTR, F(4)}, {pieub4, 4, 0, TTCKLEN, F(5)},          \
      {pieub4, 4, I | OPT, TTCKPTR, F(6)}, {pieub4, 4, 0, TTCKCNT, F(7)},          \
      {piechr, 4, O | OPT, TTCKPTR, F(8)}, {pieub4, 4, OPT, TTCKSIZE, F(9)},       \
      {pieub4, 4, O | OPT, TTCKRLEN, F(10)}, {pieoac, 4, I | OPT, TTCKPTR, F(11)}, \
      {pieub4, 4, 0, TTCKCNT, F(12)}, {pieoac, 4, I | OPT, TTCKPTR, F(13)}, {      \
    pieub4, 4, 0, TTCKCNT, F(14)                                                   \
  }
constexpr ttcprm pieal7_p[] = {TTC_AL7};
// Four words extend the prefix, with offsets continuing at F(15), so off / 4 still equals each
// parameter's position.
constexpr ttcprm pieall_p[] = {TTC_AL7,
                               {pieub4, 4, 0, TTCKVAL, F(15)},
                               {pieub4, 4, 0, TTCKVAL, F(16)},
                               {pieub4, 4, 0, TTCKVAL, F(17)},
                               {pieub4, 4, 0, TTCKVAL, F(18)}};
#undef TTC_AL7

// Builds a call descriptor: size is the fixed part in bytes, four per parameter (piecls_p gives 4,
// pieexe_p 12), and np is the parameter count, which the send path's 64-entry scratch array must
// hold.
template <std::size_t N>
constexpr ttcpidesc call(std::uint8_t idx, const ttcprm (&p)[N]) {
  return {0, idx, static_cast<std::uint16_t>(N * 4), static_cast<std::uint8_t>(N), p};
}
constexpr ttcpidesc pieope_d = call(pieope, pieope_p);
constexpr ttcpidesc pieosq_d = call(pieosq, pieosq_p);
constexpr ttcpidesc pieexe_d = call(pieexe, pieexe_p);
constexpr ttcpidesc piefch_d = call(piefch, piefch_p);
constexpr ttcpidesc piecls_d = call(piecls, piecls_p);
constexpr ttcpidesc piedsc_d = call(piedsc, piedsc_p);
constexpr ttcpidesc piedfn_d = call(piedfn, piedfn_p);
constexpr ttcpidesc piegem_d = call(piegem, piegem_p);
constexpr ttcpidesc pielnf_d = call(pielnf, pielnf_p);
constexpr ttcpidesc piedsa_d = call(piedsa, piedsa_p);
constexpr ttcpidesc piever_d = call(piever, piever_p);
constexpr ttcpidesc pievsn_d = call(pievsn, piever_p);
constexpr ttcpidesc pielon2_d = call(pielon2, pielon2_p);
constexpr ttcpidesc pieal7_d = call(pieal7, pieal7_p);
constexpr ttcpidesc pieall_d = call(pieall, pieall_p);

// Indexes every descriptor by its own idx. Indices that no descriptor claims stay null; elemsize
// treats them as width 1 and ttcdesc as a table error.
constexpr std::array<const ttcpidesc*, ttcnpi> mkpie() {
  std::array<const ttcpidesc*, ttcnpi> t{};
  const ttcpidesc* all[] = {
      &piechr_d,  &pienum_d,  &pieint_d, &pieflt_d, &piestr_d,  &pievnu_d,  &piepdn_d,   &pielng_d,
      &pievcs_d,  &pieti5_d,  &pierid_d, &piedat_d, &pieidt_d,  &pieiju_d,  &pievbi_d,   &piedif_d,
      &piedof_d,  &piedtz_d,  &piedyn_d, &piedpc_d, &piesfp_d,  &piedfp_d,  &piebin_d,   &pielbi_d,
      &pieub2_d,  &pieub4_d,  &pieb1_d,  &pieb2_d,  &pieb4_d,   &pieword_d, &pieuword_d, &piepb_d,
      &piepw_d,   &pieoer8_d, &piefun_d, &pieaua_d, &pierxh7_d, &piena6_d,  &pieoac_d,   &pieuds_d,
      &piekval_d, &pierxh_d,  &pieoer_d, &pieope_d, &pieosq_d,  &pieexe_d,  &piefch_d,   &piecls_d,
      &piedsc_d,  &piedfn_d,  &piegem_d, &pielnf_d, &piedsa_d,  &piever_d,  &pievsn_d,   &pielon2_d,
      &pieal7_d,  &pieall_d};
  for (const auto* d : all) t[d->idx] = d;
  return t;
}

// Codes this client sends or answers; every other code is not in use here
// (its entry's code is 0, so marshalling it fails with 1022).
constexpr std::array<opifn, opi::maxfn + 1> mkfn() {
  // Unset entries are zero, so their code field is 0 and ttcdesc's check e.code == fn fails for
  // them; set stores the code so that the check holds for each listed entry.
  std::array<opifn, opi::maxfn + 1> t{};
  auto set = [&](std::uint8_t code, std::uint8_t pie, std::uint16_t attr) {
    t[code] = {code, pie, attr};
  };
  // Most calls need a session. The version and message calls carry no S, and the logon codes use
  // OPIANYCON in its place. A pie of 0 marks a call with no parameters, for which the marshaller
  // writes nothing.
  constexpr std::uint16_t S = OPISESS;
  set(opi::open, pieope, S);
  set(opi::parse, pieosq, S | OPIPARSE | OPILONG | OPIREOPEN);
  set(opi::parse_alt, pieosq, S | OPIPARSE | OPIEXEC | OPILONG);
  set(opi::parse_exec, pieosq, S | OPIPARSE | OPIEXEC | OPIREOPEN);
  set(opi::parse_exec_alt, pieosq, S | OPIPARSE | OPIEXEC);
  set(opi::parse_exec_alt2, pieosq, S | OPIPARSE | OPIEXEC);
  set(opi::execute, pieexe, S | OPINBLK | OPIACB | OPIEXEC | OPILONG);
  set(opi::execute_fetch, pieexe, S | OPINBLK | OPIACB | OPIEXEC | OPIFETCH | OPILONG);
  set(opi::fetch, piefch, S | OPINBLK | OPIACB | OPIFETCH | OPILONG);
  set(opi::close, piecls, S);
  set(opi::cancel, piecls, S);
  set(opi::logoff, 0, S);
  set(opi::autocommit_on, 0, S);
  set(opi::autocommit_off, 0, S);
  set(opi::commit, 0, S | OPILONG);
  set(opi::rollback, 0, S);
  set(opi::describe, piedsc, S);
  set(opi::define, piedfn, S);
  set(opi::version_short, pievsn, 0);
  set(opi::message, piegem, 0);
  set(opi::long_fetch, pielnf, S | OPINBLK);
  set(opi::describe_array, piedsa, S);
  set(opi::version, piever, 0);
  for (std::uint8_t c : {opi::logon, opi::logon_b, opi::logon_a})
    set(c, pielon2, OPIANYCON | OPINBLK | OPILOGON);
  set(opi::all7_parse, pieal7, S | OPINBLK | OPICOMB | OPILONG | OPIREOPEN);
  for (std::uint8_t c : {opi::all7_alt, opi::all7_alt2}) set(c, pieal7, S | OPINBLK | OPICOMB);
  set(opi::all_describe, pieall, S | OPINBLK | OPICOMB | OPILONG);
  for (std::uint8_t c : {opi::all_long, opi::all_alt}) set(c, pieall, S | OPINBLK | OPICOMB);
  return t;
}

// Bounds of the bounded-integer kinds.
constexpr std::int64_t bound(std::uint8_t kind) {
  // Only the bounded kinds reach this, through ttcchk. TTCKELEM falls to the default, so elements
  // share the 65535 limit of options.
  switch (kind) {
    case TTCKROWS:
      return 32767;
    case TTCKOPT:
      return 65535;
    case TTCKSIZE:
      return 2147483647;
    default:
      return 65535;
  }
}

// Pointer status is read from the direction flags alone. TTCPOPT by itself leaves a word, so
// piedfn's optional size at F(3) is a word while its O|OPT value at F(5) is an output pointer.
bool isptr(const ttcprm& p) {
  return (p.dir & (TTCPIN | TTCPOUT)) != 0;
}

// Call descriptors and unknown indices count as one byte; pieub2 gives 2 and pieoac gives 32.
std::size_t elemsize(std::uint8_t dty) {
  const ttcpidesc* d = ttcpie[dty];
  return d && d->np == 0 ? d->size : 1;
}

}  // namespace

const std::array<const ttcpidesc*, ttcnpi> ttcpie = mkpie();
const std::array<opifn, opi::maxfn + 1> opitab = mkfn();

// Returns the field index of the call's cursor parameter, e.g. 0 for execute. It returns -1 for
// codes out of range, for calls with no parameters, and for calls such as version whose list has
// no cursor.
int opicurfld(int fn) {
  if (fn < 0 || fn > opi::maxfn) return -1;
  const opifn& e = opitab[static_cast<std::size_t>(fn)];
  const ttcpidesc* d = e.pie ? ttcpie[e.pie] : nullptr;
  if (!d) return -1;
  for (const ttcprm& p : std::span<const ttcprm>(d->prm, d->np))
    if (p.kind == TTCKCUR) return p.off / 4;
  return -1;
}

// Looks up and cross-checks the function's descriptor.
static int ttcdesc(std::uint8_t fn, std::size_t nfld, const ttcpidesc** out) {
  // Code 0 is refused. The entry must then name itself, and a nonzero pie must resolve to a call
  // descriptor (np above 0, so a value descriptor is refused). The caller's field array must have
  // at least np slots, since fields are addressed by position.
  if (fn < 1 || fn > opi::maxfn) return TTCEBADFN;
  const opifn& e = opitab[fn];
  if (e.code != fn) return TTCETABLE;
  const ttcpidesc* d = e.pie ? ttcpie[e.pie] : nullptr;
  if (e.pie && (!d || d->idx != e.pie || d->np == 0)) return TTCETABLE;
  if (d && nfld < d->np) return TTCETABLE;
  *out = d;
  return 0;
}

// Bounded kinds accept 1 up to their bound, and accept 0 or a negative value only when OPT is set;
// a fetch row count of 40000 gives TTCEBOUND and 0 gives TTCEREQ. Cursor, select, bind and
// position numbers must be at least 1; other kinds pass unchecked.
static int ttcchk(const ttcprm& p, std::int32_t v) {
  switch (p.kind) {
    case TTCKCUR:
      return v < 1 ? TTCEBADCUR : 0;
    case TTCKROWS:
    case TTCKOPT:
    case TTCKSIZE:
    case TTCKELEM:
      if (v > 0) return v > bound(p.kind) ? TTCEBOUND : 0;
      return (p.dir & TTCPOPT) ? 0 : TTCEREQ;
    case TTCKSEL:
      return v < 1 ? TTCEBADSEL : 0;
    case TTCKBIND:
      return v < 1 ? TTCEBADBIND : 0;
    case TTCKPOS:
      return v < 1 ? TTCEPOSVAL : 0;
    default:
      return 0;
  }
}

// Sends or receives a call's fixed part and its input data. When bad is given, *bad receives the
// 1-based position of a refused parameter.
int ttcpip(ttcwire& h, std::uint8_t fn, std::span<ttcfld> cs, int dir, ttcrd* r, int* bad) {
  const ttcpidesc* d = nullptr;
  if (int e = ttcdesc(fn, cs.size(), &d); e) return e;
  if (!d) return 0;
  const std::span<const ttcprm> prm(d->prm, d->np);

  if (dir == TTCSEND) {
    // Validate everything before a byte is written, so a refused call leaves
    // nothing behind in the send buffer.
    std::array<std::uint32_t, 64> val;  // each set below before it is read
    // pielon2, the longest list here, has 26 parameters.
    assert(prm.size() <= val.size());
    for (std::size_t i = 0; i < prm.size(); ++i) {
      const ttcprm& p = prm[i];
      const ttcfld& f = cs[p.off / 4];
      if (isptr(p)) {
        // A pointer's word is its presence, 1 or 0, and the data loop later reads it to decide
        // whether to send that pointer's data.
        val[i] = ((p.dir & TTCPIN) ? f.in != nullptr : f.out != nullptr) ? 1 : 0;
        continue;
      }
      std::int32_t v = static_cast<std::int32_t>(f.val);
      // A length of -1 after a present input pointer means a NUL-terminated string, and its strlen
      // replaces the -1, so "abc" sends 3.
      if (p.kind == TTCKLEN && v == -1 && i > 0 && (prm[i - 1].dir & TTCPIN) &&
          cs[prm[i - 1].off / 4].in)
        v = static_cast<std::int32_t>(
            std::strlen(static_cast<const char*>(cs[prm[i - 1].off / 4].in)));
      if (int e = ttcchk(p, v); e) {
        if (bad) *bad = static_cast<int>(i + 1);
        return e;
      }
      // ttcchk does not bound lengths and counts, so negative values are refused here; 0 is
      // allowed.
      if ((p.kind == TTCKLEN || p.kind == TTCKCNT) && v < 0) {
        if (bad) *bad = static_cast<int>(i + 1);
        return TTCEREQ;
      }
      val[i] = static_cast<std::uint32_t>(v);
    }
    // When the ub4 index uses the integer method, the whole fixed part is reserved at once and
    // filled with kgdput32. Otherwise each word goes through ttcsend so that the negotiated method
    // shapes it.
    if (h.mix[pieub4] == TTCMI2U) {
      std::uint8_t* at = ttcwr(h.wbuf).room(prm.size() * 4);
      for (std::size_t i = 0; i < prm.size(); ++i) kgdput32(at + i * 4, val[i]);
    } else {
      for (std::size_t i = 0; i < prm.size(); ++i)
        if (int e = ttcsend(h, pieub4, &val[i], 4); e) return e;
    }
    // Data follows in parameter order, only for present input pointers, sized by the next
    // parameter's value times the element width. A pointer in last position has no length, so it
    // sends nothing.
    for (std::size_t i = 0; i < prm.size(); ++i) {
      const ttcprm& p = prm[i];
      if (!(p.dir & TTCPIN) || !val[i] || i + 1 >= prm.size()) continue;
      const void* src = cs[p.off / 4].in;
      const std::uint32_t n = val[i + 1];
      // oac records are written one at a time through oacput, n of them, rather than as n times 32
      // raw bytes.
      if (ttcpie[p.dty] && ttcpie[p.dty]->idx == pieoac) {
        ttcwr w(h.wbuf);
        for (std::uint32_t k = 0; k < n; ++k) oacput(w, static_cast<const oac*>(src)[k]);
      } else if (int e = ttcsend(h, p.dty, src, static_cast<std::uint32_t>(n * elemsize(p.dty)));
                 e) {
        return e;
      }
    }
    return 0;
  }

  // Receive: fixed part, then the input data as views into the message.
  if (!r) return TTCEFRAME;
  // On any failure the reader is rewound to where the call began; fields already cleared stay
  // cleared.
  const std::size_t start = r->pos();
  auto fail = [&](int e) {
    r->seek(start);
    return e;
  };
  const bool words = h.mix[pieub4] == TTCMI2U;
  for (const ttcprm& p : prm) {
    ttcfld& f = cs[p.off / 4];
    // Each field is reset first, so out is null on the receiving side and in is set only for
    // present input pointers.
    f = {};
    std::uint32_t v = 0;
    if (int e = words ? r->u32(v) : ttcrecv(h, *r, pieub4, &v, 4); e) return fail(e);
    f.val = v;
  }
  for (std::size_t i = 0; i < prm.size(); ++i) {
    const ttcprm& p = prm[i];
    if (!(p.dir & TTCPIN) || !cs[p.off / 4].val || i + 1 >= prm.size()) continue;
    // The byte count is worked out in 64 bits so that a large count times a wide element, e.g.
    // 0xFFFFFFFF records of 32 bytes, cannot wrap below the remaining-bytes check.
    const std::uint64_t n = std::uint64_t{cs[prm[i + 1].off / 4].val} * elemsize(p.dty);
    std::span<const std::uint8_t> b;
    if (n > r->left()) return fail(TTCEWBLK);
    r->bytes(static_cast<std::size_t>(n), b);
    cs[p.off / 4].in = b.data();
  }
  return 0;
}

// Carries the output parameters of a reply. Both sides walk only the TTCPOUT parameters whose out
// is set, so sender and receiver must agree on which outputs were asked for.
int ttcoutput(ttcwire& h, std::uint8_t fn, std::span<ttcfld> cs, int dir, ttcrd* r) {
  const ttcpidesc* d = nullptr;
  if (int e = ttcdesc(fn, cs.size(), &d); e) return e;
  if (!d) return 0;
  const std::span<const ttcprm> prm(d->prm, d->np);
  if (dir == TTCSEND) {
    // Server side: cs holds the results; a word in val, a buffer in `in` with
    // its length in val. Parameters the request left absent have out == null.
    ttcwr w(h.wbuf);
    for (const ttcprm& p : prm) {
      const ttcfld& f = cs[p.off / 4];
      if (!(p.dir & TTCPOUT) || !f.out) continue;
      if (p.kind == TTCKPTR) {
        // A buffer goes as a u32 length followed by that many bytes from in; a word goes as a bare
        // u32, whatever its type width.
        w.u32(f.val);
        w.bytes({static_cast<const std::uint8_t*>(f.in), f.val});
      } else {
        w.u32(f.val);
      }
    }
    return 0;
  }
  if (!r) return TTCEFRAME;
  // Any read or size error rewinds the reader to this start, but outputs stored before the error
  // stay written.
  const std::size_t start = r->pos();
  for (std::size_t i = 0; i < prm.size(); ++i) {
    const ttcprm& p = prm[i];
    ttcfld& f = cs[p.off / 4];
    if (!(p.dir & TTCPOUT) || !f.out) continue;
    std::uint32_t v = 0;
    if (int e = r->u32(v); e) {
      r->seek(start);
      return e;
    }
    if (p.kind == TTCKPTR) {
      // Capacity is the next parameter's value times the element width. With a size of 100,
      // piegem's buffer accepts up to 100 bytes, and a reported 120 gives TTCEPROTO. A pointer in
      // last position gets a capacity of 0.
      const std::uint64_t cap =
          i + 1 < prm.size() ? std::uint64_t{cs[prm[i + 1].off / 4].val} * elemsize(p.dty) : 0;
      std::span<const std::uint8_t> b;
      if (v > cap) {
        r->seek(start);
        return TTCEPROTO;
      }
      if (int e = r->bytes(v, b); e) {
        r->seek(start);
        return e;
      }
      if (!b.empty()) std::memcpy(f.out, b.data(), b.size());
      continue;
    }
    // Words are stored at the width of their type: a pieub2 or pieb2 output gets the low 16 bits
    // and a pieub4 output all 32, and any width other than 1 or 2 stores 32 bits.
    switch (elemsize(p.dty)) {
      case 1:
        *static_cast<std::uint8_t*>(f.out) = static_cast<std::uint8_t>(v);
        break;
      case 2:
        *static_cast<std::uint16_t*>(f.out) = static_cast<std::uint16_t>(v);
        break;
      default:
        *static_cast<std::uint32_t*>(f.out) = v;
        break;
    }
  }
  return 0;
}
