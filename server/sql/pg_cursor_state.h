// The state of a PostgreSQL cursor, shared by its sources (pg_cursor.cpp
// runs statements, pg_describe.cpp describes queries and reads their values).
#pragma once

#include "pg_internal.h"

namespace srvsql::detail {

enum class Phase : uint8_t { Idle, Parsed, Open, Done, Cancelled };

// PostgreSQL's type oids the values are read by.
enum PgOid : Oid {
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kFloat4 = 700,
  kFloat8 = 701,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kDateOid = 1082,
  kNumeric = 1700,
};

struct PgCursor::State {
  PgStatement p;
  Phase phase = Phase::Idle;
  bool has = false;
  std::vector<ColumnInfo> columns;
  std::vector<uint8_t> col_types;
  std::vector<int> pg_col;  // the PostgreSQL column of each described one
  std::vector<Oid> oids;
  // Numbers computed by the query rather than read from a column: arithmetic
  // of the dialect is in 64-bit integers and doubles.
  std::vector<bool> computed;
  // Bind values as text (bytes in binary), by position.
  std::vector<std::string> params;
  std::vector<int> formats;
  std::vector<char> nulls;
  std::vector<bool> bound;
  // Parameters PostgreSQL takes as a plain text (a LONG's): '' stays ''.
  std::vector<bool> plain_text;
  // CHAR values padded to their size in bytes, per column.
  mutable std::vector<std::string> padded;
  std::string portal;
  uint64_t block = 0;
  PGresult* batch = nullptr;
  int row = -1;
  bool last_batch = false;
  bool one_by_one = false;  // after a failing batch
  int ahead_size = 0;       // the rows the FETCH sent ahead asks for
  uint32_t rows = 0;
  mutable std::vector<std::vector<uint8_t>> bytes;  // bytea values decoded, per column

  ~State() { PQclear(batch); }

  // Runs text with the bound values as its parameters.
  PGresult* exec_params(PGconn* pg, const std::string& text) const {
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      values[i] = nulls[i] ? nullptr : params[i].c_str();
      lengths[i] = static_cast<int>(params[i].size());
    }
    return PQexecParams(pg, text.c_str(), p.binds, nullptr, values.data(), lengths.data(),
                        formats.data(), 0);
  }
};

}  // namespace srvsql::detail
