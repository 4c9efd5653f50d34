// The operator's log: one timestamped line per event (connections, failed logons,
// protocol violations, statement errors, start and shutdown), on standard error or
// a file. Lines are whole: writers are serialized.
#pragma once

#include <string>

namespace redori_server {

// Sends the log to path (appended; created with mode 0600) instead of standard
// error. Returns the system error number, 0 on success.
int log_to_file(const std::string& path);
// No lines at all.
void log_quiet();
// One line: "YYYY-MM-DDTHH:MM:SS.mmmZ " (UTC), the text, a newline.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace redori_server

namespace redori_server {

// The text of num in the installed American message file of product and facility
// ("rdbms", "ard"), under ARDEN_HOME; empty when there is none.
std::string message_text(const char* product, const char* facility, int num);

}  // namespace redori_server
