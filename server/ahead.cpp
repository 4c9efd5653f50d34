// The next batch of a query read between calls, while the client takes in the
// batch before it, and what becomes of it when the next call is not the fetch
// it was made for.
//
// The values of the rows read ahead are kept in one buffer (Held::vals) that
// keeps its room from batch to batch, each value as
//
//   kind (1 byte, srvsql::Kind), then by kind:
//     Null                       nothing
//     Integer                    int64, 8 bytes as in memory
//     Real                       double, 8 bytes as in memory
//     Date                       DateFields as in memory, then as Text
//     Decimal, Text, Rowid       length (uint32 as in memory), the text
//     Bytes                      length (uint32 as in memory), the bytes
//
// written by keep_value and read by get_value only; the buffer never leaves the
// process.
#include <cstring>

#include "server/conn.h"

namespace redori_server {
namespace {

template <class T>
void put_raw(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
T get_raw(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

void put_span(std::string& out, const void* p, std::size_t n) {
  put_raw(out, static_cast<std::uint32_t>(n));
  out.append(static_cast<const char*>(p), n);
}

// The value at p, pointing into the buffer; p moves past it.
srvsql::Value get_value(const char*& p) {
  srvsql::Value v;
  v.kind = static_cast<srvsql::Kind>(*p++);
  const auto text = [&p] {
    const auto n = get_raw<std::uint32_t>(p);
    const char* at = p;
    p += n;
    return std::string_view(at, n);
  };
  switch (v.kind) {
    case srvsql::Kind::Null:
      break;
    case srvsql::Kind::Integer:
      v.integer = get_raw<std::int64_t>(p);
      break;
    case srvsql::Kind::Real:
      v.real = get_raw<double>(p);
      break;
    case srvsql::Kind::Date:
      v.date = get_raw<srvsql::DateFields>(p);
      v.text = text();
      break;
    case srvsql::Kind::Bytes: {
      const std::string_view b = text();
      v.bytes = {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
      break;
    }
    case srvsql::Kind::Decimal:
    case srvsql::Kind::Text:
    case srvsql::Kind::Rowid:
      v.text = text();
      break;
  }
  return v;
}

}  // namespace

void Conn::Impl::read_ahead() {
  Cur& k = *due;
  due = nullptr;
  held.k = &k;
  held.encoded = true;
  held.replay = false;
  held.defs = k.defs;
  held.form_gen = form_gen;
  held.bytes.clear();
  held.vals.clear();
  held.starts.clear();
  held.engine_end = 0;
  // The row the client has now stays the current one for a LONG piece.
  held.current = k.has_row;
  if (held.current) {
    held.starts.push_back(0);
    for (int i = 0, n = k.c->column_count(); i < n; ++i) keep_value(k.c->value(i));
  }
  held.run.start(rows.want, rows.rep);
  bool lost = false;
  held.code = run_rows(held.run, k, held.bytes, true, &lost);
}

void Conn::Impl::keep_value(const srvsql::Value& v) {
  std::string& out = held.vals;
  out.push_back(static_cast<char>(v.kind));
  switch (v.kind) {
    case srvsql::Kind::Null:
      break;
    case srvsql::Kind::Integer:
      put_raw(out, v.integer);
      break;
    case srvsql::Kind::Real:
      put_raw(out, v.real);
      break;
    case srvsql::Kind::Date:
      put_raw(out, v.date);
      put_span(out, v.text.data(), v.text.size());
      break;
    case srvsql::Kind::Bytes:
      put_span(out, v.bytes.data(), v.bytes.size());
      break;
    case srvsql::Kind::Decimal:
    case srvsql::Kind::Text:
    case srvsql::Kind::Rowid:
      put_span(out, v.text.data(), v.text.size());
      break;
  }
}

bool Conn::Impl::held_fits(const Cur& k, std::uint32_t want) const {
  // A reply of more rows goes on from the made ones. Fewer cannot be cut from
  // them: the first row left over may leave out columns repeated from a row
  // the client would not have got.
  return held.form_gen == form_gen && held.run.sent <= want && held.defs == k.defs;
}

void Conn::Impl::replay_held(Cur& k) {
  // The client has had none of the rows made: they count again, and the
  // query has not ended for it.
  k.fetched -= held.run.sent;
  k.done = false;
  k.has_row = held.current;
  held.encoded = false;
  held.replay = true;
  held.next = 0;
  if (held.current) next_held(k);
}

void Conn::Impl::drop_held(const Cur* k) {
  if (due && (!k || due == k)) due = nullptr;
  // The buffers keep their room for the next batch.
  if (held.k && (!k || held.k == k)) {
    held.k = nullptr;
    held.encoded = held.replay = false;
  }
}

int Conn::Impl::next_held(Cur& k) {
  if (held.next == held.starts.size()) {
    // Past the rows held: what the engine said after them, else the engine.
    const int e = held.engine_end;
    held.replay = false;
    held.k = nullptr;
    return e ? e : k.c->fetch();
  }
  const std::size_t r = held.next++;
  const char* p = held.vals.data() + held.starts[r];
  const char* end = held.vals.data() +
                    (held.next < held.starts.size() ? held.starts[held.next] : held.vals.size());
  held.row.clear();
  while (p < end) held.row.push_back(get_value(p));
  return 0;
}

}  // namespace redori_server
