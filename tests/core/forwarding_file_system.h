#pragma once

#include <string>

#include "core/file_system.h"

namespace jobtest {

// Passes every call to the platform's file system. Test decorators derive from
// it and override only the steps they disturb.
class ForwardingFileSystem : public core::FileSystem {
  public:
    core::FileHandle open_input(const std::string& path) override {
        return inner_.open_input(path);
    }
    core::MappedRegion map_input(const core::FileHandle& file) override {
        return inner_.map_input(file);
    }
    bool exists(const std::string& path) override { return inner_.exists(path); }
    void set_read_only(const std::string& path, bool on) override {
        inner_.set_read_only(path, on);
    }
    core::FileHandle create_temp_beside(const std::string& final_path) override {
        return inner_.create_temp_beside(final_path);
    }
    void reserve(const core::FileHandle& file, std::size_t size) override {
        inner_.reserve(file, size);
    }
    core::MappedRegion map_output(const core::FileHandle& file, std::size_t size) override {
        return inner_.map_output(file, size);
    }
    void truncate(const core::FileHandle& file, std::size_t size) override {
        inner_.truncate(file, size);
    }
    void make_read_only(const core::FileHandle& file) override { inner_.make_read_only(file); }
    void sync(const core::FileHandle& file) override { inner_.sync(file); }
    void publish(const std::string& temp, const std::string& final_path) override {
        inner_.publish(temp, final_path);
    }
    void sync_folder_of(const std::string& path) override { inner_.sync_folder_of(path); }
    void release_pages(const core::MappedRegion& region, std::size_t offset,
                       std::size_t size) override {
        inner_.release_pages(region, offset, size);
    }
    void prepare_pages(const core::MappedRegion& region, std::size_t offset,
                       std::size_t size) override {
        inner_.prepare_pages(region, offset, size);
    }
    void start_writeback(const core::FileHandle& file, std::size_t offset,
                         std::size_t size) override {
        inner_.start_writeback(file, offset, size);
    }
    void unmap(const core::FileHandle& file, core::MappedRegion& region) override {
        inner_.unmap(file, region);
    }
    void close(core::FileHandle& file) override { inner_.close(file); }
    void remove(const std::string& path) override { inner_.remove(path); }

  protected:
    core::FileSystem& inner() { return inner_; }

  private:
    core::FileSystem& inner_ = core::platform_file_system();
};

}  // namespace jobtest
