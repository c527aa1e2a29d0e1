#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ui {

using JobId = std::uint64_t;

// The files that running jobs read or write. A new request that touches one of
// them is refused, so two jobs never work on the same file at once.
// Used on the GUI thread only.
class RunningFiles {
  public:
    // The first of `paths` that a running job reads or writes, if any.
    std::optional<std::string> busy_one_of(const std::vector<std::string>& paths) const;
    void claim(JobId job, std::vector<std::string> paths);
    void release(JobId job);

  private:
    std::map<JobId, std::vector<std::string>> claims_;
};

}  // namespace ui
