// A file system for tests whose locks fail: every file and folder of a backing folder, passed
// through, except that flock and fcntl locks are refused with ENOLCK ("refuse"), as some network
// file systems answer, or granted to every caller, so that they lock nothing ("grant").
//
//   lock_test_fs refuse|grant BACKING MOUNTPOINT [HOLD HELD RELEASE]
//
// With HOLD, the first look at an item named HOLD does not answer, as a file system that hangs
// does not: it makes the file HELD and waits until a writer has opened and closed the FIFO RELEASE.
//
// Runs in the foreground until the mount point is unmounted.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace passthrough {

// FUSE hands over paths that start with "/", so real() only joins the two: backing "/srv/b" and
// path "/x" give "/srv/b/x". main fills this and the settings below before fuse_main, and the
// handlers only read them, so they need no lock.
std::string backing;
bool refuse = true;
std::string hold, heldMark, releaseFIFO;
// Set by the first matching look and not cleared again. It is atomic because libfuse may call the
// handlers from several threads.
std::atomic<bool> holding{false};

std::string real(const char* path) { return backing + path; }

// Turns a system call's answer into what FUSE expects, 0 or a negative errno. Wrap the call
// directly, since another call in between could overwrite errno.
int result(int value) { return value < 0 ? -errno : 0; }

// The zero timeouts stop the kernel from answering out of its caches, so changes made straight in
// the backing folder show and looks reach getattr. Without the two lock flags the kernel would
// keep the locks itself and not ask lock and flock below.
void* init(fuse_conn_info* connection, fuse_config* config) {
  config->use_ino = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  connection->want |= FUSE_CAP_FLOCK_LOCKS | FUSE_CAP_POSIX_LOCKS;
  return nullptr;
}

// Compares only the last part of the path, so HOLD "a" matches "/a" and "/d/a". The exchange
// stands last in the condition so that other names don't use up the one hold; later looks at HOLD
// pass, even while the first still waits.
void holdOnce(const char* path) {
  const char* name = std::strrchr(path, '/');
  if (hold.empty() || std::strcmp(name ? name + 1 : path, hold.c_str()) != 0 || holding.exchange(true)) return;
  ::close(::open(heldMark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // Opening a FIFO for reading blocks until a writer opens it, and read gives 0 once the last
  // writer has closed it. Bytes written are thrown away. If the open fails, nothing is waited for.
  const int fifo = ::open(releaseFIFO.c_str(), O_RDONLY | O_CLOEXEC);
  char byte;
  while (fifo >= 0 && ::read(fifo, &byte, 1) > 0) {
  }
  if (fifo >= 0) ::close(fifo);
}

// An open file is asked through its descriptor and does not pass the hold. By path, lstat
// describes a symbolic link itself, not its target.
int getattr(const char* path, struct stat* info, fuse_file_info* file) {
  if (file) return result(::fstat(static_cast<int>(file->fh), info));
  holdOnce(path);
  return result(::lstat(real(path).c_str(), info));
}

// readlink(2) writes no terminator, so one byte is kept back for it; a longer target is cut. FUSE
// wants 0 here, not the length.
int readlink(const char* path, char* buffer, size_t size) {
  const ssize_t length = ::readlink(real(path).c_str(), buffer, size - 1);
  if (length < 0) return -errno;
  buffer[length] = '\0';
  return 0;
}

// Passing offset 0 to fill makes libfuse collect the whole listing in one call, so the handler
// ignores the offset it is given. The entries carry just inode number and type.
int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* folder = ::opendir(real(path).c_str());
  if (!folder) return -errno;
  while (dirent* entry = ::readdir(folder)) {
    struct stat info {};
    info.st_ino = entry->d_ino;
    info.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &info, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(folder);
  return 0;
}

int mknod(const char* path, mode_t mode, dev_t device) {
  if (S_ISFIFO(mode)) return result(::mkfifo(real(path).c_str(), mode));
  return result(::mknod(real(path).c_str(), mode, device));
}
int mkdir(const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); }
int unlink(const char* path) { return result(::unlink(real(path).c_str())); }
int rmdir(const char* path) { return result(::rmdir(real(path).c_str())); }
int symlink(const char* target, const char* path) { return result(::symlink(target, real(path).c_str())); }
int link(const char* from, const char* to) { return result(::link(real(from).c_str(), real(to).c_str())); }
// renameat2 passes on flags such as RENAME_NOREPLACE, which plain rename has no way to take.
int rename(const char* from, const char* to, unsigned int flags) {
  return result(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}
int chmod(const char* path, mode_t mode, fuse_file_info* file) {
  if (file) return result(::fchmod(static_cast<int>(file->fh), mode));
  return result(::chmod(real(path).c_str(), mode));
}
int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* file) {
  if (file) return result(::fchown(static_cast<int>(file->fh), uid, gid));
  return result(::lchown(real(path).c_str(), uid, gid));
}
int truncate(const char* path, off_t size, fuse_file_info* file) {
  if (file) return result(::ftruncate(static_cast<int>(file->fh), size));
  return result(::truncate(real(path).c_str(), size));
}
// Like lchown above, this changes a symbolic link itself and does not follow it.
int utimens(const char* path, const struct timespec times[2], fuse_file_info* file) {
  if (file) return result(::futimens(static_cast<int>(file->fh), times));
  return result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// The descriptor kept in fh belongs to the open file until release closes it. The kernel resolves
// links through readlink before it opens, so O_NOFOLLOW keeps a last-part link from being followed
// in the backing tree.
int create(const char* path, mode_t mode, fuse_file_info* file) {
  const int fd = ::open(real(path).c_str(), file->flags | O_NOFOLLOW, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}
int open(const char* path, fuse_file_info* file) {
  const int fd = ::open(real(path).c_str(), file->flags | O_NOFOLLOW);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}
// pread and pwrite take the offset with the call, so requests sharing one descriptor don't disturb
// each other through a file position.
int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  const ssize_t got = ::pread(static_cast<int>(file->fh), buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}
int write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  const ssize_t wrote = ::pwrite(static_cast<int>(file->fh), buffer, size, offset);
  return wrote < 0 ? -errno : static_cast<int>(wrote);
}
int statfs(const char* path, struct statvfs* info) { return result(::statvfs(real(path).c_str(), info)); }
// Called at each close of a descriptor, possibly several times for one open, so the file must not
// be closed here; release does that once.
int flush(const char*, fuse_file_info*) { return 0; }
int release(const char*, fuse_file_info* file) { return result(::close(static_cast<int>(file->fh))); }
int fsync(const char*, int dataOnly, fuse_file_info* file) {
  const int fd = static_cast<int>(file->fh);
  return result(dataOnly ? ::fdatasync(fd) : ::fsync(fd));
}
int fsyncdir(const char*, int, fuse_file_info*) { return 0; }

// The point of this file system.
int lock(const char*, fuse_file_info*, int, struct flock*) { return refuse ? -ENOLCK : 0; }
// Takes flock(2) locks, as lock above takes fcntl ones. When granting, no holder is recorded, so a
// second exclusive lock succeeds too.
int flock(const char*, fuse_file_info*, int) { return refuse ? -ENOLCK : 0; }

}  // namespace passthrough

int main(int argc, char** argv) {
  if ((argc != 4 && argc != 7) || (std::strcmp(argv[1], "refuse") != 0 && std::strcmp(argv[1], "grant") != 0)) {
    std::fprintf(stderr, "usage: lock_test_fs refuse|grant BACKING MOUNTPOINT [HOLD HELD RELEASE]\n");
    return 2;
  }
  if (argc == 7) {
    passthrough::hold = argv[4];
    passthrough::heldMark = argv[5];
    passthrough::releaseFIFO = argv[6];
  }
  passthrough::refuse = std::strcmp(argv[1], "refuse") == 0;
  passthrough::backing = argv[2];
  // Zeroed, so an operation not set below stays null and libfuse treats it as not provided.
  fuse_operations operations{};
  operations.init = passthrough::init;
  operations.getattr = passthrough::getattr;
  operations.readlink = passthrough::readlink;
  operations.readdir = passthrough::readdir;
  operations.mknod = passthrough::mknod;
  operations.mkdir = passthrough::mkdir;
  operations.unlink = passthrough::unlink;
  operations.rmdir = passthrough::rmdir;
  operations.symlink = passthrough::symlink;
  operations.link = passthrough::link;
  operations.rename = passthrough::rename;
  operations.chmod = passthrough::chmod;
  operations.chown = passthrough::chown;
  operations.truncate = passthrough::truncate;
  operations.utimens = passthrough::utimens;
  operations.create = passthrough::create;
  operations.open = passthrough::open;
  operations.read = passthrough::read;
  operations.write = passthrough::write;
  operations.statfs = passthrough::statfs;
  operations.flush = passthrough::flush;
  operations.release = passthrough::release;
  operations.fsync = passthrough::fsync;
  operations.fsyncdir = passthrough::fsyncdir;
  operations.lock = passthrough::lock;
  operations.flock = passthrough::flock;
  // libfuse gets its own argument list, as it would not understand the mode or the HOLD names.
  // With no "-s" it serves from several threads, so a look stuck in holdOnce blocks only its own.
  // allow_other lets other users in, which for a mount not made by root needs user_allow_other in
  // fuse.conf.
  char* arguments[] = {argv[0], argv[3], const_cast<char*>("-f"), const_cast<char*>("-o"),
                       const_cast<char*>("fsname=sorvex-lock-test,allow_other"), nullptr};
  return fuse_main(5, arguments, &operations, nullptr);
}
