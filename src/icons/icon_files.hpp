// The icon files: directories made on demand, images written under a hidden
// temporary name and renamed into place, and the sweep of temporary files
// that crashed saves left behind.
#pragma once

#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace strovik::iconfiles {

// "<op> <path>: <errno text>", the form of every file error of the store.
Error pathError(std::string_view op, std::string_view path, int e);

// Creates the directory and its missing parents with 0755; an existing
// directory is fine.
std::optional<Error> makeDirs(std::string_view dir);

// The path of a file in the icon directory; an empty directory setting
// means the working directory, never "/".
std::string iconPathOf(std::string_view fsPath, std::string_view fileName);

// The image under a hidden temporary name beside its final one, written and
// synced but not yet visible under the final name.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    std::optional<Error> write(const std::string& path, std::string_view bytes);

    // Renames the file into place, atomically replacing any file of that
    // name, and makes the new name durable.
    std::optional<Error> publish(const std::string& path);

private:
    std::string tmp_;
    std::string dir_;
};

// ".<uuid>_<version>.png.<12 hex>.tmp", the temporary names StagedFile makes.
bool isStagedName(std::string_view n);

// Removes the temporary files of saves that a crash cut short. Only names
// the store itself makes, only regular files, and only old ones: a save of
// another process sharing the directory may be writing a new one.
void sweepStagedFiles(const std::string& dir);

}  // namespace strovik::iconfiles
