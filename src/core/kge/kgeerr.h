// kgeerr: the error numbers that cross layers, apart from the error stack's
// interface so that the lowest layers can name them without taking on kge.
//
// Each layer names the numbers it raises in its own enumeration, next to its
// calls, with the number written out: the message files hold the texts, and a
// test finds every such enumerator and looks for its text. Where one layer
// returns a number that another acts on by value (a break, the end of the
// channel, a NULL column), both enumerators are checked against the name here
// at compile time, so that neither layer can change the number alone.
#pragma once

inline constexpr int KGEN_INTERNAL = 600;       // internal error; the arguments say where
inline constexpr int KGEN_FATAL = 603;          // fatal error; the session cannot continue
inline constexpr int KGEN_BADCURSOR = 1001;     // cursor number that names no cursor
inline constexpr int KGEN_BADBIND = 1006;       // bind position outside the statement
inline constexpr int KGEN_ENDOFLIST = 1007;     // describe past the last select-list item
inline constexpr int KGEN_NOTLOGGEDON = 1012;   // connected but not logged on
inline constexpr int KGEN_LOGON = 1017;         // user name or password refused
inline constexpr int KGEN_BADARG = 1084;        // an argument the call cannot take
inline constexpr int KGEN_NODATA = 1403;        // fetch past the last row
inline constexpr int KGEN_NULL = 1405;          // a fetched column is NULL; the row is delivered
inline constexpr int KGEN_TRUNCATED = 1406;     // a fetched value was cut to its buffer
inline constexpr int KGEN_BADFORMAT = 1457;     // packed-decimal format out of range
inline constexpr int KGEN_BREAK = 3111;         // the peer's break arrived; the call was cut off
inline constexpr int KGEN_EOF = 3113;           // end of file on the channel
inline constexpr int KGEN_WOULDBLOCK = 3123;    // non-blocking: nothing yet, call again
inline constexpr int KGEN_NOTOPEN = 12153;      // the connection is not open
inline constexpr int KGEN_UNRESOLVED = 12154;   // the connect identifier could not be resolved
inline constexpr int KGEN_INTERRUPTED = 12552;  // the wait for the peer was given up
inline constexpr int KGEN_NLS = 12705;          // the client's language settings cannot be read
