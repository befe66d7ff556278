/*
 * Puts a thin SQLite VFS in front of the default one and makes a chosen number of writes to main
 * database files fail. The constructor copies the default VFS, swaps in its own xOpen and
 * registers the copy as default; from then on each opened file is a wrapper whose methods forward
 * to the real file. The state is global to this file, so the code supports one live object at a
 * time.
 */
#include "full_disk_vfs.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace strovik::test {

namespace {

// SQLite allocates this and hands it back as a sqlite3_file pointer, so base must stay the first
// member for the casts to work.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;  // the default VFS's file, in the bytes after this struct
    bool mainDb;
};

std::atomic<int> gFailNext{0};
std::atomic<int> gFailed{0};
sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gShim{};
sqlite3_io_methods gMethods{};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int shimClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int shimRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); }
int shimWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (reinterpret_cast<ShimFile*>(f)->mainDb) {
        int left = gFailNext.load();
        while (left > 0) {
            // A failed exchange reloads left, so exactly n writes fail even with several writers.
            // With one failure remaining and two threads, one takes it from 1 to 0 and the other
            // sees 0 and writes normally.
            if (gFailNext.compare_exchange_weak(left, left - 1)) {
                ++gFailed;
                return SQLITE_FULL;
            }
        }
    }
    return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int shimTruncate(sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); }
int shimSync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int shimFileSize(sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); }
int shimLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int shimUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int shimCheckReserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int shimFileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int shimSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int shimDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* s = reinterpret_cast<ShimFile*>(f);
    s->real = reinterpret_cast<sqlite3_file*>(s + 1);
    s->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    // When the real open leaves pMethods null, the wrapper's must be null too: that is how SQLite
    // knows not to call xClose.
    const int rc = gReal->xOpen(gReal, name, s->real, flags, outFlags);
    // Version 1 methods only: no WAL shared memory and no memory mapping,
    // so every write goes through xWrite.
    s->base.pMethods = s->real->pMethods ? &gMethods : nullptr;
    return rc;
}

}  // namespace

FullDiskVfs::FullDiskVfs() {
    // Must run before the registration below, while the default is still the VFS to forward to.
    gReal = sqlite3_vfs_find(nullptr);
    if (!gReal) throw std::runtime_error("no default sqlite vfs");
    gMethods = sqlite3_io_methods{};
    gMethods.iVersion = 1;
    gMethods.xClose = shimClose;
    gMethods.xRead = shimRead;
    gMethods.xWrite = shimWrite;
    gMethods.xTruncate = shimTruncate;
    gMethods.xSync = shimSync;
    gMethods.xFileSize = shimFileSize;
    gMethods.xLock = shimLock;
    gMethods.xUnlock = shimUnlock;
    gMethods.xCheckReservedLock = shimCheckReserved;
    gMethods.xFileControl = shimFileControl;
    gMethods.xSectorSize = shimSectorSize;
    gMethods.xDeviceCharacteristics = shimDeviceCharacteristics;
    // Everything but xOpen is the default VFS's own; its methods find their
    // state through pAppData, which is copied along.
    gShim = *gReal;
    gShim.zName = "strovik-full-disk";
    gShim.pNext = nullptr;
    // Room for the wrapper plus the real file that shimOpen places right behind it.
    gShim.szOsFile = static_cast<int>(sizeof(ShimFile)) + gReal->szOsFile;
    gShim.xOpen = shimOpen;
    gFailNext = 0;
    gFailed = 0;
    if (sqlite3_vfs_register(&gShim, 1) != SQLITE_OK) throw std::runtime_error("sqlite3_vfs_register failed");
}

// Stores opened through the shim are to be closed first, as their files still use its methods.
FullDiskVfs::~FullDiskVfs() { sqlite3_vfs_unregister(&gShim); }

// Replaces the remaining count rather than adding to it; the total of failed writes is left alone.
void FullDiskVfs::failNextMainDbWrites(int n) { gFailNext = n; }

int FullDiskVfs::failedWrites() const { return gFailed.load(); }

}  // namespace strovik::test
