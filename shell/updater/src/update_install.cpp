#include "update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "install_lock.hpp"
#include "korvel_base/owner.hpp"
#include "korvel_base/scope_exit.hpp"
#include "korvel_base/system_error_text.hpp"
#include "korvel_updater/updater.hpp"

namespace korvel_updater::detail {
namespace {

namespace fs = std::filesystem;
using korvel_base::Fd;
using korvel_base::system_error_text;
using korvel_base::unexpected;
// Success, or why the step failed.
using Outcome = korvel_base::Result<void, std::string>;

using ArchiveReader = korvel_base::Owner<archive, archive_read_free>;
using ArchiveWriter = korvel_base::Owner<archive, archive_write_free>;

// A file-system error in the same words as a failed system call; another kind as it words itself.
std::string error_code_text(const std::error_code& ec) {
  const bool system =
      ec.category() == std::generic_category() || ec.category() == std::system_category();
  return system ? system_error_text(ec.value()) : ec.message();
}

// libarchive's description of its last failure (it may have none).
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "erro desconhecido";
}

// The components of an archive path, relative to the folder it unpacks into: leading "./" and
// empty or "." components dropped. Fails, with the reason, on an absolute path or a ".."
// component.
korvel_base::Result<std::string, std::string> relative_path(std::string_view name,
                                                            std::vector<std::string>& parts) {
  parts.clear();
  if (name.empty()) return unexpected(std::string("o pacote contém um item sem nome"));
  if (name.front() == '/') {
    return unexpected("o pacote contém um item com caminho absoluto: " + std::string(name));
  }
  std::string joined;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") {
      return unexpected("o pacote contém um item que sai da própria pasta: " + std::string(name));
    }
    if (!part.empty() && part != ".") {
      parts.emplace_back(part);
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return joined;
}

// A link target stays inside the folder when it is relative, climbs with leading ".." no higher
// than the folder, and has no ".." after its first other component (which could climb out of
// a linked folder).
bool link_stays_inside(std::string_view target, std::size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  bool descending = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    const auto slash = target.find('/', start);
    const auto part = target.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") {
      if (descending || depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      descending = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// How much more an unpacking may write: a small package of a highly compressible content must
// not fill the disk beside the installation.
class Budget {
 public:
  explicit Budget(std::uint64_t limit) : limit_(limit), left_(limit) {}
  bool fits(std::uint64_t bytes) const { return bytes <= left_; }
  // Takes `bytes` from what is left; false (and nothing taken) when they do not fit.
  bool take(std::uint64_t bytes) {
    if (!fits(bytes)) return false;
    left_ -= bytes;
    return true;
  }
  std::string exceeded() const {
    return "o pacote descompactado é grande demais (o limite é de " + std::to_string(limit_) +
           " bytes)";
  }

 private:
  std::uint64_t limit_;
  std::uint64_t left_;
};

constexpr std::uint64_t kTarHeaderBytes = 512;

Outcome copy_data(archive* in, archive* out, Budget& budget) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_OK) return "não foi possível ler o pacote: " + archive_text(in);
    if (!budget.take(size)) return budget.exceeded();
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK) {
      return "não foi possível descompactar o pacote: " + archive_text(out);
    }
  }
}

// Whether `parts`, followed from `into`, meets a symbolic link (at its end or on the way).
bool through_symlink(const fs::path& into, const std::vector<std::string>& parts) {
  fs::path at = into;
  for (const auto& part : parts) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;  // not there: writing the link fails
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Unpacks every entry of `data` under `into`, refusing entries that would land outside it and
// stopping once more than `max_bytes` would be written.
Outcome unpack(std::string_view data, const fs::path& into, std::uint64_t max_bytes) {
  ArchiveReader in(archive_read_new());
  ArchiveWriter out(archive_write_disk_new());
  if (!in || !out) return std::string("memória insuficiente");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Never through a link, never ".." (our own checks come first; the names written are the
  // absolute paths we make under `into`); modes masked by the umask (no set-user-ID bits), no
  // owners.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return "o pacote não é um arquivo tar compactado com gzip: " + archive_text(in.get());
  }
  std::vector<std::string> parts;
  std::size_t entries = 0;
  Budget budget(max_bytes);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return "o pacote não é um arquivo tar compactado com gzip: " + archive_text(in.get());
    }
    ++entries;
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto relative = relative_path(name, parts);
    if (!relative) return std::move(relative).error();

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      std::vector<std::string> link_parts;
      auto target = relative_path(hardlink, link_parts);
      if (!target || target->empty()) {
        return "o pacote contém um link que aponta para fora da própria pasta: " + name + " -> " +
               hardlink;
      }
      // A hard link shares the inode of its target: to a symbolic link it makes a second link
      // with the same text at another place, where a relative target means something else
      // ("a/up -> .." linked as "esc" would be "esc -> ..", the installation's parent).
      if (through_symlink(into, link_parts)) {
        return "o pacote contém um link físico para um link simbólico: " + name + " -> " + hardlink;
      }
      archive_entry_set_hardlink(entry, (into / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      const std::size_t depth = parts.empty() ? 0 : parts.size() - 1;
      if (!target || !link_stays_inside(target, depth)) {
        return "o pacote contém um link que aponta para fora da própria pasta: " + name + " -> " +
               (target ? target : "");
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return "o pacote contém um dispositivo, FIFO ou socket: " + name;
    }
    if (relative->empty()) {
      if (type != AE_IFDIR) return std::string("o pacote contém um item sem nome");
      continue;  // the folder itself ("./")
    }
    // An entry announced larger than what is left is refused before any of it is written; its
    // data is counted as it is written.
    const la_int64_t declared = hardlink ? 0 : archive_entry_size(entry);
    if (!budget.take(kTarHeaderBytes) ||
        (declared > 0 && !budget.fits(static_cast<std::uint64_t>(declared)))) {
      return budget.exceeded();
    }
    archive_entry_set_pathname(entry, (into / *relative).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_OK) {
      return "não foi possível descompactar " + name + ": " + archive_text(out.get());
    }
    if (archive_entry_size(entry) > 0 && !hardlink) {
      if (auto copied = copy_data(in.get(), out.get(), budget); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_OK) {
      return "não foi possível descompactar " + name + ": " + archive_text(out.get());
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return "não foi possível descompactar o pacote: " + archive_text(out.get());
  }
  if (entries == 0) return std::string("o pacote está vazio");
  return {};
}

std::string not_synced(const fs::path& path) {
  return "não foi possível gravar " + path.string() + " no disco: " + system_error_text(errno);
}

// Writes a file's or folder's data and entries to the disk. A file this user may not read (a
// package may hold one) is left to a sync of the whole file system: `whole` is set.
Outcome sync_path(const fs::path& path, bool folder, bool& whole) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0)));
  if (fd.get() < 0 && errno == EACCES && !folder) {
    whole = true;
    return {};
  }
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return not_synced(path);
  return {};
}

// Before the swap: every symbolic link of the unpacked tree stays inside it where it now lies
// (whatever entries made it), and every file and folder is on the disk, so that after a power
// cut the exchanged folder entries never point at data that was not written.
Outcome check_and_sync_tree(const fs::path& root) {
  bool whole = false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::symlink) {
      const auto target = fs::read_symlink(path, ec);
      if (ec) break;
      const auto depth = static_cast<std::size_t>(it.depth());
      if (!link_stays_inside(target.native(), depth)) {
        return "o pacote contém um link que aponta para fora da própria pasta: " +
               path.lexically_relative(root).string() + " -> " + target.string();
      }
    } else if (type == fs::file_type::regular || type == fs::file_type::directory) {
      if (auto synced = sync_path(path, type == fs::file_type::directory, whole); !synced) {
        return synced;
      }
    }
  }
  if (ec) {
    return "não foi possível ler " + root.string() + ": " + error_code_text(ec);
  }
  if (whole) {
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::syncfs(fd.get()) != 0) return not_synced(root);
  }
  return sync_path(root, true, whole);
}

// A work folder that an install of `dir` made beside it ("." name ".update-XXXXXX", or the same
// with ".old" while a swap without RENAME_EXCHANGE ran): a real folder of this user.
bool own_work_folder(const fs::path& dir, const fs::path& candidate) {
  const std::string prefix = hidden_sibling_name(dir, ".update-");
  std::string name = candidate.filename().string();
  if (!name.starts_with(prefix)) return false;
  name.erase(0, prefix.size());
  if (name.ends_with(".old")) name.resize(name.size() - 4);
  if (name.size() != 6) return false;
  for (const char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  struct stat st {};
  return ::lstat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// An install that was killed leaves its work folder (the unpacked package, or the old
// installation after the swap) for good: the next one removes it. Only called under the lock,
// so no install is using them.
void remove_stale_work_folders(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (own_work_folder(dir, it->path())) stale.push_back(it->path());
  }
  for (const auto& path : stale) fs::remove_all(path, ec);
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Swaps two folders in one step where the file system allows it; otherwise moves the installed
// one aside and the new one in, moving the old one back when the second step fails.
Outcome swap_folders(const fs::path& installed, const fs::path& fresh) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return "não foi possível substituir a pasta de instalação " + installed.string() + ": " +
           system_error_text(errno);
  }
  fs::path aside = fresh;
  aside += ".old";
  if (::rename(installed.c_str(), aside.c_str()) != 0) {
    return "não foi possível substituir a pasta de instalação " + installed.string() + ": " +
           system_error_text(errno);
  }
  if (::rename(fresh.c_str(), installed.c_str()) != 0) {
    const int err = errno;
    ::rename(aside.c_str(), installed.c_str());
    return "não foi possível substituir a pasta de instalação " + installed.string() + ": " +
           system_error_text(err);
  }
  // Where the caller removes the old installation.
  if (::rename(aside.c_str(), fresh.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return {};
}

}  // namespace

Outcome check_installation(const Installation& install) {
  const fs::path& dir = install.dir;
  struct stat st {};
  if (dir.empty() || !dir.is_absolute() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !regular_file(dir / kInstallMarker)) {
    return "esta instalação" + (dir.empty() ? std::string() : " (" + dir.string() + ")") +
           " é atualizada por quem a instalou, não pelo próprio Agent";
  }
  const fs::path parent = dir.parent_path();
  if (::access(dir.c_str(), W_OK | X_OK) != 0 || ::access(parent.c_str(), W_OK | X_OK) != 0) {
    return "sem permissão para gravar na pasta de instalação " + dir.string() +
           "; a atualização deve ser feita por quem instalou o Agent";
  }
  return {};
}

Outcome install_package(std::string_view archive_bytes, const Installation& install) {
  if (auto installable = check_installation(install); !installable) return installable;
  const fs::path& dir = install.dir;
  const fs::path parent = dir.parent_path();
  // One install at a time: another one's work folder is not stale.
  auto lock = InstallLock::take(dir);
  if (!lock) return unexpected(std::move(lock).error());
  remove_stale_work_folders(dir);
  struct stat dir_stat {};
  if (::stat(dir.c_str(), &dir_stat) != 0) {
    return "não foi possível ler a pasta de instalação " + dir.string() + ": " +
           system_error_text(errno);
  }

  // The new folder: beside the installed one, so on the same file system.
  std::string pattern = parent / hidden_sibling_name(dir, ".update-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return "não foi possível criar uma pasta ao lado de " + dir.string() + ": " +
           system_error_text(errno);
  }
  const fs::path fresh(pattern);
  // Gone on every path: after the swap it holds the old installation.
  const korvel_base::ScopeExit remove_fresh{[&fresh] {
    std::error_code ec;
    fs::remove_all(fresh, ec);
  }};

  if (auto unpacked = unpack(archive_bytes, fresh, install.max_unpacked_bytes); !unpacked) {
    return unpacked;
  }
  if (!regular_file(fresh / install.executable) ||
      ::access((fresh / install.executable).c_str(), X_OK) != 0) {
    return "o pacote não contém o programa do Agent (" + install.executable.string() + ")";
  }
  // The new installation stays recognisable for the next update.
  if (!regular_file(fresh / kInstallMarker)) {
    std::error_code ec;
    fs::copy_file(dir / kInstallMarker, fresh / kInstallMarker, ec);
    if (ec) {
      return "não foi possível gravar " + (fresh / kInstallMarker).string() + ": " +
             error_code_text(ec);
    }
  }
  if (::chmod(fresh.c_str(), dir_stat.st_mode & 07777) != 0) {
    return "não foi possível ajustar as permissões de " + fresh.string() + ": " +
           system_error_text(errno);
  }

  if (auto synced = check_and_sync_tree(fresh); !synced) return synced;

  // After the swap the new folder's path holds the old installation, which the guard removes.
  if (auto swapped = swap_folders(dir, fresh); !swapped) return swapped;
  // The exchanged entries themselves. The new installation is in place whatever this gives: a
  // failure here is not a failed install.
  if (Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); parent_fd) {
    ::fsync(parent_fd.get());
  }
  return {};
}

}  // namespace korvel_updater::detail
