#pragma once

namespace core {

// Keeps what the process holds (the password, the key, the file's content)
// out of crash dumps and out of other programs' reach, as password managers
// do, and, on Windows, keeps DLLs from being loaded from the working folder.
// Called first thing at start. Best effort: a step the system refuses leaves
// the program as it would be without it, and it runs on.
void guard_process();

}  // namespace core
