// What PostgreSQL is to the engine: the objects of the schema "redori" that
// translated statements call, what its column types mean to describe and what
// its errors mean to a client.
#include <cstring>

#include "pg_internal.h"

namespace srvsql::detail {

// Each statement can be run again without errors or duplicates: IF NOT EXISTS, OR REPLACE, and
// dual gets its row only while it is empty. rowid_text writes 'AAAAAAA' and then eleven characters
// of six bits each of v, high bits first; rowid_in reverses this and yields null for text of any
// other shape. raw_in refuses non-hex text with RD465 and pads an odd length with a leading 0.
// pad_chars re-creates a row trigger whose arguments pair each redori.char_N column with N, and
// char_pad blank-pads those values. sized creates each domain once, with the constraint name
// map_pg checks.
const char* const kPgSchemaSql = R"SQL(
CREATE SCHEMA IF NOT EXISTS redori;
CREATE TABLE IF NOT EXISTS redori.users (name text PRIMARY KEY, verifier bytea NOT NULL);
CREATE TABLE IF NOT EXISTS redori.dual (dummy varchar(1));
INSERT INTO redori.dual SELECT 'X' WHERE NOT EXISTS (SELECT 1 FROM redori.dual);
CREATE OR REPLACE FUNCTION redori.rowid_text(v bigint) RETURNS text
  LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT 'AAAAAAA' || string_agg(substr(
    'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/',
    ((v >> (6 * (10 - i))) & 63)::int + 1, 1), '' ORDER BY i)
  FROM generate_series(0, 10) AS i $$;
CREATE OR REPLACE FUNCTION redori.rowid_in(t text) RETURNS bigint
  LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT CASE WHEN t ~ '^AAAAAAA[A-P][A-Za-z0-9+/]{10}$' THEN (
    SELECT sum((strpos('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/',
                       substr(t, 8 + i, 1)) - 1)::numeric * 2 ^ (6 * (10 - i)))::bigint
    FROM generate_series(0, 10) AS i) END $$;
CREATE OR REPLACE FUNCTION redori.to_date(f text, t text) RETURNS timestamp(0)
  LANGUAGE sql STABLE AS $$
  SELECT to_timestamp(t, replace(replace(f, 'RRRR', 'YYYY'), 'RR', 'YY'))::timestamp(0) $$;
CREATE OR REPLACE FUNCTION redori.to_date(f text, t text, g text) RETURNS timestamp(0)
  LANGUAGE sql STABLE AS $$ SELECT redori.to_date(g, t) $$;
CREATE OR REPLACE FUNCTION redori.raw_in(t text) RETURNS bytea LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF t !~ '^[0-9A-Fa-f]*$' THEN
    RAISE EXCEPTION 'the hexadecimal text is not valid' USING ERRCODE = 'RD465';
  END IF;
  RETURN decode(CASE WHEN length(t) % 2 = 1 THEN '0' || t ELSE t END, 'hex');
END $$;
CREATE OR REPLACE FUNCTION redori.to_number(v anycompatible) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS $$ SELECT v::text::numeric $$;
CREATE OR REPLACE FUNCTION redori.lpad(v anycompatible, n numeric, p text DEFAULT ' ') RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT CASE WHEN v IS NOT NULL AND n >= 1 THEN lpad(concat(v), n::int, p) END $$;
CREATE OR REPLACE FUNCTION redori.rpad(v anycompatible, n numeric, p text DEFAULT ' ') RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT CASE WHEN v IS NOT NULL AND n >= 1 THEN rpad(concat(v), n::int, p) END $$;
CREATE OR REPLACE FUNCTION redori.char_pad() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  r jsonb := to_jsonb(NEW);
  fix jsonb := '{}';
  v text;
  n int;
  i int := 0;
BEGIN
  WHILE i < TG_NARGS LOOP
    v := rtrim(r ->> TG_ARGV[i], ' ');
    n := TG_ARGV[i + 1]::int;
    IF v IS NOT NULL AND octet_length(v) <= n AND octet_length(r ->> TG_ARGV[i]) <> n THEN
      fix := fix || jsonb_build_object(TG_ARGV[i], v || repeat(' ', n - octet_length(v)));
    END IF;
    i := i + 2;
  END LOOP;
  IF fix <> '{}' THEN
    NEW := jsonb_populate_record(NEW, fix);
  END IF;
  RETURN NEW;
END $$;
CREATE OR REPLACE FUNCTION redori.pad_chars(rel regclass) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  args text;
BEGIN
  IF rel IS NULL THEN
    RETURN;
  END IF;
  SELECT string_agg(quote_literal(a.attname) || ', ' || quote_literal(substr(t.typname, 6)), ', '
                    ORDER BY a.attnum) INTO args
    FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid
    JOIN pg_namespace s ON s.oid = t.typnamespace
    WHERE a.attrelid = rel AND a.attnum > 0 AND NOT a.attisdropped AND s.nspname = 'redori'
      AND t.typname LIKE 'char\_%';
  EXECUTE format('DROP TRIGGER IF EXISTS "redori$pad" ON %s', rel);
  IF args IS NOT NULL THEN
    EXECUTE format('CREATE TRIGGER "redori$pad" BEFORE INSERT OR UPDATE ON %s FOR EACH ROW '
                   'EXECUTE FUNCTION redori.char_pad(%s)', rel, args);
  END IF;
END $$;
CREATE OR REPLACE FUNCTION redori.sized(kind text, n int) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF to_regtype('redori.' || kind || '_' || n) IS NULL THEN
    -- CHAR is bpchar for its comparisons, which ignore trailing blanks; its
    -- blanks beyond the size are dropped rather than refused.
    EXECUTE format('CREATE DOMAIN redori.%I AS %s CONSTRAINT "redori$size" CHECK (octet_length(VALUE%s) <= %s)',
                   kind || '_' || n, CASE kind WHEN 'raw' THEN 'bytea' WHEN 'char' THEN 'bpchar' ELSE 'text' END,
                   CASE kind WHEN 'char' THEN '::text' ELSE '' END, n);
  END IF;
EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;
END $$;
)SQL";

// Spells a PostgreSQL column type in the dialect, using the forms rewrite_column writes for
// NUMBER, CHAR and RAW; an unknown type gives an empty string. typmod is PostgreSQL's type
// modifier, and a value below 4 means no size was given.
std::string pg_decl(std::string_view typname, std::string_view schema, int typmod) {
  // Domains made by redori.sized carry their size in the name, as char_10 does for CHAR(10).
  if (schema == "redori") {
    if (typname.rfind("varchar2_", 0) == 0)
      return "VARCHAR2(" + std::string(typname.substr(9)) + ")";
    if (typname.rfind("raw_", 0) == 0) return "RAW BLOB(" + std::string(typname.substr(4)) + ")";
    if (typname.rfind("char_", 0) == 0)
      return "CHAR(" + std::string(typname.substr(5)) + ") COLLATE RTRIM";
  }
  // PostgreSQL stores a length as the typmod minus 4, so VARCHAR(20) has typmod 24. An unsized
  // VARCHAR gives VARCHAR2(4000), and an unsized CHAR gives CHAR(1).
  if (typname == "varchar")
    return typmod >= 4 ? "VARCHAR2(" + std::to_string(typmod - 4) + ")" : "VARCHAR2(4000)";
  if (typname == "bpchar")
    return "CHAR(" + std::to_string(typmod >= 4 ? typmod - 4 : 1) + ") COLLATE RTRIM";
  if (typname == "numeric") {
    if (typmod < 4) return "NUMBER TEXT";
    const int m = typmod - 4;
    // Precision sits in the high 16 bits of typmod - 4 and scale in the low 11, sign-extended by
    // the xor. NUMERIC(10,2) gives m = 10 << 16 | 2 and scale 2; a low field of 2047 gives (2047 ^
    // 1024) - 1024 = -1.
    const int scale = ((m & 0x7ff) ^ 1024) - 1024;
    return "NUMBER TEXT(" + std::to_string((m >> 16) & 0xffff) + "," + std::to_string(scale) + ")";
  }
  if (typname == "int2" || typname == "int4" || typname == "int8") return "INTEGER";
  if (typname == "float4" || typname == "float8") return "REAL";
  // All three date-time types become the dialect's DATE.
  if (typname == "timestamp" || typname == "timestamptz" || typname == "date")
    return "DATE COLLATE redori_date";
  if (typname == "text") return "LONG TEXT";
  if (typname == "bytea") return "BLOB";
  return {};
}

namespace {

// Astronomical years (1 BC is 0) and the usual day-number formulas.
long day_number(const DateFields& d, bool julian) {
  // A year at or below 0 is shifted up by one, so -1 (1 BC) becomes astronomical 0. Example:
  // Gregorian 2000-01-01 gives a = 1, y = 6799, m = 10, n = 2483641 and day number 2451545.
  const long a = (14 - d.month) / 12;
  const long y = (d.year > 0 ? d.year : d.year + 1) + 4800 - a;
  const long m = d.month + 12 * a - 3;
  const long n = d.day + (153 * m + 2) / 5 + 365 * y + y / 4;
  // The Julian calendar drops the century corrections, so only the constant differs.
  return julian ? n - 32083 : n - y / 100 + y / 400 - 32045;
}

// Inverse of day_number: the Gregorian branch first moves whole 400-year cycles into b, and the
// Julian branch starts from the shifted day. Time fields are copied from time, and astronomical
// years at or below 0 come back one lower.
DateFields from_day_number(long jd, bool julian, const DateFields& time) {
  long b = 0, c = jd + 32082;
  if (!julian) {
    const long a = jd + 32044;
    b = (4 * a + 3) / 146097;
    c = a - 146097 * b / 4;
  }
  const long d = (4 * c + 3) / 1461;
  const long e = c - 1461 * d / 4;
  const long m = (5 * e + 2) / 153;
  DateFields out = time;
  out.day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
  out.month = static_cast<int>(m + 3 - 12 * (m / 10));
  const long y = 100 * b + d - 4800 + m / 10;
  out.year = static_cast<int>(y > 0 ? y : y - 1);
  return out;
}

// The Gregorian calendar begins on 15 October 1582; earlier dates are taken as Julian.
bool before_reform(const DateFields& d) {
  return d.year < 1582 || (d.year == 1582 && (d.month < 10 || (d.month == 10 && d.day < 15)));
}

}  // namespace

// Before the reform the fields are read as a Julian date and restated as the Gregorian date of the
// same day, since PostgreSQL's calendar is Gregorian throughout.
DateFields pg_calendar_in(const DateFields& d) {
  return before_reform(d) ? from_day_number(day_number(d, true), false, d) : d;
}

// The reverse of pg_calendar_in, with the cutover tested on the Gregorian fields PostgreSQL
// returns.
DateFields pg_calendar_out(const DateFields& d) {
  return before_reform(d) ? from_day_number(day_number(d, false), true, d) : d;
}

// Maps a failed result to the engine's error code and fills detail with one log line. A null res
// means the failure came from the connection, whose message is used; with no SQLSTATE the code is
// kInternal.
int map_pg(const PGresult* res, const PGconn* conn, std::string& detail) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  // One line for the operator's log: the SQLSTATE and PostgreSQL's message.
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  detail = std::string(state ? state : "") + (state ? ": " : "") +
           (primary ? primary
            : res   ? PQresultErrorMessage(res)
                    : PQerrorMessage(conn));
  // Newlines become blanks and trailing blanks are dropped.
  for (char& ch : detail)
    if (ch == '\n' || ch == '\r') ch = ' ';
  while (!detail.empty() && detail.back() == ' ') detail.pop_back();
  if (state == nullptr) return kInternal;
  const std::string_view s(state);
  // Reached only with a SQLSTATE, so res is non-null here.
  const char* c = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
  struct Map {
    const char* state;
    int code;
  };
  static constexpr Map kMap[] = {
      {"23505", kUniqueViolated},
      {"23502", kNullNotAllowed},
      {"42P01", kTableNotFound},
      {"42703", kInvalidIdentifier},
      {"42883", kInvalidIdentifier},
      {"42601", kInvalidSql},
      {"42702", kColumnAmbiguous},
      {"42P07", kNameInUse},
      {"42710", kNameInUse},
      {"42723", kNameInUse},
      {"42804", kInconsistentTypes},
      {"42846", kInconsistentTypes},
      {"42501", kInsufficientPrivileges},
      {"22001", kValueTooLarge},
      {"22003", kPrecisionTooLarge},
      {"22P02", kInvalidNumber},
      {"22007", kDateFormatMismatch},
      {"22008", kBadYear},
      {"55P03", kResourceBusy},
      {"40P01", kDeadlock},
      {"57014", kCancelled},
      {"2BP01", kChildRowsExist},
      {"53200", kOutOfMemory},
      {"RD465", kInvalidHex},
      {"34000", kFetchOutOfSequence},
  };
  // A check violation counts as a size error when it comes from the redori$size constraint of a
  // redori.sized domain; any other check gives kCheckViolated.
  if (s == "23514")
    return c != nullptr && std::strcmp(c, "redori$size") == 0 ? kValueTooLarge : kCheckViolated;
  // A foreign-key violation from updating or deleting a parent is told apart from a missing parent
  // by PostgreSQL's message text, which detail holds after the SQLSTATE.
  if (s == "23503")
    return detail.find(": update or delete on") != std::string::npos ? kChildRowsExist
                                                                     : kParentKeyNotFound;
  // A state neither handled above nor listed here gives kInternal.
  for (const Map& m : kMap)
    if (s == m.state) return m.code;
  return kInternal;
}

}  // namespace srvsql::detail
