// Not dumpable: no core file is written, /proc/<pid>/mem and ptrace are
// closed to other processes of the same user, and the files under
// /proc/<pid> belong to root. A zero core limit too, for a crash collector
// that a core pattern pipe would feed regardless.
#include <sys/prctl.h>
#include <sys/resource.h>

#include "process_guard.h"

namespace core {

void guard_process() {
    const struct rlimit none { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace core
