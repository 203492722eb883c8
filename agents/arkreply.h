// arkreply - open reply files handed from an extension agent to the HTTP
// thread that reads them.
//
// An agent that writes a reply file and names it in WSX_OK "@name" may leave
// the file open here instead of closing it; the HTTP thread that reparses
// the file takes the descriptor by the same name and reads it without
// opening the file again.  The name stays the reference: a file nobody takes
// is found by name as before.  At most REPLY_FILES_KEPT descriptors are
// held; beyond that the oldest is closed (its file remains for the taker to
// open).  Used from the server's one operating-system thread.
#pragma once

#include <cstddef>

inline constexpr size_t REPLY_FILES_KEPT = 64;

// Keeps fd (open for reading, any offset) as the reply file `name`; an
// earlier descriptor of the same name is closed.  The caller no longer owns
// fd.  A negative fd or an empty name is ignored.
void keep_reply_file(const char* name, int fd);
// The descriptor kept for `name`, which the caller now owns, or -1.
int take_reply_file(const char* name);
// Closes the descriptor kept for `name`, if any (the reply was not sent).
void drop_reply_file(const char* name);
// Closes every kept descriptor.
void drop_reply_files();
