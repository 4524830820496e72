#pragma once
// A directory of this test process's own, made once per prefix under the
// temporary folder. Process ids come round again, so a folder named after
// the pid alone can hold files an earlier process left there.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace testsupport {

inline std::filesystem::path freshTempDir(const std::string& prefix) {
    static std::mutex mutex;
    static std::map<std::string, std::filesystem::path> made;
    std::lock_guard lock(mutex);
    if (auto found = made.find(prefix); found != made.end()) return found->second;
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return made.emplace(prefix, pattern).first->second;
}

}  // namespace testsupport
