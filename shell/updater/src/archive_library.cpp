// libarchive, opened when an update is first unpacked (see korvel_base/lazy_library.hpp): the
// program does not link it, and these stand in for the functions the install calls.

#include <archive.h>
#include <archive_entry.h>

#include "korvel_base/lazy_library.hpp"

namespace {

constexpr const char* kArchive = "libarchive.so.13";

}  // namespace

#define ARCHIVE_FUNCTION(name) KORVEL_LAZY_FUNCTION(kArchive, name)

extern "C" {

KORVEL_LAZY_STAND_IN archive* archive_read_new(void) {
  const auto fn = ARCHIVE_FUNCTION(archive_read_new);
  return fn ? fn() : nullptr;
}

KORVEL_LAZY_STAND_IN archive* archive_write_disk_new(void) {
  const auto fn = ARCHIVE_FUNCTION(archive_write_disk_new);
  return fn ? fn() : nullptr;
}

KORVEL_LAZY_STAND_IN int archive_read_free(archive* a) {
  const auto fn = ARCHIVE_FUNCTION(archive_read_free);
  return fn ? fn(a) : ARCHIVE_FATAL;
}

KORVEL_LAZY_STAND_IN int archive_write_free(archive* a) {
  const auto fn = ARCHIVE_FUNCTION(archive_write_free);
  return fn ? fn(a) : ARCHIVE_FATAL;
}

// The fallback never reads the handle, so it gives a usable reason even when the constructor
// returned null.
KORVEL_LAZY_STAND_IN const char* archive_error_string(archive* a) {
  const auto fn = ARCHIVE_FUNCTION(archive_error_string);
  return fn ? fn(a) : "a biblioteca libarchive não pôde ser carregada";
}

KORVEL_LAZY_STAND_IN int archive_read_support_filter_gzip(archive* a) {
  const auto fn = ARCHIVE_FUNCTION(archive_read_support_filter_gzip);
  return fn ? fn(a) : ARCHIVE_FATAL;
}

KORVEL_LAZY_STAND_IN int archive_read_support_format_tar(archive* a) {
  const auto fn = ARCHIVE_FUNCTION(archive_read_support_format_tar);
  return fn ? fn(a) : ARCHIVE_FATAL;
}

KORVEL_LAZY_STAND_IN int archive_read_open_memory(archive* a, const void* data, size_t size) {
  const auto fn = ARCHIVE_FUNCTION(archive_read_open_memory);
  return fn ? fn(a, data, size) : ARCHIVE_FATAL;
}

// ARCHIVE_FATAL is negative and ARCHIVE_EOF is 1, so a missing library can't pass for an archive
// that ended normally. The entry pointer is left unwritten in that case.
KORVEL_LAZY_STAND_IN int archive_read_next_header(archive* a, archive_entry** entry) {
  const auto fn = ARCHIVE_FUNCTION(archive_read_next_header);
  return fn ? fn(a, entry) : ARCHIVE_FATAL;
}

// On the fallback path none of the three outputs is set; callers must check the result before
// using them.
KORVEL_LAZY_STAND_IN int archive_read_data_block(archive* a, const void** data, size_t* size,
                                                 la_int64_t* offset) {
  const auto fn = ARCHIVE_FUNCTION(archive_read_data_block);
  return fn ? fn(a, data, size, offset) : ARCHIVE_FATAL;
}

KORVEL_LAZY_STAND_IN int archive_write_disk_set_options(archive* a, int flags) {
  const auto fn = ARCHIVE_FUNCTION(archive_write_disk_set_options);
  return fn ? fn(a, flags) : ARCHIVE_FATAL;
}

KORVEL_LAZY_STAND_IN int archive_write_header(archive* a, archive_entry* entry) {
  const auto fn = ARCHIVE_FUNCTION(archive_write_header);
  return fn ? fn(a, entry) : ARCHIVE_FATAL;
}

// The result type is signed, so ARCHIVE_FATAL (-30) stays negative when widened and can't be taken
// for a byte count.
KORVEL_LAZY_STAND_IN la_ssize_t archive_write_data_block(archive* a, const void* data, size_t size,
                                                         la_int64_t offset) {
  const auto fn = ARCHIVE_FUNCTION(archive_write_data_block);
  return fn ? fn(a, data, size, offset) : ARCHIVE_FATAL;
}

KORVEL_LAZY_STAND_IN int archive_write_finish_entry(archive* a) {
  const auto fn = ARCHIVE_FUNCTION(archive_write_finish_entry);
  return fn ? fn(a) : ARCHIVE_FATAL;
}

KORVEL_LAZY_STAND_IN int archive_write_close(archive* a) {
  const auto fn = ARCHIVE_FUNCTION(archive_write_close);
  return fn ? fn(a) : ARCHIVE_FATAL;
}

KORVEL_LAZY_STAND_IN const char* archive_entry_pathname(archive_entry* entry) {
  const auto fn = ARCHIVE_FUNCTION(archive_entry_pathname);
  return fn ? fn(entry) : nullptr;
}

// Returns nothing, so a failed lookup leaves the entry's path unchanged without telling the
// caller.
KORVEL_LAZY_STAND_IN void archive_entry_set_pathname(archive_entry* entry, const char* name) {
  if (const auto fn = ARCHIVE_FUNCTION(archive_entry_set_pathname)) fn(entry, name);
}

// Null is also the normal answer for an entry that is not a hard link.
KORVEL_LAZY_STAND_IN const char* archive_entry_hardlink(archive_entry* entry) {
  const auto fn = ARCHIVE_FUNCTION(archive_entry_hardlink);
  return fn ? fn(entry) : nullptr;
}

KORVEL_LAZY_STAND_IN void archive_entry_set_hardlink(archive_entry* entry, const char* target) {
  if (const auto fn = ARCHIVE_FUNCTION(archive_entry_set_hardlink)) fn(entry, target);
}

KORVEL_LAZY_STAND_IN const char* archive_entry_symlink(archive_entry* entry) {
  const auto fn = ARCHIVE_FUNCTION(archive_entry_symlink);
  return fn ? fn(entry) : nullptr;
}

// Zero matches none of the AE_IF* types, so the fallback is neither a file, a directory nor a
// link.
KORVEL_LAZY_STAND_IN __LA_MODE_T archive_entry_filetype(archive_entry* entry) {
  const auto fn = ARCHIVE_FUNCTION(archive_entry_filetype);
  return fn ? fn(entry) : 0;
}

KORVEL_LAZY_STAND_IN la_int64_t archive_entry_size(archive_entry* entry) {
  const auto fn = ARCHIVE_FUNCTION(archive_entry_size);
  return fn ? fn(entry) : 0;
}

}  // extern "C"
