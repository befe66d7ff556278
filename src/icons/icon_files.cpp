/*
 * Puts image bytes on disk in stages, so that the final path shows a whole file or none. One
 * StagedFile takes write and then publish with the same path: write records the temporary name and
 * the directory that publish relies on. A temporary file that was not published goes with its
 * StagedFile, and sweepStagedFiles handles those whose destructor never ran. The sweep knows them
 * by isStagedName, so the name format built in write and the checks there must change together.
 */
#include "icons/icon_files.hpp"

#include "icons/icon_names.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

namespace strovik::iconfiles {

namespace {

// A crashed save leaves its temporary file; one this old belongs to no save
// still running.
constexpr auto kStaleTempAge = std::chrono::minutes(1);

// On false, errno still holds the failed write's reason, which the caller reports.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The kernel may accept fewer bytes than asked, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Error pathError(std::string_view op, std::string_view path, int e) {
    return Error(fmt::format("{} {}: {}", op, path, errnoText(e)));
}

// Walks the path one prefix at a time: "/srv/icons" checks or makes "/srv", then "/srv/icons".
// Starting after a leading slash keeps the first prefix from being empty.
std::optional<Error> makeDirs(std::string_view dir) {
    const std::string path = cleanFilePath(dir);
    std::size_t pos = path.front() == '/' ? 1 : 0;
    while (true) {
        const std::size_t next = path.find('/', pos);
        const bool last = next == std::string::npos;
        const std::string prefix = last ? path : path.substr(0, next);
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return pathError("mkdir", prefix, ENOTDIR);
        } else if (::mkdir(prefix.c_str(), 0755) != 0) {
            // Kept now because the stat below may overwrite errno.
            const int e = errno;
            // Another save may have made it in between.
            if (!(e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
                return pathError("mkdir", prefix, e);
            }
        }
        if (last) return std::nullopt;
        pos = next + 1;
    }
}

std::string iconPathOf(std::string_view fsPath, std::string_view fileName) {
    return cleanFilePath(fsPath.empty() ? std::string(fileName) : fmt::format("{}/{}", fsPath, fileName));
}

StagedFile::~StagedFile() {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

std::optional<Error> StagedFile::write(const std::string& path, std::string_view bytes) {
    const std::size_t slash = path.rfind('/');
    // The slash stays in dir_, so a file directly under the root gives "/" and not an empty name.
    // A bare file name gives "." to open for the sync, while its prefix stays empty.
    dir_ = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = slash == std::string::npos ? std::string() : dir_;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
        unsigned char rnd[6];
        randombytes_buf(rnd, sizeof rnd);
        std::string name = prefix + "." + base + ".";
        for (unsigned char b : rnd) name += fmt::format("{:02x}", b);
        name += ".tmp";
        // The mode is filtered by the umask like any other created file.
        fd = FileDescriptor(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            return pathError("open", path, errno);
        }
        // Set only once O_EXCL has created the file, so the destructor cannot unlink one that
        // another save owns.
        tmp_ = std::move(name);
    }
    if (fd.get() < 0) return pathError("open", path, EEXIST);
    if (!writeAll(fd.get(), bytes)) return pathError("write", path, errno);
    // The data must be durable before the rename, or a power loss could leave the final name on an
    // incomplete image.
    if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
    if (fd.close() != 0) return pathError("close", path, errno);
    return std::nullopt;
}

std::optional<Error> StagedFile::publish(const std::string& path) {
    if (::rename(tmp_.c_str(), path.c_str()) != 0) {
        const int e = errno;
        return Error(fmt::format("rename {} {}: {}", tmp_, path, errnoText(e)));
    }
    // The temporary name no longer exists, so the destructor has nothing left to remove.
    tmp_.clear();
    // A row must never outlive a power loss that the file's new name did
    // not; a file system that cannot sync a directory (EINVAL) keeps
    // names durable by other means.
    FileDescriptor dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0 || (::fsync(dirFd.get()) != 0 && errno != EINVAL)) {
        // Saved before unlink can change it; the file is withdrawn because the caller is told that
        // the save failed.
        const int e = errno;
        ::unlink(path.c_str());
        return pathError("sync", dir_, e);
    }
    return std::nullopt;
}

bool isStagedName(std::string_view n) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!n.starts_with('.') || !n.ends_with(kSuffix)) return false;
    n.remove_prefix(1);
    n.remove_suffix(kSuffix.size());
    // The length test comes first, since the subtraction would wrap around on a shorter name.
    if (n.size() < 13 || n[n.size() - 13] != '.') return false;
    const std::string_view rnd = n.substr(n.size() - 12);
    const std::string_view name = n.substr(0, n.size() - 13);
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!std::all_of(rnd.begin(), rnd.end(), isHex)) return false;
    // The shortest name has 38 characters: 32 of identity, "_", one digit and ".png".
    if (name.size() < 32 + 1 + 1 + 4 || !name.ends_with(".png") || name[32] != '_') return false;
    if (!isServerIdentity(name.substr(0, 32))) return false;
    const std::string_view version = name.substr(33, name.size() - 33 - 4);
    return !version.empty() && std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Best effort: a directory that cannot be opened or listed is silently left as it is.
void sweepStagedFiles(const std::string& dir) {
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return;
    // closedir also closes the descriptor it was given, so the listing gets a duplicate and dirFd
    // stays valid for fstatat and unlinkat.
    const int listFd = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return;
    struct DirCloser {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(listFd));
    if (!d) {
        ::close(listFd);
        return;
    }
    const auto cutoff = std::chrono::system_clock::now() - kStaleTempAge;
    const auto cutoffSec = std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    while (const dirent* e = ::readdir(d.get())) {
        if (!isStagedName(e->d_name)) continue;
        struct stat st {};
        if (::fstatat(dirFd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Compared in whole seconds, with a tie kept: at 100.9 the cutoff is 40, so a file from
        // second 40 stays and one from 39 goes.
        if (st.st_mtim.tv_sec >= cutoffSec) continue;
        ::unlinkat(dirFd.get(), e->d_name, 0);
    }
}

}  // namespace strovik::iconfiles
