// A SQLite VFS for tests that wraps the default one and fails the calls a rule picks, the way a
// full disk, a failing disk or a refused permission would: the result code SQLite's own VFS
// answers for that call, and the system error behind it. Registered as the default VFS while
// it lives, so the code under test opens its files through it unchanged. CI runs as root, where
// neither chmod nor a small file system gives these errors.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

namespace vellumry::infrastructure::sqlite::testing {

enum class VfsCall { Open, Read, Write, Truncate, Sync, FileSize, ShmMap };
enum class VfsFault { DiskFull, Io, Permission };

inline const char* to_string(VfsCall call) {
  switch (call) {
    case VfsCall::Open: return "open";
    case VfsCall::Read: return "read";
    case VfsCall::Write: return "write";
    case VfsCall::Truncate: return "truncate";
    case VfsCall::Sync: return "sync";
    case VfsCall::FileSize: return "file size";
    case VfsCall::ShmMap: return "shm map";
  }
  return "?";
}

class FailingVfs {
 public:
  // `fail(call, path)`: whether this call on the file at `path` fails. ShmMap is asked with the
  // database's own path (SQLite's VFS opens the "-shm" file behind that call).
  using Rule = std::function<bool(VfsCall call, std::string_view path)>;

  FailingVfs(VfsFault fault, Rule fail) : fault_(fault), fail_(std::move(fail)) {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "failing";
    vfs_.pNext = nullptr;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &FailingVfs::open;
    vfs_.xGetLastError = &FailingVfs::last_error;
    active() = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FailingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    active() = nullptr;
  }
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  int failures() const { return failures_; }
  void set_rule(Rule fail) { fail_ = std::move(fail); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    const char* path;  // valid until xClose, as SQLite promises
    alignas(8) char padding[8];
  };

  static FailingVfs*& active() {
    static FailingVfs* instance = nullptr;
    return instance;
  }

  // Whether to fail; the result code to answer when so (0: go on).
  int injected(VfsCall call, const char* path, int io_code) {
    // A permission is refused where a file is opened (the shared memory's file is opened behind
    // its first map), never by a read or a write of an open file.
    if (fault_ == VfsFault::Permission && call != VfsCall::Open && call != VfsCall::ShmMap) return 0;
    if (path == nullptr || !fail_ || !fail_(call, path)) return 0;
    ++failures_;
    last_injected_ = true;
    last_errno_ = fault_ == VfsFault::DiskFull ? ENOSPC : fault_ == VfsFault::Io ? EIO : EACCES;
    if (call == VfsCall::Open) return SQLITE_CANTOPEN;
    if (fault_ == VfsFault::DiskFull && call != VfsCall::Read) return SQLITE_FULL;
    return io_code;
  }

  static File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* real(sqlite3_file* file) { return of(file)->real; }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    FailingVfs& self = *active();
    File* wrapped = of(file);
    wrapped->base.pMethods = nullptr;
    wrapped->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
    wrapped->path = name;
    if (const int code = self.injected(VfsCall::Open, name, SQLITE_CANTOPEN)) return code;
    const int code = self.real_->xOpen(self.real_, name, wrapped->real, flags, out_flags);
    if (wrapped->real->pMethods != nullptr) wrapped->base.pMethods = &methods();
    return code;
  }

  // Once a fault was injected, the system error SQLite asks for is that fault's: SQLite may make
  // other calls before it asks.
  static int last_error(sqlite3_vfs*, int size, char* buffer) {
    FailingVfs& self = *active();
    if (self.last_injected_) return self.last_errno_;
    return self.real_->xGetLastError ? self.real_->xGetLastError(self.real_, size, buffer) : 0;
  }

  static int close(sqlite3_file* file) {
    const int code = real(file)->pMethods->xClose(real(file));
    file->pMethods = nullptr;
    return code;
  }
  static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    if (const int code = active()->injected(VfsCall::Read, of(file)->path, SQLITE_IOERR_READ)) return code;
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
  }
  static int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    if (const int code = active()->injected(VfsCall::Write, of(file)->path, SQLITE_IOERR_WRITE)) return code;
    return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
  }
  static int truncate(sqlite3_file* file, sqlite3_int64 size) {
    if (const int code = active()->injected(VfsCall::Truncate, of(file)->path, SQLITE_IOERR_TRUNCATE)) return code;
    return real(file)->pMethods->xTruncate(real(file), size);
  }
  static int sync(sqlite3_file* file, int flags) {
    if (const int code = active()->injected(VfsCall::Sync, of(file)->path, SQLITE_IOERR_FSYNC)) return code;
    return real(file)->pMethods->xSync(real(file), flags);
  }
  static int file_size(sqlite3_file* file, sqlite3_int64* size) {
    if (const int code = active()->injected(VfsCall::FileSize, of(file)->path, SQLITE_IOERR_FSTAT)) return code;
    return real(file)->pMethods->xFileSize(real(file), size);
  }
  static int lock(sqlite3_file* file, int level) { return real(file)->pMethods->xLock(real(file), level); }
  static int unlock(sqlite3_file* file, int level) { return real(file)->pMethods->xUnlock(real(file), level); }
  static int reserved(sqlite3_file* file, int* out) {
    return real(file)->pMethods->xCheckReservedLock(real(file), out);
  }
  static int control(sqlite3_file* file, int op, void* argument) {
    return real(file)->pMethods->xFileControl(real(file), op, argument);
  }
  static int sector_size(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
  static int characteristics(sqlite3_file* file) {
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
  }
  static int shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    if (const int code = active()->injected(VfsCall::ShmMap, of(file)->path, SQLITE_IOERR_SHMMAP)) return code;
    return real(file)->pMethods->xShmMap(real(file), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
  static int shm_unmap(sqlite3_file* file, int delete_flag) {
    return real(file)->pMethods->xShmUnmap(real(file), delete_flag);
  }
  static int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return real(file)->pMethods->xFetch(real(file), offset, amount, out);
  }
  static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    return real(file)->pMethods->xUnfetch(real(file), offset, pointer);
  }

  static const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods table{3,         &close,      &read,        &write,           &truncate,
                                          &sync,     &file_size,  &lock,        &unlock,          &reserved,
                                          &control,  &sector_size, &characteristics, &shm_map, &shm_lock,
                                          &shm_barrier, &shm_unmap, &fetch,    &unfetch};
    return table;
  }

  VfsFault fault_;
  Rule fail_;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  int failures_ = 0;
  bool last_injected_ = false;
  int last_errno_ = 0;
};

}  // namespace vellumry::infrastructure::sqlite::testing
