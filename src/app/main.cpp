// redori: the co-process entry. Commands come one per line on standard input; the
// answers, each followed by the prompt line, go to standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/redori.h"
#include "app/trace.h"

namespace {

constexpr const char* USAGE =
    "Usage: redori [--version | --help]\n"
    "\n"
    "A co-process: it reads one command per line on standard input and answers each\n"
    "on standard output, followed by the line \"REDORI>\". Settings come from the\n"
    "environment (ARDEN_HOME, NLS_LANG, ANS_ADMIN, KESTRAVIN_TRACE,\n"
    "KESTRAVIN_TRACE_DIR, ...); any other command line is ignored.\n";

// A setting a lower layer passed over goes to the trace log, never to the output.
void note_to_trace(std::string_view note) {
  DBG("settings", std::string(note).c_str(), "NA", DBG_NORC);
}

// Without ARDEN_HOME the installation home is the one this executable came with:
// "../home" beside it in a build tree, "../share/redori" once installed. Empty when
// a home is set; otherwise the reason none could be, for the trace log.
std::string find_home() {
  if (const char* home = std::getenv("ARDEN_HOME"); home != nullptr && *home != '\0') return "";
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "no installation home: ARDEN_HOME is not set and the executable is not found";
  const std::string path(exe, static_cast<std::size_t>(n));
  const std::string dir = path.substr(0, path.rfind('/'));
  for (const char* below : {"/../home", "/../share/redori"}) {
    char real[PATH_MAX];
    struct stat st {};
    if (realpath((dir + below).c_str(), real) != nullptr && stat(real, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      setenv("ARDEN_HOME", real, 1);
      return "";
    }
  }
  return "no installation home: ARDEN_HOME is not set and neither " + dir + "/../home nor " + dir +
         "/../share/redori exists";
}

}  // namespace

int main(int argc, char** argv) {
  setup_output();
  // Only these two words, alone, are answered; a parent that passes anything else
  // gets the co-process as it always did.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("redori " REDORI_VERSION "\n", stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  setinfotrace();
  ocinoteset(note_to_trace);
  if (std::string why = find_home(); !why.empty()) {
    DBG("main", why.c_str(), "NA", DBG_NORC);
  }
  dbstr db;
  init_dbstr(&db);
  install_sigcatch();
  // A signal must also end a wait of the transport, not only of the line reader.
  ocisetintr(interrupt_fd());
  // Whatever is held for the parent goes out before Redori waits for the server.
  ocisetwaithook(flush_output);
  starttick = gethrtime();
  DBG("main", "enter loop", "NA", DBG_NORC);
  std::setlocale(LC_ALL, "");

  int rc;
  while ((rc = get_command(&db)) == 0) {
  }
  // A caught signal ends the process as it would have from the handler: logon
  // closed, no closing trace line, status 0.
  if (interrupted() == 0) DBG("main", "loop finished, return", "NA", rc);
  return 0;
}
