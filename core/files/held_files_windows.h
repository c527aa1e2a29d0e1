// Other programs open a file for a moment after it was written or closed (a
// virus scanner, the search indexer, the preview pane, a sync client); a
// rename or a deletion meanwhile fails with a sharing, lock or access error.
// Mature Windows programs wait such a moment out, for a bounded time: so do
// the seam's renames, deletions and attribute changes.
#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>

#include "system_windows.h"

namespace core::win32 {

// The errors a hold by another program gives: for a rename, a deletion or an
// attribute change (where Windows may say "access denied"), and for an open,
// which a hold refuses only with a sharing or lock violation.
bool may_be_held(DWORD error);
bool open_may_be_held(DWORD error);

constexpr std::chrono::milliseconds kHoldWait{2000};
constexpr DWORD kFirstPauseMs = 10;
constexpr DWORD kLongestPauseMs = 100;

// Runs `attempt` (ERROR_SUCCESS or why it failed) until it succeeds, fails
// otherwise than by a hold (as `held` tells), or the wait is over: its last
// answer.
template <typename Attempt>
DWORD waiting_out_holds(Attempt attempt, bool (*held)(DWORD) = may_be_held) {
    const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
    DWORD pause = kFirstPauseMs;
    for (;;) {
        const DWORD error = attempt();
        if (!held(error) || std::chrono::steady_clock::now() >= deadline) return error;
        ::Sleep(pause);
        pause = std::min(pause * 2, kLongestPauseMs);
    }
}

// Why a step on these files failed once the wait was over: "another program
// is using it" where one is, else the system's own reason.
std::string reason_after_wait(DWORD error, std::initializer_list<std::wstring> files);

}  // namespace core::win32
