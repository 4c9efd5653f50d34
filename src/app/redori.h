// The redori command processor: the one state record of the process, the command
// table the loop dispatches by, and the entry points of the commands. Everything the
// parent sees goes to standard output; nothing is ever written to standard error.
#ifndef REDORI_APP_REDORI_H
#define REDORI_APP_REDORI_H

#include <array>
#include <cstddef>
#include <cstdint>

// Longest command line: a longer one is handled in pieces of this size.
inline constexpr std::size_t MAX_LINE = 32767;
// Room of every text field of dbstr, terminator included.
inline constexpr std::size_t TEXT_FIELD = 256;

// The process-wide state. The logon, cursor and host areas are owned here and handed
// to the call interface, which alone knows their layout.
struct dbstr {
  std::int32_t empty_reads;  // consecutive empty reads; the loop ends past 1000
  std::int32_t connected;    // 1 while a logon and its cursor are open
  alignas(8) unsigned char lda[64];
  alignas(8) unsigned char cda[64];
  alignas(8) unsigned char hda[256];
  std::int32_t echo;        // 1: "sexec=" prints the column-name line first
  std::int32_t msglevel;    // 0, 1 or 2
  std::int32_t flushcount;  // > 0: newline after every flushcount delimited rows
  char row_delim[TEXT_FIELD];
  char col_delim[TEXT_FIELD];
  char null_token[TEXT_FIELD];
  char alias[TEXT_FIELD];  // database alias of the last logon attempt
  char user[TEXT_FIELD];   // user name of the last logon attempt
};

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

// Logon commands and statement runners.
int open_db_connection(dbstr* db, char* connect_string);
int close_db_connection(dbstr* db);
int exec_db_sql(dbstr* db, const char* sql);
int sexec_db_sql(dbstr* db, char* arg);
int block_update_insert(dbstr* db, char* arg);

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

#endif
