// Handles whose input may still hold the unread rest of an earlier reply: an
// exchange that was given up on (the read timed out or failed) or that stopped
// before the end of its reply (a status ended it, or the reply was longer than
// the caller wanted). The next request on such a handle first drops what is
// queued; every other request goes out without that extra read.
#pragma once

namespace hexra::link {

void note_unread_input(void *handle);
// True once for a noted handle, which is then no longer noted.
bool take_unread_input(void *handle);
// The handle is closed: a later handle at the same address starts clean.
void forget_unread_input(void *handle);

}  // namespace hexra::link
