#include <strings.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/line_reader.h"
#include "app/redori.h"
#include "app/trace.h"

namespace {

constexpr const char* PROMPT = "REDORI>\n";
// Consecutive empty reads after which the parent is taken to be gone.
constexpr int LOOP_LIMIT = 1000;

void print(const char* text) {
  std::fputs(text, stdout);
}

// Decimal value with the leniency of atoi (leading blanks, sign, digits up to the
// first other character, 0 when there are none), but saturating instead of
// overflowing.
int decimal(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Setting texts longer than the field are cut, never written past it.
void set_text(char (&field)[TEXT_FIELD], const char* text) {
  std::size_t len = strnlen(text, TEXT_FIELD - 1);
  std::memcpy(field, text, len);
  field[len] = '\0';
}

int exit_command(dbstr* db, char*) {
  std::fputs(PROMPT, stdout);
  close_db_connection(db);
  std::fflush(stdout);
  return 0;
}

int close_command(dbstr* db, char*) {
  return close_db_connection(db);
}

int exec_command(dbstr* db, char* arg) {
  return exec_db_sql(db, arg);
}

int setmsg_command(dbstr* db, char* arg) {
  int n = decimal(arg);
  db->msglevel = n == 0 ? 0 : n == 2 ? 2 : 1;
  return 0;
}

int setflush_command(dbstr* db, char* arg) {
  db->flushcount = decimal(arg);
  return 0;
}

int setecho_command(dbstr* db, char* arg) {
  db->echo = std::strcmp(arg, "1") == 0 ? 1 : 0;
  return 0;
}

int setrd_command(dbstr* db, char* arg) {
  if (*arg != '\0') set_text(db->row_delim, arg);
  return 0;
}

int setcd_command(dbstr* db, char* arg) {
  if (*arg != '\0') set_text(db->col_delim, arg);
  return 0;
}

int setnull_command(dbstr* db, char* arg) {
  set_text(db->null_token, arg);
  return 0;
}

int setppid_command(dbstr*, char*) {
  return 0;
}

// Signal path: abandon the command, close the logon, and let main end with 0.
int leave_on_signal(dbstr* db) {
  std::fflush(stdout);
  clear_interrupt_fd();
  close_db_connection(db);
  std::fflush(stdout);
  return -1;
}

}  // namespace

// Tested in this order; the first match wins.
const std::array<command, 13> command_table = {{
    {"EXIT", 4, 4, true, true, exit_command},
    {"connect", 7, 8, false, false, open_db_connection},
    {"close", 5, 5, false, false, close_command},
    {"sexec=", 6, 6, false, false, sexec_db_sql},
    {"updins=", 7, 7, false, false, block_update_insert},
    {"exec=", 5, 5, false, false, exec_command},
    {"setmsg=", 7, 7, false, false, setmsg_command},
    {"setflush=", 9, 9, false, false, setflush_command},
    {"setecho=", 8, 8, false, false, setecho_command},
    {"setrd=", 6, 6, false, false, setrd_command},
    {"setcd=", 6, 6, false, false, setcd_command},
    {"setnull=", 8, 8, false, false, setnull_command},
    {"setppid=", 8, 8, false, false, setppid_command},
}};

void setup_output() {
  // The C library sizes a buffer it allocates itself by the file, not by the size
  // asked for: the buffer is given.
  static char buffer[OUTPUT_BUFFER];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void flush_output() {
  std::fflush(stdout);
}

int init_dbstr(dbstr* db) {
  if (db == nullptr) return -1;
  // Byte-wise, so the records' padding is cleared too: the call interface treats a
  // record as cleared bytes, not as a value.
  std::memset(db, 0, sizeof *db);
  db->msglevel = 1;
  set_text(db->row_delim, ";");
  set_text(db->col_delim, "~|");
  set_text(db->null_token, "~^");
  return 0;
}

const command* find_command(const char* line) {
  // Most keywords differ from the line in their first letter already.
  const int first = static_cast<unsigned char>(line[0]);
  for (const command& c : command_table) {
    const int k = static_cast<unsigned char>(c.keyword[0]);
    if (c.any_case ? std::tolower(first) != std::tolower(k) : first != k) continue;
    int diff = c.any_case ? strncasecmp(line, c.keyword, c.compared)
                          : std::strncmp(line, c.keyword, c.compared);
    if (diff == 0) return &c;
  }
  return nullptr;
}

int run_command(dbstr* db, char* line) {
  const command* c = find_command(line);
  if (c == nullptr) {
    print("Error: unknown command\n");
    return 0;
  }
  // An argument that would start past the end of the line (a bare "connect") is
  // empty.
  std::size_t len = std::strlen(line);
  char* arg = c->arg_at <= len ? line + c->arg_at : line + len;
  c->action(db, arg);
  return c->ends_loop ? -1 : 0;
}

int get_command(dbstr* db) {
  // Room for the longest line, a carriage return, its newline and the terminator.
  std::array<char, MAX_LINE + 3> line{};
  app::line_reader reader(STDIN_FILENO, interrupt_fd(), MAX_LINE, flush_output);
  for (;;) {
    print(PROMPT);
    const app::read_status got = reader.next(line);
    if (got == app::read_status::interrupted) return leave_on_signal(db);
    starttick = gethrtime();
    if (got == app::read_status::too_long) {
      // Refused whole: running a piece of it could commit a cut block or run
      // text that was only data in the line the parent sent.
      db->empty_reads = 0;
      DBG("get_command(line too long)", "refused", "NA", DBG_NORC);
      print("Error: command line too long\n");
      continue;
    }

    std::size_t len = std::strlen(line.data());
    if (len > 1 && line[len - 1] == '\n') line[--len] = '\0';
    // Only a carriage return that ends the line belongs to the line end; one inside
    // the line is part of the command. A line of a carriage return alone is
    // dropped unanswered and uncounted.
    if (len > 0 && line[len - 1] == '\r') {
      if (len == 1) continue;
      line[--len] = '\0';
    }
    if (line[0] == '\0') {
      DBG("get_command(empty line)", line.data(), "NA", DBG_NORC);
      ++db->empty_reads;
    } else {
      db->empty_reads = 0;
    }
    if (db->empty_reads > LOOP_LIMIT) {
      DBG("get_command(SELVANTO_LOOP_LIMIT exceeded)", "exit", "NA", DBG_NORC);
      return -1;
    }
    // The masked copy of the line is made only for a trace that is written.
    if (infotrace != 0) DBG("get_command", app::trace_text(line.data()).c_str(), "NA", DBG_NORC);

    if (run_command(db, line.data()) < 0) {
      DBG("get_command", "return rc=-1", "NA", -1);
      return -1;
    }
    if (interrupted() != 0) return leave_on_signal(db);
  }
}
