/*
 * Reads the kernel's mount list, splits it into entries and finds the one an open folder lies on.
 * The text from read_mountinfo goes through parse_mountinfo, and find_mount then looks up the id
 * that mount_id_of got from the descriptor. Text and id are taken at different moments, so a mount
 * made in between can have an id the entries lack. Failures travel as errno values.
 */
#include "shell/mount_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace vellumry::shell {

namespace {

// The kernel writes a space, tab, newline or backslash in a path as "\" and three octal digits.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // For "\040" this is 0 << 6 | 4 << 3 | 0 = 32, a space. A backslash without three octal
      // digits after it is copied as it stands.
      text += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

template <typename Number>
bool read_number(std::string_view text, Number& value) {
  // Trailing characters make the read fail, as in "98x", though `value` may already hold 98 by
  // then.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": id, parent id,
// major:minor, root, mount point, options, optional fields up to "-", type, source, options.
std::optional<MountEntry> parse_line(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start < line.size();) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  const auto separator = std::ranges::find(fields, std::string_view("-"));
  // The six fixed fields must come before the "-", and a type and source after it. In the example
  // above it has index 7, because of "master:1"; without optional fields it would have index 6,
  // the lowest accepted.
  if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 3 ||
      separator - fields.begin() < 6) {
    return std::nullopt;
  }
  MountEntry entry;
  const auto colon = fields[2].find(':');
  unsigned int major = 0;
  unsigned int minor = 0;
  // Without the colon test a bare "98" would pass as major 98 and minor 98, since npos + 1 wraps
  // to 0 and both parts would be the whole field.
  if (!read_number(fields[0], entry.id) || colon == std::string_view::npos ||
      !read_number(fields[2].substr(0, colon), major) || !read_number(fields[2].substr(colon + 1), minor)) {
    return std::nullopt;
  }
  entry.device = makedev(major, minor);
  // Unescaping has to follow the split at spaces, or a path with a space in it would fall into two
  // fields.
  entry.root = unescaped(fields[3]);
  entry.mount_point = unescaped(fields[4]);
  entry.type = unescaped(separator[1]);
  entry.source = unescaped(separator[2]);
  if (!entry.root.is_absolute() || !entry.mount_point.is_absolute()) return std::nullopt;
  return entry;
}

}  // namespace

std::expected<std::vector<MountEntry>, int> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a newline ends at the end of the text; `start` then lies past it and the
    // loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto entry = parse_line(line);
    if (!entry) return std::unexpected(EINVAL);
    mounts.push_back(std::move(*entry));
  }
  return mounts;
}

std::expected<std::string, int> read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  // ENOENT steps in when errno is 0, so that a failure never carries the value for success.
  if (!in) return std::unexpected(errno != 0 ? errno : ENOENT);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(EIO);
  return text.str();
}

std::expected<std::uint64_t, int> mount_id_of(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) != 0) return std::unexpected(errno);
  // A kernel that does not know this request can still report success and leave the bit clear. The
  // id would then be a meaningless 0, so the mask decides.
  if ((status.stx_mask & STATX_MNT_ID) == 0) return std::unexpected(ENOSYS);
  return status.stx_mnt_id;
}

const MountEntry* find_mount(const std::vector<MountEntry>& mounts, std::uint64_t id) {
  const auto found = std::ranges::find(mounts, id, &MountEntry::id);
  // The pointer leads into the caller's vector and holds only while that vector lives and is not
  // changed.
  return found == mounts.end() ? nullptr : &*found;
}

}  // namespace vellumry::shell
