#pragma once

#include "tests/powercut/cached_read_back_file_system.h"

namespace powercut {

// Drops every request to make data or names durable, the read-back past the
// cache included (emptying the cache writes its dirty pages out). The rig must
// catch a job run through it, or the rig cannot see a missing sync at all.
class SyncDroppingFileSystem : public CachedReadBackFileSystem {
  public:
    void sync(core::FileHandle& /*file*/) override {}
    void sync_folder(const core::FolderHandle& /*folder*/) override {}
};

}  // namespace powercut
