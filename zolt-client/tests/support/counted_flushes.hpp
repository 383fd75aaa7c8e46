#pragma once
// A file system for the database library that counts the flushes of every database log opened
// through it: the library's own below its encryption, each log's sync counted where it reaches
// the disk; a test may also be told of every change of its files.

#include <sqlite3mc/sqlite3.h>

#include <atomic>
#include <string>

namespace zolt_testing {

// The flushes of every database log opened while it is the default file system: the library's
// own below its encryption, each log's sync counted. Registered once and kept, as the library
// keeps every file system it was given.
class CountedFlushes {
 public:
  static CountedFlushes& get() {
    static CountedFlushes c;
    return c;
  }
  int log_flushes() const { return flushes_; }
  // Run at every log flush, on the flushing thread (none: nothing runs).
  void on_flush(void (*hook)(void*), void* arg) {
    hook_ = hook;
    hook_arg_ = arg;
  }
  // While on, every log flush fails as a failing disk's does (counted and hooked all the same).
  void fail_flushes(bool on) { failing_ = on; }
  // Run before every write, truncation and sync of any file opened through it, on the writing
  // thread (none: nothing runs).
  void on_change(void (*hook)(void*), void* arg) {
    change_hook_ = hook;
    change_arg_ = arg;
  }

  // While it lives, new connections open their files through the counting file system.
  class InPlace {
   public:
    InPlace() : before_(sqlite3_vfs_find(nullptr)) {
      sqlite3_vfs_register(sqlite3_vfs_find(get().encrypted_.c_str()), 1);
    }
    ~InPlace() { sqlite3_vfs_register(before_, 1); }

   private:
    sqlite3_vfs* before_;
  };

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
  };

  CountedFlushes() : real_(sqlite3_vfs_find("unix")) {
    vfs_ = *real_;
    vfs_.zName = "zolt-counted";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    methods_ = {};
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      File* me = file(f);
      const int rc = me->real->pMethods ? me->real->pMethods->xClose(me->real) : SQLITE_OK;
      me->base.pMethods = nullptr;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
      return real(f)->pMethods->xRead(real(f), b, n, at);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
      changing();
      return real(f)->pMethods->xWrite(real(f), b, n, at);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
      changing();
      return real(f)->pMethods->xTruncate(real(f), n);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      changing();
      if (file(f)->log) {
        ++get().flushes_;
        if (auto* hook = get().hook_.load()) hook(get().hook_arg_);
        if (get().failing_) return SQLITE_IOERR_FSYNC;
      }
      return real(f)->pMethods->xSync(real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
      return real(f)->pMethods->xFileSize(real(f), n);
    };
    methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int i, int n, int w, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), i, n, w, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int at, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), at, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
      return real(f)->pMethods->xFetch(real(f), at, n, p);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), at, p);
    };
    sqlite3_vfs_register(&vfs_, 0);
    // The encryption over it, under a name of its own.
    sqlite3mc_vfs_create(vfs_.zName, 0);
    encrypted_ = std::string("multipleciphers-") + vfs_.zName;
  }

  static void changing() {
    if (auto* hook = get().change_hook_.load()) hook(get().change_arg_);
  }
  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return file(f)->real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* self = static_cast<CountedFlushes*>(vfs->pAppData);
    File* me = file(f);
    me->real = reinterpret_cast<sqlite3_file*>(me + 1);
    me->log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = self->real_->xOpen(self->real_, name, me->real, flags, out);
    me->base.pMethods = rc == SQLITE_OK && me->real->pMethods ? &self->methods_ : nullptr;
    return rc;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  sqlite3_io_methods methods_;
  std::string encrypted_;
  std::atomic<int> flushes_{0};
  std::atomic<void (*)(void*)> hook_{nullptr};
  std::atomic<bool> failing_{false};
  void* hook_arg_ = nullptr;
  std::atomic<void (*)(void*)> change_hook_{nullptr};
  void* change_arg_ = nullptr;
};

}  // namespace zolt_testing
