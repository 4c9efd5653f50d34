// redori: the co-process entry. Commands come one per line on standard input; the
// answers, each followed by the prompt line, go to standard output.
#include <clocale>

#include "app/redori.h"
#include "app/trace.h"
#include "net/nt/nt.h"

int main() {
  setinfotrace();
  dbstr db;
  init_dbstr(&db);
  install_sigcatch();
  // A signal must also end a wait of the transport, not only of the line reader.
  ntsetintr(interrupt_fd());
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
