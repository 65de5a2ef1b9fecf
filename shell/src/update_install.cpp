#include "update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "korvel_shell/updater.hpp"
#include "system_error_text.hpp"

namespace korvel_shell::updater_detail {
namespace {

namespace fs = std::filesystem;

struct ReadDelete {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteDelete {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};

// libarchive's description of its last failure (it may have none).
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "erro desconhecido";
}

// Removes a folder it was given (unless released) when it goes.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path path) : path_(std::move(path)) {}
  ~FolderGuard() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The components of an archive path, relative to the folder it unpacks into: leading "./" and
// empty or "." components dropped. Fails on an absolute path or a ".." component.
std::optional<std::string> relative_path(std::string_view name, std::vector<std::string>& parts,
                                         std::string& reason) {
  parts.clear();
  if (name.empty()) {
    reason = "o pacote contém um item sem nome";
    return std::nullopt;
  }
  if (name.front() == '/') {
    reason = "o pacote contém um item com caminho absoluto: " + std::string(name);
    return std::nullopt;
  }
  std::string joined;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") {
      reason = "o pacote contém um item que sai da própria pasta: " + std::string(name);
      return std::nullopt;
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

std::optional<std::string> copy_data(archive* in, archive* out) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r < ARCHIVE_OK) return "não foi possível ler o pacote: " + archive_text(in);
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK) {
      return "não foi possível descompactar o pacote: " + archive_text(out);
    }
  }
}

// Unpacks every entry of `data` under `into`, refusing entries that would land outside it.
std::optional<std::string> unpack(std::string_view data, const fs::path& into) {
  std::unique_ptr<archive, ReadDelete> in(archive_read_new());
  std::unique_ptr<archive, WriteDelete> out(archive_write_disk_new());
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
  std::string reason;
  std::size_t entries = 0;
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
    auto relative = relative_path(name, parts, reason);
    if (!relative) return reason;

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      std::vector<std::string> link_parts;
      auto target = relative_path(hardlink, link_parts, reason);
      if (!target || target->empty()) {
        return "o pacote contém um link que aponta para fora da própria pasta: " + name + " -> " +
               hardlink;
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
      if (type != AE_IFDIR) return "o pacote contém um item sem nome";
      continue;  // the folder itself ("./")
    }
    archive_entry_set_pathname(entry, (into / *relative).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_OK) {
      return "não foi possível descompactar " + name + ": " + archive_text(out.get());
    }
    if (archive_entry_size(entry) > 0 && !hardlink) {
      if (auto error = copy_data(in.get(), out.get())) return error;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_OK) {
      return "não foi possível descompactar " + name + ": " + archive_text(out.get());
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return "não foi possível descompactar o pacote: " + archive_text(out.get());
  }
  if (entries == 0) return std::string("o pacote está vazio");
  return std::nullopt;
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Swaps two folders in one step where the file system allows it; otherwise moves the installed
// one aside and the new one in, moving the old one back when the second step fails.
std::optional<std::string> swap_folders(const fs::path& installed, const fs::path& fresh) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
    return std::nullopt;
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
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_installation(const Installation& install) {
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
  return std::nullopt;
}

std::optional<std::string> install_package(std::string_view archive_bytes,
                                           const Installation& install) {
  if (auto error = check_installation(install)) return error;
  const fs::path& dir = install.dir;
  struct stat dir_stat {};
  if (::stat(dir.c_str(), &dir_stat) != 0) {
    return "não foi possível ler a pasta de instalação " + dir.string() + ": " +
           system_error_text(errno);
  }

  // The new folder: beside the installed one, so on the same file system.
  std::string pattern = (dir.parent_path() / ("." + dir.filename().string() + ".update-XXXXXX"));
  if (::mkdtemp(pattern.data()) == nullptr) {
    return "não foi possível criar uma pasta ao lado de " + dir.string() + ": " +
           system_error_text(errno);
  }
  FolderGuard fresh{fs::path(pattern)};

  if (auto error = unpack(archive_bytes, fresh.path())) return error;
  if (!regular_file(fresh.path() / install.executable) ||
      ::access((fresh.path() / install.executable).c_str(), X_OK) != 0) {
    return "o pacote não contém o programa do Agent (" + install.executable.string() + ")";
  }
  // The new installation stays recognisable for the next update.
  if (!regular_file(fresh.path() / kInstallMarker)) {
    std::error_code ec;
    fs::copy_file(dir / kInstallMarker, fresh.path() / kInstallMarker, ec);
    if (ec) {
      return "não foi possível gravar " + (fresh.path() / kInstallMarker).string() + ": " +
             (ec.category() == std::generic_category() || ec.category() == std::system_category()
                  ? system_error_text(ec.value())
                  : ec.message());
    }
  }
  if (::chmod(fresh.path().c_str(), dir_stat.st_mode & 07777) != 0) {
    return "não foi possível ajustar as permissões de " + fresh.path().string() + ": " +
           system_error_text(errno);
  }

  // After the swap the new folder's path holds the old installation, which the guard removes.
  if (auto error = swap_folders(dir, fresh.path())) return error;
  return std::nullopt;
}

}  // namespace korvel_shell::updater_detail
