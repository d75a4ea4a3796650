#include "infrastructure/parsing/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "infrastructure/parsing/folder_faults.hpp"
#include "infrastructure/parsing/opened_file.hpp"
#include "infrastructure/parsing/parsing_error.hpp"

namespace vellumry::infrastructure::parsing {

namespace detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<struct stat> stat_open_file(int fd) {
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0) return std::unexpected(io_parsing_error("source_metadata", errno));
  return metadata;
}

Result<OpenedFile> open_inspected_regular_file(const std::filesystem::path& path,
                                               std::uint64_t byte_limit,
                                               const std::function<void()>& after_inspection) {
  struct stat inspected {};
  if (::lstat(path.c_str(), &inspected) != 0) {
    return std::unexpected(io_parsing_error("source_open", errno));
  }
  if (!S_ISREG(inspected.st_mode)) {
    return std::unexpected(parsing_error(ParsingFailure::SourceNotRegularFile));
  }
  if (static_cast<std::uint64_t>(inspected.st_size) > byte_limit) {
    return std::unexpected(parsing_error(ParsingFailure::SourceSizeLimit));
  }
  if (after_inspection) after_inspection();

  // O_NONBLOCK: a FIFO swapped in after the inspection must not block the open; it is then
  // refused by the identity check below before any byte is read.
  if (const int injected = injected_file_open_fault(path)) {
    return std::unexpected(io_parsing_error("source_open", injected));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // The inspection saw a regular file, so a link at the path now means it was replaced.
    if (errno == ELOOP) return std::unexpected(parsing_error(ParsingFailure::SourceChangedDuringRead));
    return std::unexpected(io_parsing_error("source_open", errno));
  }
  auto opened = stat_open_file(fd.get());
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!S_ISREG(opened->st_mode) || opened->st_dev != inspected.st_dev ||
      opened->st_ino != inspected.st_ino) {
    return std::unexpected(parsing_error(ParsingFailure::SourceChangedDuringRead));
  }
  return OpenedFile{std::move(fd), *opened};
}

}  // namespace detail

namespace {

using detail::UniqueFd;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// One directory whose listing is open; its children are opened relative to it, so a directory
// replaced by a link while the walk runs is never followed.
class OpenDirectory {
 public:
  explicit OpenDirectory(DIR* dir) : dir_(dir) {}
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory() { ::closedir(dir_); }
  DIR* get() const { return dir_; }
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

struct PendingDirectory {
  std::filesystem::path path;
  std::shared_ptr<OpenDirectory> parent;  // null for the root
  std::string name;                       // entry name within `parent`
};

// Inspects a pending directory again and opens its listing.
Result<std::shared_ptr<OpenDirectory>> open_pending_directory(const PendingDirectory& pending) {
  const int base = pending.parent ? pending.parent->fd() : AT_FDCWD;
  const char* name = pending.parent ? pending.name.c_str() : pending.path.c_str();
  struct stat inspected {};
  if (::fstatat(base, name, &inspected, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(io_parsing_error("source_metadata", errno));
  }
  if (!S_ISDIR(inspected.st_mode)) {
    return std::unexpected(parsing_error(ParsingFailure::SourceChangedDuringRead));
  }
  if (const int injected = injected_folder_open_fault(pending.path)) {
    return std::unexpected(io_parsing_error("source_read_dir", injected));
  }
  UniqueFd fd(::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      return std::unexpected(parsing_error(ParsingFailure::SourceChangedDuringRead));
    }
    return std::unexpected(io_parsing_error("source_read_dir", errno));
  }
  auto opened = detail::stat_open_file(fd.get());
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!S_ISDIR(opened->st_mode) || opened->st_dev != inspected.st_dev ||
      opened->st_ino != inspected.st_ino) {
    return std::unexpected(parsing_error(ParsingFailure::SourceChangedDuringRead));
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return std::unexpected(io_parsing_error("source_read_dir", errno));
  fd.release();
  return std::make_shared<OpenDirectory>(dir);
}

// `folder / name` for an entry name read from the folder (never empty, never holding a
// separator), as text made once: appending to a copy of the folder's path copies and then
// regrows the folder's parsed components for every file listed.
std::string entry_path(const std::filesystem::path& folder, std::string_view name) {
  const std::string& base = folder.native();
  std::string text;
  text.reserve(base.size() + 1 + name.size());
  text.append(base);
  if (folder.has_filename()) text.push_back('/');
  text.append(name);
  return text;
}

// A path no system call can take: the walk itself opens each folder relative to its parent,
// but every later reader opens files by their whole path.
bool reaches_path_max(std::string_view path) { return path.size() >= PATH_MAX; }

Result<std::vector<ListedFile>> walk_directory(const std::filesystem::path& root,
                                               const ParsingLimits& limits,
                                               const SkippedSourceVisitor& on_skipped,
                                               std::size_t expected_files) {
  std::vector<ListedFile> found;
  // Grown file by file, the list is moved at each growth into memory never touched before, which
  // costs more than the walk's own look at the files; never more than the limit allows.
  found.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected_files, limits.max_files)));
  std::vector<PendingDirectory> stack;
  stack.push_back({root, nullptr, {}});
  std::uint64_t entries = 0;

  // A failure below the root: reported and left out when there is a visitor, else fatal.
  auto skip = [&on_skipped](std::filesystem::path path, StructuredError reason) -> Result<void> {
    if (!on_skipped) return std::unexpected(std::move(reason));
    on_skipped(SkippedSource{std::move(path), std::move(reason)});
    return {};
  };

  while (!stack.empty()) {
    PendingDirectory pending = std::move(stack.back());
    stack.pop_back();
    const bool is_root = !pending.parent;
    auto directory = open_pending_directory(pending);
    if (!directory) {
      if (is_root) return std::unexpected(std::move(directory.error()));
      if (auto skipped = skip(std::move(pending.path), std::move(directory.error())); !skipped) {
        return std::unexpected(std::move(skipped.error()));
      }
      continue;
    }
    pending.parent.reset();  // the parent stays open only while it has pending children

    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir((*directory)->get());
      if (entry == nullptr) {
        // An error entry counts as a visited entry before it is reported.
        if (errno != 0) {
          const int error = errno;
          entries = saturating_add(entries, 1);
          if (entries > limits.max_directory_entries) {
            return std::unexpected(parsing_error(ParsingFailure::SourceEntryCountLimit));
          }
          StructuredError reason = io_parsing_error("source_read_dir", error);
          if (is_root) return std::unexpected(std::move(reason));
          if (auto skipped = skip(pending.path, std::move(reason)); !skipped) {
            return std::unexpected(std::move(skipped.error()));
          }
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries = saturating_add(entries, 1);
      if (entries > limits.max_directory_entries) {
        return std::unexpected(parsing_error(ParsingFailure::SourceEntryCountLimit));
      }

      unsigned char type = entry->d_type;
      struct stat metadata {};
      bool inspected = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat((*directory)->fd(), entry->d_name, &metadata, AT_SYMLINK_NOFOLLOW) != 0) {
          if (auto skipped = skip(pending.path / name, io_parsing_error("source_metadata", errno));
              !skipped) {
            return std::unexpected(std::move(skipped.error()));
          }
          continue;
        }
        inspected = true;
        type = S_ISDIR(metadata.st_mode) ? DT_DIR : S_ISREG(metadata.st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG) continue;  // links and special files are skipped
      std::string child = entry_path(pending.path, name);
      if (reaches_path_max(child)) {
        const std::string_view code = type == DT_DIR ? "source_read_dir" : "source_open";
        auto skipped = skip(std::filesystem::path(std::move(child)), io_parsing_error(code, ENAMETOOLONG));
        if (!skipped) {
          return std::unexpected(std::move(skipped.error()));
        }
        continue;
      }
      if (type == DT_DIR) {
        stack.push_back({std::filesystem::path(std::move(child)), *directory, std::string(name)});
        continue;
      }
      if (found.size() >= limits.max_files) {
        return std::unexpected(parsing_error(ParsingFailure::SourceFileCountLimit));
      }
      // The look by name in the open folder: what a caller would learn by the whole path, without
      // resolving it again. One that fails, or finds no regular file (replaced since the listing),
      // is left to the caller.
      if (!inspected) {
        inspected = ::fstatat((*directory)->fd(), entry->d_name, &metadata, AT_SYMLINK_NOFOLLOW) == 0;
      }
      ListedFile& listed = found.emplace_back(ListedFile{std::move(child), std::nullopt});
      if (inspected && S_ISREG(metadata.st_mode)) listed.metadata = ListedFileMetadata::from_stat(metadata);
    }
  }

  // No two files of one tree share a path, so an unstable sort gives the one order, in place.
  std::ranges::sort(found, [](const ListedFile& a, const ListedFile& b) {
    return path_components_less(a.path, b.path);
  });
  return found;
}

constexpr std::size_t kHashChunkBytes = 64 * 1024;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hex_digest(const unsigned char* digest, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  text.reserve(7 + 2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace

FileSnapshot FileSnapshot::from_metadata(const struct stat& metadata) {
  FileSnapshot snapshot;
  snapshot.len = static_cast<std::uint64_t>(metadata.st_size);
  const auto seconds = metadata.st_mtim.tv_sec;
  const auto nanos = metadata.st_mtim.tv_nsec;
  if (seconds >= 0 && nanos >= 0) {
    snapshot.modified = static_cast<FileTimeNanos>(seconds) * 1000000000U +
                        static_cast<FileTimeNanos>(nanos);
  }
  return snapshot;
}

ListedFileMetadata ListedFileMetadata::from_stat(const struct stat& metadata) {
  return ListedFileMetadata{static_cast<std::uint64_t>(metadata.st_dev),
                            static_cast<std::uint64_t>(metadata.st_ino), metadata.st_size,
                            metadata.st_mtim, metadata.st_ctim};
}

struct stat ListedFileMetadata::as_stat() const {
  struct stat metadata {};
  metadata.st_mode = S_IFREG;
  metadata.st_dev = static_cast<dev_t>(device);
  metadata.st_ino = static_cast<ino_t>(inode);
  metadata.st_size = byte_length;
  metadata.st_mtim = modified;
  metadata.st_ctim = changed;
  return metadata;
}

bool path_components_less(std::string_view x, std::string_view y) {
  // Comparing the texts with the separator ranked below every other byte is the same as
  // comparing component by component: "a/b" < "a.b" because the component "a" is a prefix.
  const std::size_t common = std::min(x.size(), y.size());
  // Paths of one listing share long beginnings (the root and the project folders): those are
  // passed eight bytes at a time, then the first differing byte decides.
  std::size_t i = 0;
  while (i + 8 <= common && std::memcmp(x.data() + i, y.data() + i, 8) == 0) i += 8;
  for (; i < common; ++i) {
    if (x[i] == y[i]) continue;
    if (x[i] == '/') return true;
    if (y[i] == '/') return false;
    return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
  }
  return x.size() < y.size();
}

Result<std::vector<ListedFile>> list_regular_files(const std::filesystem::path& root,
                                                   const ParsingLimits& limits,
                                                   const SkippedSourceVisitor& on_skipped,
                                                   std::size_t expected_files) {
  struct stat inspected {};
  if (::lstat(root.c_str(), &inspected) != 0) {
    return std::unexpected(io_parsing_error("source_open", errno));
  }
  if (S_ISLNK(inspected.st_mode)) {
    return std::unexpected(parsing_error(ParsingFailure::SourceSymlinkRejected));
  }
  if (S_ISREG(inspected.st_mode)) {
    if (limits.max_files == 0 || limits.max_directory_entries == 0) {
      return std::unexpected(parsing_error(ParsingFailure::SourceFileCountLimit));
    }
    std::vector<ListedFile> single;
    single.push_back(ListedFile{root.native(), ListedFileMetadata::from_stat(inspected)});
    return single;
  }
  if (!S_ISDIR(inspected.st_mode)) {
    return std::unexpected(parsing_error(ParsingFailure::SourceTypeUnsupported));
  }
  return walk_directory(root, limits, on_skipped, expected_files);
}

Result<std::vector<std::filesystem::path>> discover_regular_files(
    const std::filesystem::path& root, const ParsingLimits& limits,
    const SkippedSourceVisitor& on_skipped) {
  auto listed = list_regular_files(root, limits, on_skipped);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::filesystem::path> paths;
  paths.reserve(listed->size());
  for (ListedFile& file : *listed) paths.emplace_back(std::move(file.path));
  return paths;
}

Result<HashedFile> hash_bounded_file(const std::filesystem::path& path, std::uint64_t byte_limit) {
  return detail::hash_bounded_file(path, byte_limit, {});
}

Result<HashedFile> detail::hash_bounded_file(const std::filesystem::path& path, std::uint64_t byte_limit,
                                             const std::function<void(std::uint64_t)>& after_chunk) {
  auto opened = detail::open_inspected_regular_file(path, byte_limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const FileSnapshot snapshot = FileSnapshot::from_metadata(opened->metadata);

  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(parsing_error("internal.digest_unavailable", ErrorCategory::Internal,
                                         "SHA-256 is unavailable", false));
  }
  auto buffer = std::make_unique<unsigned char[]>(kHashChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t count = ::read(opened->fd.get(), buffer.get(), kHashChunkBytes);
    if (count < 0) return std::unexpected(io_parsing_error("source_read", errno));
    if (count == 0) break;
    total = saturating_add(total, static_cast<std::uint64_t>(count));
    if (total > byte_limit) return std::unexpected(parsing_error(ParsingFailure::SourceSizeLimit));
    EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(count));
    if (after_chunk) after_chunk(total);
  }

  auto closing = detail::stat_open_file(opened->fd.get());
  if (!closing) return std::unexpected(std::move(closing.error()));
  if (FileSnapshot::from_metadata(*closing) != snapshot) {
    return std::unexpected(parsing_error(ParsingFailure::SourceChangedDuringRead));
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &digest_size);
  return HashedFile{hex_digest(digest.data(), digest_size), snapshot};
}

}  // namespace vellumry::infrastructure::parsing
