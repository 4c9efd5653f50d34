// The SQL engine through its interface: a real database directory per test.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/sql/srvsql.h"

using namespace srvsql;
namespace fs = std::filesystem;

namespace {

// Renders one fetched Value as a tagged string so tests compare whole rows as text: the prefix
// tells kinds apart, e.g. integer 1 gives "i:1", an exact number "n:1" and text "t:1". Real goes
// through std::to_string, so 116.55 shows as "r:116.550000". A rowid shows only as "rowid",
// without its text.
std::string show(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "NULL";
    case Kind::Integer:
      return "i:" + std::to_string(v.integer);
    case Kind::Real:
      return "r:" + std::to_string(v.real);
    case Kind::Decimal:
      return "n:" + std::string(v.text);
    case Kind::Text:
      return "t:" + std::string(v.text);
    case Kind::Rowid:
      return "rowid";
    case Kind::Bytes: {
      std::string s = "x:";
      static constexpr char hex[] = "0123456789ABCDEF";
      // Each byte becomes two uppercase hex digits, high nibble first: 0xDE gives "DE", 0x0A gives
      // "0A". An empty byte vector leaves just "x:".
      for (uint8_t b : v.bytes) s += {hex[b >> 4], hex[b & 15]};
      return s;
    }
    case Kind::Date: {
      // snprintf stops at the buffer's end instead of overrunning it. A negative year prints with
      // its sign, so year -44 gives "d:-44-03-15 00:00:00".
      char buf[40];
      std::snprintf(buf, sizeof buf, "d:%d-%02d-%02d %02d:%02d:%02d", v.date.year, v.date.month,
                    v.date.day, v.date.hour, v.date.minute, v.date.second);
      return buf;
    }
  }
  // Reached only when kind holds a value outside the enumerators handled above.
  return "?";
}

// Fixture: every test gets a new temporary directory, a database created in its "db" subdirectory,
// and one session with one cursor on it. Tests that need more sessions or handles open them from
// db_ or from dir_.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place and creates the directory, so the template has to be a
    // writable array and not a string literal.
    char tmpl[] = "/tmp/srvsql-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The database gets its own subdirectory under root_, so tests can make further databases
    // beside it, as the statement cache test does with "kept" and "none".
    dir_ = root_ / "db";
    // A short busy timeout makes the cases that expect kResourceBusy fail after 200 ms instead of
    // waiting long for the other writer.
    limits_.busy_timeout_ms = 200;
    ASSERT_EQ(Database::create(dir_, limits_, db_), kOk);
    ASSERT_EQ(db_->open_session(s_), kOk);
    ASSERT_EQ(s_->open_cursor(c_), kOk);
  }
  // Cursor first, then session, then database, before the directory is deleted. Tests that have
  // already reset some of these leave empty pointers, and reset on those does nothing.
  void TearDown() override {
    c_.reset();
    s_.reset();
    db_.reset();
    fs::remove_all(root_);
  }

  // Parses and then executes; a failed parse is returned as it is and nothing runs, so the caller
  // sees the first step that failed. The details stay in c.outcome().
  static int run(Cursor& c, const std::string& sql) {
    const int rc = c.parse(sql);
    return rc != kOk ? rc : c.execute();
  }
  int run(const std::string& sql) { return run(*c_, sql); }

  // Every row of a query, each value rendered by show().
  static std::vector<std::string> rows(Cursor& c, const std::string& sql) {
    // Runs the query, then fetches until fetch stops returning kOk, joining each row's columns
    // with '|'. A failure is reported through EXPECT and the rows fetched so far are still
    // returned.
    std::vector<std::string> out;
    // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(run(c, sql), kOk) << sql << ": " << c.outcome().detail;
    int rc;
    while ((rc = c.fetch()) == kOk) {
      std::string row;
      // The separator comes before every column except the first, so one column gives "n:1" and
      // two give "n:1|NULL".
      for (int i = 0; i < c.column_count(); ++i) row += (i ? "|" : "") + show(c.value(i));
      out.push_back(row);
    }
    // A result set that ends properly stops on kNoDataFound. Any other code means the fetch failed
    // partway, and the detail text is printed.
    EXPECT_EQ(rc, kNoDataFound) << c.outcome().detail;
    return out;
  }
  std::vector<std::string> rows(const std::string& sql) { return rows(*c_, sql); }

  // root_ is the mkdtemp directory that TearDown removes with everything inside; dir_ is the
  // database directory within it.
  fs::path root_, dir_;
  // Defaults except for the busy timeout. Tests copy it to build smaller limits or other statement
  // cache sizes.
  Limits limits_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Session> s_;
  std::unique_ptr<Cursor> c_;
};

using Strings = std::vector<std::string>;

// The directory and its database file are private to the owner, users live inside the database
// file, create refuses a directory already used, and open works on an existing one while another
// handle is open.
TEST_F(Engine, CreateMakesAPrivateDirectoryOnce) {
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ / "redori.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "users"));  // the users live in the database
  std::unique_ptr<Database> again;
  // A second create on the same directory is refused with kNameInUse, even while the first handle
  // is open.
  EXPECT_EQ(Database::create(dir_, limits_, again), kNameInUse);
  // root_/"none" was never created, so open fails with kIoError.
  EXPECT_EQ(Database::open(root_ / "none", limits_, again), kIoError);
  ASSERT_EQ(Database::open(dir_, limits_, again), kOk);
  // The fixture's own cursor still works with the second handle open. dual has a single row whose
  // dummy column holds "X".
  EXPECT_EQ(rows("select dummy from dual"), Strings{"t:X"});
}

// Verifiers are byte strings keyed by user name, matched without regard to case. The plain store
// replaces, Store::New refuses a name that exists, Store::Existing refuses one that does not, and
// drop_user removes.
TEST_F(Engine, VerifiersByCaseInsensitiveName) {
  // Includes 0x00 and 0xFF, so a verifier that came back changed or cut short at a zero byte would
  // show.
  const std::vector<uint8_t> v1 = {0x01, 0xAB, 0x00, 0xFF}, v2 = {0x42};
  EXPECT_EQ(db_->store_verifier("demo", v1), kOk);
  EXPECT_EQ(db_->store_verifier("Scott", v2), kOk);
  std::vector<uint8_t> got;
  ASSERT_EQ(db_->read_verifier("DEMO", got), kOk);
  EXPECT_EQ(got, v1);
  EXPECT_EQ(db_->store_verifier("DEMO", v2), kOk);  // replaced, not added
  ASSERT_EQ(db_->read_verifier("demo", got), kOk);
  EXPECT_EQ(got, v2);
  // An unknown user gets kInvalidLogon, the same code that the malformed names below get.
  EXPECT_EQ(db_->read_verifier("nobody", got), kInvalidLogon);
  EXPECT_EQ(db_->store_verifier("bad name", v1), kInvalidLogon);
  EXPECT_EQ(db_->store_verifier("x\nY 00", v1), kInvalidLogon);
  // An empty verifier is refused with kTooLong, not accepted as an empty value.
  EXPECT_EQ(db_->store_verifier("empty", {}), kTooLong);
  // Adding only a new user, changing only an existing one, dropping.
  EXPECT_EQ(db_->store_verifier("Demo", v1, Database::Store::New), kNameInUse);
  // Store::Existing on a missing user fails without creating it, as the read on the next line
  // confirms.
  EXPECT_EQ(db_->store_verifier("nobody", v1, Database::Store::Existing), kInvalidLogon);
  EXPECT_EQ(db_->read_verifier("nobody", got), kInvalidLogon);
  EXPECT_EQ(db_->store_verifier("eve", v1, Database::Store::New), kOk);
  EXPECT_EQ(db_->store_verifier("EVE", v2, Database::Store::Existing), kOk);
  ASSERT_EQ(db_->read_verifier("eve", got), kOk);
  EXPECT_EQ(got, v2);
  // Drop matches regardless of case too; a second drop of the same user finds nothing and gives
  // kInvalidLogon.
  EXPECT_EQ(db_->drop_user("Eve"), kOk);
  EXPECT_EQ(db_->drop_user("eve"), kInvalidLogon);
  EXPECT_EQ(db_->read_verifier("eve", got), kInvalidLogon);
  // A second handle on the directory reads what the first wrote.
  std::unique_ptr<Database> other;
  // A separate Database handle sees the verifiers stored through db_, with no commit call
  // anywhere.
  ASSERT_EQ(Database::open(dir_, limits_, other), kOk);
  ASSERT_EQ(other->read_verifier("scott", got), kOk);
  EXPECT_EQ(got, v2);
}

// Parse alone yields column metadata, from declared types for plain columns and derived types for
// expressions.
TEST_F(Engine, DescribeDeclaredTypes) {
  ASSERT_EQ(run("create table t (v varchar2(20) not null, c char(5), n number(10,2), "
                "f number, p number(5), d date, l long, r raw(4), i integer primary key)"),
            kOk);
  // Only parsed, never executed: describe and stmt_type have to work on a statement that has not
  // run.
  ASSERT_EQ(c_->parse("select t.*, t.rowid, count(*) over () as cnt, t.v || t.c, t.n * 2, "
                      "sysdate, 'abc', to_date('2024-01-01'), max(t.d), min(x.n), nvl(t.v, 'none') "
                      "from t join t as x on x.i = t.i"),
            kOk);
  // One entry per select list column in order; t.* expands to the nine columns in declaration
  // order. NUMBER without precision reports precision 0 and scale -127, NUMBER(5) reports 5 and 0,
  // and the INTEGER PRIMARY KEY reports precision 38 and is not nullable. Computed numbers report
  // as unconstrained NUMBER, concatenation as VARCHAR2 of 4000, the literal 'abc' as CHAR of 3,
  // MIN and MAX keep their argument's type, and NVL keeps V's size but becomes nullable.
  // Expression names are uppercased with spaces removed, while literals keep their case.
  struct Expect {
    const char* name;
    uint8_t type;
    uint32_t size;
    uint8_t precision;
    int8_t scale;
    bool nullable;
  } expect[] = {
      {"V", kVarchar2, 20, 0, 0, false},
      {"C", kChar, 5, 0, 0, true},
      {"N", kNumber, 22, 10, 2, true},
      {"F", kNumber, 22, 0, -127, true},
      {"P", kNumber, 22, 5, 0, true},
      {"D", kDate, 7, 0, 0, true},
      {"L", kLong, 0, 0, 0, true},
      {"R", kRaw, 4, 0, 0, true},
      {"I", kNumber, 22, 38, 0, false},
      {"ROWID", kRowid, 18, 0, 0, true},
      {"CNT", kNumber, 22, 0, -127, true},
      {"T.V||T.C", kVarchar2, 4000, 0, 0, true},
      {"T.N*2", kNumber, 22, 0, -127, true},
      {"SYSDATE", kDate, 7, 0, 0, true},
      {"'abc'", kChar, 3, 0, 0, true},
      {"TO_DATE('2024-01-01')", kDate, 7, 0, 0, true},
      {"MAX(T.D)", kDate, 7, 0, 0, true},
      {"MIN(X.N)", kNumber, 22, 10, 2, true},
      {"NVL(T.V,'none')", kVarchar2, 20, 0, 0, true},
  };
  // The expected list must cover exactly the columns that parse found, so a missing or extra
  // column fails here before the loop.
  ASSERT_EQ(c_->column_count(), static_cast<int>(std::size(expect)));
  for (int i = 0; i < c_->column_count(); ++i) {
    ColumnInfo ci;
    // describe counts from 1, while value() counts from 0.
    ASSERT_EQ(c_->describe(i + 1, ci), kOk);
    const Expect& e = expect[i];
    EXPECT_EQ(ci.name, e.name) << "column " << i + 1;
    EXPECT_EQ(ci.type, e.type) << e.name;
    EXPECT_EQ(ci.max_size, e.size) << e.name;
    EXPECT_EQ(ci.precision, e.precision) << e.name;
    EXPECT_EQ(ci.scale, e.scale) << e.name;
    EXPECT_EQ(ci.nullable, e.nullable) << e.name;
  }
  ColumnInfo ci;
  // Position 0 and one past the last column are both outside the select list.
  EXPECT_EQ(c_->describe(0, ci), kNotInSelectList);
  EXPECT_EQ(c_->describe(c_->column_count() + 1, ci), kNotInSelectList);
  // The statement type is known after parse, with nothing executed.
  EXPECT_EQ(c_->stmt_type(), kStmtSelect);
}

// Each declared type keeps its value through a literal insert and a bound insert: NUMBER as exact
// text, CHAR padded, RAW as bytes, dates with their fields. Empty text becomes NULL in most types.
TEST_F(Engine, StoredValuesComeBackExactAndTyped) {
  ASSERT_EQ(run("create table t (k integer, n number(30,2), c char(4), d date, r raw(3), "
                "v varchar2(10), l long)"),
            kOk);
  // '12345678901234567890.125' goes into NUMBER(30,2) and rounds half up to .13. 'ab' in CHAR(4)
  // is padded to "ab  ". RAW 'a0b' has an odd number of hex digits and is read as 0A 0B, and the
  // date text is already in the stored form.
  ASSERT_EQ(run("insert into t values (1, '12345678901234567890.125', 'ab', "
                "'2024-02-29 13:14:15', 'a0b', 'x', 'long text')"),
            kOk);
  // Seven placeholders, bound by position from 1; position 8 below is past them and gives
  // kBindNotFound.
  ASSERT_EQ(c_->parse("insert into t values (:1, :2, :3, :4, :5, :6, :7)"), kOk);
  ASSERT_EQ(c_->bind_count(), 7);
  const uint8_t raw[] = {0xDE, 0xAD};
  EXPECT_EQ(c_->bind_integer(1, 2), kOk);
  // A double bound into NUMBER comes back as the decimal text "0.1", not as a real.
  EXPECT_EQ(c_->bind_real(2, 0.1), kOk);
  EXPECT_EQ(c_->bind_text(3, "wxyz"), kOk);
  // Year -44 is accepted; since it orders before 2024, the bound row is fetched first below.
  EXPECT_EQ(c_->bind_date(4, DateFields{-44, 3, 15, 0, 0, 0}), kOk);
  EXPECT_EQ(c_->bind_bytes(5, raw), kOk);
  EXPECT_EQ(c_->bind_null(6), kOk);
  EXPECT_EQ(c_->bind_null(7), kOk);
  EXPECT_EQ(c_->bind_null(8), kBindNotFound);
  ASSERT_EQ(c_->execute(), kOk) << c_->outcome().detail;
  EXPECT_EQ(rows("select k, n, c, d, r, v, l from t order by d"),
            (Strings{"i:2|n:0.1|t:wxyz|d:-44-03-15 00:00:00|x:DEAD|NULL|NULL",
                     "i:1|n:12345678901234567890.13|t:ab  |d:2024-02-29 13:14:15|x:0A0B|t:x|t:long "
                     "text"}));
  // Blank-padded CHAR compares equal to the unpadded text.
  EXPECT_EQ(rows("select k from t where c = 'ab'"), Strings{"i:1"});
  // The empty text is stored as NULL in every column of the dialect's types.
  ASSERT_EQ(run("insert into t values (3, '', '', '', '', '', '')"), kOk);
  // The LONG column keeps the empty text and returns "t:", while NUMBER, CHAR, DATE, RAW and
  // VARCHAR2 store NULL.
  EXPECT_EQ(rows("select n, c, d, r, v, l from t where k = 3"),
            Strings{"NULL|NULL|NULL|NULL|NULL|t:"});
  // Setting v to '' makes it NULL too, so three rows match: row 2's bound NULL, row 3 and now row
  // 1.
  ASSERT_EQ(run("update t set v = '' where k = 1"), kOk);
  EXPECT_EQ(rows("select count(*) from t where v is null"), Strings{"i:3"});
}

// NUMBER values inserted as text, integer or exponent literals sort and compare by value and not
// as text.
TEST_F(Engine, NumbersOrderAndCompareByValue) {
  ASSERT_EQ(run("create table t (n number)"), kOk);
  // '10', '-2.5' and '0.05' arrive as text, 9 as an integer and 1e2 as an exponent literal that is
  // stored as 100.
  for (const char* v : {"'10'", "9", "'-2.5'", "1e2", "'0.05'"})
    ASSERT_EQ(run(std::string("insert into t values (") + v + ")"), kOk) << v;
  // By value 9 comes before 10; as text "10" would come before "9".
  EXPECT_EQ(rows("select n from t order by n"),
            (Strings{"n:-2.5", "n:0.05", "n:9", "n:10", "n:100"}));
  EXPECT_EQ(rows("select n from t where n > 9 order by n"), (Strings{"n:10", "n:100"}));
  EXPECT_EQ(rows("select n from t where n = 10.0"), Strings{"n:10"});
  // SUM gives a real: -2.5 + 0.05 + 9 + 10 + 100 = 116.55, shown with six decimals by
  // std::to_string.
  EXPECT_EQ(rows("select sum(n) from t"), Strings{"r:116.550000"});
  // n * 2 for the row holding 9 stores 18, and an equality lookup finds it.
  ASSERT_EQ(run("update t set n = n * 2 where n = 9"), kOk);
  EXPECT_EQ(rows("select n from t where n = 18"), Strings{"n:18"});
}

// Numeric literals reach unconstrained NUMBER with every digit kept, are rounded to the declared
// scale, and refused past the precision. A number is never read as hex for a RAW column.
TEST_F(Engine, NumberLiteralsAreStoredExactly) {
  ASSERT_EQ(run("create table t (k integer, n number, p number(20,2), f float, v varchar2(50))"),
            kOk);
  // The NUMBER value keeps all 39 of its digits, 123456789012345678.125 is rounded to two places
  // in NUMBER(20,2), FLOAT stores a real, and VARCHAR2 keeps the literal text exactly as written.
  ASSERT_EQ(run("insert into t values (1, -12345678901234567890123456789.0123456789, "
                "123456789012345678.125, 0.5, 1234567890.1234567)"),
            kOk);
  // Rounding .995 to two places carries into the integer part: 99999999999999999.995 becomes
  // 100000000000000000, 18 integer digits, still within precision 20.
  ASSERT_EQ(run("update t set p = 99999999999999999.995 where k = 1"), kOk);
  EXPECT_EQ(rows("select n, p, f, v from t"),
            Strings{"n:-12345678901234567890123456789.0123456789|n:100000000000000000|r:0.500000|"
                    "t:1234567890.1234567"});
  // The exact text compares and computes as the number it is.
  EXPECT_EQ(rows("select k from t where n = '-12345678901234567890123456789.0123456789'"),
            Strings{"i:1"});
  // 1.5 * 2 is computed and stored as 3. The 21-digit value goes into FLOAT as a real, so typeof
  // is "real" and the comparison with 1e19 is 1.
  ASSERT_EQ(run("insert into t (k, n, f) values (2, 1.5 * 2, 12345678901234567890.5)"), kOk);
  EXPECT_EQ(rows("select n, typeof(f), f > 1e19 from t where k = 2"), Strings{"n:3|t:real|i:1"});
  // NUMBER(20,2) leaves 18 digits before the point; this literal has 21, so the insert is refused.
  EXPECT_EQ(run("insert into t (k, p) values (3, 123456789012345678901.5)"), kPrecisionTooLarge);
  // A number is no hexadecimal text, however many digits it has.
  ASSERT_EQ(run("create table r (x raw(20), d date)"), kOk);
  // Although every digit is also a hex digit, a numeric literal is refused for RAW with
  // kInvalidHex, with or without an exponent.
  EXPECT_EQ(run("insert into r (x) values (12345678901234567890)"), kInvalidHex);
  EXPECT_EQ(run("insert into r (x) values (98765432109876543210e5)"), kInvalidHex);
  // Neither refused insert left a row behind.
  EXPECT_EQ(rows("select count(*) from r"), Strings{"i:0"});
}

// Each bad statement returns its own code, which outcome() repeats, with a parse offset where it
// matters, and leaves no change behind.
TEST_F(Engine, ErrorTable) {
  ASSERT_EQ(run("create table t (id number(3) primary key, v varchar2(3) not null, "
                "d date, r raw(2))"),
            kOk);
  ASSERT_EQ(run("insert into t values (1, 'a', null, null)"), kOk);
  // ch.tid refers to t.id, so cases 35 and 36 can test both sides of the foreign key.
  ASSERT_EQ(run("create table ch (tid number references t (id))"), kOk);
  // 1.0 finds the parent id 1, because the key is compared by value.
  ASSERT_EQ(run("insert into ch values (1.0)"), kOk);
  // no only labels a case in failure messages; the table is run in its listed order, so 37 to 39
  // come among the others.
  struct Case {
    int no;
    const char* sql;
    int code;
    int offset;  // -1: not checked
  } cases[] = {
      {1, "select * from nosuch", kTableNotFound, -1},
      {2, "select nosuch from dual", kInvalidIdentifier, -1},
      {3, "selec 1 from dual", kInvalidSql, 0},
      {4, "select 1 from dual where", kInvalidSql, 24},
      {5, "select sysdate, , 1 from dual", kInvalidSql, 16},
      {6, "insert into t values (1, 'b', null, null)", kUniqueViolated, -1},
      {7, "insert into t values ('x', 'b', null, null)", kInvalidNumber, -1},
      {8, "insert into t values (1000, 'b', null, null)", kPrecisionTooLarge, -1},
      {9, "insert into t values (2, 'abcd', null, null)", kValueTooLarge, -1},
      {10, "insert into t values (2, null, null, null)", kNullNotAllowed, -1},
      {11, "insert into t values (2, 'b', '2024-13-01', null)", kBadMonth, -1},
      {12, "insert into t values (2, 'b', 'yesterday', null)", kDateFormatMismatch, -1},
      {13, "insert into t values (2, 'b', 5, null)", kInconsistentTypes, -1},
      {14, "insert into t values (2, 'b', null, 'zz')", kInvalidHex, -1},
      {15, "insert into t values (2, 'b', null, 'abcdef')", kValueTooLarge, -1},
      {16, "update t set v = 'toolong' where id = 1", kValueTooLarge, -1},
      {17, "insert into t values (2, 'b', null)", kNotEnoughValues, -1},
      {18, "insert into t values (2, 'b', null, null, 5)", kTooManyValues, -1},
      {19, "create table t (x number)", kNameInUse, -1},
      {20, "select 1 from dual; delete from t", kInvalidCharacter, 20},
      {38, "select 1 from dual;\n  -- next\n  delete from t", kInvalidCharacter, 32},
      {39, "select 1 from dual;delete from t", kInvalidCharacter, 19},
      {21, "pragma writable_schema = 1", kInsufficientPrivileges, 0},
      {22, "attach database '/tmp/x.db' as x", kInsufficientPrivileges, 0},
      {23, "select load_extension('x') from dual", kInsufficientPrivileges, -1},
      {24, "delete from dual", kInsufficientPrivileges, -1},
      {25, "drop trigger \"redori$ins$T\"", kInsufficientPrivileges, -1},
      {26, "vacuum into '/tmp/copy.db'", kInsufficientPrivileges, 0},
      {27, "create table w (x int) without rowid", kInvalidOption, 23},
      {28, "alter session set foo = 'x'", kBadSessionOption, 18},
      {29, "alter session nls_date_format = 'x'", kInvalidOption, 14},
      {30, "   ", kInvalidSql, -1},
      {31, "create virtual table v using fts5(x)", kInsufficientPrivileges, -1},
      {32, "select * from t t1, t t2 where id = 1", kColumnAmbiguous, -1},
      {33, "insert into t select 5, 'b', null, null union all select 6, 'long', null, null",
       kValueTooLarge, -1},
      {34, "begin", kInvalidSql, 0},
      {37, "insert into t values (2, '', null, null)", kNullNotAllowed, -1},
      {35, "insert into ch values (2)", kParentKeyNotFound, -1},
      {36, "delete from t where id = 1", kChildRowsExist, -1},
      {40, "insert into dual values ('Y')", kInsufficientPrivileges, -1},
      {41, "update dual set dummy = 'Y'", kInsufficientPrivileges, -1},
      {42, "alter table dual add x number", kInsufficientPrivileges, -1},
  };
  for (const Case& c : cases) {
    // The code returned and outcome().code must agree, and every code has a non-empty error text.
    EXPECT_EQ(run(c.sql), c.code) << "case " << c.no << ": " << c_->outcome().detail;
    EXPECT_EQ(c_->outcome().code, c.code) << "case " << c.no;
    // Offsets count from 0 in the SQL text. Case 5: "select sysdate, , 1" has its second comma at
    // 16. Case 38: the ';' is at 18, then a newline, two spaces, "-- next" and another newline
    // with two spaces put "delete" at 32, so comments and whitespace are skipped. Case 27 points
    // at "without" (23) and case 28 at "foo" (18).
    if (c.offset >= 0) {
      EXPECT_EQ(c_->outcome().parse_offset, c.offset) << "case " << c.no;
    }
    EXPECT_FALSE(error_text(c.code).empty()) << "case " << c.no;
  }
  // Nothing of the failed statements stayed.
  EXPECT_EQ(rows("select id, v from t"), Strings{"n:1|t:a"});
  // The refused writes to dual in cases 24 and 40 to 42 left its single row unchanged.
  EXPECT_EQ(rows("select dummy from dual"), Strings{"t:X"});
}

// Each table of a converted type drops with its conversion triggers; the
// triggers themselves stay out of reach of any statement but that DROP TABLE.
TEST_F(Engine, DropTableTakesItsOwnConversionTriggers) {
  // One case per converted column type, plus a quoted mixed-case name, a DROP spelled in a
  // different case, DROP IF EXISTS and a TEMP table.
  struct Case {
    int no;
    const char* create;
    const char* drop;
  } cases[] = {
      {1, "create table t1 (v varchar2(5))", "drop table t1"},
      {2, "create table t2 (c char(2))", "drop table T2"},
      {3, "create table t3 (n number(5,2))", "drop table if exists t3"},
      {4, "create table t4 (d date)", "drop table t4"},
      {5, "create table t5 (r raw(4))", "drop table t5"},
      {6, "create table \"Mixed Case\" (v varchar2(5), n number, d date, r raw(2), c char)",
       "drop table \"Mixed Case\""},
      {7, "create table t7 (i integer, l long)", "drop table t7"},
      {8, "create temp table t8 (v varchar2(5))", "drop table t8"},
  };
  // Each table is created, dropped, created and dropped again. The second create succeeds only if
  // the name and its trigger names were freed.
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.create), kOk) << "case " << c.no << ": " << c_->outcome().detail;
    EXPECT_EQ(run(c.drop), kOk) << "case " << c.no << ": " << c_->outcome().detail;
    // outcome() reports the DROP TABLE type even for the IF EXISTS form.
    EXPECT_EQ(c_->outcome().stmt_type, kStmtDropTable) << "case " << c.no;
    // Gone, and its name free again, with fresh triggers that still check.
    ASSERT_EQ(run(c.create), kOk) << "case " << c.no << ": " << c_->outcome().detail;
    EXPECT_EQ(run(c.drop), kOk) << "case " << c.no << ": " << c_->outcome().detail;
  }
  // LIKE treats '$' as an ordinary character and '%' as any run, so this counts every trigger
  // whose name starts with the engine's prefix.
  EXPECT_EQ(rows("select count(*) from sqlite_master where type = 'trigger' and name like "
                 "'redori$%'"),
            Strings{"i:0"});
  // A table altered under another spelling of its name drops all the same.
  ASSERT_EQ(run("create table Alt (v varchar2(2))"), kOk);
  // The column is added through a different case of the table name; the failed insert shows that
  // the checks still hold for the original column.
  ASSERT_EQ(run("alter table ALT add column n number(3)"), kOk);
  EXPECT_EQ(run("insert into alt values ('abc', 1)"), kValueTooLarge);
  // Dropped through yet another case of the name.
  EXPECT_EQ(run("drop table alt"), kOk) << c_->outcome().detail;

  ASSERT_EQ(run("create table a (v varchar2(2))"), kOk);
  ASSERT_EQ(run("create table b (v varchar2(2))"), kOk);
  // Dropping the engine's triggers under another case or with IF EXISTS, and creating a trigger
  // with the same prefix, are all refused.
  const char* refused[] = {
      "drop trigger \"redori$ins$a\"",
      "drop trigger if exists \"redori$upd$A\"",
      "create trigger \"redori$x\" after insert on a begin select 1; end",
  };
  for (const char* sql : refused) EXPECT_EQ(run(sql), kInsufficientPrivileges) << sql;
  // Dropping b leaves a's triggers where they are, and they still check.
  EXPECT_EQ(run("drop table b"), kOk);
  // a's triggers survived b's drop: 'abc' is still too large for VARCHAR2(2), and 'ab' fits.
  EXPECT_EQ(run("insert into a values ('abc')"), kValueTooLarge);
  EXPECT_EQ(run("insert into a values ('ab')"), kOk);
  // dual cannot be dropped.
  EXPECT_EQ(run("drop table dual"), kInsufficientPrivileges);
}

// A placeholder without a value stops the statement before it runs: nothing
// is stored, changed or read as if the value were NULL.
TEST_F(Engine, UnboundVariablesRunNothing) {
  // Two rows that no failed case may change; only cases 8 and 9 change data, and they undo each
  // other.
  ASSERT_EQ(run("create table t (id number(5), s varchar2(10))"), kOk);
  ASSERT_EQ(run("insert into t values (1, 'one')"), kOk);
  ASSERT_EQ(run("insert into t values (2, 'two')"), kOk);
  struct Case {
    int no;
    const char* sql;
    // The positions that receive the integer 7 before execute; an empty list binds nothing.
    std::vector<int> bound;  // positions given a value (integer 7)
    int code;
  } cases[] = {
      {1, "insert into t values (:id, :s)", {}, kNotAllBound},
      {2, "insert into t values (:id, :s)", {1}, kNotAllBound},
      {3, "insert into t values (:id, :s)", {2}, kNotAllBound},
      {4, "update t set s = 'x' where id = :1 or 1=1", {}, kNotAllBound},
      {5, "delete from t where id = ?", {}, kNotAllBound},
      {6, "select id from t where id = :a or :a is null", {}, kNotAllBound},
      {7, "select id from t where id = :a or :b = 0", {1}, kNotAllBound},
      {8, "insert into t values (:id, 'seven')", {1}, kOk},
      {9, "delete from t where id = :1", {1}, kOk},
      {10, "select :1 from dual", {1}, kOk},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c_->parse(c.sql), kOk) << "case " << c.no;
    for (int pos : c.bound) ASSERT_EQ(c_->bind_integer(pos, 7), kOk) << "case " << c.no;
    EXPECT_EQ(c_->execute(), c.code) << "case " << c.no;
    EXPECT_EQ(c_->outcome().code, c.code) << "case " << c.no;
    // A refused execute reports no rows and opens no result set, so fetch gives
    // kFetchOutOfSequence.
    if (c.code != kOk) {
      EXPECT_EQ(c_->outcome().rows, 0u) << "case " << c.no;
      EXPECT_EQ(c_->fetch(), kFetchOutOfSequence) << "case " << c.no;
    }
    // The same text again, from the statement cache, starts without values.
    ASSERT_EQ(c_->parse(c.sql), kOk) << "case " << c.no;
    EXPECT_EQ(c_->execute(), kNotAllBound) << "case " << c.no;
  }
  EXPECT_FALSE(error_text(kNotAllBound).empty());
  // Case 8 inserted id 7 and case 9 deleted it again, so only the two original rows are left.
  EXPECT_EQ(rows("select id, s from t order by id"), (Strings{"n:1|t:one", "n:2|t:two"}));
}

// Functions whose value is one of their arguments are described with a size
// that holds the value each of them gives; the fetched values are the truth.
TEST_F(Engine, DescribeHoldsEveryValueOfAnyArgument) {
  // Functions that return one of their arguments are described by type, size, precision and scale,
  // and every fetched value must fit the size that describe reports.
  ASSERT_EQ(run("create table t (v varchar2(20), c char(5), n number(6,2), m number(3), d date, "
                "r raw(3))"),
            kOk);
  // A row of NULLs so that NVL and COALESCE fall through to their later arguments.
  ASSERT_EQ(run("insert into t values (null, null, null, null, null, null)"), kOk);
  // A row that fills every column: 20 characters for VARCHAR2(20), 5 for CHAR(5), and three bytes
  // from 'abcdef' for RAW(3), so fetched values reach the declared sizes.
  ASSERT_EQ(run("insert into t values ('abcdefghijklmnopqrst', 'abcde', 1234.5, 999, "
                "'2024-02-29', 'abcdef')"),
            kOk);
  struct Case {
    int no;
    const char* expr;
    uint8_t type;
    uint32_t size;
    uint8_t precision;
    int8_t scale;
  } cases[] = {
      {1, "nvl(null, 'abc')", kChar, 3, 0, 0},
      {2, "coalesce(null, 'abc')", kChar, 3, 0, 0},
      {3, "nvl(null, 5)", kNumber, 22, 0, -127},
      {4, "coalesce(null, null, v)", kVarchar2, 20, 0, 0},
      {5, "nvl(c, 'a literal longer than twenty')", kChar, 28, 0, 0},
      {6, "nvl(v, c)", kVarchar2, 20, 0, 0},
      {7, "ifnull(null, c)", kChar, 5, 0, 0},
      {8, "nvl(n, m)", kNumber, 22, 0, -127},
      {9, "nvl(n, n)", kNumber, 22, 6, 2},
      {10, "nvl(v, n)", kVarchar2, 4000, 0, 0},
      {11, "nvl(d, sysdate)", kDate, 7, 0, 0},
      {12, "coalesce(null, r)", kRaw, 3, 0, 0},
      {13, "max(nvl(null, 'xyz'))", kChar, 3, 0, 0},
      {14, "coalesce(null, upper(v))", kVarchar2, 4000, 0, 0},
      {15, "nvl(null, null)", kVarchar2, 0, 0, 0},
      {16, "coalesce(null, (select 'abcd' from dual))", kVarchar2, 4000, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("select ") + c.expr + " from t";
    ASSERT_EQ(c_->parse(sql), kOk) << "case " << c.no << ": " << c_->outcome().detail;
    ColumnInfo ci;
    ASSERT_EQ(c_->describe(1, ci), kOk);
    EXPECT_EQ(ci.type, c.type) << "case " << c.no;
    EXPECT_EQ(ci.max_size, c.size) << "case " << c.no;
    EXPECT_EQ(ci.precision, c.precision) << "case " << c.no;
    EXPECT_EQ(ci.scale, c.scale) << "case " << c.no;
    ASSERT_EQ(c_->execute(), kOk) << "case " << c.no;
    // Every fetched text or byte value is checked against the described maximum, on both rows.
    while (c_->fetch() == kOk) {
      const Value v = c_->value(0);
      if (v.kind == Kind::Text) {
        EXPECT_LE(v.text.size(), ci.max_size) << "case " << c.no << ": " << v.text;
      }
      if (v.kind == Kind::Bytes) {
        EXPECT_LE(v.bytes.size(), ci.max_size) << "case " << c.no;
      }
    }
  }
}

// Each DML statement reports its statement type, the number of rows it touched, and the rowid of a
// changed row; the rowid then finds that row again.
TEST_F(Engine, DmlReportsRowsTypeAndRowid) {
  ASSERT_EQ(run("create table t (id number, v varchar2(5))"), kOk);
  EXPECT_EQ(c_->outcome().stmt_type, kStmtCreateTable);
  ASSERT_EQ(run("insert into t values (1, 'a')"), kOk);
  EXPECT_EQ(c_->outcome().stmt_type, kStmtInsert);
  EXPECT_EQ(c_->outcome().rows, 1u);
  ASSERT_TRUE(c_->outcome().has_rowid);
  // outcome().rowid is a character buffer; 18 characters of it are copied, the size describe gives
  // for ROWID.
  const std::string first(c_->outcome().rowid, 18);
  // The first copy doubles one row into ids 1 and 2. The second copies both with id + 2, giving
  // ids 3 and 4 and reporting 2 rows.
  ASSERT_EQ(run("insert into t select id + 1, v from t"), kOk);
  ASSERT_EQ(run("insert into t select id + 2, v from t"), kOk);
  EXPECT_EQ(c_->outcome().rows, 2u);
  // ids 3 and 4 match, so 2 rows are updated.
  ASSERT_EQ(run("update t set v = 'b' where id >= 3"), kOk);
  EXPECT_EQ(c_->outcome().stmt_type, kStmtUpdate);
  EXPECT_EQ(c_->outcome().rows, 2u);
  ASSERT_EQ(run("delete from t where id = 99"), kOk);
  EXPECT_EQ(c_->outcome().stmt_type, kStmtDelete);
  EXPECT_EQ(c_->outcome().rows, 0u);
  // A delete that matches nothing reports no rowid.
  EXPECT_FALSE(c_->outcome().has_rowid);
  // The reported rowid finds its row, by literal and by bind.
  ASSERT_EQ(c_->parse("select rowid, id from t where rowid = '" + first + "'"), kOk);
  ASSERT_EQ(c_->execute(), kOk);
  ASSERT_EQ(c_->fetch(), kOk);
  EXPECT_EQ(c_->value(0).kind, Kind::Rowid);
  EXPECT_EQ(c_->value(0).text, first);
  EXPECT_EQ(show(c_->value(1)), "n:1");
  EXPECT_EQ(c_->fetch(), kNoDataFound);
  // Bound as text, the rowid works the same way, and the update reports it back as the changed
  // row's rowid.
  ASSERT_EQ(c_->parse("update t set v = 'c' where rowid = :r"), kOk);
  ASSERT_EQ(c_->bind_text(1, first), kOk);
  ASSERT_EQ(c_->execute(), kOk);
  EXPECT_EQ(c_->outcome().rows, 1u);
  EXPECT_EQ(std::string(c_->outcome().rowid, 18), first);
  // TRUNCATE accepts a trailing semicolon and leaves no transaction open.
  ASSERT_EQ(run("truncate table t;"), kOk);
  EXPECT_EQ(c_->outcome().stmt_type, kStmtTruncate);
  EXPECT_FALSE(s_->in_transaction());
  EXPECT_EQ(rows("select count(*) from t"), Strings{"i:0"});
  // TRUNCATE takes no WHERE clause.
  EXPECT_EQ(run("truncate table t where 1"), kInvalidSql);
}

// fetch needs an executed query; cancel ends the result set, execute restarts it from the first
// row, and a cursor that has never parsed reports kNoStatement.
TEST_F(Engine, FetchSequence) {
  ASSERT_EQ(run("create table t (id number)"), kOk);
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(run("insert into t values (" + std::to_string(i) + ")"), kOk);
  // The cursor's last statement was an insert, which has no result set.
  EXPECT_EQ(c_->fetch(), kFetchOutOfSequence);  // an insert has no rows
  ASSERT_EQ(c_->parse("select id from t order by id"), kOk);
  EXPECT_EQ(c_->fetch(), kFetchOutOfSequence);  // not executed yet
  ASSERT_EQ(c_->execute(), kOk);
  ASSERT_EQ(c_->fetch(), kOk);
  ASSERT_EQ(c_->fetch(), kOk);
  // outcome().rows counts the rows fetched so far, two here.
  EXPECT_EQ(c_->outcome().rows, 2u);
  EXPECT_EQ(show(c_->value(0)), "n:2");
  // An index past the columns gives NULL.
  EXPECT_EQ(show(c_->value(5)), "NULL");  // out of range is no crash
  // After cancel the result set is gone until the next execute.
  EXPECT_EQ(c_->cancel(), kOk);
  EXPECT_EQ(c_->fetch(), kFetchOutOfSequence);
  ASSERT_EQ(c_->execute(), kOk);  // runs again from the start
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c_->fetch(), kOk);
  EXPECT_EQ(c_->fetch(), kNoDataFound);
  EXPECT_EQ(c_->outcome().rows, 3u);
  // Once the rows are used up, fetch keeps returning kNoDataFound, and the count stays at 3.
  EXPECT_EQ(c_->fetch(), kNoDataFound);
  std::unique_ptr<Cursor> fresh;
  ASSERT_EQ(s_->open_cursor(fresh), kOk);
  // A new cursor with no parsed statement refuses both execute and fetch.
  EXPECT_EQ(fresh->execute(), kNoStatement);
  EXPECT_EQ(fresh->fetch(), kNoStatement);
}

// Cached statements are compiled again after DDL from this session or another one, and the
// conversion checks follow added columns and renamed tables.
TEST_F(Engine, CachedStatementsSeeSchemaChanges) {
  ASSERT_EQ(run("create table t (a number)"), kOk);
  ASSERT_EQ(run("insert into t values (1)"), kOk);
  EXPECT_EQ(rows("select * from t"), Strings{"n:1"});
  ASSERT_EQ(run("alter table t add column b varchar2(2)"), kOk);
  // SELECT * now yields the added column, NULL for the existing row.
  EXPECT_EQ(rows("select * from t"), Strings{"n:1|NULL"});
  EXPECT_EQ(c_->column_count(), 2);
  // The added column is checked like one created with the table.
  EXPECT_EQ(run("insert into t values (2, 'abc')"), kValueTooLarge);
  // Another session's DDL reaches this session's cached statements too.
  ASSERT_EQ(c_->parse("select 1 from dual"), kOk);  // "select * from t" back in the cache
  ASSERT_EQ(s_->rollback(), kOk);                   // the failed insert left the write lock taken
  {
    std::unique_ptr<Session> s2;
    std::unique_ptr<Cursor> c2;
    ASSERT_EQ(db_->open_session(s2), kOk);
    ASSERT_EQ(s2->open_cursor(c2), kOk);
    ASSERT_EQ(run(*c2, "alter table t add column c date"), kOk);
  }
  // The cached select sees the column the other session added.
  ASSERT_EQ(c_->parse("select * from t"), kOk);
  EXPECT_EQ(c_->column_count(), 3);
  // Renamed to u, the table keeps all its checks: VARCHAR2(2) length, NUMBER content and DATE
  // format.
  ASSERT_EQ(run("alter table t rename to u"), kOk);
  EXPECT_EQ(run("insert into u values (2, 'abc', null)"), kValueTooLarge);
  EXPECT_EQ(run("insert into u values ('x', 'a', null)"), kInvalidNumber);
  EXPECT_EQ(run("insert into u values (2, 'a', 'x')"), kDateFormatMismatch);
}

// Statements are kept between parses by their text: whatever the texts and
// schema changes in between, every answer is the one of a session that keeps
// none. Texts that differ only inside a literal or a comment, or in case,
// are different statements; DDL of either session changes what a kept text
// does.
TEST_F(Engine, TheStatementCacheChangesNoAnswer) {
  // A step runs on one of two sessions of the same database, each with one cursor.
  struct Step {
    int no;
    int session;  // 0 or 1
    const char* sql;
  };
  // Texts come back later to reach the cache: step 19 repeats 6, 23 repeats 14, and 25, 27 and 50
  // repeat the step before them. Steps 8 and 9 differ only in escaped bytes inside their literal.
  // Steps 30 to 40 change t's columns and types, and steps 44 and 45 have session 1 recreate it
  // under session 0's cached texts.
  static const Step steps[] = {
      {1, 0, "create table t (id number(3), s varchar2(5))"},
      {2, 0, "insert into t values (1, 'abc')"},
      {3, 0, "insert into t values (2, 'ABC')"},
      {4, 0, "insert into t values (3, '\xC3\xA9t\xC3\xA9')"},
      {5, 0, "insert into t values (4, '\xC3\x89T\xC3\x89')"},
      {6, 0, "select id from t where s = 'abc'"},
      {7, 0, "select id from t where s = 'ABC'"},
      {8, 0, "select id from t where s = '\xC3\xA9t\xC3\xA9'"},
      {9, 0, "select id from t where s = '\xC3\x89T\xC3\x89'"},
      {10, 0, "select 'abc' from dual"},
      {11, 0, "select 'ABC' from dual"},
      {12, 0, "select '\xC3\xA9' from dual"},
      {13, 0, "select '\xC3\x89' from dual"},
      {14, 0, "select id /* one */, s from t where id = 1"},
      {15, 0, "select id /* two */, s from t where id = 1"},
      {16, 0, "select id -- s\n from t where id = 2"},
      {17, 0, "select id -- S\n, s from t where id = 2"},
      {18, 0, "SELECT ID FROM T WHERE S = 'abc'"},
      {19, 0, "select id from t where s = 'abc'"},
      {20, 0, "select id from t where s = 'ABC'"},
      {21, 0, "select 'ABC' from dual"},
      {22, 0, "select 'abc' from dual"},
      {23, 0, "select id /* one */, s from t where id = 1"},
      {24, 0, "insert into t values (5, 'abcdef')"},
      {25, 0, "insert into t values (5, 'abcdef')"},
      {26, 0, "select 1 from dual; select 2 from dual"},
      {27, 0, "select 1 from dual; select 2 from dual"},
      {28, 0, "commit"},
      {29, 0, "select * from t order by id"},
      {30, 0, "alter table t add column d date"},
      {31, 0, "select * from t order by id"},
      {32, 0, "insert into t values (5, 'abcdef', null)"},
      {33, 0, "insert into t (id, s) values (6, '12')"},
      {34, 0, "drop table t"},
      {35, 0, "select * from t order by id"},
      {36, 0, "create table t (id number(3), s number(5))"},
      {37, 0, "insert into t values (5, 'abcdef', null)"},
      {38, 0, "insert into t values (5, 'abcdef')"},
      {39, 0, "insert into t (id, s) values (6, '12')"},
      {40, 0, "select * from t order by id"},
      {41, 1, "select * from t order by id"},
      {42, 0, "commit"},
      {43, 1, "select * from t order by id"},
      {44, 1, "drop table t"},
      {45, 1, "create table t (id number(3), s varchar2(1), e char(2))"},
      {46, 0, "insert into t (id, s) values (6, '12')"},
      {47, 0, "insert into t (id, s) values (6, '1')"},
      {48, 0, "select * from t order by id"},
      {49, 0, "select s, user from dual, t"},
      {50, 0, "select s, user from dual, t"},
  };
  // Runs every step against a new database in dir with the given statement cache size and writes
  // one line per step: parse code and offset, statement type, each column's name, type and size,
  // execute code and row count, then every fetched row.
  auto transcript = [](const fs::path& dir, int cache) {
    Limits limits;
    limits.busy_timeout_ms = 200;
    limits.statement_cache = cache;
    std::unique_ptr<Database> db;
    std::unique_ptr<Session> s[2];
    std::unique_ptr<Cursor> c[2];
    std::vector<std::string> out;
    EXPECT_EQ(Database::create(dir, limits, db), kOk);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(db->open_session(s[i]), kOk);
      // The user is set so that USER in steps 49 and 50 returns a value.
      s[i]->set_user("scott");
      EXPECT_EQ(s[i]->open_cursor(c[i]), kOk);
    }
    for (const Step& step : steps) {
      Cursor& k = *c[step.session];
      std::string line = std::to_string(step.no) + ":";
      int rc = k.parse(step.sql);
      line += " parse " + std::to_string(rc) + "@" + std::to_string(k.outcome().parse_offset) +
              " type " + std::to_string(k.stmt_type());
      if (rc == kOk) {
        for (int i = 1; i <= k.column_count(); ++i) {
          ColumnInfo ci;
          EXPECT_EQ(k.describe(i, ci), kOk);
          line += " [" + ci.name + " " + std::to_string(ci.type) + " " +
                  std::to_string(ci.max_size) + "]";
        }
        rc = k.execute();
        line += " execute " + std::to_string(rc) + " rows " + std::to_string(k.outcome().rows);
      }
      // Rows are fetched only for a statement that executed and has columns. The loop ends on the
      // first code other than kOk, and that code is not recorded.
      while (rc == kOk && k.column_count() > 0 && (rc = k.fetch()) == kOk) {
        line += " (";
        for (int i = 0; i < k.column_count(); ++i) line += (i ? "|" : "") + show(k.value(i));
        line += ")";
      }
      out.push_back(line);
    }
    return out;
  };
  // The same steps with the default cache size and with no cache; every line must match.
  const auto kept = transcript(root_ / "kept", limits_.statement_cache);
  const auto none = transcript(root_ / "none", 0);
  ASSERT_EQ(kept.size(), none.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], none[i]);

  // Some answers known beforehand, so that both cannot be wrong alike.
  auto ends = [&](std::size_t no, const std::string& tail) {
    const std::string& line = kept[no - 1];
    EXPECT_TRUE(line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        << line << " does not end in " << tail;
  };
  // Comparison is case-sensitive, so 'abc' repeated at step 19 finds only id 1, as step 6 did.
  ends(19, "(n:1)");
  ends(20, "(n:2)");
  ends(9, "(n:4)");
  ends(21, "(t:ABC)");
  // The repeated failing insert parses at offset 0 and fails again in execute with no rows, just
  // like its first run.
  ends(25, " parse 0@0 type 2 execute 12899 rows 0");
  // Step 38's 'abcdef' fails in the recreated table, where s is now a NUMBER.
  ends(38, " execute 1722 rows 0");
  // '12' is a valid NUMBER for the recreated s, so step 39 stores one row.
  ends(39, " execute 0 rows 1");
  // Session 1 recreated t with s as VARCHAR2(1), so session 0's repeated insert of '12' now fails
  // in execute.
  ends(46, " execute 12899 rows 0");
  // After step 47, t holds one row, so joining it with dual's single row gives s '1' and the user
  // in upper case.
  ends(50, "(t:1|t:SCOTT)");
}

// One session's writes are hidden from others until commit, only one session writes at a time, and
// rollback, DDL, autocommit and closing a session each end a transaction in their own way.
TEST_F(Engine, TransactionsStayApartUntilCommit) {
  std::unique_ptr<Session> s2;
  std::unique_ptr<Cursor> c2;
  ASSERT_EQ(db_->open_session(s2), kOk);
  ASSERT_EQ(s2->open_cursor(c2), kOk);
  ASSERT_EQ(run("create table t (id number)"), kOk);
  ASSERT_EQ(run("insert into t values (1)"), kOk);
  EXPECT_TRUE(s_->in_transaction());
  // The other session sees no row until the insert commits.
  EXPECT_EQ(rows(*c2, "select id from t"), Strings{});
  // While the fixture session holds the write lock, a second writer gets kResourceBusy once the
  // 200 ms busy timeout runs out, and so does FOR UPDATE NOWAIT.
  EXPECT_EQ(run(*c2, "insert into t values (2)"), kResourceBusy);  // one writer at a time
  EXPECT_EQ(run(*c2, "select id from t for update of id nowait"), kResourceBusy);
  ASSERT_EQ(run("commit"), kOk);
  EXPECT_EQ(c_->outcome().stmt_type, kStmtCommit);
  EXPECT_FALSE(s_->in_transaction());
  EXPECT_EQ(rows(*c2, "select id from t"), Strings{"n:1"});
  ASSERT_EQ(run("insert into t values (3)"), kOk);
  // ROLLBACK WORK discards insert 3 and s_->rollback() discards insert 4, so neither id appears
  // below.
  ASSERT_EQ(run("rollback work"), kOk);
  ASSERT_EQ(run("insert into t values (4)"), kOk);
  ASSERT_EQ(s_->rollback(), kOk);
  ASSERT_EQ(run("insert into t values (5)"), kOk);
  // The CREATE TABLE commits insert 5, so the other session sees ids 1 and 5.
  ASSERT_EQ(run("create table u (x number)"), kOk);  // DDL commits what was open
  EXPECT_EQ(rows(*c2, "select id from t order by id"), (Strings{"n:1", "n:5"}));
  // FOR UPDATE holds the write lock until commit.
  EXPECT_EQ(rows(*c2, "select id from t where id = 1 for update;"), Strings{"n:1"});
  EXPECT_TRUE(s2->in_transaction());
  EXPECT_EQ(run("insert into t values (8)"), kResourceBusy);
  ASSERT_EQ(s2->commit(), kOk);
  // With autocommit on, the insert of 6 commits at once and no transaction stays open.
  ASSERT_EQ(s2->set_autocommit(true), kOk);
  ASSERT_EQ(run(*c2, "insert into t values (6)"), kOk);
  EXPECT_FALSE(s2->in_transaction());
  // Ids 1, 5 and 6.
  EXPECT_EQ(rows("select count(*) from t"), Strings{"i:3"});
  // Closing a session rolls back its open transaction.
  ASSERT_EQ(run("insert into t values (7)"), kOk);
  // Cursor before session. Closing them discards the uncommitted 7, and the count stays at 3.
  c_.reset();
  s_.reset();
  EXPECT_EQ(rows(*c2, "select count(*) from t"), Strings{"i:3"});
}

// ALTER SESSION stores settings by case-insensitive name, and date text is read through a parser
// callback that receives the session's format or an explicit one.
TEST_F(Engine, SessionSettingsAndDateParser) {
  // The statement a client sends after logon.
  ASSERT_EQ(run("ALTER SESSION SET NLS_LANGUAGE= 'AMERICAN' NLS_TERRITORY= 'AMERICA' "
                "NLS_CURRENCY= '$' NLS_ISO_CURRENCY= 'AMERICA' NLS_NUMERIC_CHARACTERS= '.,' "
                "NLS_CALENDAR= 'GREGORIAN' NLS_DATE_FORMAT= 'DD.MM.YYYY' NLS_DATE_LANGUAGE= "
                "'AMERICAN' NLS_SORT= 'BINARY' nls_special_chars= '|@'"),
            kOk);
  // Settings are separated by spaces only, with no commas, and their names are matched in any
  // case.
  EXPECT_EQ(c_->outcome().stmt_type, kStmtAlterSession);
  EXPECT_EQ(s_->date_format(), "DD.MM.YYYY");
  EXPECT_EQ(s_->numeric_characters(), ".,");
  EXPECT_EQ(s_->setting("NLS_SPECIAL_CHARS"), "|@");
  // A doubled quote inside the value comes back as a single one.
  ASSERT_EQ(run("alter session set nls_currency = 'it''s'"), kOk);
  EXPECT_EQ(s_->setting("nls_currency"), "it's");
  EXPECT_EQ(s_->language(), "AMERICAN");
  std::vector<std::string> formats;
  // The callback gets the text and a format. It records every format it sees and reads
  // day.month.year, returning kDateFormatMismatch for anything else.
  s_->set_date_parser([&](std::string_view text, std::string_view fmt, DateFields& out) {
    formats.emplace_back(fmt);
    int d, m, y;
    if (std::sscanf(std::string(text).c_str(), "%d.%d.%d", &d, &m, &y) != 3)
      return int{kDateFormatMismatch};
    out = DateFields{y, m, d, 0, 0, 0};
    return int{kOk};
  });
  ASSERT_EQ(run("create table t (d date)"), kOk);
  ASSERT_EQ(run("insert into t values ('15.03.2024')"), kOk);
  ASSERT_EQ(run("insert into t values ('2024-01-02 03:04:05')"), kOk);  // the stored form
  // The parser fills in 31 February, which the engine refuses with kBadYear after the callback
  // returns kOk.
  EXPECT_EQ(run("insert into t values ('31.02.2024')"), kBadYear);      // parser gave a bad date
  // TO_DATE with one argument uses the session format, so '01.03.2024' goes through the parser.
  EXPECT_EQ(rows("select d from t where d > to_date('01.03.2024') order by d"),
            Strings{"d:2024-03-15 00:00:00"});
  // Text compared with a DATE column is read in the session's format too.
  EXPECT_EQ(rows("select d from t where d = '15.03.2024'"), Strings{"d:2024-03-15 00:00:00"});
  // Both forms in one condition: 2024-03-15 and 2024-01-02 03:04:05 both fall in range, giving 2.
  EXPECT_EQ(rows("select count(*) from t where d < '01.01.2025' and d >= '2024-01-02 03:04:05'"),
            Strings{"i:2"});
  // The explicit format is handed to the parser instead of the session's, which is why it is the
  // last one recorded.
  EXPECT_EQ(rows("select to_date('2.1.2000', 'D.M.YYYY') from dual"),
            Strings{"d:2000-01-02 00:00:00"});
  // The first call came with the session format set by ALTER SESSION.
  EXPECT_EQ(formats.front(), "DD.MM.YYYY");
  EXPECT_EQ(formats.back(), "D.M.YYYY");
  s_->set_user("scott");
  EXPECT_EQ(rows("select user from dual"), Strings{"t:SCOTT"});
  ASSERT_EQ(c_->parse("select user from dual"), kOk);
  ColumnInfo ci;
  ASSERT_EQ(c_->describe(1, ci), kOk);
  EXPECT_EQ(ci.name, "USER");
  // USER is described with a size of 30.
  EXPECT_EQ(ci.max_size, 30u);
  // set_setting changes a setting directly, with no statement, and language() reflects it at once.
  s_->set_setting("nls_language", "GERMAN");
  EXPECT_EQ(s_->language(), "GERMAN");
}

// Each expression is selected from dual and compared as a rendered value. Errors raised while a
// function runs show up at fetch and not at execute.
TEST_F(Engine, DialectFunctions) {
  struct Case {
    int no;
    const char* expr;
    const char* value;
  } cases[] = {
      {1, "rpad('ab', 5, 'xy')", "t:abxyx"},
      {2, "lpad('ab', 5)", "t:   ab"},
      {3, "rpad('abcdef', 3)", "t:abc"},
      {4, "lpad('ab', 0)", "NULL"},
      {5, "to_number(' 12.50 ')", "n:12.5"},
      {6, "to_number(7)", "i:7"},
      {7, "nvl(null, 'x')", "t:x"},
      {8, "decode(2, 1, 'one', 2, 'two', 'many')", "t:two"},
      {9, "decode(null, null, 'null', 'x')", "t:null"},
      {10, "decode(3, 1, 'one')", "NULL"},
      {11, "decode('2.0', 2, 'num', 'text')", "t:num"},
      {12, "length(rpad('x', 2500, 'y'))", "i:2500"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rows(std::string("select ") + c.expr + " from dual"), Strings{c.value})
        << "case " << c.no;
  // The bad to_number is found only when the row is computed, so execute returns kOk and fetch
  // returns the error.
  EXPECT_EQ(run("select to_number('x') from dual"), kOk);
  EXPECT_EQ(c_->fetch(), kInvalidNumber);
  // A pad length of 100000000 is refused with kTooLong at fetch.
  EXPECT_EQ(run("select rpad('x', 100000000) from dual"), kOk);
  EXPECT_EQ(c_->fetch(), kTooLong);
}

// SYSDATE in a DEFAULT, in VALUES, in CREATE TABLE AS SELECT and selected directly all give the
// current date.
TEST_F(Engine, SysdateIsNowWhereverItIsWritten) {
  ASSERT_EQ(run("create table t (id number, d date default sysdate)"), kOk);
  ASSERT_EQ(run("insert into t (id) values (1)"), kOk);
  ASSERT_EQ(run("insert into t values (2, sysdate)"), kOk);
  // CREATE TABLE AS SELECT copies both rows with a SYSDATE column, each checked as not NULL below.
  ASSERT_EQ(run("create table u as select id, sysdate as s from t"), kOk);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Only "d:" and the four-digit local year are compared, the first six characters of each
  // rendered date.
  const std::string year = "d:" + std::to_string(tm.tm_year + 1900);
  for (const char* sql : {"select sysdate from dual", "select d from t where id = 1",
                          "select d from t where id = 2"}) {
    const auto rs = rows(sql);
    ASSERT_EQ(rs.size(), 1u) << sql;
    EXPECT_EQ(rs[0].substr(0, 6), year) << sql;
  }
  EXPECT_EQ(rows("select count(*) from u where s is not null"), Strings{"i:2"});
}

// Each limit refuses the call one past it: sessions and cursors are counted per Database handle,
// statements by length, columns and binds at parse, and call time during fetch.
TEST_F(Engine, Limits) {
  Limits small = limits_;
  small.max_statement = 100;
  small.max_sessions = 2;
  small.max_cursors = 2;
  small.max_columns = 5;
  small.max_binds = 3;
  std::unique_ptr<Database> db;
  // A second handle on the same directory with small limits; the fixture's session on db_ does not
  // count toward this handle's two sessions.
  ASSERT_EQ(Database::open(dir_, small, db), kOk);
  std::unique_ptr<Session> a, b, c;
  ASSERT_EQ(db->open_session(a), kOk);
  ASSERT_EQ(db->open_session(b), kOk);
  EXPECT_EQ(db->open_session(c), kMaxSessions);
  b.reset();
  ASSERT_EQ(db->open_session(c), kOk);  // a closed session frees its slot
  std::unique_ptr<Cursor> k1, k2, k3;
  ASSERT_EQ(a->open_cursor(k1), kOk);
  ASSERT_EQ(a->open_cursor(k2), kOk);
  EXPECT_EQ(a->open_cursor(k3), kMaxCursors);
  // The statement without padding is 30 characters; adding 80 spaces makes 110, over the limit of
  // 100.
  EXPECT_EQ(k1->parse("select 1 from dual where 1 = 1" + std::string(80, ' ')), kTooLong);
  // Six columns against a limit of five.
  EXPECT_EQ(k1->parse("select 1, 2, 3, 4, 5, 6 from dual"), kTooManyColumns);
  // Four placeholders against a limit of three give kBindNotFound; three pass.
  EXPECT_EQ(k1->parse("select ?, ?, ?, ? from dual"), kBindNotFound);
  EXPECT_EQ(k1->parse("select ?, ?, ? from dual"), kOk);
  // A call that runs too long ends with 1013; the session goes on.
  small.max_call_ms = 50;
  std::unique_ptr<Database> timed;
  ASSERT_EQ(Database::open(dir_, small, timed), kOk);
  std::unique_ptr<Session> ts;
  std::unique_ptr<Cursor> tc;
  ASSERT_EQ(timed->open_session(ts), kOk);
  ASSERT_EQ(ts->open_cursor(tc), kOk);
  ASSERT_EQ(tc->parse("with recursive r(i) as (select 1 union all select i + 1 from r) "
                      "select count(*) from r"),
            kOk);
  ASSERT_EQ(tc->execute(), kOk);
  EXPECT_EQ(tc->fetch(), kCancelled);
  // The cancelled cursor parses and runs a new statement on the same session.
  EXPECT_EQ(rows(*tc, "select dummy from dual"), Strings{"t:X"});
}

// Four threads, each with its own session, insert 50 rows each at once. None may fail, and every
// row must arrive.
TEST_F(Engine, ManySessionsWriteAtOnce) {
  ASSERT_EQ(run("create table t (who number, n number)"), kOk);
  constexpr int kThreads = 4, kRows = 50;
  std::vector<std::thread> threads;
  // One counter per thread, so no thread writes another's slot.
  std::vector<int> failures(kThreads, 0);
  for (int w = 0; w < kThreads; ++w) {
    // The session and cursor are opened inside the thread and closed when it ends.
    threads.emplace_back([&, w] {
      std::unique_ptr<Session> s;
      std::unique_ptr<Cursor> c;
      if (db_->open_session(s) != kOk || s->open_cursor(c) != kOk) {
        ++failures[w];
        return;
      }
      // A long busy timeout lets each writer wait for the lock instead of failing while the others
      // hold it.
      s->set_busy_timeout(10000);
      for (int i = 0; i < kRows; ++i) {
        // Every other row in a transaction of its own, the rest committed in pairs.
        if (c->parse("insert into t values (:1, :2)") != kOk || c->bind_integer(1, w) != kOk ||
            c->bind_integer(2, i) != kOk || c->execute() != kOk ||
            (i % 2 == 1 && s->commit() != kOk))
          ++failures[w];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // Each writer stored 50 rows with n from 0 to 49, whose sum is 49 * 50 / 2 = 1225.
  EXPECT_EQ(rows("select who, count(*), sum(n) from t group by who order by who"),
            (Strings{"n:0|i:50|i:1225", "n:1|i:50|i:1225", "n:2|i:50|i:1225", "n:3|i:50|i:1225"}));
}

// Writers get the write lock in the order they asked for it: one that comes when the
// lock is given up does not pass a writer that has waited for it a while.
TEST_F(Engine, WritersTakeTheLockInArrivalOrder) {
  // Two writers wait while the fixture holds the write lock; the one that came first has to get it
  // first.
  ASSERT_EQ(run("create table t (who number)"), kOk);
  // Autocommit is off, so this insert keeps the write lock until the commit below.
  ASSERT_EQ(run("insert into t values (0)"), kOk);  // holds the write lock
  std::mutex mu;
  std::vector<int> order;
  // Each writer records itself only after its insert succeeded and before it commits, so the
  // second writer cannot record until the first has committed.
  auto writer = [&](int who) {
    std::unique_ptr<Session> s;
    std::unique_ptr<Cursor> c;
    ASSERT_EQ(db_->open_session(s), kOk);
    ASSERT_EQ(s->open_cursor(c), kOk);
    s->set_busy_timeout(60000);
    EXPECT_EQ(run(*c, "insert into t values (" + std::to_string(who) + ")"), kOk);
    {
      std::lock_guard lk(mu);
      order.push_back(who);
    }
    EXPECT_EQ(s->commit(), kOk);
  };
  // The first writer starts while the lock is held, and its insert waits.
  std::thread first(writer, 1);
  // Ordering only: the first writer has been waiting a while when the lock comes free.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The second writer arrives just as the fixture commits, which competes directly with the writer
  // already waiting.
  std::thread second(writer, 2);
  ASSERT_EQ(s_->commit(), kOk);
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Closing a session in the middle of a fetch, before or after its cursors, rolls back its open
// delete and frees the write lock for other sessions.
TEST_F(Engine, SessionEndingMidFetchLeavesOthersAlone) {
  ASSERT_EQ(run("create table t (id integer)"), kOk);
  ASSERT_EQ(run("insert into t values (1), (2), (3)"), kOk);
  ASSERT_EQ(s_->commit(), kOk);
  // The session goes first, its cursor after, and the other way round.
  for (const bool session_first : {true, false}) {
    std::unique_ptr<Session> s2;
    std::unique_ptr<Cursor> c2;
    ASSERT_EQ(db_->open_session(s2), kOk);
    ASSERT_EQ(s2->open_cursor(c2), kOk);
    // A committed row 9, then an uncommitted delete of it, so the session holds the write lock
    // when it closes.
    ASSERT_EQ(run(*c2, "insert into t values (9)"), kOk);
    ASSERT_EQ(s2->commit(), kOk);
    ASSERT_EQ(run(*c2, "delete from t where id = 9"), kOk);
    std::unique_ptr<Cursor> reader;
    ASSERT_EQ(s2->open_cursor(reader), kOk);
    // A second cursor on the same session is left in the middle of its rows.
    ASSERT_EQ(run(*reader, "select id from t"), kOk);
    ASSERT_EQ(reader->fetch(), kOk);
    if (session_first) {
      // The session goes first, while the reader still has rows to return.
      s2.reset();
      EXPECT_EQ(reader->fetch(), kOk);  // the connection lives as long as its cursors
    }
    // Whatever is left is closed; the second s2.reset() does nothing in the pass where it is
    // already empty.
    c2.reset();
    reader.reset();
    s2.reset();
    // Its uncommitted delete went with it; the other session writes at once.
    EXPECT_EQ(rows("select count(*) from t where id = 9"), Strings{"i:1"});
    // The fixture session gets the write lock at once, with no busy wait.
    ASSERT_EQ(run("delete from t where id = 9"), kOk);
    ASSERT_EQ(s_->commit(), kOk);
    // Rows 1, 2 and 3 remain.
    EXPECT_EQ(rows("select count(*) from t"), Strings{"i:3"});
  }
}

// interrupt from another thread stops an endless query with kCancelled, and the session can still
// be used.
TEST_F(Engine, InterruptStopsARunningStatement) {
  ASSERT_EQ(c_->parse("with recursive r(i) as (select 1 union all select i + 1 from r) "
                      "select count(*) from r"),
            kOk);
  ASSERT_EQ(c_->execute(), kOk);
  // An interrupt before the statement runs is lost, so it is repeated until
  // the fetch returns (a bounded number of times).
  std::atomic<bool> done{false};
  // Interrupts every 20 ms, up to 500 times (about ten seconds), until the main thread sets done.
  std::thread stopper([&] {
    for (int i = 0; i < 500 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s_->interrupt();
    }
  });
  // The endless count runs inside fetch, so the interrupt shows up here.
  EXPECT_EQ(c_->fetch(), kCancelled);
  done = true;
  stopper.join();
  EXPECT_EQ(rows("select 1 from dual"), Strings{"i:1"});  // the session goes on
}

// A reader partway through its rows keeps its snapshot while another session commits, and its own
// session can write only after the read ends.
TEST_F(Engine, StreamsWhileOthersWrite) {
  // With autocommit, the table and its 5000 rows are committed before the reading starts.
  ASSERT_EQ(s_->set_autocommit(true), kOk);
  ASSERT_EQ(run("create table t (id integer)"), kOk);
  ASSERT_EQ(run("insert into t with recursive r(i) as (select 1 union all select i + 1 from r "
                "where i < 5000) select i from r"),
            kOk);
  ASSERT_EQ(c_->parse("select id from t"), kOk);
  ASSERT_EQ(c_->execute(), kOk);
  // The first row is read; the snapshot is now fixed for the rest of the fetch.
  ASSERT_EQ(c_->fetch(), kOk);
  // A reader in the middle of its rows does not hold writers off.
  std::unique_ptr<Session> s2;
  std::unique_ptr<Cursor> c2;
  ASSERT_EQ(db_->open_session(s2), kOk);
  ASSERT_EQ(s2->open_cursor(c2), kOk);
  // The other session writes and commits without waiting on the open reader.
  ASSERT_EQ(run(*c2, "insert into t values (0)"), kOk);
  ASSERT_EQ(s2->commit(), kOk);
  // The reader's snapshot is now older than the database: it cannot write yet.
  std::unique_ptr<Cursor> writer;
  ASSERT_EQ(s_->open_cursor(writer), kOk);
  EXPECT_EQ(run(*writer, "insert into t values (-1)"), kResourceBusy);
  // n starts at 1 for the row already fetched; the loop counts the rest.
  int n = 1;
  while (c_->fetch() == kOk) ++n;
  // The 5000 rows of the snapshot; the row 0 committed later is not among them.
  EXPECT_EQ(n, 5000);  // its own snapshot
  // Once the reader has finished, the same insert succeeds.
  EXPECT_EQ(run(*writer, "insert into t values (-1)"), kOk);
  // 5000 rows, plus 0 and -1.
  EXPECT_EQ(rows("select count(*) from t"), Strings{"i:5002"});
}

// Literals stored or compared are handed to SQLite as parameters; a literal in
// parentheses stays SQLite's own reading, the truth they must match.
TEST_F(Engine, LiteralsReadAsSQLiteReadsThem) {
  // Each type has two columns: the first gets the bare literal, which becomes a parameter, and the
  // second gets the same literal in parentheses, read by SQLite itself.
  ASSERT_EQ(run("create table d (f float, f2 float, n number, n2 number, p number(12,2), "
                "p2 number(12,2), v varchar2(60), v2 varchar2(60), i integer, i2 integer)"),
            kOk);
  // Edge cases: signed zeros, a point first or last, a leading plus or leading zeros, large
  // integers up to and past what a 64-bit integer holds, exponents, and texts that are empty,
  // contain a doubled quote, non-ASCII characters, padding spaces, or number-like content.
  std::vector<std::string> lits = {"0",
                                   "-0",
                                   "0.0",
                                   "-0.0",
                                   "5.",
                                   ".5",
                                   "-.5",
                                   "+7",
                                   "007",
                                   "1.25",
                                   "0.1",
                                   "-2.5",
                                   "123456789012345",
                                   "1234567890.12345",
                                   "0.000000000000001",
                                   "9007199254740993",
                                   "9223372036854775807",
                                   "-9223372036854775807",
                                   "-9223372036854775808",
                                   "9223372036854775808",
                                   "1e5",
                                   "-2.5e-3",
                                   "12345678901234567890.5",
                                   "'12.50'",
                                   "''",
                                   "'it''s'",
                                   "'äöü €'",
                                   "'  x  '",
                                   "'1e3'",
                                   "' 42 '"};
  // Decimals of up to 15 significant digits, at every place of the point.
  std::srand(14);
  // The fixed seed gives the same 300 decimals on every run. Each has 1 to 15 digits with the
  // point anywhere from first to last: digits "123" with point 0 give ".123", with point 3 "123.".
  // Every third one is negative.
  for (int k = 0; k < 300; ++k) {
    std::string digits;
    const int n = 1 + std::rand() % 15;
    for (int i = 0; i < n; ++i) digits.push_back(static_cast<char>('0' + std::rand() % 10));
    const int point = std::rand() % (n + 1);
    lits.push_back((k % 3 == 0 ? "-" : "") + digits.substr(0, point) + "." + digits.substr(point));
  }
  for (const std::string& l : lits) {
    // "l, (l)" is repeated five times, filling the ten columns in pairs.
    const std::string pair = l + ", (" + l + ")";
    const std::string sql = "insert into d values (" + pair + ", " + pair + ", " + pair + ", " +
                            pair + ", " + pair + ")";
    // A row may fail; when it does, nothing of it is stored, and the comparisons below still have
    // to agree.
    const int rc = run(sql);
    // Too many digits for NUMBER(12,2), or a text that is no number, fails the row.
    EXPECT_TRUE(rc == kOk || rc == kPrecisionTooLarge || rc == kInvalidNumber)
        << sql << ": " << c_->outcome().detail;
    // For every column, equality with the bare literal must match the same number of rows as
    // equality with its parenthesized form.
    for (const char* col : {"f", "n", "p", "v", "i"}) {
      const std::string a = col, b = a + "2";
      EXPECT_EQ(rows("select count(*) from d where " + a + " = " + l),
                rows("select count(*) from d where " + a + " = (" + l + ")"))
          << a << " = " << l;
    }
  }
  // In every stored row, each pair holds the same value and the same type. IS NOT treats two NULLs
  // as equal.
  EXPECT_EQ(rows("select count(*) from d where f is not f2 or n is not n2 or p is not p2 or "
                 "v is not v2 or i is not i2 or typeof(f) <> typeof(f2) or typeof(i) <> "
                 "typeof(i2) or typeof(v) <> typeof(v2)"),
            Strings{"i:0"});
  // An update filtered through bare literals must change exactly the rows that the parenthesized
  // filter finds.
  ASSERT_EQ(run("update d set f = 1.5, v = 'x' where n = 0.1 or n = '1.25'"), kOk);
  EXPECT_EQ(rows("select count(*) from d where f = 1.5 and v = 'x'"),
            rows("select count(*) from d where n = (0.1) or n = ('1.25')"));
}

// The client's bind variables keep their positions beside the literals that
// became parameters, and a statement that differs only in its literals runs
// with each one's own values.
TEST_F(Engine, BindsBesideLiterals) {
  // Client binds keep their positions 1 and 2 while the statement's literals become parameters,
  // and literals that differ per round give each round its own values.
  ASSERT_EQ(run("create table t (a number, b varchar2(9), c number, d char(3))"), kOk);
  for (int round = 0; round < 3; ++round) {
    const std::string b = "'x" + std::to_string(round) + "'";
    // Only :a and :c are client binds; the literals 'x0' and 'z' do not count, so bind_count is 2
    // and position 3 does not exist.
    ASSERT_EQ(c_->parse("insert into t values (:a, " + b + ", :c, 'z')"), kOk);
    ASSERT_EQ(c_->bind_count(), 2);
    ASSERT_EQ(c_->bind_integer(1, round), kOk);
    ASSERT_EQ(c_->bind_text(2, "4.50"), kOk);
    EXPECT_EQ(c_->bind_null(3), kBindNotFound);
    ASSERT_EQ(c_->execute(), kOk) << c_->outcome().detail;
    // The second execute stores another row with the same values, so every round appears twice
    // below.
    ASSERT_EQ(c_->execute(), kOk);  // the literals stay bound for another execute
  }
  // The text "4.50" bound into NUMBER c is stored as 4.5, and 'z' in CHAR(3) is padded to "z  ".
  EXPECT_EQ(rows("select a, b, c, d from t order by a"),
            (Strings{"n:0|t:x0|n:4.5|t:z  ", "n:0|t:x0|n:4.5|t:z  ", "n:1|t:x1|n:4.5|t:z  ",
                     "n:1|t:x1|n:4.5|t:z  ", "n:2|t:x2|n:4.5|t:z  ", "n:2|t:x2|n:4.5|t:z  "}));
  // One client bind among three literals; the ? is bind position 1.
  ASSERT_EQ(c_->parse("select b from t where a = 1 and c = ? and d = 'z'"), kOk);
  ASSERT_EQ(c_->bind_count(), 1);
  ASSERT_EQ(c_->bind_real(1, 4.5), kOk);
  ASSERT_EQ(c_->execute(), kOk);
  ASSERT_EQ(c_->fetch(), kOk);
  EXPECT_EQ(show(c_->value(0)), "t:x1");
  // Numbered binds are left as the client wrote them.
  ASSERT_EQ(c_->parse("select count(*) from t where a = ?2 and b = 'x2' and c = ?1"), kOk);
  EXPECT_EQ(c_->bind_count(), 2);
  // A select list keeps its literals: their type and size are what describe tells.
  ASSERT_EQ(c_->parse("select 'abc', 5 from t where a = 1"), kOk);
  ColumnInfo ci;
  ASSERT_EQ(c_->describe(1, ci), kOk);
  EXPECT_EQ(ci.type, kChar);
  EXPECT_EQ(ci.max_size, 3u);
  EXPECT_EQ(ci.name, "'abc'");
  ASSERT_EQ(c_->describe(2, ci), kOk);
  EXPECT_EQ(ci.type, kNumber);
}

// Literals made parameters count for nothing against the client's bind limit: a
// statement of many rows runs whatever their number, with its values stored as
// written, and a second run of it (from the cache) alike; the client's own binds
// are still held to the limit.
TEST_F(Engine, ManyLiteralsPastTheBindLimit) {
  ASSERT_EQ(run("create table t (k number, v varchar2(9))"), kOk);
  struct Case {
    int no;
    int rows;
    bool bind;  // one bind in the first row besides the literals
  };
  // Row counts just below, at and above 500, one with a client bind in the first row, and 1500.
  const Case cases[] = {
      {1, 499, false}, {2, 500, false}, {3, 501, false}, {4, 500, true}, {5, 1500, false}};
  long long want_rows = 0, want_sum = 0;
  for (const Case& c : cases) {
    std::string sql = "insert into t (k, v) values ";
    for (int r = 0; r < c.rows; ++r) {
      // k = no * 10000 + r is unique across all cases: case 3, row 500 gives 30500.
      const std::string k = std::to_string(c.no * 10000 + r);
      sql +=
          (r ? ",(" : "(") + k + (c.bind && r == 0 ? ", :b)" : ", 'v" + std::to_string(r) + "')");
      // Each row's k is added once here, then doubled after the loop because each statement runs
      // twice.
      want_sum += c.no * 10000 + r;
    }
    // Round 0 parses fresh and round 1 reuses the cached statement, binding again when the case
    // has a bind.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(c_->parse(sql), kOk) << "case " << c.no << ": " << c_->outcome().detail;
      if (c.bind) {
        ASSERT_EQ(c_->bind_text(1, "bound"), kOk) << "case " << c.no;
      }
      ASSERT_EQ(c_->execute(), kOk) << "case " << c.no << ": " << c_->outcome().detail;
      want_rows += c.rows;
    }
  }
  want_sum *= 2;
  EXPECT_EQ(rows("select count(*), sum(k) from t"),
            (Strings{"i:" + std::to_string(want_rows) + "|i:" + std::to_string(want_sum)}));
  // 30500 is case 3, row 500; 40000 is case 4, row 0, which holds the bound text; 51499 is case
  // 5's last row. Each appears twice, once per round.
  EXPECT_EQ(rows("select v from t where k = 30500 or k = 40000 or k = 51499 order by k"),
            (Strings{"t:v500", "t:v500", "t:bound", "t:bound", "t:v1499", "t:v1499"}));
  // Builds an IN list with the literal 1 followed by n placeholders; the literals 'x' and 1 do not
  // count toward the bind limit.
  auto binds = [](int n) {
    std::string sql = "select count(*) from t where v <> 'x' and k in (1";
    for (int i = 0; i < n; ++i) sql += ", ?";
    return sql + ")";
  };
  // 1000 client binds pass and 1001 fail, with any number of literals in the same statement.
  EXPECT_EQ(c_->parse(binds(1000)), kOk);
  EXPECT_EQ(c_->parse(binds(1001)), kBindNotFound);
}

// A value converted in the statement is stored as it was when it reached the
// column first: a computed double with the 15 digits of the column's text
// affinity, a text that reads as a number into a DATE refused as a number.
TEST_F(Engine, ConvertedInTheStatementStoredAsBefore) {
  ASSERT_EQ(run("create table t (k integer, n number, d date)"), kOk);
  // Cases run in order, each committed or rolled back alone. Case 4 updates the row that case 3
  // inserted, and case 8 targets case 1's row.
  struct Case {
    int no;
    const char* sql;
    int code;
  } cases[] = {
      {1, "insert into t (k, n) values (1, 0.1 + 0.2)", kOk},
      {2, "insert into t select 2, 0.1 + 0.2, null from dual", kOk},
      {3, "insert into t (k, n) values (3, 1)", kOk},
      {4, "update t set n = 1 / 3.0 where k = 3", kOk},
      {5, "insert into t (k, d) values (5, '20261213')", kInconsistentTypes},
      {6, "insert into t (k, d) values (6, ' 7.5 ')", kInconsistentTypes},
      {7, "insert into t select 7, null, '20261213' from dual", kInconsistentTypes},
      {8, "update t set d = '12' where k = 1", kInconsistentTypes},
      {9, "insert into t (k, d) values (9, '2026-12-13')", kOk},
  };
  for (const Case& c : cases) {
    // 0.1 + 0.2 is stored as 0.3 and 1 / 3.0 as 0.333333333333333, 15 significant digits. Text
    // that reads as a number ('20261213', ' 7.5 ', '12') is refused for DATE whether it comes from
    // VALUES, a SELECT or an UPDATE.
    EXPECT_EQ(run(c.sql), c.code) << "case " << c.no << ": " << c_->outcome().detail;
    // A refused case is rolled back and a successful one committed, so no case depends on a
    // transaction left open by the one before.
    if (c.code != kOk)
      ASSERT_EQ(s_->rollback(), kOk);  // each case on its own
    else
      ASSERT_EQ(s_->commit(), kOk);
  }
  // Case 8 failed, so row 1 keeps a NULL date. Only case 9's proper date text was stored.
  EXPECT_EQ(rows("select k, n, d from t order by k"),
            (Strings{"i:1|n:0.3|NULL", "i:2|n:0.3|NULL", "i:3|n:0.333333333333333|NULL",
                     "i:9|NULL|d:2026-12-13 00:00:00"}));
}

// A database made by an older version has conversion triggers that convert
// each stored row a second time; opening it puts the current ones in their
// place, which check the same.
TEST_F(Engine, OlderConversionTriggersAreReplacedOnOpen) {
  // A CHAR column and a NUMBER(5,1) column, so the table gets insert and update conversion
  // triggers.
  ASSERT_EQ(run("create table t (k integer, c char(4), n number(5,1))"), kOk);
  // Cursor, session and database are closed before the file is changed through a separate SQLite
  // connection.
  c_.reset();
  s_.reset();
  db_.reset();
  sqlite3* raw = nullptr;
  // A plain SQLite connection, with no engine functions registered; the trigger text below is only
  // stored, never run here.
  ASSERT_EQ(sqlite3_open((dir_ / "redori.db").c_str(), &raw), SQLITE_OK);
  // The triggers as the older version wrote them.
  const char* older =
      "DROP TRIGGER \"redori$ins$t\"; DROP TRIGGER \"redori$upd$t\";"
      "CREATE TRIGGER \"redori$ins$t\" AFTER INSERT ON \"t\" WHEN redori_in(NEW.\"c\",'C',4,0) "
      "IS NOT NEW.\"c\" COLLATE BINARY OR redori_in(NEW.\"n\",'N',5,1) IS NOT NEW.\"n\" COLLATE "
      "BINARY BEGIN UPDATE \"t\" SET \"c\" = redori_in(NEW.\"c\",'C',4,0), \"n\" = "
      "redori_in(NEW.\"n\",'N',5,1) WHERE rowid = NEW.rowid; END;"
      "CREATE TRIGGER \"redori$upd$t\" AFTER UPDATE OF \"c\", \"n\" ON \"t\" WHEN "
      "redori_in(NEW.\"c\",'C',4,0) IS NOT NEW.\"c\" COLLATE BINARY OR "
      "redori_in(NEW.\"n\",'N',5,1) "
      "IS NOT NEW.\"n\" COLLATE BINARY BEGIN UPDATE \"t\" SET \"c\" = "
      "redori_in(NEW.\"c\",'C',4,0), "
      "\"n\" = redori_in(NEW.\"n\",'N',5,1) WHERE rowid = NEW.rowid; END;";
  // sqlite3_exec runs the semicolon-separated statements one after another: two drops, then two
  // creates.
  ASSERT_EQ(sqlite3_exec(raw, older, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  // Opening through the engine replaces the triggers; the check below counts the two whose SQL
  // includes the call to redori_net().
  ASSERT_EQ(Database::open(dir_, limits_, db_), kOk);
  ASSERT_EQ(db_->open_session(s_), kOk);
  ASSERT_EQ(s_->open_cursor(c_), kOk);
  EXPECT_EQ(rows("select count(*) from sqlite_master where type = 'trigger' and sql like "
                 "'%redori_net()%'"),
            Strings{"i:2"});
  // '2.25' in NUMBER(5,1) is rounded to 2.3, and 'ab' in CHAR(4) is padded once to "ab  ".
  ASSERT_EQ(run("insert into t values (1, 'ab', '2.25')"), kOk);
  ASSERT_EQ(run("insert into t select 2, 'x', 3 from dual"), kOk);
  // The replacement triggers still check: five characters are too many for CHAR(4), and 12345 has
  // five integer digits where NUMBER(5,1) allows four.
  EXPECT_EQ(run("insert into t values (3, 'abcde', 1)"), kValueTooLarge);
  EXPECT_EQ(run("update t set n = 12345 where k = 1"), kPrecisionTooLarge);
  EXPECT_EQ(rows("select k, c, n from t order by k"),
            (Strings{"i:1|t:ab  |n:2.3", "i:2|t:x   |n:3"}));
}

}  // namespace
