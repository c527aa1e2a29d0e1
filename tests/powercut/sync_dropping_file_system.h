#pragma once

#include <string>

#include "tests/core/forwarding_file_system.h"

namespace powercut {

// Drops every request to make data or names durable. The rig must catch a job
// run through it, or the rig cannot see a missing sync at all.
class SyncDroppingFileSystem : public jobtest::ForwardingFileSystem {
  public:
    void sync(const core::FileHandle& /*file*/) override {}
    void sync_folder_of(const std::string& /*path*/) override {}
};

}  // namespace powercut
