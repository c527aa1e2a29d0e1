#pragma once

#include "tests/core/forwarding_file_system.h"

namespace powercut {

// Drops every request to make data or names durable. The rig must catch a job
// run through it, or the rig cannot see a missing sync at all.
class SyncDroppingFileSystem : public jobtest::ForwardingFileSystem {
  public:
    void sync(core::FileHandle& /*file*/) override {}
    void sync_folder(const core::FolderHandle& /*folder*/) override {}
};

}  // namespace powercut
