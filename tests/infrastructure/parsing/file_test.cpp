#include "infrastructure/parsing/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "infrastructure/parsing/folder_faults.hpp"
#include "infrastructure/parsing/opened_file.hpp"
#include "infrastructure/parsing/temp_tree.hpp"

namespace vellumry::infrastructure::parsing {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

std::vector<std::string> relative_names(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> names;
  for (const fs::path& path : paths) names.push_back(path.lexically_relative(root).string());
  return names;
}

TEST(DiscoverRegularFilesTest, ListsRegularFilesSortedByComponentAndSkipsLinks) {
  TempTree tree;
  tree.write("a.b", "x");
  tree.write("a/b", "x");
  tree.write("a/c/d.jsonl", "x");
  tree.write("z", "x");
  fs::create_symlink(tree / "z", tree / "link-to-file");
  fs::create_directory_symlink(tree / "a", tree / "link-to-dir");
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);

  auto found = discover_regular_files(tree.root(), ParsingLimits{});
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(relative_names(*found, tree.root()),
            (std::vector<std::string>{"a/b", "a/c/d.jsonl", "a.b", "z"}));
  EXPECT_EQ((*found)[0], tree.root() / "a" / "b");
}

// Each file listed is its folder's path joined with its name, as `/` joins them, however the
// root is written: with a separator at its end or a "." last.
TEST(DiscoverRegularFilesTest, AListedPathIsTheRootAsWrittenJoinedWithItsPathBelowIt) {
  TempTree tree;
  tree.write("a/b.jsonl", "x");
  tree.write("c", "x");
  for (const fs::path& root : {tree.root(), fs::path(tree.root().native() + "/"), tree.root() / "."}) {
    auto found = discover_regular_files(root, ParsingLimits{});
    ASSERT_TRUE(found) << root;
    ASSERT_EQ(found->size(), 2u) << root;
    EXPECT_EQ((*found)[0].native(), (root / "a" / "b.jsonl").native());
    EXPECT_EQ((*found)[1].native(), (root / "c").native());
    EXPECT_EQ((*found)[0], root / "a" / "b.jsonl");
  }
}

// What the walk saw of each file is what a stat by the file's whole path says, for files in
// nested folders and for a root that is itself the file; times carry their nanoseconds.
TEST(ListRegularFilesTest, EachFileComesWithWhatAStatByItsWholePathSays) {
  TempTree tree;
  const fs::path deep = tree.write("p/q/deep.jsonl", "deep");
  const fs::path near = tree.write("near", "n");
  const struct timespec times[2] = {{1234567890, 123456789}, {1234567891, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, deep.c_str(), times, 0), 0);
  for (const fs::path& root : {tree.root(), near}) {
    SCOPED_TRACE(root.native());
    auto listed = list_regular_files(root, ParsingLimits{});
    ASSERT_TRUE(listed);
    auto paths = discover_regular_files(root, ParsingLimits{});
    ASSERT_TRUE(paths);
    ASSERT_EQ(listed->size(), paths->size());
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const ListedFile& file = (*listed)[i];
      EXPECT_EQ(file.path, (*paths)[i].native());
      ASSERT_TRUE(file.metadata) << file.path;
      struct stat whole {};
      ASSERT_EQ(::stat(file.path.c_str(), &whole), 0);
      const struct stat seen = file.metadata->as_stat();
      EXPECT_TRUE(S_ISREG(seen.st_mode)) << file.path;
      EXPECT_EQ(seen.st_dev, whole.st_dev) << file.path;
      EXPECT_EQ(seen.st_ino, whole.st_ino) << file.path;
      EXPECT_EQ(seen.st_size, whole.st_size) << file.path;
      EXPECT_EQ(seen.st_mtim.tv_sec, whole.st_mtim.tv_sec) << file.path;
      EXPECT_EQ(seen.st_mtim.tv_nsec, whole.st_mtim.tv_nsec) << file.path;
      EXPECT_EQ(seen.st_ctim.tv_sec, whole.st_ctim.tv_sec) << file.path;
      EXPECT_EQ(seen.st_ctim.tv_nsec, whole.st_ctim.tv_nsec) << file.path;
    }
  }
}

// How many files the caller expects sizes the list, nothing else: fewer, more, or more than any
// listing may hold, the same files come in the same order.
TEST(ListRegularFilesTest, TheExpectedCountChangesNothingListed) {
  TempTree tree;
  tree.write("a/b.jsonl", "x");
  tree.write("a/c/d.jsonl", "x");
  tree.write("e", "x");
  ParsingLimits limits;
  limits.max_files = 3;
  auto paths = discover_regular_files(tree.root(), limits);
  ASSERT_TRUE(paths);
  for (const std::size_t expected : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1000},
                                     std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(expected);
    auto listed = list_regular_files(tree.root(), limits, {}, expected);
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> listed_paths;
    for (const ListedFile& file : *listed) listed_paths.push_back(file.path);
    std::vector<std::string> expected_paths;
    for (const fs::path& path : *paths) expected_paths.push_back(path.native());
    EXPECT_EQ(listed_paths, expected_paths);
  }
}

// The order agrees with a comparison of the components themselves wherever the paths first
// differ: inside or past a run of eight equal bytes, at a separator or beside one, or where one
// path is the beginning of the other.
TEST(DiscoverRegularFilesTest, ComponentOrderMatchesComparingTheComponents) {
  auto components = [](const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      parts.push_back(path.substr(start, slash - start));
    }
    parts.push_back(path.substr(start));
    return parts;
  };
  auto bytes_less = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const std::string& x, const std::string& y) {
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
        return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
      });
    });
  };
  const std::string endings[] = {"/b", ".b", "b", "/", "a", "\xff", "-b/c", ""};
  std::vector<std::string> paths;
  for (std::size_t shared = 0; shared <= 19; ++shared) {
    std::string prefix;
    for (std::size_t i = 0; i < shared; ++i) prefix.push_back(i % 5 == 4 ? '/' : static_cast<char>('k' + i % 3));
    for (const std::string& ending : endings) paths.push_back("/root" + prefix + ending + "z");
  }
  for (const std::string& a : paths) {
    for (const std::string& b : paths) {
      EXPECT_EQ(path_components_less(a, b), bytes_less(components(a), components(b))) << a << " < " << b;
    }
  }
}

TEST(DiscoverRegularFilesTest, RootKinds) {
  TempTree tree;
  const fs::path file = tree.write("notes.txt", "x");
  fs::create_directory_symlink(tree.mkdir("dir"), tree / "dir-link");
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);

  auto single = discover_regular_files(file, ParsingLimits{});
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, std::vector<fs::path>{file});

  struct Case {
    fs::path root;
    ParsingLimits limits;
    const char* code;
  };
  ParsingLimits no_files;
  no_files.max_files = 0;
  ParsingLimits no_entries;
  no_entries.max_directory_entries = 0;
  for (const Case& c : {Case{tree / "dir-link", {}, "source_symlink_rejected"},
                        Case{tree / "pipe", {}, "source_type_unsupported"},
                        Case{tree / "missing", {}, "source_open"},
                        Case{file, no_files, "source_file_count_limit"},
                        Case{file, no_entries, "source_file_count_limit"}}) {
    auto result = discover_regular_files(c.root, c.limits);
    ASSERT_FALSE(result) << c.root;
    EXPECT_EQ(result.error().code, c.code) << c.root;
  }
  EXPECT_EQ(discover_regular_files(tree / "missing", {}).error().category, domain::contracts::ErrorCategory::Io);
}

TEST(DiscoverRegularFilesTest, FileAndEntryLimitsHoldExactlyAtTheBound) {
  TempTree tree;
  tree.write("one", "1");
  tree.write("sub/two", "2");
  fs::create_symlink(tree / "one", tree / "link");
  // Entries: one, sub, link, sub/two = 4; regular files: 2.
  ParsingLimits limits;
  limits.max_files = 2;
  limits.max_directory_entries = 4;
  auto exact = discover_regular_files(tree.root(), limits);
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(exact->size(), 2U);

  limits.max_directory_entries = 3;
  EXPECT_EQ(discover_regular_files(tree.root(), limits).error().code, "source_entry_count_limit");

  limits.max_directory_entries = 4;
  tree.write("three", "3");  // 5 entries, 3 files
  limits.max_directory_entries = 5;
  EXPECT_EQ(discover_regular_files(tree.root(), limits).error().code, "source_file_count_limit");
}

// Folders fail through the reader's seam: CI runs as root, where a folder of mode 000 opens.
TEST(DiscoverRegularFilesTest, AnUnreadableFolderBelowTheRootIsReportedAndLeftOut) {
  TempTree tree;
  tree.write("a/one.jsonl", "1");
  tree.write("b/two.jsonl", "2");
  tree.write("b/deeper/three.jsonl", "3");
  tree.write("c/four.jsonl", "4");
  ScopedFolderFault unreadable(tree / "b", EACCES);

  std::vector<std::string> skipped;
  auto found = discover_regular_files(tree.root(), ParsingLimits{}, [&](SkippedSource left_out) {
    skipped.push_back(left_out.path.lexically_relative(tree.root()).string() + " " + left_out.reason.code +
                      " " + std::string(domain::contracts::to_string(left_out.reason.category)));
  });
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(relative_names(*found, tree.root()), (std::vector<std::string>{"a/one.jsonl", "c/four.jsonl"}));
  EXPECT_EQ(skipped, std::vector<std::string>{"b source_read_dir permission"});

  // Without a visitor the folder fails the listing, as does a root that cannot be read with one.
  EXPECT_EQ(discover_regular_files(tree.root(), ParsingLimits{}).error().code, "source_read_dir");
  ScopedFolderFault root(tree.root(), EIO);
  auto refused = discover_regular_files(tree.root(), ParsingLimits{}, [](SkippedSource) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "source_read_dir");
  EXPECT_EQ(refused.error().category, domain::contracts::ErrorCategory::Io);
}

TEST(HashBoundedFileTest, HashesContentWithItsSnapshot) {
  TempTree tree;
  const fs::path empty = tree.write("empty", "");
  const fs::path abc = tree.write("abc", "abc");

  auto hashed_empty = hash_bounded_file(empty, 0);
  ASSERT_TRUE(hashed_empty);
  EXPECT_EQ(hashed_empty->content_hash,
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashed_empty->snapshot.len, 0U);

  auto hashed = hash_bounded_file(abc, 3);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->content_hash,
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashed->snapshot.len, 3U);
  EXPECT_TRUE(hashed->snapshot.modified.has_value());

  // Larger than one read chunk: the digest covers every chunk.
  const std::string big(200000, 'q');
  auto hashed_big = hash_bounded_file(tree.write("big", big), big.size());
  ASSERT_TRUE(hashed_big);
  EXPECT_EQ(hashed_big->content_hash, "sha256:e10c5bfaac1164b6f5290797df8a7fdb304370ff6c6e7768cfc8728dceb41c4e");
}

TEST(HashBoundedFileTest, RefusesWhatIsNotABoundedRegularFile) {
  TempTree tree;
  const fs::path abc = tree.write("abc", "abc");
  fs::create_symlink(abc, tree / "link");
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::uint64_t limit;
    const char* code;
  };
  for (const Case& c : {Case{abc, 2, "source_size_limit"}, Case{tree / "link", 10, "source_not_regular_file"},
                        Case{tree / "pipe", 10, "source_not_regular_file"},
                        Case{tree.root(), 10, "source_not_regular_file"},
                        Case{tree / "missing", 10, "source_open"}}) {
    auto result = hash_bounded_file(c.path, c.limit);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().code, c.code) << c.path;
  }
}

// A file of mode 000 as another user meets it (injected, since the tests may run as root): it can
// be inspected but not opened, and only that file; its folder and its neighbours read as usual.
TEST(HashBoundedFileTest, AFileThatCannotBeOpenedFailsAloneAsAPermissionRefusal) {
  TempTree tree;
  const fs::path locked = tree.write("a/locked", "abc");
  const fs::path open = tree.write("a/open", "abc");
  {
    ScopedFileFault fault(locked, EACCES);
    auto refused = hash_bounded_file(locked, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "source_open");
    EXPECT_EQ(refused.error().category, domain::contracts::ErrorCategory::Permission);
    struct stat metadata {};
    EXPECT_EQ(inspect_path(locked, true, metadata), 0);
    EXPECT_TRUE(hash_bounded_file(open, 10));
    auto listed = discover_regular_files(tree.root(), ParsingLimits{});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2U);
  }
  EXPECT_TRUE(hash_bounded_file(locked, 10)) << "readable again once the fault is gone";
}

// The file is changed through a second descriptor once the first 64 KiB chunk has been hashed.
TEST(HashBoundedFileTest, AFileChangedWhileItIsHashedFails) {
  constexpr std::size_t kSize = 100000;  // two chunks
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::function<void(int fd)> change;
    const char* code;
  };
  const auto append = [](std::size_t bytes) {
    return [bytes](int fd) {
      const std::string more(bytes, 'm');
      ASSERT_EQ(::pwrite(fd, more.data(), more.size(), kSize), static_cast<ssize_t>(more.size()));
    };
  };
  const Case cases[] = {
      {"grows within the limit", kSize + 100, append(10), "source_changed_during_read"},
      {"grows past the limit", kSize + 100, append(1000), "source_size_limit"},
      {"shrinks", kSize, [](int fd) { ASSERT_EQ(::ftruncate(fd, 10), 0); }, "source_changed_during_read"},
      // Same length, new bytes and a new modification time (set outright: the clock may not tick
      // between the two writes of a fast test).
      {"rewritten in place", kSize,
       [](int fd) {
         ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
         ASSERT_EQ(::futimens(fd, times), 0);
       },
       "source_changed_during_read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const fs::path path = tree.write("session.jsonl", std::string(kSize, 'q'));
    // Untouched, the same file hashes well within the same limit.
    ASSERT_TRUE(hash_bounded_file(path, c.limit));
    const int writer = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    int chunks = 0;
    auto hashed = detail::hash_bounded_file(path, c.limit, [&](std::uint64_t read) {
      if (chunks++ == 0) {
        EXPECT_EQ(read, 65536U);
        c.change(writer);
      }
    });
    ::close(writer);
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error().code, c.code);
  }
}

TEST(OpenInspectedRegularFileTest, AFileSwappedAfterInspectionIsNeverRead) {
  TempTree tree;
  const fs::path path = tree.write("session.jsonl", "{}\n");
  const fs::path other = tree.write("other", "{}\n");
  struct Case {
    const char* name;
    std::function<void()> swap;
  };
  const Case cases[] = {
      // Opening a FIFO for reading would block without O_NONBLOCK: the test would hang.
      {"fifo", [&] { fs::remove(path); ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link", [&] { fs::remove(path); fs::create_symlink(other, path); }},
      // Renamed over the path while the replacement exists, so its inode cannot be the old one.
      {"other file", [&] { fs::rename(other, path); }},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(path, ignored);
    tree.write("session.jsonl", "{}\n");
    tree.write("other", "{}\n");
    auto opened = detail::open_inspected_regular_file(path, 100, c.swap);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code, "source_changed_during_read") << c.name;
  }
}

TEST(FileSnapshotTest, EqualityNeedsLengthAndTime) {
  struct stat metadata {};
  metadata.st_size = 5;
  metadata.st_mtim.tv_sec = 2;
  metadata.st_mtim.tv_nsec = 7;
  const FileSnapshot snapshot = FileSnapshot::from_metadata(metadata);
  EXPECT_EQ(snapshot.len, 5U);
  ASSERT_TRUE(snapshot.modified);
  EXPECT_TRUE(*snapshot.modified == 2000000007U);
  metadata.st_mtim.tv_sec = -1;
  EXPECT_FALSE(FileSnapshot::from_metadata(metadata).modified.has_value());
  EXPECT_NE(FileSnapshot::from_metadata(metadata), snapshot);
}

}  // namespace
}  // namespace vellumry::infrastructure::parsing
