#pragma once

#include <string>

#include "forwarding_file_system.h"

namespace jobtest {

// A file system like exFAT through FUSE: no rename that refuses to replace,
// and (unless links are allowed) no hard links either.
class NoNoReplaceFileSystem : public ForwardingFileSystem {
  public:
    explicit NoNoReplaceFileSystem(bool links = false) : links_(links) {}

    core::NameStep rename_no_replace(const core::FolderHandle&, const std::string&,
                                     const std::string&) override {
        return core::NameStep::Unsupported;
    }
    core::NameStep link_no_replace(const core::FolderHandle& folder, const std::string& from,
                                   const std::string& to) override {
        if (links_) return inner().link_no_replace(folder, from, to);
        return core::NameStep::Unsupported;
    }

  private:
    bool links_;
};

}  // namespace jobtest
