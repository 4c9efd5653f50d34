// Rows per second of a large fetch through the engine's cursor, beside the same
// query stepped directly on SQLite over the same file, and of inserts with the
// dialect's conversions. Run by hand: build/bin/srvsql_bench.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "server/sql/srvsql.h"

using namespace srvsql;

namespace {

// Rows filled into t once; each fetch iteration reads all of them.
constexpr int kRows = 100000;

struct Fixture {
  std::string root;
  std::unique_ptr<Database> db;
  std::unique_ptr<Session> session;

  // Makes a temporary folder and a database in it, creates t, fills it and commits; any failure
  // aborts, since no benchmark can run without the table.
  Fixture() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/srvsql-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    root = tmpl;
    if (Database::create(root + "/db", Limits{}, db) != kOk || db->open_session(session) != kOk)
      abort();
    std::unique_ptr<Cursor> c;
    session->open_cursor(c);
    const std::string fill =
        "insert into t with recursive r(i) as (select 1 union all select i + 1 from r where i < " +
        std::to_string(kRows) + ") select i, 'name ' || i, '2024-01-01 10:00:00', i * 1.25 from r";
    for (const std::string& sql :
         {std::string("create table t (id number(10), name varchar2(30), d date, "
                      "amount number(12,2))"),
          fill})
      if (c->parse(sql) != kOk || c->execute() != kOk) abort();
    if (session->commit() != kOk) abort();
  }
  ~Fixture() {
    // The session goes before the database it came from, and the files go last.
    session.reset();
    db.reset();
    std::filesystem::remove_all(root);
  }
};

Fixture& fixture() {
  // Built on first use by whichever benchmark runs first, shared by all three, and destroyed at
  // exit.
  static Fixture f;
  return f;
}

void BM_EngineFetch(benchmark::State& state) {
  Fixture& f = fixture();
  std::unique_ptr<Cursor> c;
  f.session->open_cursor(c);
  int64_t rows = 0;
  for (auto _ : state) {
    // Parsing inside the loop puts statement preparation into the engine's timing, whereas SQLite
    // prepares once.
    if (c->parse("select id, name, d, amount from t") != kOk || c->execute() != kOk) abort();
    while (c->fetch() == kOk) {
      for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(c->value(i));
      ++rows;
    }
  }
  // Items are rows, so the report gives rows per second over all iterations.
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_EngineFetch)->Unit(benchmark::kMillisecond);

void BM_SqliteFetch(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((f.db->dir() / "redori.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr))
    abort();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "select id, name, d, amount from t", -1, &st, nullptr)) abort();
  int64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < 4; ++i) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, i));
        benchmark::DoNotOptimize(sqlite3_column_bytes(st, i));
      }
      ++rows;
    }
    // Rewinds the statement so the next iteration reads every row again.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_SqliteFetch)->Unit(benchmark::kMillisecond);

void BM_EngineInsert(benchmark::State& state) {
  Fixture& f = fixture();
  std::unique_ptr<Cursor> c;
  f.session->open_cursor(c);
  int64_t n = 0;
  for (auto _ : state) {
    if (c->parse("insert into t values (:1, :2, :3, :4)") != kOk) abort();
    c->bind_integer(1, n);
    c->bind_text(2, "inserted");
    c->bind_text(3, "2024-06-30 12:00:00");
    c->bind_text(4, "123.45");
    if (c->execute() != kOk) abort();
    ++n;
  }
  // Discards the inserted rows, so t still holds kRows rows afterwards.
  f.session->rollback();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_EngineInsert);

}  // namespace
