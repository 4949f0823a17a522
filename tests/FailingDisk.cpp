/*
 * Registers, as the SQLite library's default VFS, a layer wrapping the "unix" VFS that forwards
 * every VFS and file method to it. The exceptions are open, write and sync, which first check a
 * list of rules matched by path suffix and fail with an SQLite I/O error code, setting errno. The
 * rules, the failure counter and both VFS structures are file-level globals, so a FailingDisk
 * object holds no state of its own. The constructor fills and registers the layer, `fail` and
 * `heal` edit the rules under a mutex, and the destructor makes "unix" the default again. Each
 * file of the layer is a `File` header directly followed by the system layer's own file object.
 */
#include "FailingDisk.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <sqlite3.h>

namespace Talvex::Test
{
namespace
{

// One rule: which call fails, the path ending it applies to, and the errno value to set.
struct Rule {
    FailingDisk::Call call;
    std::string suffix;
    int error;
};

// Guards `rules`, which both SQLite connections and the test's own thread can reach.
std::mutex rulesMutex;
std::vector<Rule> rules;
// Atomic so `failures` can read it without taking the mutex.
std::atomic<int> failureCount { 0 };
// Set by the constructor; every forwarding function dereferences it.
sqlite3_vfs *systemLayer = nullptr;
sqlite3_vfs layer {};

// A file of this layer: the system layer's own file follows it in the same allocation.
struct File {
    sqlite3_file base;
    sqlite3_file *real;
    std::string *path;
};

sqlite3_file *real(sqlite3_file *file) { return reinterpret_cast<File *>(file)->real; }

// Whether `call` fails on this file; sets the error number it reports when it does.
bool fails(FailingDisk::Call call, const std::string *path)
{
    // Unnamed files never fail.
    if (!path)
        return false;
    const std::lock_guard lock(rulesMutex);
    for (const Rule &rule : rules) {
        // Skipping shorter paths keeps the offset from going negative. For example, "/d/db-wal"
        // with suffix "-wal" compares its last 4 characters and matches.
        if (rule.call != call || path->size() < rule.suffix.size()
            || path->compare(path->size() - rule.suffix.size(), rule.suffix.size(), rule.suffix) != 0)
            continue;
        // Counts each failed call, and the first matching rule wins.
        ++failureCount;
        errno = rule.error;
        return true;
    }
    return false;
}

int fileClose(sqlite3_file *file)
{
    auto *own = reinterpret_cast<File *>(file);
    // Closes the system file only if its open left methods set, then frees the path copy.
    const int result = own->real->pMethods ? own->real->pMethods->xClose(own->real) : SQLITE_OK;
    delete own->path;
    own->path = nullptr;
    return result;
}
int fileRead(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}
int fileWrite(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    // The write is refused before the system file sees it, so no bytes change.
    if (fails(FailingDisk::Call::Write, reinterpret_cast<File *>(file)->path))
        return SQLITE_IOERR_WRITE;
    return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
}
int fileTruncate(sqlite3_file *file, sqlite3_int64 size) { return real(file)->pMethods->xTruncate(real(file), size); }
int fileSync(sqlite3_file *file, int flags)
{
    // Writes already made stay in the file; only the flush reports failure.
    if (fails(FailingDisk::Call::Sync, reinterpret_cast<File *>(file)->path))
        return SQLITE_IOERR_FSYNC;
    return real(file)->pMethods->xSync(real(file), flags);
}
int fileSize(sqlite3_file *file, sqlite3_int64 *size) { return real(file)->pMethods->xFileSize(real(file), size); }
int fileLock(sqlite3_file *file, int level) { return real(file)->pMethods->xLock(real(file), level); }
int fileUnlock(sqlite3_file *file, int level) { return real(file)->pMethods->xUnlock(real(file), level); }
int fileCheckLock(sqlite3_file *file, int *out) { return real(file)->pMethods->xCheckReservedLock(real(file), out); }
int fileControl(sqlite3_file *file, int op, void *arg)
{
    return real(file)->pMethods->xFileControl(real(file), op, arg);
}
int fileSectorSize(sqlite3_file *file) { return real(file)->pMethods->xSectorSize(real(file)); }
int fileDevice(sqlite3_file *file) { return real(file)->pMethods->xDeviceCharacteristics(real(file)); }
int fileShmMap(sqlite3_file *file, int region, int size, int extend, void volatile **out)
{
    return real(file)->pMethods->xShmMap(real(file), region, size, extend, out);
}
int fileShmLock(sqlite3_file *file, int offset, int n, int flags)
{
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void fileShmBarrier(sqlite3_file *file) { real(file)->pMethods->xShmBarrier(real(file)); }
int fileShmUnmap(sqlite3_file *file, int deleteFlag) { return real(file)->pMethods->xShmUnmap(real(file), deleteFlag); }
int fileFetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **out)
{
    return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}
int fileUnfetch(sqlite3_file *file, sqlite3_int64 offset, void *page)
{
    return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

// Version 3 includes the shared-memory and memory-map methods, all forwarded unchanged.
const sqlite3_io_methods methods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckLock,
    fileControl,
    fileSectorSize,
    fileDevice,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

int layerOpen(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *own = reinterpret_cast<File *>(file);
    // The library calls xClose only when `pMethods` is set, so it stays null until the system open
    // gives the real file methods.
    own->base.pMethods = nullptr;
    // The bytes past the header are reserved for the system file by `szOsFile`.
    own->real = reinterpret_cast<sqlite3_file *>(own + 1);
    own->path = name ? new std::string(name) : nullptr;
    // Fails before the system layer is reached, so no file is created.
    if (fails(FailingDisk::Call::Open, own->path)) {
        delete own->path;
        own->path = nullptr;
        return SQLITE_CANTOPEN;
    }
    const int result = systemLayer->xOpen(systemLayer, name, own->real, flags, outFlags);
    // Keyed on the real file's methods rather than on `result`, so whatever the system layer left
    // open is still closed through `fileClose`.
    if (own->real->pMethods)
        own->base.pMethods = &methods;
    else {
        delete own->path;
        own->path = nullptr;
    }
    return result;
}
// These VFS methods ignore their own VFS pointer and pass straight to the system layer.
int layerDelete(sqlite3_vfs *, const char *name, int syncDir)
{
    return systemLayer->xDelete(systemLayer, name, syncDir);
}
int layerAccess(sqlite3_vfs *, const char *name, int flags, int *out)
{
    return systemLayer->xAccess(systemLayer, name, flags, out);
}
int layerFullPath(sqlite3_vfs *, const char *name, int size, char *out)
{
    return systemLayer->xFullPathname(systemLayer, name, size, out);
}
void *layerDlOpen(sqlite3_vfs *, const char *name) { return systemLayer->xDlOpen(systemLayer, name); }
void layerDlError(sqlite3_vfs *, int size, char *out) { systemLayer->xDlError(systemLayer, size, out); }
void (*layerDlSym(sqlite3_vfs *, void *handle, const char *name))(void)
{
    return systemLayer->xDlSym(systemLayer, handle, name);
}
void layerDlClose(sqlite3_vfs *, void *handle) { systemLayer->xDlClose(systemLayer, handle); }
int layerRandomness(sqlite3_vfs *, int size, char *out) { return systemLayer->xRandomness(systemLayer, size, out); }
int layerSleep(sqlite3_vfs *, int micro) { return systemLayer->xSleep(systemLayer, micro); }
int layerTime(sqlite3_vfs *, double *out) { return systemLayer->xCurrentTime(systemLayer, out); }
int layerLastError(sqlite3_vfs *, int size, char *out) { return systemLayer->xGetLastError(systemLayer, size, out); }
int layerTime64(sqlite3_vfs *, sqlite3_int64 *out) { return systemLayer->xCurrentTimeInt64(systemLayer, out); }
int layerSetCall(sqlite3_vfs *, const char *name, sqlite3_syscall_ptr call)
{
    return systemLayer->xSetSystemCall(systemLayer, name, call);
}
sqlite3_syscall_ptr layerGetCall(sqlite3_vfs *, const char *name)
{
    return systemLayer->xGetSystemCall(systemLayer, name);
}
const char *layerNextCall(sqlite3_vfs *, const char *name) { return systemLayer->xNextSystemCall(systemLayer, name); }

} // namespace

// `szOsFile` adds the header to the system file's size. If `sizeof(File)` were 24 and the system
// file 120, each file would get 144 bytes.
FailingDisk::FailingDisk()
{
    systemLayer = sqlite3_vfs_find("unix");
    layer = sqlite3_vfs {
        .iVersion = 3,
        .szOsFile = int(sizeof(File)) + systemLayer->szOsFile,
        .mxPathname = systemLayer->mxPathname,
        .pNext = nullptr,
        .zName = "talvex-failing-disk",
        .pAppData = nullptr,
        .xOpen = layerOpen,
        .xDelete = layerDelete,
        .xAccess = layerAccess,
        .xFullPathname = layerFullPath,
        .xDlOpen = layerDlOpen,
        .xDlError = layerDlError,
        .xDlSym = layerDlSym,
        .xDlClose = layerDlClose,
        .xRandomness = layerRandomness,
        .xSleep = layerSleep,
        .xCurrentTime = layerTime,
        .xGetLastError = layerLastError,
        .xCurrentTimeInt64 = layerTime64,
        .xSetSystemCall = layerSetCall,
        .xGetSystemCall = layerGetCall,
        .xNextSystemCall = layerNextCall,
    };
    // Rules and the count are global, so each new FailingDisk starts from none and zero.
    heal();
    failureCount = 0;
    // Registered as the default, so connections opened from now on use it; connections opened
    // before keep the VFS they opened with.
    sqlite3_vfs_register(&layer, 1);
}

FailingDisk::~FailingDisk()
{
    heal();
    // Restores "unix" as the default VFS for later connections.
    sqlite3_vfs_unregister(&layer);
    sqlite3_vfs_register(systemLayer, 1);
}

void FailingDisk::fail(Call call, const std::string &suffix, int error)
{
    const std::lock_guard lock(rulesMutex);
    // Rules only accumulate until `heal`; for one call and suffix, the earliest rule's errno is
    // reported.
    rules.push_back({ call, suffix, error });
}

void FailingDisk::heal()
{
    const std::lock_guard lock(rulesMutex);
    rules.clear();
}

int FailingDisk::failures() const { return failureCount.load(); }

} // namespace Talvex::Test
