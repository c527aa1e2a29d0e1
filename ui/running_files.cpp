/*
 * Keeps the claimed paths per job id and searches them by exact string comparison.
 */
#include "running_files.h"

#include <algorithm>

namespace ui {

std::optional<std::string> RunningFiles::busy_one_of(const std::vector<std::string>& paths) const {
    for (const std::string& path : paths) {
        for (const auto& [job, claimed] : claims_) {
            if (std::ranges::find(claimed, path) != claimed.end()) return path;
        }
    }
    return std::nullopt;
}

void RunningFiles::claim(JobId job, std::vector<std::string> paths) {
    // A second claim under the same id replaces the first list.
    claims_[job] = std::move(paths);
}

void RunningFiles::release(JobId job) { claims_.erase(job); }

}  // namespace ui
