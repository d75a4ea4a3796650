// Faults injected below the store: a SQLite VFS that wraps the system's default one and becomes
// the default itself, so every connection the program opens goes through it, and a counter that
// the program's own file calls (the page move's rename, the exports' writes) go through as well.
// Armed with a kind and a number N, the N-th call that can meet that kind of fault, on a file
// inside the armed folder, fails as the system would fail it:
//   disk full    write, truncate, shared-memory map, created open, rename  SQLITE_FULL / ENOSPC;
//                the disk stays full: every such call after it fails too
//   I/O error    every read, write, sync, size, truncate, shared-memory map, open, rename, close
//                SQLITE_IOERR_* / EIO, once
//   permission   open, rename  SQLITE_CANTOPEN / EACCES; it stays so
//   short write  write  half the bytes are written, then SQLITE_FULL / ENOSPC as the disk fills;
//                later writes meet a full disk
// Files outside the folder (the agents' files, temporary files) are never failed or counted.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumry::testing {

enum class FaultKind { DiskFull, IoError, PermissionDenied, ShortWrite };

inline std::string_view fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::DiskFull: return "disk full";
    case FaultKind::IoError: return "I/O error";
    case FaultKind::PermissionDenied: return "permission denied";
    case FaultKind::ShortWrite: return "short write";
  }
  return "?";
}

// The calls a fault can be given to.
enum class FaultCall { Open, CreatingOpen, Read, Write, Sync, Size, Truncate, ShmMap, Rename, Close };

class FaultVfs {
 public:
  // The one instance, registered as the default VFS at its first use.
  static FaultVfs& install() {
    static FaultVfs* vfs = [] {
      // VELLUMRY_SQLITE_LOG: every error SQLite logs, on standard error (to follow a finding).
      if (std::getenv("VELLUMRY_SQLITE_LOG") != nullptr) {
        sqlite3_config(SQLITE_CONFIG_LOG, +[](void*, int code, const char* message) {
          std::fprintf(stderr, "sqlite %d: %s\n", code, message);
        }, nullptr);
      }
      auto* made = new FaultVfs();
      made->real_ = sqlite3_vfs_find(nullptr);
      made->vfs_ = *made->real_;
      made->vfs_.zName = "vellumry-fault";
      made->vfs_.pAppData = made;
      made->vfs_.szOsFile = static_cast<int>(sizeof(File)) + made->real_->szOsFile;
      made->vfs_.xOpen = &FaultVfs::open;
      made->vfs_.xDelete = &FaultVfs::remove;
      sqlite3_vfs_register(&made->vfs_, 1);
      return made;
    }();
    return *vfs;
  }

  // Fails the `at`-th eligible call (1-based) of `kind` on files under `folder`; counting starts
  // now.
  void arm(FaultKind kind, std::uint64_t at, const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    kind_ = kind;
    at_ = at;
    folder_ = (folder / "").string();
    calls_ = 0;
    fired_ = false;
    marks_.clear();
    armed_ = true;
  }
  // Counts eligible calls without failing any (the length of an operation, for choosing N).
  void count(FaultKind kind, const std::filesystem::path& folder) { arm(kind, 0, folder); }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  std::uint64_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  // Notes that a step of the operation begins at the next eligible call (while armed).
  void mark(std::string_view step) {
    std::lock_guard lock(mutex_);
    if (armed_) marks_.emplace_back(std::string(step), calls_ + 1);
  }
  // The steps noted since the last arm, each with the number of the first call it may make.
  std::vector<std::pair<std::string, std::uint64_t>> marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
  }

  // The program's own file calls: 0 to let the call through, else the errno it fails with.
  // `path` is the file the call is about.
  int file_call(FaultCall call, const std::filesystem::path& path) {
    const Decision decision = decide(call, path.string());
    if (decision == Decision::Pass) return 0;
    return errno_for(call);
  }
  // For a write: how many of `size` bytes to let through (size itself when no fault), or -1 with
  // the errno when none are.
  long long file_write(const std::filesystem::path& path, std::size_t size, int& error) {
    const Decision decision = decide(FaultCall::Write, path.string());
    if (decision == Decision::Pass) return static_cast<long long>(size);
    if (decision == Decision::Short && size > 1) return static_cast<long long>(size / 2);
    error = errno_for(FaultCall::Write);
    return -1;
  }

 private:
  enum class Decision { Pass, Fail, Short };

  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    FaultVfs* vfs;
    std::string* path;  // null outside the folder
  };

  FaultVfs() = default;

  bool eligible(FaultCall call) const {
    switch (kind_) {
      case FaultKind::DiskFull:
        return call == FaultCall::Write || call == FaultCall::Truncate || call == FaultCall::ShmMap ||
               call == FaultCall::CreatingOpen || call == FaultCall::Rename;
      case FaultKind::IoError: return true;
      case FaultKind::PermissionDenied:
        return call == FaultCall::Open || call == FaultCall::CreatingOpen || call == FaultCall::Rename;
      case FaultKind::ShortWrite: return call == FaultCall::Write;
    }
    return false;
  }
  bool lasting() const { return kind_ != FaultKind::IoError; }

  Decision decide(FaultCall call, const std::string& path) {
    std::lock_guard lock(mutex_);
    if (!armed_ || !eligible(call) || !path.starts_with(folder_)) return Decision::Pass;
    ++calls_;
    if (at_ == 0) return Decision::Pass;
    if (calls_ == at_) {
      fired_ = true;
      return kind_ == FaultKind::ShortWrite ? Decision::Short : Decision::Fail;
    }
    if (fired_ && lasting()) return Decision::Fail;
    return Decision::Pass;
  }

  int errno_for(FaultCall call) const {
    switch (kind_) {
      case FaultKind::DiskFull:
      case FaultKind::ShortWrite: return ENOSPC;
      case FaultKind::IoError: return EIO;
      case FaultKind::PermissionDenied: return EACCES;
    }
    return EIO;
  }

  // The SQLite answer for a failed call of the current kind.
  int sqlite_code(FaultCall call) const {
    if (kind_ == FaultKind::DiskFull || kind_ == FaultKind::ShortWrite) {
      return call == FaultCall::CreatingOpen ? SQLITE_CANTOPEN : SQLITE_FULL;
    }
    if (kind_ == FaultKind::PermissionDenied) return SQLITE_CANTOPEN;
    switch (call) {
      case FaultCall::Open:
      case FaultCall::CreatingOpen: return SQLITE_CANTOPEN;
      case FaultCall::Read: return SQLITE_IOERR_READ;
      case FaultCall::Write: return SQLITE_IOERR_WRITE;
      case FaultCall::Sync: return SQLITE_IOERR_FSYNC;
      case FaultCall::Size: return SQLITE_IOERR_FSTAT;
      case FaultCall::Truncate: return SQLITE_IOERR_TRUNCATE;
      case FaultCall::ShmMap: return SQLITE_IOERR_SHMSIZE;
      default: return SQLITE_IOERR;
    }
  }

  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static FaultVfs* self(sqlite3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }

  // Fails the call when its turn has come: the SQLite code with errno set, else SQLITE_OK.
  int fault(FaultCall call, File* f) {
    if (f->path == nullptr) return SQLITE_OK;
    const Decision decision = decide(call, *f->path);
    if (decision == Decision::Pass) return SQLITE_OK;
    errno = errno_for(call);
    return sqlite_code(call);
  }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* out, int flags, int* out_flags) {
    FaultVfs* me = self(vfs);
    File* f = file(out);
    f->vfs = me;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->path = nullptr;
    f->base.pMethods = nullptr;
    if (name != nullptr) {
      const std::string path(name);
      bool armed = false;
      {
        std::lock_guard lock(me->mutex_);
        armed = me->armed_;
      }
      if (armed) {
        const FaultCall call = (flags & SQLITE_OPEN_CREATE) != 0 && !std::filesystem::exists(path)
                                   ? FaultCall::CreatingOpen
                                   : FaultCall::Open;
        if (me->decide(call, path) != Decision::Pass) {
          errno = me->errno_for(call);
          return me->sqlite_code(call);
        }
      }
      // Every file of the folder is watched, also one opened before the fault was armed.
      f->path = new std::string(path);
    }
    const int rc = me->real_->xOpen(me->real_, name, f->real, flags, out_flags);
    if (f->real->pMethods != nullptr) {
      f->base.pMethods = &methods();
    } else {
      delete f->path;
      f->path = nullptr;
    }
    return rc;
  }

  static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    FaultVfs* me = self(vfs);
    return me->real_->xDelete(me->real_, name, sync_dir);
  }

  static int close(sqlite3_file* out) {
    File* f = file(out);
    const int rc = f->real->pMethods->xClose(f->real);
    delete f->path;
    f->path = nullptr;
    return rc;
  }
  static int read(sqlite3_file* out, void* buffer, int amount, sqlite3_int64 offset) {
    File* f = file(out);
    if (const int rc = f->vfs->fault(FaultCall::Read, f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xRead(f->real, buffer, amount, offset);
  }
  static int write(sqlite3_file* out, const void* buffer, int amount, sqlite3_int64 offset) {
    File* f = file(out);
    if (f->path != nullptr) {
      const Decision decision = f->vfs->decide(FaultCall::Write, *f->path);
      if (decision == Decision::Short) {
        // What a disk that fills midway leaves: the first half written, the rest refused.
        (void)f->real->pMethods->xWrite(f->real, buffer, amount / 2, offset);
        errno = ENOSPC;
        return SQLITE_FULL;
      }
      if (decision == Decision::Fail) {
        errno = f->vfs->errno_for(FaultCall::Write);
        return f->vfs->sqlite_code(FaultCall::Write);
      }
    }
    return f->real->pMethods->xWrite(f->real, buffer, amount, offset);
  }
  static int truncate(sqlite3_file* out, sqlite3_int64 size) {
    File* f = file(out);
    if (const int rc = f->vfs->fault(FaultCall::Truncate, f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xTruncate(f->real, size);
  }
  static int sync(sqlite3_file* out, int flags) {
    File* f = file(out);
    if (const int rc = f->vfs->fault(FaultCall::Sync, f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xSync(f->real, flags);
  }
  static int size(sqlite3_file* out, sqlite3_int64* bytes) {
    File* f = file(out);
    if (const int rc = f->vfs->fault(FaultCall::Size, f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFileSize(f->real, bytes);
  }
  static int lock(sqlite3_file* out, int level) {
    File* f = file(out);
    return f->real->pMethods->xLock(f->real, level);
  }
  static int unlock(sqlite3_file* out, int level) {
    File* f = file(out);
    return f->real->pMethods->xUnlock(f->real, level);
  }
  static int check_reserved(sqlite3_file* out, int* reserved) {
    File* f = file(out);
    return f->real->pMethods->xCheckReservedLock(f->real, reserved);
  }
  static int control(sqlite3_file* out, int op, void* argument) {
    File* f = file(out);
    return f->real->pMethods->xFileControl(f->real, op, argument);
  }
  static int sector(sqlite3_file* out) {
    File* f = file(out);
    return f->real->pMethods->xSectorSize(f->real);
  }
  static int characteristics(sqlite3_file* out) {
    File* f = file(out);
    return f->real->pMethods->xDeviceCharacteristics(f->real);
  }
  static int shm_map(sqlite3_file* out, int region, int region_size, int extend, void volatile** map) {
    File* f = file(out);
    if (extend != 0) {
      if (const int rc = f->vfs->fault(FaultCall::ShmMap, f); rc != SQLITE_OK) return rc;
    }
    return f->real->pMethods->xShmMap(f->real, region, region_size, extend, map);
  }
  static int shm_lock(sqlite3_file* out, int offset, int n, int flags) {
    File* f = file(out);
    return f->real->pMethods->xShmLock(f->real, offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* out) {
    File* f = file(out);
    f->real->pMethods->xShmBarrier(f->real);
  }
  static int shm_unmap(sqlite3_file* out, int remove_file) {
    File* f = file(out);
    return f->real->pMethods->xShmUnmap(f->real, remove_file);
  }
  static int fetch(sqlite3_file* out, sqlite3_int64 offset, int amount, void** pointer) {
    File* f = file(out);
    return f->real->pMethods->xFetch(f->real, offset, amount, pointer);
  }
  static int unfetch(sqlite3_file* out, sqlite3_int64 offset, void* pointer) {
    File* f = file(out);
    return f->real->pMethods->xUnfetch(f->real, offset, pointer);
  }

  static const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods table{3,           &close,           &read,    &write,     &truncate,
                                          &sync,       &size,            &lock,    &unlock,    &check_reserved,
                                          &control,    &sector,          &characteristics,
                                          &shm_map,    &shm_lock,        &shm_barrier, &shm_unmap,
                                          &fetch,      &unfetch};
    return table;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  mutable std::mutex mutex_;
  bool armed_ = false;
  FaultKind kind_ = FaultKind::IoError;
  std::uint64_t at_ = 0;
  std::uint64_t calls_ = 0;
  std::vector<std::pair<std::string, std::uint64_t>> marks_;
  bool fired_ = false;
  std::string folder_;
};

}  // namespace vellumry::testing
