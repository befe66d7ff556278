// An SQLite VFS over the default one whose writes to main database files
// fail with SQLITE_FULL on demand, as they would on a full disk. While it
// lives it is the default VFS, so connections opened meanwhile go through it.
#pragma once

namespace strovik::test {

class FullDiskVfs {
public:
    FullDiskVfs();
    ~FullDiskVfs();
    FullDiskVfs(const FullDiskVfs&) = delete;
    FullDiskVfs& operator=(const FullDiskVfs&) = delete;

    // The next n writes to a main database file fail. A transaction writes
    // its main database file only when it commits (journal pages go to the
    // journal file), so with small transactions the failure hits the COMMIT.
    void failNextMainDbWrites(int n);
    // Writes failed so far.
    int failedWrites() const;
};

}  // namespace strovik::test
