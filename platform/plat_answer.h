// What a look at something outside the process answered. A call that failed
// for lack of resources (no descriptor or memory left, an interruption, a
// limit of the moment) says nothing of what it asked about: its answer is
// "not known now", which is looked at again later and never ends, deletes,
// resets or records anything. Only the errno values listed as sure in
// plat_answer.cpp tell something of the thing itself.
#pragma once

enum plat_answer {
  PLAT_NOT_KNOWN_NOW = -1,  // nothing can be told now: look again later
  PLAT_GONE = 0,            // there is no such thing (no file, no process under the pid, a peer gone)
  PLAT_SEEN = 1,            // the look saw it
  PLAT_REFUSED = 2,         // it is there, or may be, and refuses the caller (access, type, name)
};

// The answer a failed call's errno gives: PLAT_GONE or PLAT_REFUSED for the
// sure ones, PLAT_NOT_KNOWN_NOW for every other value (EMFILE, ENFILE,
// ENOMEM, EINTR, EAGAIN, EIO, and any the list does not name).
plat_answer plat_errno_answer(int err);
// True when err is one of the sure answers above.
bool plat_errno_is_sure(int err);
