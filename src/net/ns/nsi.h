// Session layer internals shared by its source files.
#pragma once

#include <string>

#include "net/nl/nl.h"
#include "net/ns/ns.h"

// Fills the caller's error record; with secondary 12560 the transport's error block is
// copied in and cleared.
void nsseterr(nsconn* c, int op, int ans, int ans2);
// Same, from a transport error block when no context exists (a failed open).
void nsseterrnt(nsconn* c, int op, int ans, const nterr& t);
// Canonical text of one node alone (nlnvcrs would also write its following siblings).
std::string nsnvtext(const nlnvnode* n);
