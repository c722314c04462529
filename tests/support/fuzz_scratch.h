#pragma once

// A scratch folder for fuzz targets whose parser reads from the file system: one per process, in memory
// where /dev/shm allows it, removed with everything in it when the process ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzzsupport {

class ScratchDir
{
public:
    explicit ScratchDir(const char *name)
    {
        const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path_ = std::filesystem::path(base) / ("quorvel-" + std::string(name) + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

    // Writes `size` bytes to the file `name` in the folder and returns its path.
    std::string Write(const char *name, const uint8_t *data, size_t size) const
    {
        const std::string file = (path_ / name).string();
        if (FILE *f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(data, 1, size, f);
            std::fclose(f);
        }
        return file;
    }

private:
    std::filesystem::path path_;
};

} // namespace fuzzsupport
