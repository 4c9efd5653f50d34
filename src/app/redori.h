// The redori command processor: the one state record of the process, the command
// table the loop dispatches by, and the entry points of the commands. Everything the
// parent sees goes to standard output; nothing is ever written to standard error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "oci/oci.h"

// Longest command line, its line end not counted: a longer one is refused whole.
inline constexpr std::size_t MAX_LINE = 32767;
// Room of every text field of dbstr, terminator included.
inline constexpr std::size_t TEXT_FIELD = 256;

// The process-wide state. The logon, cursor and host areas are owned here and handed
// to the call interface; the host area's layout is the library's alone.
struct dbstr {
  std::int32_t empty_reads;  // consecutive empty reads; the loop ends past 1000
  std::int32_t connected;    // 1 while a logon and its cursor are open
  oci_lda lda;
  oci_cda cda;
  alignas(8) unsigned char hda[OCI_HDA_SIZE];
  std::int32_t echo;        // 1: "sexec=" prints the column-name line first
  std::int32_t msglevel;    // 0, 1 or 2
  std::int32_t flushcount;  // > 0: newline after every flushcount delimited rows
  char row_delim[TEXT_FIELD];
  char col_delim[TEXT_FIELD];
  char null_token[TEXT_FIELD];
  char alias[TEXT_FIELD];  // database alias of the last logon attempt
  char user[TEXT_FIELD];   // user name of the last logon attempt
};

// Standard output reaches the parent through one large buffer, handed over whenever
// Redori is about to wait (for a command or for the server) and whenever it fills: a
// parent never waits on text Redori holds while Redori itself waits.
inline constexpr std::size_t OUTPUT_BUFFER = 65536;
// Gives standard output its buffer; before any output.
void setup_output();
// Hands everything held to the parent: the hook run before every wait.
void flush_output();

// Sets the start values; -1 for a null record, else 0.
int init_dbstr(dbstr* db);

// Reads and runs command lines until "EXIT", the empty-read limit or a caught
// signal; always returns -1.
int get_command(dbstr* db);

// Runs one command line (already stripped of its line end). Returns -1 when the
// line ends the loop ("EXIT"), else 0 whatever the command's own outcome.
int run_command(dbstr* db, char* line);

// One entry of the command table: a line whose first `compared` characters equal
// `keyword` (in any case when `any_case`) runs `action` with the text starting at
// `arg_at`. The first matching entry wins; a line that matches none is unknown.
struct command {
  const char* keyword;
  std::size_t compared;
  std::size_t arg_at;
  bool any_case;
  bool ends_loop;
  int (*action)(dbstr* db, char* arg);
};
extern const std::array<command, 13> command_table;

// The matching entry of command_table, or null for an unknown command.
const command* find_command(const char* line);

// ---- Connections. Messages go to stdout; database errors are never shown.

// "connect": `connect_string` is user/password[@alias], split in place; the
// password is wiped from it once used. A logon still open is logged off first,
// silently. 0 when connected, else -1.
int open_db_connection(dbstr* db, char* connect_string);
// olog with the three texts; 0 on success, 1 on failure.
int connect_user(oci_lda* lda, unsigned char* hda, const char* user, const char* password,
                 const char* alias);
// 0 when a logon was closed ("Connection Closed."), -1 when there was none.
int close_db_connection(dbstr* db);
// Closes the cursor and logs off as far as the records' V2 codes allow.
void do_exit(oci_lda* lda, oci_cda* cda);
// 0 when the commit was done, -1 when it failed (nothing was stored then).
int commit(dbstr* db);
// 0 whatever the database answered: a rollback that fails leaves nothing stored
// either.
int rollback(dbstr* db);
// Hook called after a failed call. It prints nothing: callers print their own
// fixed messages, and the database's texts never reach the parent.
void oci_error(oci_lda* lda, oci_record* failed, int msglevel);

// ---- Statements and result layouts.

// Most select-list columns a statement handles; later ones are not fetched.
inline constexpr int MAX_COLUMNS = 50;
// Name buffer of a description and value buffer of a column.
inline constexpr int NAME_SIZE = 1024;
inline constexpr int VALUE_SIZE = 1024;
// Bytes of a LONG value delivered per fetch or oflng piece.
inline constexpr int LONG_PIECE = 1023;

struct column_desc {
  std::int32_t size;     // describe size; 9 for DATE and 18 for ROWID once defined
  std::int16_t type;     // internal type (OCI_T_*)
  char name[NAME_SIZE];  // not NUL-terminated: name_len counts it
  std::int32_t name_len;
  std::int32_t display_size;
  std::int16_t precision;
  std::int16_t scale;
  std::int16_t null_ok;
};

struct column_buffer {
  // Text of at most VALUE_SIZE-1 characters, or a LONG's first piece; the spare
  // byte keeps even a full LONG piece terminated.
  unsigned char value[VALUE_SIZE + 1];
  std::int16_t indicator;  // negative: NULL in this row
  std::uint16_t returned_len;
  std::uint16_t column_rc;
};

// Result layouts.
inline constexpr int LAYOUT_PLAIN = 0;
inline constexpr int LAYOUT_DELIMITED = 1;

// "exec=": any statement, a query's rows in the plain layout. 0 or -1.
int exec_db_sql(dbstr* db, const char* sql);
// "sexec=": [start;count;]SELECT ..., rows in the delimited layout. 0 or -1.
int sexec_db_sql(dbstr* db, char* arg);
// Describes and defines up to MAX_COLUMNS columns; their number, or -1.
int sdescribe_define(oci_lda* lda, oci_cda* cda, column_desc* desc, column_buffer* buf,
                     int msglevel);
// 0 when `sql` starts with SELECT in any case, else -1.
int validate_select(const char* sql);
// Copies `src` to `dst` (which may be the same buffer) without leading and trailing
// blanks, tabs and newlines; returns dst.
char* remove_white(const char* src, char* dst);

void print_header(int ncols, const column_desc* desc, int layout, dbstr* db);
// Fetches and prints rows: skips `start` rows first (<= 0: none) and prints at most
// `count` (<= 0: all). 0 when the rows ran out or the count was reached; -1 when
// fetching failed for good (nothing of that fetch is printed).
int print_rows(oci_lda* lda, oci_cda* cda, int ncols, column_desc* desc, column_buffer* buf,
               int msglevel, int layout, int flushcount, dbstr* db, int start, int count);
// Prints the rest of the LONG column at `pos` (from 1) after its first piece.
void fetch_long(oci_lda* lda, oci_cda* cda, int pos, column_desc* desc, column_buffer* buf,
                int msglevel, dbstr* db);

// ---- Block update/insert.

// "updins=": records separated by DEL, split in place. 0 or -1.
int block_update_insert(dbstr* db, char* arg);
// Cuts `text` at every `sep` into at most `max` items (the rest is dropped); an
// empty text is one empty item. Returns the number of items.
int get_list(char* text, char sep, char** items, int max);
// Drops the last character of `text` when it is `sep`.
void remove_separator(char* text, char sep);

// Termination signals. The handler only records the signal and writes one byte to
// a self-pipe whose read end is interrupt_fd(): every blocking wait polls that fd
// beside its own, gives up when it becomes readable, and the loop then closes the
// logon and ends the process with status 0.
extern "C" void sigcatch(int sig);
// Creates the self-pipe and installs sigcatch; 0 on success, -1 on failure.
int install_sigcatch();
// Read end of the self-pipe (-1 before install_sigcatch); readable once a signal came.
int interrupt_fd();
// The signal caught, or 0 while none was.
int interrupted();
// Empties the self-pipe, so that a wait made while closing the logon is cut short
// only by a further signal. The recorded signal stays.
void clear_interrupt_fd();
