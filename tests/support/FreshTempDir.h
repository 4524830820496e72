#pragma once
// A directory of this test process's own, made once per prefix under the
// temporary folder and removed with its contents when the process ends.
// Process ids come round again, so a folder named after the pid alone can
// hold files an earlier process left there.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace testsupport {

namespace detail {

// The folders one process made. A forked child (a death test) inherits the
// list and ends through exit() too: only the maker removes them.
class MadeTempDirs {
public:
    ~MadeTempDirs() {
        if (::getpid() != maker) return;
        for (const auto& [prefix, path] : made) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
    std::mutex mutex;
    std::map<std::string, std::filesystem::path> made;
    const pid_t maker = ::getpid();
};

}  // namespace detail

inline std::filesystem::path freshTempDir(const std::string& prefix) {
    static detail::MadeTempDirs dirs;
    std::lock_guard lock(dirs.mutex);
    if (auto found = dirs.made.find(prefix); found != dirs.made.end()) return found->second;
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return dirs.made.emplace(prefix, pattern).first->second;
}

}  // namespace testsupport
